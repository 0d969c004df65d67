#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <numeric>
#include <vector>

#include "kernel/cache.h"

namespace {

using corvafit::column_cache;

// Bytes that leave exactly `units` units of column space for `count` positions.
int64_t bytes_for(int64_t units, int count) { return 4 * (units + 4 * int64_t{count}); }

// A value that names the logical column and row it belongs to.
float tag(int column, int row) { return static_cast<float>(column * 1000 + row); }

// Acquires the column and fills what it reports missing with tags of the logical ids.
int fill(column_cache& cache, int position, int len, const std::vector<int>& logical) {
  float* values = nullptr;
  const int ready = cache.acquire_column(position, &values, len);
  for (int r = ready; r < len; ++r) values[r] = tag(logical[position], logical[r]);
  return ready;
}

float value_at(column_cache& cache, int position, int row) {
  float* values = nullptr;
  cache.acquire_column(position, &values, row + 1);
  return values[row];
}

int64_t cached_total(const column_cache& cache, int count) {
  int64_t total = 0;
  for (int p = 0; p < count; ++p) total += cache.cached_length(p);
  return total;
}

// A portable generator for the random sequences: next(n) is in [0, n).
struct random_below {
  uint64_t state;
  int operator()(int n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
  }
};

std::vector<int> identity(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(column_cache, budget_in_units_with_the_two_column_floor) {
  struct case_ {
    const char* name;
    int count;
    int64_t bytes;
    int64_t units;
  };
  const case_ cases[] = {
      {"default 40 megabytes", 1000, 40LL << 20, (10LL << 20) - 4000},
      {"3 GiB does not wrap", 10, 3LL << 30, (3LL << 28) - 40},
      {"9 GiB beyond 32 bits of units", 10, 9LL << 30, (9LL << 28) - 40},
      {"bytes not a multiple of 4", 10, 4 * 100 + 3, 100 - 40},
      {"exactly two columns", 10, bytes_for(20, 10), 20},
      {"below two columns is raised", 10, bytes_for(19, 10), 20},
      {"less than the record charge", 10, 100, 20},
      {"no bytes at all", 7, 0, 14},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    column_cache cache(c.count, c.bytes);
    EXPECT_EQ(cache.free_units(), c.units);
    EXPECT_EQ(cache.budget_units(), c.units);
  }
}

// Beyond eager_cache_bytes the budget is only used for costly values; the budget itself, and
// so free_units, is the same either way.
TEST(column_cache, cheap_columns_stop_at_the_eager_size) {
  constexpr int64_t eager = corvafit::eager_cache_bytes / 4;
  constexpr double costly = corvafit::full_budget_value_ns;
  struct case_ {
    const char* name;
    int count;
    int64_t bytes;
    double value_ns;
    int64_t limit;
  };
  const case_ cases[] = {
      {"small budget, cheap values", 1000, 20LL << 20, 1.0, (5LL << 20) - 4000},
      {"large budget, cheap values", 1000, 4000LL << 20, 1.0, eager},
      {"large budget, values just below the threshold", 1000, 4000LL << 20, costly * 0.99, eager},
      {"large budget, costly values", 1000, 4000LL << 20, costly, (1000LL << 20) - 4000},
      {"no estimate", 1000, 4000LL << 20, 0, eager},
      {"two columns exceed the eager size", 6000000, 200LL << 20, 1.0, 12000000},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    column_cache cache(c.count, c.bytes, c.value_ns);
    EXPECT_EQ(cache.limit_units(), c.limit);
    EXPECT_EQ(cache.free_units(), cache.budget_units());
  }
}

// Cheap columns are evicted at the eager size, least recently used first, with the budget's
// bookkeeping intact; costly ones keep filling the budget.
TEST(column_cache, eviction_at_the_limit_keeps_the_budget_invariant) {
  const int count = 200000;
  const int64_t eager_columns = corvafit::eager_cache_bytes / 4 / count;  // 52 columns of 800 KB
  const int columns = static_cast<int>(eager_columns) + 3;
  const std::vector<int> logical = identity(count);
  for (const double value_ns : {1.0, corvafit::full_budget_value_ns}) {
    SCOPED_TRACE(value_ns);
    column_cache cache(count, int64_t{1} << 30, value_ns);
    for (int p = 0; p < columns; ++p) EXPECT_EQ(fill(cache, p, count, logical), 0);
    const bool cheap = value_ns < corvafit::full_budget_value_ns;
    for (int p = 0; p < columns; ++p) {
      const bool evicted = cheap && p < columns - eager_columns;
      EXPECT_EQ(cache.cached_length(p), evicted ? 0 : count) << p;
    }
    EXPECT_LE(cached_total(cache, count), cache.limit_units());
    EXPECT_EQ(cache.free_units() + cached_total(cache, count), cache.budget_units());
    EXPECT_EQ(value_at(cache, columns - 1, count - 1), tag(columns - 1, count - 1));
  }
}

TEST(column_cache, partial_columns_extend_without_losing_their_prefix) {
  const int count = 6;
  const auto logical = identity(count);
  column_cache cache(count, bytes_for(100, count));

  EXPECT_EQ(fill(cache, 2, 3, logical), 0);
  EXPECT_EQ(cache.free_units(), 97);
  EXPECT_EQ(fill(cache, 4, 1, logical), 0);

  // Longer: the old length is reported and the old values stay in front.
  float* values = nullptr;
  EXPECT_EQ(cache.acquire_column(2, &values, 5), 3);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(values[r], tag(2, r)) << "row " << r;
  values[3] = tag(2, 3);
  values[4] = tag(2, 4);
  EXPECT_EQ(cache.free_units(), 94);

  // Shorter: all requested values are ready, the column keeps its length and becomes the most
  // recently used.
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{4, 2}));
  EXPECT_EQ(fill(cache, 4, 1, logical), 1);
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{2, 4}));
  EXPECT_EQ(cache.acquire_column(2, &values, 2), 2);
  EXPECT_EQ(cache.cached_length(2), 5);
  EXPECT_EQ(values[4], tag(2, 4));
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{4, 2}));
  EXPECT_EQ(cache.free_units(), 94);
}

