#include "kernel/cache.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace corvafit {

column_cache::column_cache(int column_count, int64_t bytes, double value_ns)
    : count(column_count > 0 ? column_count : 0),
      entries(static_cast<size_t>(column_count > 0 ? column_count : 0)),
      group_head(static_cast<size_t>(column_count > 0 ? column_count : 0) + 1, nullptr) {
  const uint64_t unsigned_bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
  // Each per-position record is charged as 16 bytes.
  int64_t units = static_cast<int64_t>(unsigned_bytes / 4) - int64_t{count} * 4;
  units = std::max(units, int64_t{2} * count);
  free_units_ = units;
  budget_units_ = units;
  // The two-column floor holds for the limit too, so that eviction always finds a victim.
  limit_units_ = value_ns >= full_budget_value_ns
                     ? units
                     : std::min(units, std::max(eager_cache_bytes / 4, int64_t{2} * count));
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

void column_cache::group_insert(cache_entry* e) {
  cache_entry*& head = group_head[static_cast<size_t>(e->length)];
  e->group_prev = nullptr;
  e->group_next = head;
  if (head != nullptr) {
    head->group_prev = e;
  } else {
    lengths_in_use.insert(e->length);
  }
  head = e;
}

void column_cache::group_remove(cache_entry* e) {
  cache_entry*& head = group_head[static_cast<size_t>(e->length)];
  if (e->group_prev != nullptr) {
    e->group_prev->group_next = e->group_next;
  } else {
    head = e->group_next;
  }
  if (e->group_next != nullptr) e->group_next->group_prev = e->group_prev;
  if (head == nullptr) lengths_in_use.erase(e->length);
  e->group_prev = nullptr;
  e->group_next = nullptr;
}

// Points the neighbours (or the head) of e's group at e, after e took another record's place.
void column_cache::group_relink(cache_entry* e) {
  if (e->group_prev != nullptr) {
    e->group_prev->group_next = e;
  } else {
    group_head[static_cast<size_t>(e->length)] = e;
  }
  if (e->group_next != nullptr) e->group_next->group_prev = e;
}

void column_cache::drop(cache_entry* e) {
  detach(e);
  group_remove(e);
  std::free(e->values);
  free_units_ += e->length;
  e->values = nullptr;
  e->length = 0;
}

// Applies the logged row exchanges the column has not seen. A logged swap never straddles a
// cached column (those are dropped at the swap), so it either misses the column or exchanges two
// of its rows.
void column_cache::catch_up(cache_entry* e) {
  const int64_t now = log_start + static_cast<int64_t>(swap_log.size());
  if (e->synced == now) return;
  float* values = e->values;
  const int length = e->length;
  for (size_t k = static_cast<size_t>(e->synced - log_start); k < swap_log.size(); ++k) {
    const auto [lo, hi] = swap_log[k];
    if (hi < length) std::swap(values[lo], values[hi]);
  }
  e->synced = now;
}

void column_cache::catch_up_all() {
  for (cache_entry* e = recency.next; e != &recency; e = e->next) catch_up(e);
  log_start += static_cast<int64_t>(swap_log.size());
  swap_log.clear();
}

int column_cache::acquire_column(int position, float** out, int len) {
  cache_entry* e = &entries[static_cast<size_t>(position)];
  // Off the list while it grows, so that it cannot be its own eviction victim.
  if (e->length > 0) {
    catch_up(e);
    detach(e);
  }
  int ready = len;
  const int shortfall = len - e->length;
  if (shortfall > 0) {
    // The budget's floor of two full columns keeps this loop from emptying the list for any
    // request of at most count values; the emptiness test only guards against misuse.
    // At the full budget this is: evict while the free units fall short.
    while (budget_units_ - free_units_ + shortfall > limit_units_ && recency.next != &recency) {
      drop(recency.next);
    }
    // The group's record of its length first, the one step here that allocates: should it
    // throw, nothing has changed yet.
    const bool new_length = group_head[static_cast<size_t>(len)] == nullptr;
    if (new_length) {
      try {
        lengths_in_use.insert(len);
      } catch (...) {
        if (e->length > 0) attach_recent(e);
        throw;
      }
    }
    void* grown = std::realloc(e->values, sizeof(float) * static_cast<size_t>(len));
    if (grown == nullptr) {
      // The column keeps its values and its place, so the cache stays whole for the unwinding.
      if (new_length) lengths_in_use.erase(len);
      if (e->length > 0) attach_recent(e);
      throw std::bad_alloc();
    }
    e->values = static_cast<float*>(grown);
    free_units_ -= shortfall;
    ready = e->length;
    if (e->length > 0) {
      group_remove(e);
    } else {
      e->synced = log_start + static_cast<int64_t>(swap_log.size());
    }
    e->length = len;
    group_insert(e);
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
  const bool regroup = a->length != b->length;
  std::swap(a->values, b->values);
  std::swap(a->length, b->length);
  std::swap(a->synced, b->synced);
  if (regroup) {
    // Of different lengths, the two are never neighbours in a group: each takes the other's
    // place, and an uncached record carries null links.
    std::swap(a->group_prev, b->group_prev);
    std::swap(a->group_next, b->group_next);
    if (a->length > 0) group_relink(a);
    if (b->length > 0) group_relink(b);
  }
  if (a->length > 0) attach_recent(a);
  if (b->length > 0) attach_recent(b);

  const int lo = std::min(i, j);
  const int hi = std::max(i, j);
  // A column holding row lo but not row hi would need a value it never had: it is dropped
  // rather than repaired, so a swap never computes anything. Only those columns are visited.
  for (auto it = lengths_in_use.upper_bound(lo); it != lengths_in_use.end() && *it <= hi;
       it = lengths_in_use.upper_bound(lo)) {
    const size_t length = static_cast<size_t>(*it);
    while (group_head[length] != nullptr) drop(group_head[length]);
  }
  // Every other column that holds both rows has them exchanged when it is next handed out, so
  // that a swap costs the same however many columns are cached.
  if (lengths_in_use.empty() || *lengths_in_use.rbegin() <= lo) {
    if (lengths_in_use.empty()) catch_up_all();
    return;
  }
  swap_log.emplace_back(lo, hi);
  // Bounds the log's memory; the catch-up costs what applying the logged swaps at once would.
  if (swap_log.size() >= 4 * static_cast<size_t>(count) + 65536) catch_up_all();
}

std::vector<int> column_cache::recency_order() const {
  std::vector<int> order;
  for (const cache_entry* e = recency.next; e != &recency; e = e->next) {
    order.push_back(static_cast<int>(e - entries.data()));
  }
  return order;
}

}  // namespace corvafit
