/*
 * Checks, bit for bit, the kernel columns that the svc, one_class and svr matrices hand out
 * against single kernel values computed pair by pair. A typical test builds a fixture of random
 * sparse vectors, gives a reference evaluator the same rows and parameters, and compares whole
 * columns with it. The reference never moves its rows, so the random-swap tests keep their own
 * permutation from position to original instance and look values up through it. Other checks watch
 * the column cache: its accounting, what is computed again, which buffer is returned and how
 * megabytes become bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernel/matrices.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;

using generator = test_support::splitmix64;

// A small training set of random vectors; two of them are equal, as real data often has.
struct fixture {
  // The pointers in rows lead into the heap buffers of these inner vectors. The buffers stay put
  // when storage grows, because growing moves the inner vectors instead of copying them. A copied
  // fixture would still point into the one it came from, so pass it by reference.
  std::vector<std::vector<sparse_entry>> storage;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  std::vector<signed char> signs;
  corvafit::problem prob{};

  fixture(int count, int features, uint64_t seed) {
    generator g{seed};
    for (int k = 0; k < count; ++k) {
      std::vector<sparse_entry> v;
      // Instance 3 gets a copy of instance 1 in a buffer of its own. Their signs differ (1 % 3 is
      // 1, giving 1; 3 % 3 is 0, giving -1), so the pair also covers equal vectors with a negative
      // sign product.
      if (k == 3 && count > 5) {
        v = storage[1];
      } else {
        for (int f = 1; f <= features; ++f) {
          if (g.uniform() < 0.6) v.push_back({f, g.uniform() * 2 - 1});
        }
        // Index -1 ends a vector. An instance that drew no feature consists of this entry alone.
        v.push_back({-1, 0.0});
      }
      storage.push_back(std::move(v));
      rows.push_back(storage.back().data());
      targets.push_back(k % 3 == 0 ? -1 : 1);
      signs.push_back(k % 3 == 0 ? -1 : 1);
    }
    // Set only after the loop, since a push_back may reallocate targets and rows and leave earlier
    // data pointers dangling.
    prob = {count, targets.data(), rows.data()};
  }
};

corvafit::train_params params_for(int kernel, double cache_size = 10) {
  corvafit::train_params p{};
  p.kernel_type = kernel;
  p.gamma = 0.5;
  p.coef0 = 0.3;
  p.degree = 3;
  p.cache_size = cache_size;
  return p;
}

// Per-entry kernel over the original instance order, by the evaluator's own evaluation.
class reference : public corvafit::kernel_evaluator {
 public:
  reference(const fixture& f, const corvafit::train_params& params)
      : kernel_evaluator(f.prob.count, f.rows.data(), params) {}
  // The tests call only k and signed_entry on this class, so it has no column to serve.
  const float* get_column(int, int) override { return nullptr; }
  double k(int a, int b) const { return (this->*evaluate)(a, b); }
  // Multiplying by 1 or -1 is exact, so the one rounding to float gives the rounded kernel value
  // with the sign put on it, also for a zero, which becomes -0.0.
  float signed_entry(int a, int b, int sa, int sb) const {
    return static_cast<float>(static_cast<double>(sa * sb) * k(a, b));
  }
};

// Comparing bits tells -0.0 from 0.0, which == treats as equal, so the sign of a zero entry has to
// match too.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

const int all_kernels[] = {corvafit::linear, corvafit::polynomial, corvafit::rbf,
                           corvafit::sigmoid};

// Cache sizes that keep every column, and that leave room for the two-column floor only.
const double cache_sizes[] = {10, 1e-9};

TEST(svc_matrix, entries_carry_the_sign_products) {
  const fixture f(20, 8, 1);
  for (int kernel : all_kernels) {
    SCOPED_TRACE("kernel " + std::to_string(kernel));
    const auto params = params_for(kernel);
    const reference ref(f, params);
    corvafit::svc_matrix q(f.prob, params, f.signs.data());
    for (int i = 0; i < f.prob.count; ++i) {
      const float* col = q.get_column(i, f.prob.count);
      for (int j = 0; j < f.prob.count; ++j) {
        const float plain = static_cast<float>(ref.k(i, j));
        const float expected = f.signs[i] == f.signs[j] ? plain : -plain;
        ASSERT_EQ(bits(col[j]), bits(expected)) << "entry " << i << "," << j;
      }
      // On the diagonal a sign meets itself, so the entry is the plain kernel value whatever the
      // label.
      EXPECT_EQ(col[i], static_cast<float>(ref.k(i, i)));
      if (kernel == corvafit::rbf) {
        EXPECT_EQ(col[i], 1.0f);
      }
    }
    // Instances 1 and 3 are the equal pair: their distance is 0 and exp(0) is 1. Their signs are
    // opposite, so the entry itself is -1, hence fabs.
    if (kernel == corvafit::rbf) {
      EXPECT_EQ(std::fabs(q.get_column(1, f.prob.count)[3]), 1.0f) << "equal vectors";
    }
  }
}

TEST(one_class_matrix, entries_are_the_rounded_kernel) {
  const fixture f(15, 6, 2);
  for (int kernel : all_kernels) {
    SCOPED_TRACE("kernel " + std::to_string(kernel));
    const auto params = params_for(kernel);
    const reference ref(f, params);
    corvafit::one_class_matrix q(f.prob, params);
    for (int i = 0; i < f.prob.count; ++i) {
      const float* col = q.get_column(i, f.prob.count);
      for (int j = 0; j < f.prob.count; ++j) {
        ASSERT_EQ(bits(col[j]), bits(static_cast<float>(ref.k(i, j)))) << i << "," << j;
      }
    }
  }
}

// Marks the first n values of a returned cache column so that recomputation would show.
void mark(const float* column, int n) {
  // The marks -1000, -1001 and so on are exact in float and far outside the rbf range of -1 to 1,
  // so no computed entry can pass for one.
  for (int r = 0; r < n; ++r) const_cast<float*>(column)[r] = -1000.0f - r;
}

TEST(cached_matrices, longer_requests_compute_only_the_new_tail) {
  const fixture f(12, 5, 3);
  const auto params = params_for(corvafit::rbf);
  const reference ref(f, params);
  corvafit::svc_matrix svc(f.prob, params, f.signs.data());
  corvafit::one_class_matrix one(f.prob, params);
  struct case_ {
    const char* name;
    corvafit::kernel_matrix* q;
    bool signed_entries;
  };
  const case_ cases[] = {{"svc", &svc, true}, {"one_class", &one, false}};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // Row 5 lies beyond the first request of 4 rows and inside the second of 9, so the diagonal
    // entry is part of the new tail.
    const int i = 5;
    const float* first = c.q->get_column(i, 4);
    mark(first, 4);
    const float* longer = c.q->get_column(i, 9);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(longer[r], -1000.0f - r) << "recomputed row " << r;
    for (int r = 4; r < 9; ++r) {
      const float expected = c.signed_entries ? ref.signed_entry(i, r, f.signs[i], f.signs[r])
                                              : static_cast<float>(ref.k(i, r));
      EXPECT_EQ(bits(longer[r]), bits(expected)) << "row " << r;
    }
    // With all 9 rows marked, a request for 6 must return the same pointer and write nothing. Rows
    // 6 to 8 are checked as well, because a shorter request must not cut the cached column down.
    mark(longer, 9);
    const float* shorter = c.q->get_column(i, 6);
    EXPECT_EQ(shorter, longer);
    for (int r = 0; r < 9; ++r) EXPECT_EQ(shorter[r], -1000.0f - r) << "recomputed row " << r;
  }
}

// Random swaps and column requests, as the solver makes them (column i, then column j, both
// read together), checked against the reference under the tracked permutation.
TEST(cached_matrices, follow_random_swaps_with_any_budget) {
  const fixture f(30, 7, 4);
  const int n = f.prob.count;
  for (double cache_size : cache_sizes) {
    for (int kernel : {corvafit::linear, corvafit::rbf}) {
      SCOPED_TRACE("cache " + std::to_string(cache_size) + " kernel " + std::to_string(kernel));
      const auto params = params_for(kernel, cache_size);
      const reference ref(f, params);
      corvafit::svc_matrix svc(f.prob, params, f.signs.data());
      corvafit::one_class_matrix one(f.prob, params);
      // instance[p] is the original index of the vector now at position p. Signs and reference
      // values are always looked up through it, as neither f nor ref follows the swaps.
      std::vector<int> instance(n);
      for (int k = 0; k < n; ++k) instance[k] = k;
      generator g{77};
      for (int step = 0; step < 600; ++step) {
        if (g.below(3) == 0) {
          // Positions a and b may be equal, which has to leave everything as it was.
          const int a = g.below(n), b = g.below(n);
          svc.swap_positions(a, b);
          one.swap_positions(a, b);
          std::swap(instance[a], instance[b]);
          continue;
        }
        const int i = g.below(n), j = g.below(n), len = 1 + g.below(n);
        // Both columns are fetched before either is read. Under the smallest budget, fetching j
        // must therefore not overwrite column i.
        const float* svc_i = svc.get_column(i, len);
        const float* svc_j = svc.get_column(j, len);
        const float* one_i = one.get_column(i, len);
        const float* one_j = one.get_column(j, len);
        for (int r = 0; r < len; ++r) {
          const int a = instance[i], b = instance[j], c = instance[r];
          ASSERT_EQ(bits(svc_i[r]), bits(ref.signed_entry(a, c, f.signs[a], f.signs[c])))
              << "step " << step << " svc column " << i << " row " << r;
          ASSERT_EQ(bits(svc_j[r]), bits(ref.signed_entry(b, c, f.signs[b], f.signs[c])))
              << "step " << step << " svc column " << j << " row " << r;
          ASSERT_EQ(bits(one_i[r]), bits(static_cast<float>(ref.k(a, c))))
              << "step " << step << " one_class column " << i << " row " << r;
          ASSERT_EQ(bits(one_j[r]), bits(static_cast<float>(ref.k(b, c))))
              << "step " << step << " one_class column " << j << " row " << r;
        }
      }
      // Units are single cached floats: the free ones and the lengths of all cached columns must
      // add up to the budget, however many columns were evicted, extended or swapped.
      int64_t cached = 0;
      for (int p = 0; p < n; ++p) cached += svc.cache().cached_length(p);
      EXPECT_EQ(svc.cache().free_units() + cached, svc.cache().budget_units());
    }
  }
}

TEST(cached_matrices, swap_exchanges_columns_and_rows) {
  const fixture f(10, 6, 5);
  const int n = f.prob.count;
  const auto params = params_for(corvafit::polynomial);
  corvafit::svc_matrix q(f.prob, params, f.signs.data());
  struct case_ {
    int i, j;
  };
  // The swaps accumulate on one matrix, so each case starts from the order and the cache left by
  // the one before. The second undoes the first, and {4, 4} swaps a position with itself.
  const case_ cases[] = {{2, 7}, {7, 2}, {0, 9}, {4, 4}, {1, 2}};
  for (const case_& c : cases) {
    SCOPED_TRACE(std::to_string(c.i) + " <-> " + std::to_string(c.j));
    const float* column_j = q.get_column(c.j, n);
    // Copied, because the swap may rearrange the cached values behind the pointer.
    std::vector<float> before(column_j, column_j + n);
    q.swap_positions(c.i, c.j);
    const float* after = q.get_column(c.i, n);
    // The instance from position j now sits at i, so its old column is expected there, with its
    // entries i and j exchanged because the rows moved too.
    std::swap(before[c.i], before[c.j]);
    for (int r = 0; r < n; ++r) EXPECT_EQ(bits(after[r]), bits(before[r])) << "row " << r;
  }
}

TEST(svr_matrix, doubled_positions_share_negated_columns) {
  const fixture f(9, 5, 6);
  const int n = f.prob.count;
  for (int kernel : all_kernels) {
    SCOPED_TRACE("kernel " + std::to_string(kernel));
    const auto params = params_for(kernel);
    const reference ref(f, params);
    corvafit::svr_matrix q(f.prob, params);
    // Positions k and k + n stand for the same instance with signs 1 and -1. An entry is negated
    // when its row and column lie in different halves: with n = 9, entry (2, 13) is minus the
    // kernel of instances 2 and 4.
    for (int k = 0; k < n; ++k) {
      const float* served = q.get_column(k, 2 * n);
      const std::vector<float> upper(served, served + 2 * n);
      const float* lower = q.get_column(k + n, 2 * n);
      for (int j = 0; j < n; ++j) {
        const float kv = static_cast<float>(ref.k(k, j));
        EXPECT_EQ(bits(upper[j]), bits(kv)) << k << "," << j;
        EXPECT_EQ(bits(upper[j + n]), bits(-kv)) << k << "," << j + n;
        EXPECT_EQ(bits(lower[j]), bits(-kv)) << k + n << "," << j;
        EXPECT_EQ(bits(lower[j + n]), bits(kv)) << k + n << "," << j + n;
      }
    }
    // Both positions of an instance use one cache column.
    for (int k = 0; k < n; ++k) EXPECT_EQ(q.cache().cached_length(k), n);
  }
}

TEST(svr_matrix, output_columns_alternate) {
  const fixture f(6, 4, 7);
  corvafit::svr_matrix q(f.prob, params_for(corvafit::linear));
  // There are two output buffers used in turn, so only the last two columns returned are intact.
  // The third request reuses the buffer of a, the fourth that of b, whatever the position or
  // length.
  const float* a = q.get_column(0, 12);
  const float* b = q.get_column(7, 12);
  const float* c = q.get_column(3, 5);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, q.get_column(1, 12));
}

TEST(svr_matrix, swaps_reuse_cached_kernel_columns) {
  const fixture f(16, 6, 8);
  const int n = f.prob.count;
  for (double cache_size : cache_sizes) {
    SCOPED_TRACE("cache " + std::to_string(cache_size));
    const auto params = params_for(corvafit::rbf, cache_size);
    const reference ref(f, params);
    corvafit::svr_matrix q(f.prob, params);
    std::vector<int> instance(2 * n);
    std::vector<int> sign(2 * n);
    for (int k = 0; k < 2 * n; ++k) {
      instance[k] = k % n;
      sign[k] = k < n ? 1 : -1;
    }
    generator g{99};
    for (int step = 0; step < 500; ++step) {
      if (g.below(3) == 0) {
        const int a = g.below(2 * n), b = g.below(2 * n);
        // Cached kernel columns belong to original instances, so a swap only has to exchange the
        // index and sign of two positions.
        const int64_t units = q.cache().free_units();
        q.swap_positions(a, b);
        std::swap(instance[a], instance[b]);
        std::swap(sign[a], sign[b]);
        ASSERT_EQ(q.cache().free_units(), units) << "a swap touched the cache";
        continue;
      }
      const int i = g.below(2 * n), j = g.below(2 * n), len = 1 + g.below(2 * n);
      // Looked up by instance, not by position. A column held at length n answers any len up to 2
      // * n, so the request must leave the free units alone.
      const bool cached = q.cache().cached_length(instance[i]) == n;
      const int64_t units = q.cache().free_units();
      const float* col_i = q.get_column(i, len);
      if (cached) {
        ASSERT_EQ(q.cache().free_units(), units) << "cached column recomputed";
      }
      const float* col_j = q.get_column(j, len);
      for (int r = 0; r < len; ++r) {
        ASSERT_EQ(bits(col_i[r]), bits(static_cast<float>(sign[i] * sign[r]) *
                                       static_cast<float>(ref.k(instance[i], instance[r]))))
            << "step " << step << " column " << i << " row " << r;
        ASSERT_EQ(bits(col_j[r]), bits(static_cast<float>(sign[j] * sign[r]) *
                                       static_cast<float>(ref.k(instance[j], instance[r]))))
            << "step " << step << " column " << j << " row " << r;
      }
    }
  }
}

TEST(cache_bytes, megabytes_to_bytes_in_64_bits) {
  struct case_ {
    double megabytes;
    int64_t bytes;
  };
  // One megabyte is 2^20 bytes. 100.9999999 of them come to about 105906175.9, which truncates to
  // 105906175. Zero, negative and NaN sizes give 0, and huge ones stop at 2^62.
  const case_ cases[] = {
      {40, 40LL << 20},
      {0.5, 1LL << 19},
      {100.9999999, 105906175},  // truncated, not rounded
      {2047.9999999, 2147483647},
      {2048, 1LL << 31},
      {4096, 1LL << 32},
      {1e-7, 0},
      {0, 0},
      {-3, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 1LL << 62},
      {1e300, 1LL << 62},
  };
  for (const case_& c : cases) {
    EXPECT_EQ(corvafit::cache_bytes(c.megabytes), c.bytes) << "megabytes: " << c.megabytes;
  }
  // A matrix with a budget beyond 32 bits has all of it.
  const fixture f(8, 3, 9);
  // 4096 megabytes are 2^32 bytes, or 2^30 floats. The one full column takes 8 units, so the
  // budget before it is 2^30 - 32.
  corvafit::svc_matrix q(f.prob, params_for(corvafit::linear, 4096), f.signs.data());
  q.get_column(2, 8);
  EXPECT_EQ(q.cache().free_units(), (1LL << 30) - 4 * 8 - 8);
}

}  // namespace