TEST(column_cache, eviction_takes_the_least_recently_used_first) {
  const int count = 4;
  const auto logical = identity(count);
  column_cache cache(count, bytes_for(12, count));
  fill(cache, 2, 2, logical);
  fill(cache, 0, 4, logical);
  fill(cache, 1, 4, logical);
  fill(cache, 3, 2, logical);
  EXPECT_EQ(cache.free_units(), 0);

  // Column 2 is the oldest, but it is the one growing: the victim is column 0.
  EXPECT_EQ(fill(cache, 2, 4, logical), 2);
  EXPECT_EQ(cache.cached_length(0), 0);
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{1, 3, 2}));
  for (int r = 0; r < 4; ++r) EXPECT_EQ(value_at(cache, 2, r), tag(2, r)) << "row " << r;
  EXPECT_EQ(cache.free_units(), 2);

  // A shortfall equal to the free units evicts nothing and leaves none free.
  EXPECT_EQ(fill(cache, 0, 2, logical), 0);
  EXPECT_EQ(cache.free_units(), 0);
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{1, 3, 2, 0}));

  // One unit more than free: column 1, then column 3 go, oldest first, until it fits.
  EXPECT_EQ(fill(cache, 0, 3, logical), 2);
  EXPECT_EQ(cache.cached_length(1), 0);
  EXPECT_EQ(cache.cached_length(3), 2);
  EXPECT_EQ(cache.free_units(), 3);
  EXPECT_EQ(cache.budget_units(), cache.free_units() + cached_total(cache, count));
}

TEST(column_cache, two_full_columns_always_fit_at_the_smallest_budget) {
  const int count = 50;
  const auto logical = identity(count);
  column_cache cache(count, 0);
  for (int round = 0; round < 20; ++round) {
    const int i = (round * 7) % count;
    const int j = (round * 13 + 1) % count;
    float* col_i = nullptr;
    float* col_j = nullptr;
    const int ready_i = cache.acquire_column(i, &col_i, count);
    for (int r = ready_i; r < count; ++r) col_i[r] = tag(i, r);
    const int ready_j = cache.acquire_column(j, &col_j, count);
    for (int r = ready_j; r < count; ++r) col_j[r] = tag(j, r);
    // The first column must survive the second request (a freed buffer would show here, and
    // under the address sanitizer).
    for (int r = 0; r < count; ++r) {
      ASSERT_EQ(col_i[r], tag(i, r)) << "round " << round;
      ASSERT_EQ(col_j[r], tag(j, r)) << "round " << round;
    }
  }
  EXPECT_GE(cache.free_units(), 0);
}

