#include "cache.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace svm {

column_cache::column_cache(int count_, int64_t bytes)
    : count(count_ > 0 ? count_ : 0), entries(static_cast<size_t>(count_ > 0 ? count_ : 0)) {
  const uint64_t unsigned_bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
  // Each per-position record is charged as 16 bytes.
  int64_t units = static_cast<int64_t>(unsigned_bytes / 4) - int64_t{count} * 4;
  units = std::max(units, int64_t{2} * count);
  free_units_ = units;
  budget_units_ = units;
  recency.prev = &recency;
  recency.next = &recency;
  recency.values = nullptr;
  recency.length = 0;
}

column_cache::~column_cache() {
  for (cache_entry* e = recency.next; e != &recency; e = e->next) std::free(e->values);
}

void column_cache::detach(cache_entry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}

void column_cache::attach_recent(cache_entry* e) {
  e->next = &recency;
  e->prev = recency.prev;
  e->prev->next = e;
  e->next->prev = e;
}

void column_cache::drop(cache_entry* e) {
  detach(e);
  std::free(e->values);
  free_units_ += e->length;
  e->values = nullptr;
  e->length = 0;
}

int column_cache::acquire_column(int position, float** out, int len) {
  cache_entry* e = &entries[static_cast<size_t>(position)];
  // Off the list while it grows, so that it cannot be its own eviction victim.
  if (e->length > 0) detach(e);
  int ready = len;
  const int shortfall = len - e->length;
  if (shortfall > 0) {
    // The budget's floor of two full columns keeps this loop from emptying the list for any
    // request of at most count values; the emptiness test only guards against misuse.
    while (free_units_ < shortfall && recency.next != &recency) drop(recency.next);
    void* grown = std::realloc(e->values, sizeof(float) * static_cast<size_t>(len));
    e->values = static_cast<float*>(grown);
    free_units_ -= shortfall;
    ready = e->length;
    e->length = len;
  }
  attach_recent(e);
  *out = e->values;
  return ready;
}

void column_cache::swap_positions(int i, int j) {
  if (i == j) return;
  cache_entry* a = &entries[static_cast<size_t>(i)];
  cache_entry* b = &entries[static_cast<size_t>(j)];
  if (a->length > 0) detach(a);
  if (b->length > 0) detach(b);
  std::swap(a->values, b->values);
  std::swap(a->length, b->length);
  if (a->length > 0) attach_recent(a);
  if (b->length > 0) attach_recent(b);

  const int lo = std::min(i, j);
  const int hi = std::max(i, j);
  // A column holding row lo but not row hi would need a value it never had: it is dropped
  // rather than repaired, so a swap never computes anything.
  for (cache_entry* e = recency.next; e != &recency;) {
    cache_entry* following = e->next;
    if (e->length > hi) {
      std::swap(e->values[lo], e->values[hi]);
    } else if (e->length > lo) {
      drop(e);
    }
    e = following;
  }
}

std::vector<int> column_cache::recency_order() const {
  std::vector<int> order;
  for (const cache_entry* e = recency.next; e != &recency; e = e->next) {
    order.push_back(static_cast<int>(e - entries.data()));
  }
  return order;
}

}  // namespace svm
