// Least-recently-used cache of partial single-precision kernel columns within a byte budget.
#pragma once

#include <cstdint>
#include <vector>

namespace svm {

class column_cache {
 public:
  // The budget is counted in 4-byte units less 4 units per position for the records, and is
  // raised to two full columns (2 x count units) when it would be smaller: the solver reads two
  // columns at once, and the second request must neither evict the first nor run out of
  // columns to evict.
  column_cache(int count, int64_t bytes);
  ~column_cache();
  column_cache(const column_cache&) = delete;
  column_cache& operator=(const column_cache&) = delete;

  // Makes the column hold at least len values (1 <= len <= count), marks it most recently used,
  // stores its buffer in *out and returns how many of the first len values are already valid.
  int acquire_column(int position, float** out, int len);
  void swap_positions(int i, int j);

  int64_t free_units() const { return free_units_; }
  int cached_length(int position) const { return entries[position].length; }
  // free_units() plus every cached length; constant for the cache's life.
  int64_t budget_units() const { return budget_units_; }
  // Cached positions from least to most recently used.
  std::vector<int> recency_order() const;

 private:
  struct cache_entry {
    cache_entry* prev;
    cache_entry* next;
    float* values;
    int length;
  };

  void detach(cache_entry* e);
  void attach_recent(cache_entry* e);
  void drop(cache_entry* e);

  int count;
  int64_t free_units_;
  int64_t budget_units_;
  std::vector<cache_entry> entries;
  cache_entry recency;
};

}  // namespace svm
