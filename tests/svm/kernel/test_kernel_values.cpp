/*
 * Checks the batch row functions and the bit counter against slower references that are easy to
 * follow. Random vectors are built once and stored in two forms, so a row computed from the dense
 * or bit-set form can be compared with kernel_value on the sparse form of the same vectors. The
 * counter is compared with a loop over single bits. Fixed seeds make each run repeat the same
 * data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "corvafit/svm.h"
#include "kernel/kernel.h"
#include "kernel/kernel_values.h"
#include "test_support.h"

namespace {

using test_support::bits;

struct kernel_case {
  const char* name;
  int kernel_type;
};
const kernel_case kernels[] = {
    {"linear", corvafit::linear},
    {"polynomial", corvafit::polynomial},
    {"rbf", corvafit::rbf},
    {"sigmoid", corvafit::sigmoid},
    {"unknown", 7},
};

corvafit::train_params settings(int kernel_type) {
  corvafit::train_params p = test_support::default_params();
  p.kernel_type = kernel_type;
  p.gamma = 0.37;
  p.coef0 = 0.6;
  p.degree = 3;
  return p;
}

// Vectors as the programs hold them and as the dense layout lays them out feature-major.
struct layout {
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<double> dense;  // feature f of vector j at f * count + j
  int width = 0;
};

layout random_layout(test_support::splitmix64& g, int count, int width, bool ones) {
  layout out;
  out.width = width;
  out.dense.assign(static_cast<size_t>(count) * width, 0.0);
  for (int j = 0; j < count; ++j) {
    std::vector<corvafit::sparse_entry> v;
    for (int f = 0; f < width; ++f) {
      // A skipped feature gets no sparse entry, and its dense cell keeps the 0.0 from assign, so
      // both forms describe the same vector.
      if (g.uniform() < 0.4) continue;
      const double x = ones ? 1.0 : g.uniform(-3, 3);
      v.push_back({f + 1, x});
      // Sparse indices start at 1 but dense ones at 0. With count 300, feature f = 2 of vector 5
      // lands at 2 * 300 + 5 = 605 and is pushed as index 3.
      out.dense[static_cast<size_t>(f) * count + j] = x;
    }
    // Index -1 ends the vector, so one with no features still has an entry to stop at.
    v.push_back({-1, 0});
    out.vectors.push_back(v);
  }
  return out;
}

// Rows over both layouts give kernel_value's bits, across block boundaries and for every kernel
// type (0 where kernel_value knows none).
TEST(kernel_rows, give_kernel_values_bits_on_both_layouts) {
  test_support::splitmix64 g(42);
  constexpr int count = 300;  // more than one block of the rows
  const layout dense = random_layout(g, count, 11, false);
  const layout ones = random_layout(g, count, 70, true);
  corvafit::bit_rows bit_layout;
  // Width 70 does not fit one 64-bit word, so each vector takes two.
  bit_layout.words = 2;
  bit_layout.bits.assign(static_cast<size_t>(count) * 2, 0);
  bit_layout.sizes.assign(count, 0);
  for (int j = 0; j < count; ++j) {
    for (const corvafit::sparse_entry* p = ones.vectors[j].data(); p->feature_index != -1; ++p) {
      const int bit = p->feature_index - 1;
      // Index 70 becomes bit 69, which is bit 5 of the vector's second word. The one must be 64
      // bits wide because the shift can reach 63.
      bit_layout.bits[static_cast<size_t>(j) * 2 + bit / 64] |= uint64_t{1} << (bit % 64);
      ++bit_layout.sizes[j];
    }
  }
  for (const kernel_case& k : kernels) {
    const corvafit::train_params p = settings(k.kernel_type);
    for (const int q : {0, 137, count - 1}) {
      // The range starts at 5, so the row has 295 values and vector j sits at j - 5.
      std::vector<double> row(count - 5);
      corvafit::dense_kernel_row(dense.dense.data(), count, dense.width, p, q, 5, count,
                                 row.data());
      for (int j = 5; j < count; ++j) {
        ASSERT_EQ(bits(row[j - 5]),
                  bits(corvafit::kernel_value(dense.vectors[q].data(), dense.vectors[j].data(), p)))
            << k.name << " dense, q " << q << ", j " << j;
      }
      std::vector<double> bit_row(count);
      corvafit::bit_kernel_row(bit_layout, p, q, 0, count, bit_row.data());
      for (int j = 0; j < count; ++j) {
        ASSERT_EQ(bits(bit_row[j]),
                  bits(corvafit::kernel_value(ones.vectors[q].data(), ones.vectors[j].data(), p)))
            << k.name << " bit sets, q " << q << ", j " << j;
      }
    }
  }
}

// Counts of shared and of differing indices, the extra added, for set widths with and without
// their unrolled loop.
TEST(count_bits, counts_shared_and_differing_indices) {
  test_support::splitmix64 g(7);
  for (const int words : {1, 2, 3, 4, 5, 9}) {
    constexpr int n = 17;
    std::vector<uint64_t> x(words), sets(static_cast<size_t>(words) * n);
    for (uint64_t& w : x) w = g.next();
    for (uint64_t& w : sets) w = g.next();
    sets[0] = 0;  // an empty word among the others
    int shared[n], differing[n];
    // The flag picks the count: false for shared bits, true for differing ones. The extra 3 is why
    // s starts at 3 below.
    corvafit::count_bits(x.data(), sets.data(), words, n, false, 3, shared);
    corvafit::count_bits(x.data(), sets.data(), words, n, true, 0, differing);
    for (int t = 0; t < n; ++t) {
      int s = 3, d = 0;
      for (int w = 0; w < words; ++w) {
        const uint64_t a = x[w], b = sets[static_cast<size_t>(t) * words + w];
        for (int bit = 0; bit < 64; ++bit) {
          const bool in_a = (a >> bit) & 1, in_b = (b >> bit) & 1;
          // For words 0110 and 0011, one bit is shared and two differ, so s grows by 1 and d by 2.
          s += in_a && in_b;
          d += in_a != in_b;
        }
      }
      EXPECT_EQ(shared[t], s) << words << " words, set " << t;
      EXPECT_EQ(differing[t], d) << words << " words, set " << t;
    }
  }
}

}  // namespace
