// The column cache when memory runs out inside acquire_column: the request fails, every column
// the cache holds stays readable, later requests are served, and the cache's destruction frees
// all it took (the sanitizer build checks the last). The allocations of this program go through
// a counter that can be told to fail the n-th one.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "counted_new.h"
#include "kernel/cache.h"

using counted_new::allocations_left;

namespace {

using corvafit::column_cache;

float tag(int column, int row) { return static_cast<float>(column * 1000 + row); }

TEST(column_cache_memory, a_failed_request_leaves_the_cache_whole) {
  if (!COUNTED_NEW) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  constexpr int count = 12;
  // Columns of many lengths, so that requests keep opening and closing length groups.
  const int lengths[] = {3, 5, 12, 4, 7, 12, 9, 2, 11, 6, 8, 10};
  for (int fail_at = 0; fail_at < 8; ++fail_at) {
    SCOPED_TRACE(fail_at);
    column_cache cache(count, 4 * (60 + 4 * count));
    std::vector<int> filled(count, 0);
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
      for (int p = 0; p < count; ++p) {
        const int len = lengths[(p + round * 5) % count];
        float* values = nullptr;
        allocations_left = round == 1 && p == 4 ? fail_at : -1;
        int ready = 0;
        try {
          ready = cache.acquire_column(p, &values, len);
        } catch (const std::bad_alloc&) {
          allocations_left = -1;
          ++failures;
          continue;
        }
        allocations_left = -1;
        for (int r = 0; r < ready; ++r) ASSERT_EQ(values[r], tag(p, r)) << p;
        for (int r = ready; r < len; ++r) values[r] = tag(p, r);
        filled[p] = std::max(ready, len);
      }
    }
    EXPECT_LE(failures, 1);
    for (int p = 0; p < count; ++p) {
      float* values = nullptr;
      const int ready = cache.acquire_column(p, &values, count);
      for (int r = 0; r < ready; ++r) ASSERT_EQ(values[r], tag(p, r)) << p;
    }
  }
}

}  // namespace