TEST(column_cache, swap_keeps_correct_prefixes_and_drops_straddlers) {
  const int count = 10;
  const int lo = 3, hi = 6;
  struct case_ {
    int position;
    int length;
    enum { untouched, dropped, exchanged } outcome;
  };
  const case_ cases[] = {
      {0, 2, case_::untouched},       // holds neither row
      {1, lo, case_::untouched},      // holds rows up to lo - 1: exactly lo
      {2, lo + 1, case_::dropped},    // has row lo but not row hi
      {4, hi, case_::dropped},        // the same, up to row hi - 1
      {5, hi + 1, case_::exchanged},  // has both
      {8, count, case_::exchanged},
  };
  auto logical = identity(count);
  column_cache cache(count, bytes_for(1000, count));
  for (const case_& c : cases) fill(cache, c.position, c.length, logical);
  fill(cache, lo, 2, logical);      // moves to hi and stays: its length is at most lo
  fill(cache, hi, count, logical);  // moves to lo, full: rows exchanged
  const int64_t units_before = cache.free_units();

  cache.swap_positions(lo, hi);
  std::swap(logical[lo], logical[hi]);

  for (const case_& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.position) + ", length " + std::to_string(c.length));
    if (c.outcome == case_::dropped) {
      EXPECT_EQ(cache.cached_length(c.position), 0);
      continue;
    }
    ASSERT_EQ(cache.cached_length(c.position), c.length);
    for (int r = 0; r < c.length; ++r) {
      EXPECT_EQ(value_at(cache, c.position, r), tag(logical[c.position], logical[r]))
          << "row " << r;
    }
  }
  EXPECT_EQ(cache.cached_length(hi), 2);
  EXPECT_EQ(cache.cached_length(lo), count);
  EXPECT_EQ(value_at(cache, lo, lo), tag(6, 6));
  EXPECT_EQ(value_at(cache, lo, hi), tag(6, 3));
  EXPECT_EQ(cache.free_units(), units_before + (lo + 1) + hi);
}

TEST(column_cache, swap_order_and_self_swap) {
  const int count = 6;
  const auto logical = identity(count);
  column_cache cache(count, bytes_for(100, count));
  fill(cache, 1, 6, logical);
  fill(cache, 4, 6, logical);
  fill(cache, 0, 6, logical);
  fill(cache, 2, 1, logical);

  cache.swap_positions(3, 3);
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{1, 4, 0, 2}));
  EXPECT_EQ(value_at(cache, 4, 3), tag(4, 3));

  // Both swapped columns become the most recently used, the one now at j last.
  cache.swap_positions(4, 1);
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{0, 2, 4, 1}));
  // A swap with an uncached position moves the column; swapping row 0 drops every column
  // that is neither empty nor long enough to reach the other row.
  cache.swap_positions(0, 5);
  EXPECT_EQ(cache.cached_length(0), 0);
  EXPECT_EQ(cache.cached_length(5), 6);
  EXPECT_EQ(cache.cached_length(2), 0);
  EXPECT_EQ(cache.recency_order(), (std::vector<int>{4, 1, 5}));
}

// The documented policy written plainly: lengths and a recency list, no buffers.
struct model_cache {
  int64_t free_units;
  std::vector<int> length;
  std::list<int> order;  // least recently used first

  int acquire(int p, int len) {
    if (length[p] > 0) order.remove(p);
    int ready = len;
    const int shortfall = len - length[p];
    if (shortfall > 0) {
      while (free_units < shortfall) {
        const int victim = order.front();
        order.pop_front();
        free_units += length[victim];
        length[victim] = 0;
      }
      free_units -= shortfall;
      ready = length[p];
      length[p] = len;
    }
    order.push_back(p);
    return ready;
  }

