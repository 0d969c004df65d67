// Least-recently-used cache of partial single-precision kernel columns within a byte budget.
//
// Memory the process has never touched costs a page fault and a page of zeros, about 1.5 ns a
// value where measured: as much as computing a value of a cheap kernel, so that a large cache of
// cheap columns spends more on its pages than its hits save. The budget is therefore used in
// full only where a value is estimated to cost at least full_budget_value_ns (one reuse in
// sixteen then pays for a value's memory); elsewhere the cache stops at eager_cache_bytes and
// recycles what it holds. Where a value comes from never changes it.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace corvafit {

constexpr int64_t eager_cache_bytes = int64_t{40} << 20;
constexpr double full_budget_value_ns = 24;

class column_cache {
 public:
  // The budget is counted in 4-byte units less 4 units per position for the records, and is
  // raised to two full columns (2 x count units) when it would be smaller: the solver reads two
  // columns at once, and the second request must neither evict the first nor run out of
  // columns to evict.
  // value_ns is the estimated cost of computing one value.
  column_cache(int count, int64_t bytes, double value_ns = 0);
  ~column_cache();
  column_cache(const column_cache&) = delete;
  column_cache& operator=(const column_cache&) = delete;

  // Makes the column hold at least len values (1 <= len <= count), marks it most recently used,
  // stores its buffer in *out and returns how many of the first len values are already valid.
  // The buffer is in the current position order until the next swap_positions; it catches up
  // with later swaps at its next acquisition.
  int acquire_column(int position, float** out, int len);
  void swap_positions(int i, int j);

  int64_t free_units() const { return free_units_; }
  int cached_length(int position) const { return entries[position].length; }
  // free_units() plus every cached length; constant for the cache's life.
  int64_t budget_units() const { return budget_units_; }
  // What the cached lengths may add up to: the budget, or less where columns are cheap.
  int64_t limit_units() const { return limit_units_; }
  // Cached positions from least to most recently used.
  std::vector<int> recency_order() const;

 private:
  struct cache_entry {
    cache_entry* prev;  // recency list
    cache_entry* next;
    float* values;
    int length;
    // The column's rows have had the swaps before this point of the swap log applied.
    int64_t synced;
    cache_entry* group_prev;  // neighbours among the cached columns of the same length
    cache_entry* group_next;
  };

  void detach(cache_entry* e);
  void attach_recent(cache_entry* e);
  void drop(cache_entry* e);
  void group_insert(cache_entry* e);
  void group_remove(cache_entry* e);
  void group_relink(cache_entry* e);
  void catch_up(cache_entry* e);
  void catch_up_all();

  int count;
  int64_t free_units_;
  int64_t budget_units_;
  int64_t limit_units_;
  std::vector<cache_entry> entries;
  cache_entry recency;

  // Cached columns grouped by length, so that a swap finds the columns it must drop without
  // visiting the others.
  std::vector<cache_entry*> group_head;  // per length; null when no column has it
  std::set<int> lengths_in_use;

  // Row exchanges (lo, hi) not yet applied to every column; entry k is swap number
  // log_start + k.
  std::vector<std::pair<int, int>> swap_log;
  int64_t log_start = 0;
};

}  // namespace corvafit
