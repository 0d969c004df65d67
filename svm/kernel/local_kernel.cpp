#include "kernel/local_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/kernel.h"

namespace corvafit {

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal on every setting the kernel reads: only those decide a value's bits.
bool same_kernel(const train_params& a, const train_params& b) {
  if (a.kernel_type != b.kernel_type) return false;
  switch (a.kernel_type) {
    case polynomial:
      return same_bits(a.gamma, b.gamma) && same_bits(a.coef0, b.coef0) &&
             same_bits(a.degree, b.degree);
    case rbf:
      return same_bits(a.gamma, b.gamma);
    case sigmoid:
      return same_bits(a.gamma, b.gamma) && same_bits(a.coef0, b.coef0);
    default:
      return true;
  }
}

// The problem matrices' column routine over the table's vectors, without signs.
class table_evaluator : public kernel_evaluator {
 public:
  using kernel_evaluator::kernel_evaluator;
  const float* get_column(int, int) override { return nullptr; }
  void column(int i, int first, int last, float* out) const {
    compute_column(i, first, last, nullptr, out);
  }
};

// A vector with a value that is not finite can make a value not a number whose sign and payload
// depend on which operand an operation meets first, and so on the range a column was computed
// over. From finite values every not-a-number is the one an invalid operation makes, whatever
// the order: the table's values are then the bits of any column request, and K(a, b) has those
// of K(b, a).
bool all_finite(const sparse_entry* const* rows, int count) {
  for (int k = 0; k < count; ++k) {
    for (const sparse_entry* p = rows[k]; p->feature_index != -1; ++p)
      if (!std::isfinite(p->feature_value)) return false;
  }
  return true;
}

}  // namespace

void local_kernel_table::reset(int count, const sparse_entry* const* rows,
                               const train_params& params, const prepared_rows* prepared) {
  for (int id : ids_) place_of_[id] = 0;
  ids_.clear();
  rows_.clear();
  count_ = 0;
  ready_.store(false, std::memory_order_relaxed);
  kernel_ = params;
  if (prepared != prepared_) place_of_.clear();
  prepared_ = prepared;
  if (prepared == nullptr || count <= 0 || !all_finite(rows, count)) return;
  place_of_.resize(static_cast<size_t>(prepared->size()), 0);
  for (int k = 0; k < count; ++k) {
    const int id = prepared->find(rows[k]);
    if (id < 0) {
      for (int seen : ids_) place_of_[seen] = 0;
      ids_.clear();
      return;
    }
    ids_.push_back(id);
    // A vector listed twice has one set of values; its first place stands for both.
    if (place_of_[id] == 0) place_of_[id] = k + 1;
  }
  rows_.assign(rows, rows + count);
  count_ = count;
}

bool local_kernel_table::serves(const train_params& params) const {
  return count_ > 0 && same_kernel(kernel_, params);
}

bool local_kernel_table::find_all(const sparse_entry* const* rows, int n, int* places) const {
  if (count_ <= 0) return false;
  for (int t = 0; t < n; ++t) {
    const int id = prepared_->find(rows[t]);
    if (id < 0 || place_of_[id] == 0) return false;
    places[t] = place_of_[id] - 1;
  }
  return true;
}

const float* local_kernel_table::values(int threads) const {
  if (!ready_.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      compute(threads);
      ready_.store(true, std::memory_order_release);
    }
  }
  return values_.data();
}

void local_kernel_table::compute(int threads) const {
  const int k = count_;
  const size_t stride = static_cast<size_t>(k);
  values_.resize(stride * stride);
  float* v = values_.data();
  table_evaluator evaluator(k, rows_.data(), kernel_, prepared_);
  evaluator.set_column_threads(threads);
  for (int a = 0; a < k; ++a) evaluator.column(a, a, k, v + a * stride);
  // The other half mirrored, in tiles that stay in the cache.
  constexpr int tile = 64;
  for (int a0 = 0; a0 < k; a0 += tile) {
    const int a1 = std::min(k, a0 + tile);
    for (int b0 = a0; b0 < k; b0 += tile) {
      const int b1 = std::min(k, b0 + tile);
      for (int a = a0; a < a1; ++a) {
        for (int b = std::max(b0, a + 1); b < b1; ++b) v[b * stride + a] = v[a * stride + b];
      }
    }
  }
}

local_kernel_view local_kernel_view::of(int count, const sparse_entry* const* rows,
                                        const train_params& params, const signed char* signs,
                                        const local_kernel_table* table) {
  local_kernel_view view;
  if (table == nullptr || count <= 0 || !table->serves(params)) return view;
  view.places.resize(static_cast<size_t>(count));
  if (!table->find_all(rows, count, view.places.data())) {
    view.places.clear();
    return view;
  }
  view.table = table;
  if (signs != nullptr) view.signs.assign(signs, signs + count);
  return view;
}

void local_kernel_view::fill(int i, int first, int last, float* out, int threads) const {
  const float* column = table->values(threads) + static_cast<size_t>(places[i]) * table->size();
  const int* place = places.data();
  if (signs.empty()) {
    for (int t = first; t < last; ++t) out[t] = column[place[t]];
    return;
  }
  // float(s * K) for a sign s of +-1 is s * float(K): both round the same magnitude and a
  // not-a-number passes through either multiplication unchanged.
  const float own = signs[i];
  const float* sign = signs.data();
  for (int t = first; t < last; ++t) out[t] = (own * sign[t]) * column[place[t]];
}

}  // namespace corvafit
