#include "cv/folds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/labels.h"

namespace corvafit {

fold_range fold_bounds(int count, int fold_count, int fold) {
  if (fold_count < 1) return {0, 0};
  return {int64_t{fold} * count / fold_count, (int64_t{fold} + 1) * count / fold_count};
}

namespace {

// The fold f with floor(f n / k) <= j < floor((f + 1) n / k), for 0 <= j < n.
int fold_holding(int64_t j, int64_t n, int k) {
  return static_cast<int>(((j + 1) * k + n - 1) / n - 1);
}

// Runs of equal fold numbers, in order, as run boundaries.
std::vector<int64_t> runs_of(const std::vector<int>& fold_of) {
  std::vector<int64_t> start = {0};
  const int64_t count = static_cast<int64_t>(fold_of.size());
  for (int64_t q = 1; q < count; ++q)
    if (fold_of[q] != fold_of[q - 1]) start.push_back(q);
  start.push_back(count);
  return start;
}

}  // namespace

std::vector<int64_t> plain_folds(int count, int fold_count) {
  if (count <= 0 || fold_count < 1) return {};
  std::vector<int> fold_of(static_cast<size_t>(count));
  for (int q = 0; q < count; ++q) fold_of[q] = fold_holding(q, count, fold_count);
  return runs_of(fold_of);
}

std::vector<int64_t> stratify_folds(std::vector<int>& perm, const double* targets, int fold_count) {
  const int count = static_cast<int>(perm.size());
  if (count <= 0 || fold_count < 1) return {};
  std::unordered_map<int, int> class_of_label;
  std::vector<int> class_of(static_cast<size_t>(count));
  std::vector<int64_t> class_size;
  for (int i = 0; i < count; ++i) {
    const auto [it, added] =
        class_of_label.emplace(class_label(targets[i]), static_cast<int>(class_size.size()));
    if (added) class_size.push_back(0);
    class_of[i] = it->second;
    ++class_size[it->second];
  }
  std::vector<int64_t> dealt(class_size.size(), 0);
  std::vector<int> fold_of(static_cast<size_t>(count));  // by permuted position
  for (int q = 0; q < count; ++q) {
    const int c = class_of[perm[q]];
    fold_of[q] = fold_holding(dealt[c]++, class_size[c], fold_count);
  }
  std::vector<int> order(static_cast<size_t>(count));
  for (int q = 0; q < count; ++q) order[q] = q;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return fold_of[a] < fold_of[b]; });
  std::vector<int> dealt_perm(static_cast<size_t>(count));
  std::vector<int> sorted_folds(static_cast<size_t>(count));
  for (int r = 0; r < count; ++r) {
    dealt_perm[r] = perm[order[r]];
    sorted_folds[r] = fold_of[order[r]];
  }
  perm = std::move(dealt_perm);
  return runs_of(sorted_folds);
}

int neighbourhood_size(int n, double ratio) {
  if (n < 1) return 0;
  const double product = n * ratio;
  // The comparisons also catch not-a-number, whose conversion to int would be undefined.
  if (!(product >= 1.0)) return 1;
  if (!(product < n)) return n;
  return static_cast<int>(product);
}

uint64_t distance_key(double distance) {
  if (std::isnan(distance)) return ~uint64_t{0};
  const double d = distance == 0 ? 0.0 : distance;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Negative numbers order backwards in their bits: flip them all; positive ones go above.
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

namespace {

// A strict total order (position is unique), so nth_element and sort reproduce the stable order.
bool nearer(const keyed_neighbour& a, const keyed_neighbour& b) {
  return a.key < b.key || (a.key == b.key && a.position < b.position);
}

// Moves every entry whose key is at most `bound` to the front, the others behind them, without a
// branch on the key; returns how many went to the front. `copy` is scratch.
size_t partition_at_most(std::vector<keyed_neighbour>& list, uint64_t bound,
                         std::vector<keyed_neighbour>& copy) {
  copy.assign(list.begin(), list.end());
  size_t front = 0;
  size_t back = list.size();
  for (const keyed_neighbour& e : copy) {
    const bool in = e.key <= bound;
    // Both slots are written; the one whose end does not advance is written again later.
    list[front] = e;
    list[back - 1] = e;
    front += in;
    back -= !in;
  }
  return front;
}

// A key that at least `keep` of the list are expected not to exceed, read off an evenly
// spaced sample with some margin; false where the list is too short, or `keep` too large a
// part of it, for the sample to pay.
bool sampled_bound(const std::vector<keyed_neighbour>& list, std::ptrdiff_t keep, uint64_t& bound) {
  constexpr std::ptrdiff_t samples = 256;
  const auto size = static_cast<std::ptrdiff_t>(list.size());
  if (size < 8 * samples || keep * 4 > size) return false;
  std::array<uint64_t, samples> keys;
  for (std::ptrdiff_t k = 0; k < samples; ++k) keys[k] = list[k * size / samples].key;
  const std::ptrdiff_t rank = std::min(samples - 1, (keep * samples / size) * 5 / 4 + 4);
  std::nth_element(keys.begin(), keys.begin() + rank, keys.end());
  bound = keys[rank];
  return true;
}

}  // namespace

void select_nearest_keys(std::vector<keyed_neighbour>& list, int m,
                         std::vector<keyed_neighbour>& scratch) {
  const auto size = static_cast<std::ptrdiff_t>(list.size());
  const std::ptrdiff_t keep = std::clamp<std::ptrdiff_t>(m, 0, size);
  auto end = list.end();
  // With at least `keep` keys at or below a bound, the `keep` nearest are among them: every
  // other entry's key is above the bound, so above the keep-th nearest's. Selecting among that
  // front alone gives the same order with far fewer comparisons of two fields.
  uint64_t bound = 0;
  if (sampled_bound(list, keep, bound)) {
    const size_t front = partition_at_most(list, bound, scratch);
    if (static_cast<std::ptrdiff_t>(front) >= keep)
      end = list.begin() + static_cast<std::ptrdiff_t>(front);
  }
  if (list.begin() + keep < end) std::nth_element(list.begin(), list.begin() + keep, end, nearer);
  std::sort(list.begin(), list.begin() + keep, nearer);
}

void select_nearest(std::vector<neighbour>& list, int m) {
  std::vector<keyed_neighbour> keyed(list.size());
  for (size_t k = 0; k < list.size(); ++k)
    keyed[k] = keyed_neighbour{distance_key(list[k].distance), static_cast<int>(k)};
  select_nearest_keys(keyed, m);
  const std::vector<neighbour> original = list;
  for (size_t k = 0; k < keyed.size(); ++k) list[k] = original[keyed[k].position];
}

}  // namespace corvafit