  void swap(int i, int j) {
    if (i == j) return;
    if (length[i] > 0) order.remove(i);
    if (length[j] > 0) order.remove(j);
    std::swap(length[i], length[j]);
    if (length[i] > 0) order.push_back(i);
    if (length[j] > 0) order.push_back(j);
    const int lo = std::min(i, j), hi = std::max(i, j);
    for (auto it = order.begin(); it != order.end();) {
      const int p = *it;
      if (length[p] > lo && length[p] <= hi) {
        free_units += length[p];
        length[p] = 0;
        it = order.erase(it);
      } else {
        ++it;
      }
    }
  }
};

TEST(column_cache, random_sequences_follow_the_model) {
  struct case_ {
    int count;
    int64_t units;
    int operations;
  };
  const case_ cases[] = {
      {12, 30, 3000}, {12, 24, 3000}, {40, 200, 3000}, {3, 6, 500}, {25, 5000, 2000}};
  random_below next{12345};
  for (const case_& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", units " + std::to_string(c.units));
    column_cache cache(c.count, bytes_for(c.units, c.count));
    model_cache model{cache.budget_units(), std::vector<int>(c.count, 0), {}};
    auto logical = identity(c.count);
    for (int step = 0; step < c.operations; ++step) {
      if (next(3) == 0) {
        const int i = next(c.count), j = next(c.count);
        cache.swap_positions(i, j);
        model.swap(i, j);
        std::swap(logical[i], logical[j]);
      } else {
        const int p = next(c.count);
        const int len = 1 + next(c.count);
        ASSERT_EQ(fill(cache, p, len, logical), model.acquire(p, len)) << "step " << step;
      }
      ASSERT_EQ(cache.free_units(), model.free_units) << "step " << step;
      ASSERT_EQ(cache.free_units() + cached_total(cache, c.count), cache.budget_units());
      const std::vector<int> order(model.order.begin(), model.order.end());
      ASSERT_EQ(cache.recency_order(), order) << "step " << step;
      for (int p = 0; p < c.count; ++p) ASSERT_EQ(cache.cached_length(p), model.length[p]);
    }
    // Every cached value belongs to the logical column and row now at its place. Reading
    // reorders recency, so this comes last.
    for (int p = 0; p < c.count; ++p) {
      for (int r = 0; r < cache.cached_length(p); ++r) {
        float* values = nullptr;
        const int len = cache.cached_length(p);
        cache.acquire_column(p, &values, len);
        ASSERT_EQ(values[r], tag(logical[p], logical[r])) << "position " << p << " row " << r;
      }
    }
  }
}

// Swaps reach a column's rows only when it is next handed out; every value handed out must still
// be the one of the logical column and row now at its place, however many swaps came between,
// including runs long enough to make the cache bring every column up to date at once.
TEST(column_cache, every_value_handed_out_follows_all_earlier_swaps) {
  struct case_ {
    int count;
    int64_t units;
    int operations;
    int swaps_in_8;  // share of the operations that are swaps
  };
  const case_ cases[] = {
      {30, 2000, 20000, 4}, {30, 100, 20000, 4}, {200, 100000, 20000, 6}, {8, 1000, 150000, 7}};
  random_below next{777};
  for (const case_& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", units " + std::to_string(c.units));
    column_cache cache(c.count, bytes_for(c.units, c.count));
    auto logical = identity(c.count);
    for (int step = 0; step < c.operations; ++step) {
      if (next(8) < c.swaps_in_8) {
        const int i = next(c.count), j = next(c.count);
        cache.swap_positions(i, j);
        std::swap(logical[i], logical[j]);
        continue;
      }
      const int p = next(c.count);
      const int len = 1 + next(c.count);
      float* values = nullptr;
      const int ready = cache.acquire_column(p, &values, len);
      for (int r = 0; r < ready; ++r) {
        ASSERT_EQ(values[r], tag(logical[p], logical[r]))
            << "step " << step << ", position " << p << ", row " << r;
      }
      for (int r = ready; r < len; ++r) values[r] = tag(logical[p], logical[r]);
    }
    EXPECT_EQ(cache.free_units() + cached_total(cache, c.count), cache.budget_units());
  }
}

}  // namespace
