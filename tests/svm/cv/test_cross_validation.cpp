/*
 * Checks cross-validation from its parts up to the whole program: fold ranges, neighbourhood
 * sizes, nearest-neighbour selection and the permutation, then complete runs, then the
 * command-line binary on data files. Random fixtures come from a small generator of their own,
 * apart from the library's, whose state a test sets first wherever the draws matter. A data_set
 * hands out a problem made of raw pointers into itself, so it must outlive the run. Results are
 * held against hand-picked values, a plainly written reference or a second run, often bit for bit.
 * Tests that change the thread count, the work threshold or the progress callback reset them,
 * because later tests share them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "corvafit/svm.h"
#include "cv/cross_validation.h"
#include "kernel/kernel.h"
#include "test_support.h"
#include "train/probability.h"

namespace {

using corvafit::sparse_entry;
using test_support::state_after_draws;

// Besides being an input, this fills output arrays before a run, so that an instance left without
// a prediction can be recognised.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Portable generator for fixtures (std distributions differ between platforms).
struct fixture_rng {
  uint64_t state;
  explicit fixture_rng(uint64_t seed) : state(seed) {}
  uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^64, which the recurrence relies on. The shift by 33 keeps
    // the top 31 bits, so the largest result is 2147483647 and uniform, dividing by 2147483648,
    // stays below 1.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  double uniform() { return next() / 2147483648.0; }  // [0, 1)
};

struct data_set {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  // Indices count from 1 and zeros are left out: {0.5, -0.25, 0} is stored as entries 1 and 2
  // followed by the end mark -1. A point of zeros alone is just the end mark.
  void add(std::vector<double> x, double y) {
    std::vector<sparse_entry> v;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i] != 0) v.push_back({static_cast<int32_t>(i + 1), x[i]});
    v.push_back({-1, 0});
    vectors.push_back(std::move(v));
    targets.push_back(y);
  }
  // Rebuilds rows from scratch, so it may be called again after more points were added. A problem
  // handed out earlier is stale after add, which can move the buffers it points into.
  corvafit::problem prob() {
    rows.clear();
    for (auto& v : vectors) rows.push_back(v.data());
    return {static_cast<int>(rows.size()), targets.data(), rows.data()};
  }
};

corvafit::train_params base_params(int svm_type) {
  corvafit::train_params p = test_support::default_params();
  p.svm_type = svm_type;
  p.cache_size = 10;
  return p;
}

TEST(FoldBounds, RunsOfThePermutation) {
  struct case_t {
    int count, folds;
    std::vector<std::pair<int64_t, int64_t>> expected;
  };
  // Fold f runs from floor(f * count / folds) to the same formula for f + 1. For 7 in 3 the bounds
  // are 0, 7 / 3 = 2, 14 / 3 = 4 and 7. For 3 in 5 they are 0, 0, 1, 1, 2 and 3, so folds 0 and 2
  // are empty, yet each instance lies in one fold.
  const case_t cases[] = {
      {7, 3, {{0, 2}, {2, 4}, {4, 7}}},
      {100, 5, {{0, 20}, {20, 40}, {40, 60}, {60, 80}, {80, 100}}},
      {3, 5, {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 3}}},  // more folds than instances
      {4, 1, {{0, 4}}},
  };
  for (const case_t& c : cases) {
    for (int f = 0; f < c.folds; ++f) {
      SCOPED_TRACE(testing::Message()
                   << "count " << c.count << ", " << c.folds << " folds, fold " << f);
      const corvafit::fold_range r = corvafit::fold_bounds(c.count, c.folds, f);
      EXPECT_EQ(r.begin, c.expected[f].first);
      EXPECT_EQ(r.end, c.expected[f].second);
    }
  }
  // f * count overflows 32 bits here.
  const corvafit::fold_range big = corvafit::fold_bounds(2000000000, 5, 4);
  // 4 * 2000000000 is 8000000000, and a fifth of that is 1600000000. Both expected bounds fit into
  // 32 bits again, so just the product needs the wider type.
  EXPECT_EQ(big.begin, 1600000000);
  EXPECT_EQ(big.end, 2000000000);
  // Zero folds must give an empty range rather than a division by zero. Where that range lies is
  // left open.
  const corvafit::fold_range none = corvafit::fold_bounds(10, 0, 0);
  EXPECT_EQ(none.begin, none.end);
}

TEST(NeighbourhoodSize, FloorOfTheShareClampedToOneAndN) {
  struct case_t {
    int n;
    double ratio;
    int expected;
  };
  // The share is rounded down, 79 * 0.05 = 3.95 to 3, then raised to 1 and capped at n, and the
  // cap wins, so n = 0 gives 0. Negative and not-a-number ratios end at 1 and infinity at n. Such
  // shares have to be caught while still a double, as converting one that doesn't fit to int is
  // undefined.
  const case_t cases[] = {
      {80, 0.05, 4},
      {19, 0.05, 1},  // 0.95 would give an empty neighbourhood
      {20, 0.05, 1},
      {79, 0.05, 3},
      {99, 0.05, 4},
      {100, 0.05, 5},
      {199, 0.05, 9},
      {0, 0.05, 0},
      {1, 0.05, 1},
      {10, 1, 10},
      {10, 2.5, 10},
      {10, -1, 1},
      {10, nan, 1},
      {10, std::numeric_limits<double>::infinity(), 10},
      {INT_MAX, 0.5, 1073741823},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(corvafit::neighbourhood_size(c.n, c.ratio), c.expected)
        << "n=" << c.n << " ratio=" << c.ratio;
  }
}

// Reference: a stable sort of the whole list with every not-a-number last.
std::vector<corvafit::neighbour> stable_reference(std::vector<corvafit::neighbour> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const corvafit::neighbour& a, const corvafit::neighbour& b) {
                     // A number comes before a not-a-number, and two of the latter tie. With plain
                     // < a not-a-number would tie with every number, which breaks the ordering
                     // that std::stable_sort requires.
                     if (std::isnan(a.distance) || std::isnan(b.distance))
                       return !std::isnan(a.distance) && std::isnan(b.distance);
                     return a.distance < b.distance;
                   });
  return list;
}

TEST(SelectNearest, HandPickedOrders) {
  struct case_t {
    const char* what;
    std::vector<double> distances;
    int m;
    std::vector<int> expected;  // positions of the m nearest, in order
  };
  // In the tie case the three ones at positions 1, 2 and 4 come first in that order, and then
  // position 0, the earlier of the two twos. Equal distances thus always have one right answer.
  const case_t cases[] = {
      {"ascending", {3, 1, 2, 0}, 4, {3, 1, 2, 0}},
      {"ties keep entry order", {2, 1, 1, 2, 1}, 4, {1, 2, 4, 0}},
      {"not-a-number after every number", {nan, 5, nan, -1, 1e300}, 5, {3, 1, 4, 0, 2}},
      {"signed zeros tie", {0.0, -0.0, 0.0}, 2, {0, 1}},
      {"partial", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 3, {9, 8, 7}},
      {"none", {1, 2}, 0, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<corvafit::neighbour> list;
    for (size_t i = 0; i < c.distances.size(); ++i)
      list.push_back({c.distances[i], static_cast<int>(i)});
    corvafit::select_nearest(list, c.m);
    // Just the first m slots are compared; the order of what lies behind them is not part of the
    // check.
    for (int t = 0; t < c.m; ++t) EXPECT_EQ(list[t].position, c.expected[t]) << "slot " << t;
  }
}

TEST(SelectNearest, MatchesAStableSortOnRandomLists) {
  fixture_rng rng(42);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 1 + static_cast<int>(rng.next() % 300);
    std::vector<corvafit::neighbour> list(n);
    for (int i = 0; i < n; ++i) {
      // r runs from 0 to 19. 0 gives a not-a-number and the rest a value from 0 to 6, so even 300
      // entries hold at most seven different numbers.
      const uint32_t r = rng.next() % 20;
      // Few distinct values, so that ties are common; some not-a-number.
      list[i] = {r == 0 ? nan : static_cast<double>(r % 7), i};
    }
    const std::vector<corvafit::neighbour> expected = stable_reference(list);
    // The remainder by n + 1 lets m reach both ends, 0 and the whole list.
    const int m = static_cast<int>(rng.next() % (n + 1));
    corvafit::select_nearest(list, m);
    for (int t = 0; t < m; ++t)
      ASSERT_EQ(list[t].position, expected[t].position)
          << "trial " << trial << ", n " << n << ", m " << m << ", slot " << t;
  }
}

// Long lists take a path that first sets aside everything above a sampled bound; the nearest
// must be exactly those of a full stable sort, whatever the ties, and the list stays a
// permutation. The last case puts the smallest keys exactly where the sample looks, so that
// the bound leaves too few entries and the whole list is searched.
TEST(SelectNearest, LongListsMatchAStableSort) {
  fixture_rng rng(7);
  struct case_t {
    const char* what;
    int n;
    uint32_t distinct;  // 0: keys from the whole 64-bit range
    bool sample_positions_smallest;
  };
  // The keys vary from all equal to widely spread, because a bound taken from a sample splits a
  // list of equal keys quite differently from one of distinct keys.
  const case_t cases[] = {
      {"many ties", 5000, 5, false},
      {"some ties", 20000, 1000, false},
      {"all distinct", 2048, 0, false},
      {"all equal", 3000, 1, false},
      {"sampled entries smallest", 4096, 0, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<corvafit::keyed_neighbour> list(c.n);
    for (int i = 0; i < c.n; ++i) {
      // A draw has 31 bits, so bits 31 and 63 of r are 0 and r can't equal the all-ones key used
      // below.
      const uint64_t r = (uint64_t{rng.next()} << 32) | rng.next();
      uint64_t key = c.distinct ? r % c.distinct : r;
      // About one entry in 97 gets the largest key, which sorts behind all the others.
      if (c.distinct && r % 97 == 0) key = ~uint64_t{0};  // not-a-number
      list[i] = {key, i};
    }
    if (c.sample_positions_smallest) {
      // With 4096 entries these are positions 0, 16, 32 up to 4080, and they get the keys 0, 1 and
      // 2. A bound taken from them covers little more than those 256 entries, while an m of 1024
      // or more needs many others.
      for (int k = 0; k < 256; ++k) list[static_cast<size_t>(k) * c.n / 256].key = k % 3;
    }
    std::vector<corvafit::keyed_neighbour> expected = list;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    // For 4096 entries m is 0, 1, 204, 819, 1024, 1025, 2048 and 4096: both ends, and a step
    // across a quarter of the list.
    for (const int m : {0, 1, c.n / 20, c.n / 5, c.n / 4, c.n / 4 + 1, c.n / 2, c.n}) {
      // The selection reorders its argument in place, so each m starts from a fresh copy.
      std::vector<corvafit::keyed_neighbour> got = list;
      corvafit::select_nearest_keys(got, m);
      for (int t = 0; t < m; ++t)
        ASSERT_EQ(got[t].position, expected[t].position) << "m " << m << ", slot " << t;
      // Sorted, the positions must read 0 to n - 1. This catches an entry lost or doubled behind
      // slot m, where the comparison above doesn't look.
      std::vector<int> positions;
      for (const auto& e : got) positions.push_back(e.position);
      std::sort(positions.begin(), positions.end());
      for (int i = 0; i < c.n; ++i) ASSERT_EQ(positions[i], i) << "m " << m;
    }
  }
}

TEST(DistanceKey, OrdersAsTheDistancesWithZerosEqualAndNotANumberLast) {
  // Raw bit patterns of doubles, compared as unsigned integers, put negative numbers in reverse
  // and above the positive ones, and tell -0.0 from 0.0. The list crosses each of these places,
  // down to the smallest number next to zero on either side.
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Ascending; each entry equal to the previous one where marked.
  struct case_t {
    double distance;
    bool equal_to_previous;
  };
  const case_t ascending[] = {
      {-inf, false}, {-1e300, false}, {-1, false},    {-tiny, false}, {-0.0, false}, {0.0, true},
      {tiny, false}, {1, false},      {1e300, false}, {inf, false},   {nan, false},  {-nan, true},
  };
  // Comparing neighbours is enough: < and == on integers are transitive, so a correct chain puts
  // all the pairs in order. The first entry has no previous one and its mark is not read.
  for (size_t i = 1; i < std::size(ascending); ++i) {
    const uint64_t before = corvafit::distance_key(ascending[i - 1].distance);
    const uint64_t key = corvafit::distance_key(ascending[i].distance);
    if (ascending[i].equal_to_previous) {
      EXPECT_EQ(key, before) << ascending[i].distance;
    } else {
      EXPECT_LT(before, key) << ascending[i - 1].distance << " < " << ascending[i].distance;
    }
  }
}

TEST(DrawPermutation, OneDrawPerPositionAndRepeatable) {
  for (int count : {0, 1, 2, 7, 1000}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    corvafit::set_random_state(1);
    const std::vector<int> first = corvafit::draw_permutation(count);
    // A permutation of 7 moves the generator by 7 draws, the last position included although it
    // can only stay in place, and count 0 leaves the state at 1. Whatever draws next depends on
    // this number.
    EXPECT_EQ(corvafit::random_state(), state_after_draws(1, count));
    std::vector<int> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < count; ++i) ASSERT_EQ(sorted[i], i);
    corvafit::set_random_state(1);
    EXPECT_EQ(corvafit::draw_permutation(count), first);
  }
  // The rule with the first draws 41 and 18467 from state 1: swap 0 with 0 + 41 % 3 = 2, then 1
  // with 1 + 18467 % 2 = 2; the last draw swaps position 2 with itself.
  corvafit::set_random_state(1);
  // The list goes from {0, 1, 2} to {2, 1, 0} and then to {2, 0, 1}.
  EXPECT_EQ(corvafit::draw_permutation(3), (std::vector<int>{2, 0, 1}));
}

// The public seed sets the calling thread's generator only; seed 1 is where every run starts, and
// a thread that never drew is there too.
TEST(SetRandomSeed, SeedsTheCallingThreadOnly) {
  corvafit::set_random_seed(7);
  EXPECT_EQ(corvafit::random_state(), 7u);
  // This thread stands at 7, so a generator shared between threads would show 7 there instead of
  // 1. Joining at once finishes the expectation before the test goes on.
  std::thread([] { EXPECT_EQ(corvafit::random_state(), 1u); }).join();
  EXPECT_EQ(corvafit::random_state(), 7u);
  const std::vector<int> seeded = corvafit::draw_permutation(50);
  corvafit::set_random_seed(1);
  const std::vector<int> first = corvafit::draw_permutation(50);
  corvafit::set_random_state(1);
  EXPECT_EQ(corvafit::draw_permutation(50), first);
  EXPECT_NE(seeded, first);
}

// Distinct labels at 1-D points: with one neighbour each instance must take the label of its
// nearest other point. Kernels whose feature-space distance grows with |a - b|.
TEST(CrossValidate, EachInstanceTakesItsNearestNeighboursLabel) {
  struct case_t {
    const char* what;
    int kernel;
    double gamma;
  };
  const case_t cases[] = {{"rbf", corvafit::rbf, 0.01}, {"linear", corvafit::linear, 1}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    data_set d;
    // The gaps double, so the nearest other point is the left one: 3 is 2 away from 1 but 4 away
    // from 7 and takes label 20. The point 0 has no left neighbour and takes the label of 1, also
    // 20.
    const double xs[] = {0, 1, 3, 7, 15};
    for (int i = 0; i < 5; ++i) d.add({xs[i]}, 10 * (i + 1));
    corvafit::train_params p = base_params(corvafit::c_svc);
    p.kernel_type = c.kernel;
    p.gamma = c.gamma;
    // Four training points times 1e-9 rounds down to 0, which is raised to one neighbour.
    p.ratio = 1e-9;  // m = 1
    std::vector<double> out(5, nan);
    corvafit::set_random_state(1);
    corvafit::cross_validate(d.prob(), p, 5, out.data());  // leave one out, whatever the order
    const double expected[] = {20, 10, 20, 30, 40};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << "instance " << i;
  }
}

TEST(CrossValidate, ExactDuplicatesAreNearest) {
  // Four points, each three times with its own label; leave one out. One or two neighbours are
  // the copies (distance 0), a one-label neighbourhood, so the label comes back.
  struct case_t {
    double ratio;
    int m;
  };
  // Leaving one of 12 out trains on 11: 11 * 0.05 = 0.55 becomes 1 and 11 * 0.2 = 2.2 becomes 2.
  // Two copies of a point remain, so 2 is the most that keeps a neighbourhood to one label; the
  // assertion on the size guards that.
  for (const case_t& c : {case_t{0.05, 1}, case_t{0.2, 2}}) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio);
    data_set d;
    const double points[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int copy = 0; copy < 3; ++copy)
      for (int k = 0; k < 4; ++k) d.add({points[k][0], points[k][1]}, k + 1);
    ASSERT_EQ(corvafit::neighbourhood_size(11, c.ratio), c.m);
    corvafit::train_params p = base_params(corvafit::c_svc);
    p.ratio = c.ratio;
    std::vector<double> out(12, nan);
    corvafit::cross_validate(d.prob(), p, 12, out.data());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], d.targets[i]) << "instance " << i;
  }
}

// With classes above 0 the targets are labels from 1 to classes, otherwise real values. Both come
// from a sine of a weighted sum of the coordinates, so the targets depend on the points and can be
// learnt.
data_set random_set(int count, int features, int classes, uint64_t seed) {
  fixture_rng rng(seed);
  data_set d;
  for (int i = 0; i < count; ++i) {
    std::vector<double> x(features);
    double s = 0;
    for (int j = 0; j < features; ++j) {
      // About a fifth of the coordinates are 0, which add leaves out of the row. The others are
      // rounded to thousandths. A zero takes one draw and any other value two.
      x[j] = rng.uniform() < 0.2 ? 0 : std::round((rng.uniform() * 2 - 1) * 1000) / 1000;
      s += x[j] * (j + 1);
    }
    // The sine is mapped to 0 to 1 and scaled. The factor 0.999 keeps the top below classes: for 3
    // it is at most 2.997, which rounds down to 2 and gives label 3, never 4.
    const double y = classes > 0 ? std::floor((std::sin(3 * s) + 1) / 2 * classes * 0.999) + 1
                                 : s + std::sin(5 * s) * 0.3;
    d.add(x, y);
  }
  return d;
}

TEST(CrossValidate, EveryInstancePredictedWhateverTheFoldCount) {
  data_set d = random_set(9, 2, 2, 5);
  const corvafit::problem prob = d.prob();
  struct case_t {
    int folds;
    bool predicted;
  };
  // 14 and INT_MAX are more folds than the 9 instances, so many are empty. One fold holds
  // everything out and leaves nothing to train on, yet each output is still written. Zero and
  // negative counts leave the array as it was, while the permutation is drawn all the same.
  const case_t cases[] = {{2, true}, {9, true},  {14, true}, {INT_MAX, true},
                          {1, true}, {0, false}, {-3, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folds << " folds");
    std::vector<double> out(9, nan);
    corvafit::set_random_state(1);
    corvafit::cross_validate(prob, base_params(corvafit::c_svc), c.folds, out.data());
    EXPECT_EQ(corvafit::random_state(), state_after_draws(1, 9)) << "the permutation draws, always";
    for (int i = 0; i < 9; ++i) EXPECT_EQ(std::isnan(out[i]), !c.predicted) << "instance " << i;
  }
}

// The same predictions (and the same generator state after) with one thread and with several.
TEST(CrossValidate, ThreadCountDoesNotChangeAnyBit) {
  struct case_t {
    const char* what;
    int svm_type;
    int classes;
    int probability;
    double ratio;
  };
  const case_t cases[] = {
      {"c_svc, three classes", corvafit::c_svc, 3, 0, 0.2},
      {"nu_svc", corvafit::nu_svc, 2, 0, 0.3},
      {"one_class", corvafit::one_class, 0, 0, 0.2},
      {"epsilon_svr", corvafit::epsilon_svr, 0, 0, 0.2},
      {"nu_svr with probability (local models draw)", corvafit::nu_svr, 0, 1, 0.5},
      {"c_svc with probability (one model per fold)", corvafit::c_svc, 3, 1, 0.05},
  };
  const int saved = corvafit::thread_count();
  // The function returns a reference to the library's own value, so the assignment below changes
  // it for the whole process until it is put back at the end.
  const double saved_threshold = corvafit::parallel_work_threshold();
  corvafit::parallel_work_threshold() = 0;  // small folds would otherwise stay on one thread
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    data_set d = random_set(80, 3, c.classes, 11);
    const corvafit::problem prob = d.prob();
    corvafit::train_params p = base_params(c.svm_type);
    p.probability = c.probability;
    p.ratio = c.ratio;
    std::vector<std::vector<double>> out;
    std::vector<uint32_t> state;
    for (int threads : {1, 4}) {
      corvafit::set_thread_count(threads);
      corvafit::set_random_state(3);
      out.emplace_back(prob.count, nan);
      corvafit::cross_validate(prob, p, 5, out.back().data());
      state.push_back(corvafit::random_state());
    }
    // Comparing memory also tells 0.0 from -0.0. Two runs that both left the same slot unfilled
    // would pass this, so the loop below rules that out.
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)), 0);
    EXPECT_EQ(state[0], state[1]);
    for (double v : out[0]) EXPECT_FALSE(std::isnan(v));
  }

  // Training with sigmoid estimates: the folds of each pair's estimate run side by side.
  data_set d = random_set(90, 3, 4, 13);
  corvafit::train_params p = base_params(corvafit::c_svc);
  p.probability = 1;
  std::vector<std::vector<double>> sigmoid;
  for (int threads : {1, 4}) {
    corvafit::set_thread_count(threads);
    corvafit::set_random_state(3);
    corvafit::model* m = corvafit::train_model(d.prob(), p);
    // The values are copied out before the model is destroyed. Four classes make 6 pairs, each
    // with one probA and one probB, hence the size of 12 checked below, which also shows that all
    // four labels occur in the data.
    const int pairs = m->nr_class * (m->nr_class - 1) / 2;
    sigmoid.emplace_back(m->probA, m->probA + pairs);
    sigmoid.back().insert(sigmoid.back().end(), m->probB, m->probB + pairs);
    corvafit::destroy_model(m);
  }
  EXPECT_EQ(sigmoid[0].size(), 12u);
  EXPECT_EQ(std::memcmp(sigmoid[0].data(), sigmoid[1].data(), sigmoid[0].size() * sizeof(double)),
            0);
  corvafit::parallel_work_threshold() = saved_threshold;
  corvafit::set_thread_count(saved);
}

// The neighbourhood path written out plainly: the whole distance matrix with three kernel
// evaluations per entry, and a stable sort of every instance for every held-out one.
std::vector<double> reference_cross_validate(const corvafit::problem& prob,
                                             const corvafit::train_params& params, int folds) {
  const int count = prob.count;
  // Draws first, as the tested function does, so both get the same folds when the state is set to
  // the same value before each.
  const std::vector<int> perm = corvafit::draw_permutation(count);
  auto K = [&](int a, int b) { return corvafit::kernel_value(prob.rows[a], prob.rows[b], params); };
  std::vector<std::vector<double>> dist(count, std::vector<double>(count));
  for (int a = 0; a < count; ++a)
    for (int b = 0; b < count; ++b) {
      // The order of the operations matters for equal bits: floating-point addition is not
      // associative, so adding K(b, b) earlier could round differently. The first index is the
      // held-out instance.
      const double t = K(a, a) - 2 * K(a, b);
      dist[a][b] = K(b, b) + t;
    }
  std::vector<double> out(count, nan);
  // Folds and their held-out instances are walked in order, because local trainings with
  // probability draw from the same generator and a different order would give them different
  // folds.
  for (int f = 0; f < folds; ++f) {
    const int begin = f * count / folds, end = (f + 1) * count / folds;
    std::vector<char> member(count, 0);
    for (int q = 0; q < count; ++q) member[perm[q]] = q < begin || q >= end;
    const int n = count - (end - begin);
    // With 80 instances in 6 folds, fold 0 holds 13 out, so n is 67, and a ratio of 0.1 gives 6
    // neighbours.
    const int m = std::max(1, static_cast<int>(n * params.ratio));
    for (int q = begin; q < end; ++q) {
      const int h = perm[q];
      std::vector<corvafit::neighbour> list;
      // The list is built in the order of the permutation, not of the instances, and the stable
      // sort keeps it for equal distances. That decides which of several duplicates enters the
      // neighbourhood.
      for (int k = 0; k < count; ++k) list.push_back({dist[h][perm[k]], perm[k]});
      list = stable_reference(list);
      std::vector<double> targets;
      std::vector<const sparse_entry*> rows;
      // The list still holds the fold's own instances, h among them, and member filters them out.
      // The rows go to the training nearest first, so their order is part of what is compared.
      for (size_t k = 0; k < list.size() && static_cast<int>(rows.size()) < m; ++k) {
        if (!member[list[k].position]) continue;
        targets.push_back(prob.targets[list[k].position]);
        rows.push_back(prob.rows[list[k].position]);
      }
      const corvafit::problem local{m, targets.data(), rows.data()};
      corvafit::model* model = corvafit::train_model(local, params);
      out[h] = corvafit::predict(model, prob.rows[h]);
      corvafit::destroy_model(model);
    }
  }
  return out;
}

TEST(CrossValidate, SameBitsAsTheWholeDistanceMatrix) {
  struct case_t {
    const char* what;
    int svm_type, kernel, classes, probability;
    double ratio;
  };
  const case_t cases[] = {
      {"c_svc, polynomial", corvafit::c_svc, corvafit::polynomial, 3, 0, 0.1},
      {"nu_svc, sigmoid", corvafit::nu_svc, corvafit::sigmoid, 2, 0, 0.2},
      {"one_class, linear", corvafit::one_class, corvafit::linear, 0, 0, 0.3},
      {"epsilon_svr, rbf", corvafit::epsilon_svr, corvafit::rbf, 0, 0, 0.15},
      {"nu_svr, polynomial, with probability", corvafit::nu_svr, corvafit::polynomial, 0, 1, 0.3},
  };
  // Hundreds of tiny local models: one thread is fastest, and thread counts are compared above.
  const int saved = corvafit::thread_count();
  corvafit::set_thread_count(1);
  for (const case_t& c : cases) {
    for (const char* layout : {"dense", "sparse", "sparse, every value 1"}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << layout);
      // The layout is read from its own text: a leading s means sparse, and more than the six
      // letters of "sparse" means that the values are set to 1. Rewording these strings changes
      // what is tested.
      const bool sparse = layout[0] == 's';
      const bool ones = std::strlen(layout) > 6;
      // Rounded coordinates: duplicates and exact ties occur.
      data_set d = random_set(70, 3, c.classes, 41);
      // Ten identical points get the targets of the first ten instances. The copies can differ in
      // target, so picking the wrong one among equal distances can change a prediction.
      for (int i = 0; i < 10; ++i) d.add(std::vector<double>{0.5, -0.25, 0}, d.targets[i]);
      // Spread over 40 features, a few present in each vector: distances take the merge, or
      // bit sets where every value is 1.
      for (size_t i = 0; sparse && i < d.vectors.size(); ++i) {
        for (sparse_entry& e : d.vectors[i]) {
          if (e.feature_index < 0) continue;
          // Features 1, 2 and 3 move to 10 to 16, 20 to 26 and 30 to 36. The ranges don't overlap,
          // so the indices within a row stay ascending. The end mark was skipped above and keeps
          // its -1.
          e.feature_index = 10 * e.feature_index + static_cast<int>(i % 7);
          if (ones) e.feature_value = 1;
        }
      }
      const corvafit::problem prob = d.prob();
      corvafit::train_params p = base_params(c.svm_type);
      p.kernel_type = c.kernel;
      p.gamma = 0.4;
      p.coef0 = 0.5;
      p.degree = 2;
      p.probability = c.probability;
      p.ratio = c.ratio;
      corvafit::set_random_state(8);
      std::vector<double> got(prob.count, nan);
      corvafit::cross_validate(prob, p, 6, got.data());
      // The reference must start from the state the tested run started from, or its folds would
      // differ.
      corvafit::set_random_state(8);
      const std::vector<double> expected = reference_cross_validate(prob, p, 6);
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
    }
  }
  corvafit::set_thread_count(saved);
}

TEST(CrossValidate, ProbabilityPathUsesOneModelPerFold) {
  data_set d = random_set(60, 3, 3, 17);
  const corvafit::problem prob = d.prob();
  corvafit::train_params p = base_params(corvafit::c_svc);
  p.probability = 1;

  corvafit::set_random_state(5);
  std::vector<double> out(prob.count, nan);
  corvafit::cross_validate(prob, p, 4, out.data());

  // Fold 0 by hand: the permutation, then the model of the fold's training part (whose sigmoid
  // estimates draw next), then every held-out instance through predict_probability.
  corvafit::set_random_state(5);
  const std::vector<int> perm = corvafit::draw_permutation(prob.count);
  const corvafit::fold_range r = corvafit::fold_bounds(prob.count, 4, 0);
  std::vector<double> targets;
  std::vector<const sparse_entry*> rows;
  // 60 instances in 4 folds give fold 0 the range 0 to 15, so the other 45 follow it in one piece.
  // Fold 0 is also the one whose training draws directly after the permutation; a later one would
  // need the earlier trainings repeated first.
  for (int64_t q = r.end; q < prob.count; ++q) {
    targets.push_back(prob.targets[perm[q]]);
    rows.push_back(prob.rows[perm[q]]);
  }
  const corvafit::problem part{static_cast<int>(rows.size()), targets.data(), rows.data()};
  corvafit::model* m = corvafit::train_model(part, p);
  ASSERT_NE(m->probA, nullptr);
  for (int64_t q = r.begin; q < r.end; ++q) {
    const int h = perm[q];
    // One estimate per class, and the set has three.
    double est[3];
    EXPECT_EQ(out[h], corvafit::predict_probability(m, prob.rows[h], est)) << "instance " << h;
  }
  corvafit::destroy_model(m);
}

TEST(CrossValidate, DrawSequence) {
  data_set d = random_set(50, 2, 2, 23);
  const corvafit::problem prob = d.prob();
  const corvafit::train_params p = base_params(corvafit::c_svc);

  // Probability off: the permutation is the only draw, and the same start repeats the run.
  std::vector<double> a(50), b(50), c(50);
  corvafit::set_random_state(1);
  corvafit::cross_validate(prob, p, 5, a.data());
  const uint32_t after_first = corvafit::random_state();
  EXPECT_EQ(after_first, state_after_draws(1, 50));
  corvafit::set_random_state(1);
  corvafit::cross_validate(prob, p, 5, b.data());
  EXPECT_EQ(a, b);
  // A second call goes on from where the first left off: other folds.
  corvafit::cross_validate(prob, p, 5, c.data());
  // Starting from after_first, the second permutation takes 50 more draws, which shows that the
  // call neither reseeds nor goes back to the start.
  EXPECT_EQ(corvafit::random_state(), state_after_draws(after_first, 50));

  // Training with probability draws the pair's count per pair; twice in a row, other folds.
  corvafit::train_params pb = p;
  pb.probability = 1;
  corvafit::set_random_state(1);
  corvafit::model* first = corvafit::train_model(prob, pb);
  EXPECT_EQ(corvafit::random_state(), state_after_draws(1, 50)) << "two classes: one pair of 50";
  corvafit::model* second = corvafit::train_model(prob, pb);
  ASSERT_NE(first->probA, nullptr);
  ASSERT_NE(second->probA, nullptr);
  // One differing parameter is enough, since a fit on other folds may leave the other unchanged.
  EXPECT_TRUE(first->probA[0] != second->probA[0] || first->probB[0] != second->probB[0]);
  corvafit::destroy_model(first);
  corvafit::destroy_model(second);
}

// Progress may be reported by several threads at once, so the callback locks before it appends.
// The test reads the list after the run has returned, when nothing appends any more.
std::mutex progress_mutex;
std::vector<std::pair<long long, long long>> progress_calls;

void record_progress(long long done, long long total) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress_calls.emplace_back(done, total);
}

TEST(CrossValidate, ReportsProgressOfTheOutermostRunOnly) {
  struct case_t {
    const char* what;
    int count;
    int svm_type;
    int probability;
    double ratio;
    size_t max_calls;
  };
  // Up to a few hundred instances, each may be reported. For 900 the step is 900 / 200 = 4, so 225
  // reports and one for the end are the limit. The ratio 0.01 keeps those 900 local models tiny.
  const case_t cases[] = {
      {"small classification", 30, corvafit::c_svc, 0, 0.3, 30},
      {"every count/200 instances", 900, corvafit::c_svc, 0, 0.01, 900 / 4 + 1},
      {"regression whose local models cross-validate", 60, corvafit::epsilon_svr, 1, 0.5, 60},
      {"probability path", 40, corvafit::c_svc, 1, 0.3, 40},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    data_set d = random_set(c.count, 2, c.svm_type == corvafit::c_svc ? 2 : 0, 31);
    corvafit::train_params p = base_params(c.svm_type);
    p.probability = c.probability;
    p.ratio = c.ratio;
    progress_calls.clear();
    corvafit::set_progress_callback(record_progress);
    std::vector<double> out(c.count);
    corvafit::cross_validate(d.prob(), p, 5, out.data());
    corvafit::set_progress_callback(nullptr);
    ASSERT_FALSE(progress_calls.empty());
    EXPECT_LE(progress_calls.size(), c.max_calls);
    // Reports from several threads may be recorded out of order, so the largest value is checked
    // and not the last one.
    long long most = 0;
    for (const auto& [done, total] : progress_calls) {
      // A run nested inside a local model would report its own, smaller total here.
      EXPECT_EQ(total, c.count);
      most = std::max(most, done);
    }
    EXPECT_EQ(most, c.count);
  }

  // Training with a Laplace scale cross-validates inside, silently.
  data_set d = random_set(40, 2, 0, 37);
  corvafit::train_params p = base_params(corvafit::epsilon_svr);
  p.probability = 1;
  progress_calls.clear();
  corvafit::set_progress_callback(record_progress);
  corvafit::model* m = corvafit::train_model(d.prob(), p);
  corvafit::set_progress_callback(nullptr);
  EXPECT_TRUE(progress_calls.empty());
  corvafit::destroy_model(m);
}

// End to end through the program on the shared data sets.
std::string data_file(const char* name) { return std::string(CORVAFIT_DATA_DIR) + "/" + name; }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

struct run_result {
  int status;
  std::string out;
};

run_result run(const std::string& args) {
  // Standard error is dropped, so out holds just what the program writes to standard output.
  const std::string command = std::string(CORVAFIT_BIN) + " " + args + " 2>/dev/null";
  run_result r{-1, ""};
  test_support::run_shell(command, r.out, r.status);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CrossValidateProgram, PrintsOneOrTwoNumbers) {
  struct case_t {
    const char* file;
    const char* options;
    size_t lines;
    double low, high;  // the first number
  };
  // Classification prints one line and regression two. The ranges are wide, as they are meant to
  // catch nonsense and not small numerical changes.
  const case_t cases[] = {
      {"iris.scaled.txt", "-v 5", 1, 80, 100},        // accuracy in percent
      {"housing.scaled.txt", "-s 3 -v 5", 2, 0, 60},  // mean squared error, r^2
      {"wine.scaled.txt", "-v 5 -b 1", 1, 80, 100},   // the probability path
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options << " " << c.file);
    const std::string path = data_file(c.file);
    // GTEST_SKIP leaves the whole test, so the cases after an absent file don't run either.
    if (!exists(path)) GTEST_SKIP() << "data file " << path << " is absent";
    const run_result first = run(std::string(c.options) + " " + path);
    ASSERT_EQ(first.status, 0);
    const std::vector<std::string> lines = lines_of(first.out);
    // Asserted before the lines are read by index below.
    ASSERT_EQ(lines.size(), c.lines) << first.out;
    const double value = std::stod(lines[0]);
    EXPECT_GE(value, c.low);
    EXPECT_LE(value, c.high);
    if (c.lines == 2) {
      const double r2 = std::stod(lines[1]);
      EXPECT_GE(r2, 0.0);
      EXPECT_LE(r2, 1.0);
    }
    // A fresh process draws the same folds.
    EXPECT_EQ(run(std::string(c.options) + " " + path).out, first.out);
  }
}

TEST(CrossValidateProgram, ProbabilityModelFiles) {
  struct case_t {
    const char* file;
    const char* options;
    int prob_a_values;  // 0: the line must be absent
    int prob_b_values;
  };
  // A classifier has one value per pair of classes, so the three iris classes give 3 and two
  // classes give 1. Regression writes a single scale as probA and no probB, and without -b 1
  // neither line may appear.
  const case_t cases[] = {
      {"iris.scaled.txt", "-b 1", 3, 3},
      {"breast-cancer.scaled.txt", "-b 1", 1, 1},
      {"autompg.scaled.txt", "-s 3 -b 1", 1, 0},
      {"autompg.scaled.txt", "-s 4 -b 1", 1, 0},
      {"iris.scaled.txt", "", 0, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options << " " << c.file);
    const std::string path = data_file(c.file);
    if (!exists(path)) GTEST_SKIP() << "data file " << path << " is absent";
    // The process number keeps test processes that run side by side from writing the same file.
    // The cases here reuse the name one after another and remove the file each time.
    const std::string model_path =
        testing::TempDir() + "cv_probability_" + std::to_string(::getpid()) + ".model";
    ASSERT_EQ(run(std::string(c.options) + " " + path + " " + model_path).status, 0);
    std::ifstream in(model_path);
    int a_values = 0, b_values = 0;
    bool a_seen = false, b_seen = false;
    // Reading stops at the line "SV", since the support vectors behind it are not part of the
    // header.
    for (std::string line; std::getline(in, line) && line != "SV";) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      // A null counter marks a header line that is of no interest here.
      int* counter = key == "probA" ? &a_values : key == "probB" ? &b_values : nullptr;
      if (!counter) continue;
      (key == "probA" ? a_seen : b_seen) = true;
      // Extraction ends at the line's end or at the first word that isn't a number, so a damaged
      // value shows as a count that is too low.
      for (double v; words >> v;) {
        EXPECT_TRUE(std::isfinite(v)) << line;
        ++*counter;
      }
    }
    std::remove(model_path.c_str());
    // Presence is checked apart from the count, because a line with a key and no values would also
    // count as 0.
    EXPECT_EQ(a_seen, c.prob_a_values > 0);
    EXPECT_EQ(b_seen, c.prob_b_values > 0);
    EXPECT_EQ(a_values, c.prob_a_values);
    EXPECT_EQ(b_values, c.prob_b_values);
  }
}

}  // namespace
