/*
 * Holds the kernel code to three levels of agreement: sparse_dot and kernel_value against worked
 * numbers, the evaluator's per-entry evaluation against kernel_value, and the column routines
 * against the per-entry evaluation, mostly bit for bit. Test data is built in vector_set, whose
 * row pointers go to probe, a thin subclass that lets tests call the evaluator's inner routines.
 * Two helpers, one for fixed positions and one for random swaps, carry much of the column testing,
 * over sets chosen to reach or refuse a given layout. Lane width, thread count and the split
 * threshold outlive a single probe, so tests that change them save the old value and put it back
 * at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "common/reader.h"
#include "kernel/kernel.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::nan("");

// Vectors typed as (index, value) pairs; the terminator is added here.
struct vector_set {
  // Owns the entries that rows points into. Moving a set keeps those pointers good, because the
  // buffers move along; a copied set would still point into the storage of its source. A set may
  // also fill rows alone and leave storage empty, as the subset views further down do, and then
  // the set that owns the entries has to outlive it.
  std::vector<std::vector<sparse_entry>> storage;
  std::vector<const sparse_entry*> rows;

  // Pairs are kept in the order given, neither sorted nor merged, so tests can hand in repeated,
  // descending or negative indices on purpose. An empty list stores just the terminator, which is
  // how an empty vector is written.
  void add(std::vector<std::pair<int, double>> pairs) {
    std::vector<sparse_entry> v;
    for (auto [index, value] : pairs) v.push_back({index, value});
    v.push_back({-1, 0.0});
    storage.push_back(std::move(v));
    // Moving an inner vector keeps its buffer, so earlier pointers stay valid.
    rows.push_back(storage.back().data());
  }
  // Counts rows rather than storage, so that a view with borrowed pointers reports its true size.
  int count() const { return static_cast<int>(rows.size()); }
};

// One terminated vector for functions that take a raw entry pointer. The result has to be kept in
// a variable for as long as its data() pointer is in use.
std::vector<sparse_entry> make(std::vector<std::pair<int, double>> pairs) {
  std::vector<sparse_entry> v;
  for (auto [index, value] : pairs) v.push_back({index, value});
  v.push_back({-1, 0.0});
  return v;
}

// The kernel type is a plain int so that tests can also pass values that name no kernel, such as 7
// or -1. Value-initialising p first leaves no field indeterminate, including those not set here.
corvafit::train_params kernel_params(int type, double gamma = 0.5, double coef0 = 0.25,
                                     double degree = 3) {
  corvafit::train_params p{};
  p.kernel_type = type;
  p.gamma = gamma;
  p.coef0 = coef0;
  p.degree = degree;
  p.cache_size = 1;
  return p;
}

using generator = test_support::splitmix64;

// Random vectors over indices 1..features, each index present with the given chance.
vector_set random_vectors(generator& g, int count, int features, double density) {
  // Indices come out in ascending order without repeats, so the vectors are ordinary ones; tests
  // append odd vectors themselves. The generator is taken by reference and moves on, so a set
  // depends on its seed and on everything drawn before it.
  vector_set set;
  for (int k = 0; k < count; ++k) {
    std::vector<std::pair<int, double>> pairs;
    for (int f = 1; f <= features; ++f) {
      // With uniform() in [0, 1), values lie in [-2, 2) and a density of 1.0 keeps each index. The
      // value is drawn only for a kept index, so changing the density also shifts all later draws
      // from the same generator.
      if (g.uniform() < density) pairs.push_back({f, g.uniform() * 4 - 2});
    }
    set.add(pairs);
  }
  return set;
}

// Opens the evaluator's per-entry evaluation and its column routine to the tests.
class probe : public corvafit::kernel_evaluator {
 public:
  // The row pointers are passed from a const set, so swaps made in one probe leave the set's own
  // order alone and the next probe starts again from the original positions. Without prepared rows
  // the evaluator builds its layout from scratch.
  probe(const vector_set& set, const corvafit::train_params& params,
        const corvafit::prepared_rows* prepared = nullptr)
      : kernel_evaluator(set.count(), set.rows.data(), params, prepared) {}
  // No test here calls this: columns are computed directly through column and column_pair, so no
  // cached result can stand in for a computed one.
  const float* get_column(int, int) override { return nullptr; }
  // The evaluator holds its per-entry function as a pointer to member, hence the ->* call. The
  // result is a double; comparisons with a column have to narrow it to float first.
  double eval(int i, int j) const { return (this->*evaluate)(i, j); }
  // Row j is written to out[j], not to out[j - first], so out needs room for last values even when
  // only a tail is computed. Null signs ask for plain kernel values.
  void column(int i, int first, int last, const signed char* signs, float* out) const {
    compute_column(i, first, last, signs, out);
  }
  void column_pair(const corvafit::column_job& a, const corvafit::column_job& b,
                   const signed char* signs) const {
    compute_column_pair(a, b, signs);
  }
};

using test_support::bits;

// Every column of the set through compute_column against the per-entry evaluation, bit for bit,
// with and without signs, over the whole column and over a tail.
void expect_columns_match_evaluation(const vector_set& set, const corvafit::train_params& params,
                                     int columns_to_check) {
  probe k(set, params);
  const int n = set.count();
  std::vector<signed char> signs(n);
  // 7j is a multiple of 3 exactly when j is, so rows 0, 3, 6 and so on get -1. Products of both
  // signs therefore occur in a column.
  for (int j = 0; j < n; ++j) signs[j] = (j * 7 % 3 == 0) ? -1 : 1;
  std::vector<float> out(n);
  // Spreads the checked columns over the set: 60 vectors and 12 columns give a step of 5. The
  // outer max keeps the step at 1 or more when fewer vectors than requested columns exist, as a
  // step of 0 would loop forever; the inner one prevents a division by zero.
  const int step = std::max(1, n / std::max(1, columns_to_check));
  for (int i = 0; i < n; i += step) {
    for (const signed char* s : {static_cast<const signed char*>(nullptr),
                                 static_cast<const signed char*>(signs.data())}) {
      // The start lies in 0..n/2, so at least half the rows are computed. Column 0 starts at 0 and
      // covers all rows; with n = 60, column 5 starts at 25 % 31 = 25.
      const int first = (i * 5) % (n / 2 + 1);
      // A marker value in each slot shows up any write before first.
      std::fill(out.begin(), out.end(), 12345.0f);
      k.column(i, first, n, s, out.data());
      for (int j = 0; j < first; ++j) ASSERT_EQ(out[j], 12345.0f) << "wrote outside the range";
      for (int j = first; j < n; ++j) {
        const double value = k.eval(i, j);
        // The product of the two signs is 1 or -1 and is applied in double, before the single
        // rounding to float.
        const float expected = s ? static_cast<float>(static_cast<double>(s[i] * s[j]) * value)
                                 : static_cast<float>(value);
        // Bit patterns are compared because == would fail on equal NaNs and would let 0.0 pass for
        // -0.0; the adversarial sets below contain NaNs and negative zeros.
        ASSERT_EQ(bits(out[j]), bits(expected))
            << "kernel " << params.kernel_type << " column " << i << " row " << j
            << (s ? " signed" : " unsigned") << ": " << out[j] << " vs " << expected;
      }
    }
  }
}

// Random swaps, each followed by one whole column against the per-entry evaluation.
void expect_columns_follow_swaps(const vector_set& set, const corvafit::train_params& params,
                                 generator& g, int steps) {
  probe k(set, params);
  const int n = set.count();
  std::vector<float> out(n);
  for (int step = 0; step < steps; ++step) {
    // Both positions are drawn independently, so a swap of a position with itself can occur too.
    // Both sides of the comparison below come from the same probe: this shows that columns follow
    // the swaps eval sees, while the test swap_moves_vectors_and_norms_together checks eval itself
    // against values taken before any swap.
    k.swap_positions(g.below(n), g.below(n));
    const int i = g.below(n);
    k.column(i, 0, n, nullptr, out.data());
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(bits(out[j]), bits(static_cast<float>(k.eval(i, j))))
          << "step " << step << " column " << i << " row " << j;
    }
  }
}

TEST(sparse_dot, merges_shared_indices_only) {
  struct case_ {
    const char* name;
    std::vector<std::pair<int, double>> u, v;
    double expected;
  };
  // The expected sums take in shared indices only. In the interleaved case these are 4 and 9,
  // giving 2 * 5 + 3 * -1 = 7; where u ends first, only index 2 counts, 3 * 2 = 6, and the 100 at
  // index 3 adds nothing. All results are exactly representable, so plain equality is enough.
  const case_ cases[] = {
      {"both empty", {}, {}, 0.0},
      {"one empty", {}, {{1, 3.0}, {2, 4.0}}, 0.0},
      {"disjoint", {{1, 2.0}, {3, 5.0}}, {{2, 7.0}, {4, 11.0}}, 0.0},
      {"same indices", {{1, 2.0}, {2, -3.0}}, {{1, 4.0}, {2, 5.0}}, -7.0},
      {"interleaved", {{1, 1.0}, {4, 2.0}, {9, 3.0}}, {{2, 8.0}, {4, 5.0}, {9, -1.0}}, 7.0},
      {"u ends first", {{2, 3.0}}, {{1, 9.0}, {2, 2.0}, {3, 100.0}}, 6.0},
      {"v ends first", {{1, 9.0}, {5, 2.0}, {6, 100.0}}, {{5, 0.5}}, 1.0},
      // An absent index never multiplies: an infinite value elsewhere leaves the sum alone.
      {"infinite unshared", {{1, inf}, {2, 2.0}}, {{2, 3.0}, {3, nan_value}}, 6.0},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = make(c.u);
    const auto v = make(c.v);
    EXPECT_EQ(corvafit::sparse_dot(u.data(), v.data()), c.expected);
    // The arguments are exchanged so that each uneven case is met from both sides, whichever list
    // runs out first.
    EXPECT_EQ(corvafit::sparse_dot(v.data(), u.data()), c.expected);
  }
}

TEST(kernel_value, kernels_on_hand_computed_cases) {
  const auto empty = make({});
  const auto u = make({{1, 1.0}, {3, 2.0}});
  const auto v = make({{1, 3.0}, {2, 1.0}, {3, -1.0}});  // u.v = 1, |u-v|^2 = 4 + 1 + 9 = 14
  const auto w = make({{4, 2.0}, {5, -3.0}});            // disjoint from u: distance 5 + 13
  struct case_ {
    const char* name;
    const sparse_entry* a;
    const sparse_entry* b;
    corvafit::train_params params;
    double expected;
  };
  // With u.v = 1 the polynomial case is (2 * 1 + 1)^3 = 27 and the one with a negative base (-3 *
  // 1 + 0)^3 = -27; the sigmoid argument is 0.5 * 1 - 1 = -0.5. An empty vector has dot product 0,
  // which leaves coef0 alone as the base or argument. A type that names no kernel gives 0.
  const case_ cases[] = {
      {"linear", u.data(), v.data(), kernel_params(corvafit::linear), 1.0},
      {"polynomial", u.data(), v.data(), kernel_params(corvafit::polynomial, 2, 1, 3), 27.0},
      {"rbf", u.data(), v.data(), kernel_params(corvafit::rbf, 0.5), std::exp(-0.5 * 14.0)},
      {"rbf disjoint", u.data(), w.data(), kernel_params(corvafit::rbf, 0.25),
       std::exp(-0.25 * 18.0)},
      {"sigmoid", u.data(), v.data(), kernel_params(corvafit::sigmoid, 0.5, -1), std::tanh(-0.5)},
      {"linear empty", empty.data(), v.data(), kernel_params(corvafit::linear), 0.0},
      {"polynomial empty", empty.data(), v.data(), kernel_params(corvafit::polynomial, 2, 1.5, 2.5),
       std::pow(1.5, 2.5)},
      {"rbf both empty", empty.data(), empty.data(), kernel_params(corvafit::rbf, 3), 1.0},
      {"rbf empty against u", empty.data(), u.data(), kernel_params(corvafit::rbf, 1),
       std::exp(-5.0)},
      {"sigmoid empty", empty.data(), u.data(), kernel_params(corvafit::sigmoid, 1, 0.75),
       std::tanh(0.75)},
      {"negative base, integral degree", u.data(), v.data(),
       kernel_params(corvafit::polynomial, -3, 0, 3), -27.0},
      {"unknown kernel type", u.data(), v.data(), kernel_params(7), 0.0},
      {"negative kernel type", u.data(), v.data(), kernel_params(-1), 0.0},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvafit::kernel_value(c.a, c.b, c.params), c.expected);
    EXPECT_EQ(corvafit::kernel_value(c.b, c.a, c.params), c.expected);
  }
  // A real degree is not rounded: a negative base then has no real power.
  EXPECT_TRUE(std::isnan(
      corvafit::kernel_value(u.data(), v.data(), kernel_params(corvafit::polynomial, -3, 0, 2.5))));
}

// The differences of a vector with itself are exactly zero, so the exponent is zero whatever gamma
// is and no tolerance is needed. The large gamma would magnify any leftover distance.
TEST(kernel_value, rbf_of_a_vector_with_itself_is_exactly_one) {
  generator g{11};
  const vector_set set = random_vectors(g, 50, 30, 0.6);
  for (int k = 0; k < set.count(); ++k) {
    EXPECT_EQ(corvafit::kernel_value(set.rows[k], set.rows[k], kernel_params(corvafit::rbf, 7.5)),
              1.0)
        << "vector " << k;
  }
}

TEST(kernel_evaluator, evaluations_agree_with_kernel_value) {
  generator g{3};
  const vector_set set = random_vectors(g, 25, 12, 0.5);
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    SCOPED_TRACE("kernel " + std::to_string(type));
    const auto params = kernel_params(type, 0.3, 0.1, 2.5);
    probe k(set, params);
    for (int i = 0; i < set.count(); ++i) {
      for (int j = 0; j < set.count(); ++j) {
        const double direct = corvafit::kernel_value(set.rows[i], set.rows[j], params);
        if (type == corvafit::rbf) {
          // The norm expansion differs from the direct distance only by rounding, and gives
          // exactly 1 on the diagonal.
          EXPECT_NEAR(k.eval(i, j), direct, 1e-12) << i << "," << j;
          if (i == j) {
            EXPECT_EQ(k.eval(i, j), 1.0) << i;
          }
        } else {
          // The dot-product kernels must match to the last bit. Comparing bits also covers the
          // polynomial with degree 2.5, where a negative base gives NaN.
          ASSERT_EQ(bits(k.eval(i, j)), bits(direct)) << i << "," << j;
        }
      }
    }
  }
}

TEST(kernel_evaluator, swap_moves_vectors_and_norms_together) {
  generator g{5};
  const vector_set set = random_vectors(g, 8, 10, 0.7);
  const int n = set.count();
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    SCOPED_TRACE("kernel " + std::to_string(type));
    probe k(set, kernel_params(type, 0.2, 0.3, 2));
    // A flat n by n table of the values before any swap, entry (i, j) at i * n + j. After swaps,
    // the value at (i, j) must be the old one of the two vectors now there: once 1 and 6 are
    // exchanged, eval(1, 0) has to equal before[6 * 8 + 0].
    std::vector<double> before(n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) before[i * n + j] = k.eval(i, j);
    std::vector<int> position_of(n);  // original vector now at each position
    for (int i = 0; i < n; ++i) position_of[i] = i;
    // The swaps chain, so errors would add up: vector 1 goes to position 6, then to 2, and back to
    // 1 at the end. The pairs {3, 3} and {5, 5} check that a self-swap changes nothing.
    const std::pair<int, int> swaps[] = {{1, 6}, {3, 3}, {0, 7}, {6, 2}, {5, 5}, {2, 1}};
    for (auto [a, b] : swaps) {
      k.swap_positions(a, b);
      std::swap(position_of[a], position_of[b]);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          ASSERT_EQ(bits(k.eval(i, j)), bits(before[position_of[i] * n + position_of[j]]))
              << "after swap " << a << "," << b << " entry " << i << "," << j;
        }
      }
    }
  }
}

TEST(compute_column, equals_evaluation_on_random_vectors) {
  struct case_ {
    const char* name;
    int count, features;
    double density;
    bool dense_layout;
  };
  const case_ cases[] = {
      {"dense", 60, 20, 1.0, true},
      {"mostly dense", 61, 30, 0.8, true},
      {"dense, count not a multiple of the block", 83, 9, 0.9, true},
      {"sparse", 70, 400, 0.02, false},
      {"some empty", 33, 5, 0.15, false},
  };
  generator g{42};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const vector_set set = random_vectors(g, c.count, c.features, c.density);
    // The layout choice is asserted before the values, because the columns would agree in any
    // layout; without this a case could pass while exercising a different path from the one it is
    // listed for.
    EXPECT_EQ(probe(set, kernel_params(corvafit::linear)).uses_dense_layout(), c.dense_layout);
    for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
      expect_columns_match_evaluation(set, kernel_params(type, 0.7, -0.2, 2.5), 12);
    }
  }
}

TEST(compute_column, every_lane_width_gives_the_same_bits) {
  generator g{11};
  // Counts around the 32, 16 and 8 positions of one pass of each width, and a longer one.
  for (int count : {7, 31, 33, 47, 64, 100, 301}) {
    const vector_set set = random_vectors(g, count, 13, 0.85);
    for (int type : {corvafit::linear, corvafit::rbf}) {
      const auto params = kernel_params(type, 0.6);
      const probe k(set, params);
      ASSERT_TRUE(k.uses_dense_layout());
      std::vector<float> reference(count), out(count);
      const int saved = corvafit::dense_lane_width();
      for (int i : {0, count / 2, count - 1}) {
        // Two lanes give the reference for the wider widths. The call returns the width actually
        // in force, which the loop below uses to skip those the processor lacks.
        corvafit::limit_dense_lanes(2);
        k.column(i, 0, count, nullptr, reference.data());
        for (int lanes : {4, 8}) {
          if (corvafit::limit_dense_lanes(lanes) != lanes) continue;  // not on this processor
          std::fill(out.begin(), out.end(), 0.0f);
          k.column(i, 0, count, nullptr, out.data());
          for (int j = 0; j < count; ++j)
            ASSERT_EQ(bits(out[j]), bits(reference[j]))
                << lanes << " lanes, count " << count << " column " << i << " row " << j;
        }
        // Ties the reference itself to the per-entry evaluation, since widths that merely agree
        // with each other could all be wrong.
        for (int j = 0; j < count; ++j)
          ASSERT_EQ(bits(reference[j]), bits(static_cast<float>(k.eval(i, j))));
      }
      corvafit::limit_dense_lanes(saved);
    }
  }
}

TEST(compute_column, follows_swaps_in_every_layout) {
  generator g{8};
  struct case_ {
    const char* name;
    vector_set set;
    bool scatter, dense_layout;
  };
  case_ cases[] = {
      {"dense", random_vectors(g, 40, 10, 0.9), true, true},
      {"sparse", random_vectors(g, 40, 300, 0.03), true, false},
      {"dense with an infinity", random_vectors(g, 40, 10, 0.9), true, false},
      {"dense with a repeated index", random_vectors(g, 40, 10, 0.9), false, false},
  };
  // One vector decides for its whole set: the infinity rules out the dense layout but still allows
  // scattering, while the repeated index rules out both. They are added after the array is built,
  // and add leaves the earlier row pointers valid.
  cases[2].set.add({{2, inf}, {3, 1.0}});
  cases[3].set.add({{2, 1.0}, {2, 1.0}});
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const probe k(c.set, kernel_params(corvafit::rbf, 0.3));
    EXPECT_EQ(k.uses_scatter(), c.scatter);
    EXPECT_EQ(k.uses_dense_layout(), c.dense_layout);
    expect_columns_follow_swaps(c.set, kernel_params(corvafit::rbf, 0.3), g, 40);
  }
}

TEST(compute_column, equals_evaluation_on_adversarial_values) {
  // 1e300 squared overflows to infinity, 4.9e-324 is the smallest positive double, and 1e-160
  // squared is about 1e-320, which is still representable but subnormal.
  const double huge = 1e300, tiny = 4.9e-324, small = 1e-160;
  vector_set set;
  set.add({});
  set.add({{1, 0.0}, {2, -0.0}, {3, 0.0}});
  set.add({{1, inf}, {4, 1.0}});
  set.add({{2, -inf}, {3, 2.0}});
  set.add({{3, nan_value}, {5, 1.0}});
  set.add({{1, huge}, {2, huge}, {3, -huge}});   // products overflow; inf - inf in a sum
  set.add({{1, tiny}, {2, small}, {5, -tiny}});  // subnormal products and underflow to zero
  set.add({{1, -1.0}, {2, 1.0}, {3, -1.0}, {4, 1.0}, {5, -1.0}});
  set.add({{5, 3.0}});
  set.add({{1, 0.5}, {3, nan_value}, {4, -inf}, {5, inf}});
  set.add({{0, 2.0}, {2, 3.0}});  // index 0 is an ordinary index to the merge
  set.add({{1, 1e-300}, {2, 1e300}});
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    // Asking for as many columns as there are vectors makes the step 1, so each column is checked
    // against all the odd values.
    expect_columns_match_evaluation(set, kernel_params(type, 0.5, 1.0, 3), set.count());
  }
  // The same without the non-finite vectors takes the path without presence marks.
  vector_set finite;
  // Positions 2, 3, 4 and 9 hold an infinity or a NaN and are left out. Position 5 stays: its
  // entries are finite, and only their products overflow.
  for (int k : {0, 1, 5, 6, 7, 8, 10, 11}) {
    std::vector<std::pair<int, double>> pairs;
    for (const sparse_entry* p = set.rows[k]; p->feature_index != -1; ++p) {
      pairs.push_back({p->feature_index, p->feature_value});
    }
    finite.add(pairs);
  }
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    expect_columns_match_evaluation(finite, kernel_params(type, 0.5, 1.0, 3), finite.count());
  }
}

TEST(compute_column, falls_back_to_the_merge_where_scattering_would_differ) {
  struct case_ {
    const char* name;
    std::vector<std::pair<int, double>> odd;
  };
  // A scattered vector has one slot per index, so two values at index 2 cannot both be kept, and
  // an index of 2000000000 would need that many slots. For descending indices the sums differ:
  // against {1, 2, 3} with values 1, 2, 3, a forward merge of {3, 1} meets only index 3 and gives
  // 3, while scattering would give 3 + 2 = 5.
  const case_ cases[] = {
      {"repeated index", {{2, 1.0}, {2, 5.0}, {3, 1.0}}},
      {"descending indices", {{3, 1.0}, {1, 2.0}}},
      {"index below -1", {{-5, 1.0}, {2, 2.0}}},
      {"huge index", {{1, 1.0}, {2000000000, 2.0}}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    vector_set set;
    set.add({{1, 1.0}, {2, 2.0}, {3, 3.0}});
    // The odd vector sits between ordinary ones, so its effect on the set and on its neighbours'
    // columns is checked as well.
    set.add(c.odd);
    set.add({{2, -1.0}, {3, 4.0}, {7, 1.5}});
    set.add({});
    EXPECT_FALSE(probe(set, kernel_params(corvafit::linear)).uses_scatter());
    for (int type : {corvafit::linear, corvafit::rbf}) {
      expect_columns_match_evaluation(set, kernel_params(type, 0.5), set.count());
    }
  }
  // Index 0 and a wide gap up to 70000 are no reason to fall back.
  vector_set ordinary;
  ordinary.add({{1, 1.0}, {2, 2.0}});
  ordinary.add({{0, 1.0}, {70000, 2.0}});
  EXPECT_TRUE(probe(ordinary, kernel_params(corvafit::linear)).uses_scatter());
}

TEST(compute_column, long_columns_split_over_threads_give_the_same_bits) {
  generator g{9};
  const vector_set set = random_vectors(g, 9000, 12, 0.6);
  const auto params = kernel_params(corvafit::rbf, 0.4);
  probe k(set, params);
  const int n = set.count();
  std::vector<float> one(n), many(n);
  const int saved = corvafit::thread_count();
  const double saved_split = corvafit::column_split_ns();
  // column_split_ns() returns a reference to the threshold, so it is set by assignment; its old
  // value was saved above. The ranges that follow have 9000, 8983 and 5000 rows.
  corvafit::column_split_ns() = 0;  // split however cheap the values
  for (int i : {0, 4321, n - 1}) {
    for (int first : {0, 17, n - 5000}) {
      corvafit::set_thread_count(1);
      k.column(i, first, n, nullptr, one.data());
      corvafit::set_thread_count(4);
      k.column(i, first, n, nullptr, many.data());
      for (int j = first; j < n; ++j) {
        ASSERT_EQ(bits(one[j]), bits(many[j])) << "column " << i << " row " << j;
        // Thread counts are compared on all rows, but the slower per-entry evaluation on one row
        // in 97, which still ties both results to the reference.
        if (j % 97 == 0) {
          ASSERT_EQ(bits(one[j]), bits(static_cast<float>(k.eval(i, j))));
        }
      }
    }
  }
  corvafit::set_thread_count(saved);
  corvafit::column_split_ns() = saved_split;
}

TEST(compute_column, equals_evaluation_on_real_data) {
  struct case_ {
    const char* file;
    int rows;  // a prefix keeps the test fast
  };
  const case_ cases[] = {{"satimage.scaled.txt", 1500}, {"smsspam.tfidf.txt", 2500}};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(CORVAFIT_DATA_DIR) + "/" + c.file;
    corvafit::training_set data;
    std::string error;
    if (!corvafit::read_training_file(path, data, error)) {
      // GTEST_SKIP returns from the test body, so the files listed after an absent one are not
      // tried either.
      GTEST_SKIP() << "data file not available: " << error;
    }
    vector_set set;
    const int n = std::min(c.rows, data.prob.count);
    for (int k = 0; k < n; ++k) {
      std::vector<std::pair<int, double>> pairs;
      for (const sparse_entry* p = data.prob.rows[k]; p->feature_index != -1; ++p) {
        pairs.push_back({p->feature_index, p->feature_value});
      }
      set.add(pairs);
    }
    // The max keeps the division defined when the data has no index above 0.
    const double gamma = 1.0 / std::max(1, data.max_index);
    for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
      expect_columns_match_evaluation(set, kernel_params(type, gamma, 0.5, 3), 6);
    }
  }
}

}  // namespace

namespace {

// The evaluator over `subset` built from scratch and from `prepared`: the same layout choices
// and the same bits in every column, for all four kernels.
void expect_prepared_matches_scratch(const corvafit::prepared_rows& prepared,
                                     const std::vector<const sparse_entry*>& subset) {
  vector_set view;
  // The view borrows the caller's row pointers instead of copying entries, so the evaluator sees
  // the same pointers the prepared rows were built from. Copies would have new addresses.
  view.rows = subset;
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    const auto params = kernel_params(type, 0.4, 0.5, 2);
    const probe scratch(view, params);
    const probe taken(view, params, &prepared);
    ASSERT_EQ(taken.uses_scatter(), scratch.uses_scatter());
    ASSERT_EQ(taken.uses_dense_layout(), scratch.uses_dense_layout());
    const int n = view.count();
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) {
      scratch.column(i, 0, n, nullptr, a.data());
      taken.column(i, 0, n, nullptr, b.data());
      for (int j = 0; j < n; ++j)
        ASSERT_EQ(bits(a[j]), bits(b[j])) << "kernel " << type << " column " << i << " row " << j;
    }
  }
}

}  // namespace

TEST(prepared_rows, evaluators_over_subsets_match_ones_built_from_scratch) {
  generator g{31};
  struct case_ {
    const char* name;
    vector_set set;
  };
  case_ cases[] = {
      {"dense", random_vectors(g, 60, 12, 0.9)},
      {"sparse", random_vectors(g, 60, 300, 0.03)},
      {"dense but one infinity", random_vectors(g, 60, 12, 0.9)},
      {"dense but one repeated index", random_vectors(g, 60, 12, 0.9)},
      {"dense with a sparse tail", random_vectors(g, 60, 12, 0.95)},
  };
  cases[2].set.add({{3, inf}, {4, 1.0}});
  cases[3].set.add({{2, 1.0}, {2, 1.0}});
  cases[4].set.add({{1, 1.0}, {400, 2.0}});  // only subsets without it are dense
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const corvafit::prepared_rows prepared(c.set.count(), c.set.rows.data());
    // A cross-validation keeps the dense copy in its permutation's order.
    std::vector<int> order(static_cast<size_t>(c.set.count()));
    for (int q = 0; q < c.set.count(); ++q) order[q] = q;
    generator shuffle{77};
    // A Fisher-Yates shuffle: position q is exchanged with one in 0..q. It has its own generator,
    // so it takes no draws from g and leaves the subsets below unaffected.
    for (int q = c.set.count() - 1; q > 0; --q) std::swap(order[q], order[shuffle.below(q + 1)]);
    const corvafit::prepared_rows permuted(c.set.count(), c.set.rows.data(), order.data());
    ASSERT_EQ(permuted.dense().empty(), prepared.dense().empty());
    if (!permuted.dense().empty()) {
      const int first = permuted.dense_first();
      const size_t n = static_cast<size_t>(c.set.count());
      for (size_t q = 0; q < n; ++q) {
        // The dense copy is stored feature by feature: the value of index first + f for the vector
        // at position q is at f * n + q, where q counts in the permuted order. With first = 1 and
        // n = 60, index 3 at position 5 is at 2 * 60 + 5 = 125. Absent indices must read as 0.0.
        std::vector<double> row(static_cast<size_t>(permuted.dense_width()), 0.0);
        for (const sparse_entry* p = c.set.rows[order[q]]; p->feature_index != -1; ++p)
          row[static_cast<size_t>(p->feature_index - first)] = p->feature_value;
        for (size_t f = 0; f < row.size(); ++f)
          ASSERT_EQ(bits(permuted.dense()[f * n + q]), bits(row[f])) << "position " << q;
      }
    }
    for (int trial = 0; trial < 6; ++trial) {
      // Any order, repeats allowed, sometimes the odd last vector, once all of them.
      std::vector<const sparse_entry*> subset;
      // Trial 0 takes the whole set in its original order; the others draw 5 to 34 vectors, where
      // the same one may come up more than once. Trial 1 then appends the last vector, so the odd
      // one of a set is sure to appear in a small subset too.
      const int size = trial == 0 ? c.set.count() : 5 + g.below(30);
      for (int k = 0; k < size; ++k)
        subset.push_back(trial == 0 ? c.set.rows[k] : c.set.rows[g.below(c.set.count())]);
      if (trial == 1) subset.push_back(c.set.rows.back());
      expect_prepared_matches_scratch(prepared, subset);
      expect_prepared_matches_scratch(permuted, subset);
    }
  }
}

TEST(prepared_rows, vectors_outside_the_set_fall_back_to_scratch) {
  generator g{5};
  const vector_set set = random_vectors(g, 30, 8, 1.0);
  const vector_set other = random_vectors(g, 3, 8, 1.0);
  const corvafit::prepared_rows prepared(set.count(), set.rows.data());
  EXPECT_EQ(prepared.find(set.rows[7]), 7);
  EXPECT_EQ(prepared.find(other.rows[0]), -1);
  std::vector<const sparse_entry*> mixed(set.rows.begin(), set.rows.begin() + 10);
  // One foreign vector among ten known ones, away from both ends, so known vectors stand before
  // and after it.
  mixed.insert(mixed.begin() + 4, other.rows[1]);
  expect_prepared_matches_scratch(prepared, mixed);

  // A prepared set without vectors is valid, even with a null row array: it finds nothing, and
  // evaluators given it must match ones built from scratch.
  const corvafit::prepared_rows empty(0, nullptr);
  EXPECT_EQ(empty.find(set.rows[0]), -1);
  expect_prepared_matches_scratch(empty, mixed);
}

TEST(prepared_rows, each_evaluator_takes_only_the_set_it_is_given) {
  // Evaluators of one subset built side by side from a set holding it, from one holding part of
  // it and from none: each decides alone, and all give the same bits.
  generator g{6};
  const vector_set set = random_vectors(g, 24, 6, 1.0);
  const corvafit::prepared_rows whole(set.count(), set.rows.data());
  // Holds just the first 2 of the 12 vectors in the view, so this evaluator cannot take all its
  // rows from it.
  const corvafit::prepared_rows part(2, set.rows.data());
  vector_set view;
  view.rows.assign(set.rows.begin(), set.rows.begin() + 12);
  const auto params = kernel_params(corvafit::rbf, 0.3, 0.5, 2);
  const probe from_whole(view, params, &whole);
  const probe from_part(view, params, &part);
  const probe from_none(view, params);
  EXPECT_EQ(from_whole.uses_dense_layout(), from_none.uses_dense_layout());
  EXPECT_EQ(from_part.uses_dense_layout(), from_none.uses_dense_layout());
  const int n = view.count();
  std::vector<float> a(n), b(n), c(n);
  for (int i = 0; i < n; ++i) {
    from_whole.column(i, 0, n, nullptr, a.data());
    from_part.column(i, 0, n, nullptr, b.data());
    from_none.column(i, 0, n, nullptr, c.data());
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(bits(a[j]), bits(c[j])) << "column " << i << " row " << j;
      ASSERT_EQ(bits(b[j]), bits(c[j])) << "column " << i << " row " << j;
    }
  }
}

TEST(compute_column, counts_shared_indices_where_every_value_is_one) {
  generator g{12};
  // Binary vectors over indices 0..199: four words a vector, about 30 entries each.
  vector_set set;
  // Every seventh vector is sure to hold indices 63 and 64, the last bit of one 64-bit word and
  // the first of the next, so counts across a word boundary are tested whatever the random draws
  // give.
  for (int k = 0; k < 70; ++k) {
    std::vector<std::pair<int, double>> pairs;
    for (int f = 0; f < 200; ++f)
      if (g.uniform() < 0.15 || (k % 7 == 0 && (f == 63 || f == 64))) pairs.push_back({f, 1.0});
    set.add(pairs);
  }
  set.add({});
  std::vector<std::pair<int, double>> copy;  // two positions holding equal vectors
  for (const sparse_entry* p = set.rows[3]; p->feature_index != -1; ++p)
    copy.push_back({p->feature_index, p->feature_value});
  set.add(copy);
  EXPECT_TRUE(probe(set, kernel_params(corvafit::linear)).uses_bit_sets());
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    expect_columns_match_evaluation(set, kernel_params(type, 0.05, 0.5, 2), set.count());
  }

  expect_columns_follow_swaps(set, kernel_params(corvafit::rbf, 0.1), g, 30);

  // One value other than 1, or too few entries for the words, and the bit sets are not used.
  vector_set two;
  two.add({{1, 1.0}, {5, 2.0}});
  two.add({{1, 1.0}, {5, 1.0}});
  EXPECT_FALSE(probe(two, kernel_params(corvafit::linear)).uses_bit_sets());
  // An index of 5000 would need 79 words of 64 bits per vector, here for three entries in all.
  vector_set wide;
  wide.add({{1, 1.0}, {5000, 1.0}});
  wide.add({{5, 1.0}});
  EXPECT_FALSE(probe(wide, kernel_params(corvafit::linear)).uses_bit_sets());
}

TEST(compute_column, sums_small_whole_numbers_in_integers) {
  generator g{13};
  // Sparse whole numbers like unscaled pixel data: about 60 of 300 indices, values -255..255,
  // zeros and negative zeros among them.
  auto whole_vectors = [&](int count, int features, int magnitude) {
    vector_set set;
    for (int k = 0; k < count; ++k) {
      std::vector<std::pair<int, double>> pairs;
      for (int f = 0; f < features; ++f) {
        if (g.uniform() >= 0.2) continue;
        const double v = static_cast<double>(g.below(2 * magnitude + 1) - magnitude);
        // Integers have no negative zero, so these entries check that summing in integers still
        // ends in the same bits as the per-entry evaluation.
        pairs.push_back({f, g.below(20) == 0 ? -0.0 : v});
      }
      set.add(pairs);
    }
    set.add({});
    return set;
  };
  const vector_set set = whole_vectors(80, 300, 255);
  EXPECT_TRUE(probe(set, kernel_params(corvafit::linear)).uses_short_integers());
  for (int type : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    expect_columns_match_evaluation(set, kernel_params(type, 1e-4, 0.5, 2), set.count());
  }
  expect_columns_follow_swaps(set, kernel_params(corvafit::rbf, 1e-4), g, 30);

  // Values too large for 16 bits, sums that could pass 2^31, a fraction: the walk again.
  struct case_ {
    const char* name;
    std::vector<std::pair<int, double>> odd;
  };
  // Each 32767 fits in 16 bits by itself. Two of its squares sum to 2147352578, just under 2^31 =
  // 2147483648, and the third passes it, so this case is refused for the sum and not for the size
  // of a value.
  const case_ refused[] = {
      {"40000", {{1, 40000.0}}},
      {"a fraction", {{1, 2.5}}},
      {"products summing past 2^31", {{1, 32767.0}, {2, 32767.0}, {3, 32767.0}}},
  };
  for (const case_& c : refused) {
    SCOPED_TRACE(c.name);
    // The other vectors hold small whole numbers only, so the refusal must come from the single
    // odd vector added last.
    vector_set odd = whole_vectors(40, 300, 100);
    odd.add(c.odd);
    EXPECT_FALSE(probe(odd, kernel_params(corvafit::linear)).uses_short_integers());
    expect_columns_match_evaluation(odd, kernel_params(corvafit::linear), 10);
  }
  // At the limit: with 64 values a row (indices up to 63), 5792^2 * 64 < 2^31 < 5793^2 * 64.
  for (const double m : {5792.0, 5793.0}) {
    vector_set edge;
    for (int k2 = 0; k2 < 12; ++k2) {
      std::vector<std::pair<int, double>> pairs;
      // Each vector fills 16 of the 64 places. Two vectors share either all of them or none, and
      // as the sign depends on the index alone, shared products are all positive. The largest real
      // sum at 5793 is 16 * 5793^2 = 536941584, far below 2^31, so the choice rests on the bound
      // over all 64 places and not on sums that occur.
      for (int f = k2 % 4; f < 64; f += 4) pairs.push_back({f, (f % 3 == 0 ? -m : m)});
      edge.add(pairs);
    }
    EXPECT_EQ(probe(edge, kernel_params(corvafit::linear)).uses_short_integers(), m == 5792.0) << m;
    expect_columns_match_evaluation(edge, kernel_params(corvafit::linear), edge.count());
  }
}

namespace {

// Sets of every layout the columns are computed in, with lengths around the blocks of one pass.
struct layout_case {
  const char* name;
  vector_set set;
};

// Sets are moved into the list, which keeps their row pointers valid, also when the list grows.
// The 130 indices of the set of ones take three 64-bit words, the last one mostly unused.
std::vector<layout_case> every_layout(generator& g) {
  std::vector<layout_case> cases;
  cases.push_back({"dense", random_vectors(g, 301, 13, 0.85)});
  cases.push_back({"sparse", random_vectors(g, 97, 400, 0.03)});
  vector_set whole;  // 16-bit rows of 48 values: one 32-value register and a 16-value rest
  for (int k = 0; k < 130; ++k) {
    std::vector<std::pair<int, double>> pairs;
    for (int f = 0; f < 40; ++f)
      if (g.uniform() < 0.3) pairs.push_back({f, static_cast<double>(g.below(511)) - 255});
    whole.add(pairs);
  }
  cases.push_back({"small whole numbers", std::move(whole)});
  vector_set ones;
  for (int k = 0; k < 90; ++k) {
    std::vector<std::pair<int, double>> pairs;
    for (int f = 0; f < 130; ++f)
      if (g.uniform() < 0.4) pairs.push_back({f, 1.0});
    ones.add(pairs);
  }
  cases.push_back({"ones", std::move(ones)});
  vector_set odd = random_vectors(g, 60, 10, 0.9);
  odd.add({{2, inf}, {3, 1.0}});
  cases.push_back({"an infinity", std::move(odd)});
  return cases;
}

}  // namespace

// Both columns of an update from one pass over the vectors: the bits of two single columns, at
// every lane width (single columns included) and where the two lack different rows.
TEST(compute_column, a_pair_of_columns_gives_the_bits_of_two) {
  generator g{35};
  const int saved = corvafit::dense_lane_width();
  for (const layout_case& c : every_layout(g)) {
    SCOPED_TRACE(c.name);
    const int n = c.set.count();
    // Two different columns, one early and one next to the end; for 301 vectors these are 60 and
    // 299.
    const int i = n / 5;
    const int j = n - 2;
    std::vector<signed char> signs(n);
    for (int t = 0; t < n; ++t) signs[t] = (t * 5 % 3 == 0) ? -1 : 1;
    for (int type : {corvafit::linear, corvafit::rbf}) {
      const probe k(c.set, kernel_params(type, 0.01));
      std::vector<float> ref_a(n), ref_b(n), out_a(n), out_b(n);
      // The references are single columns at two lanes, computed once over the full range. Each
      // pair result below is compared with slices of them, so they must not be overwritten.
      corvafit::limit_dense_lanes(2);
      k.column(i, 0, n, signs.data(), ref_a.data());
      k.column(j, 0, n, signs.data(), ref_b.data());
      for (int t = 0; t < n; ++t) {
        const double s = static_cast<double>(signs[i] * signs[t]);
        ASSERT_EQ(bits(ref_a[t]), bits(static_cast<float>(s * k.eval(i, t)))) << t;
      }
      // (first, last) of each column: equal, nested, overlapping, disjoint, one empty.
      const int ranges[][4] = {{0, n, 0, n},
                               {0, n, n / 3, n - 7},
                               {5, n / 2, n / 4, n},
                               {0, n / 3, n / 2, n},
                               {n / 2, n / 2, 0, n}};
      for (int lanes : {2, 4, 8}) {
        if (corvafit::limit_dense_lanes(lanes) != lanes) continue;  // not on this processor
        k.column(j, 0, n, signs.data(), out_b.data());
        for (int t = 0; t < n; ++t)
          ASSERT_EQ(bits(out_b[t]), bits(ref_b[t])) << lanes << " lanes, single, row " << t;
        for (const auto& r : ranges) {
          // Both buffers are refilled before each pair, so values left from the previous range
          // cannot pass for newly written ones.
          std::fill(out_a.begin(), out_a.end(), 7.0f);
          std::fill(out_b.begin(), out_b.end(), 7.0f);
          k.column_pair({out_a.data(), i, r[0], r[1], 0}, {out_b.data(), j, r[2], r[3], 1},
                        signs.data());
          for (int t = 0; t < n; ++t) {
            // Inside its own range a column must equal its reference; outside it must still hold
            // the 7.0 filler, even on rows that the same pass computes for the other column.
            const bool in_a = t >= r[0] && t < r[1];
            const bool in_b = t >= r[2] && t < r[3];
            ASSERT_EQ(bits(out_a[t]), bits(in_a ? ref_a[t] : 7.0f))
                << lanes << " lanes, kernel " << type << ", row " << t;
            ASSERT_EQ(bits(out_b[t]), bits(in_b ? ref_b[t] : 7.0f))
                << lanes << " lanes, kernel " << type << ", row " << t;
          }
        }
      }
    }
  }
  corvafit::limit_dense_lanes(saved);
}
