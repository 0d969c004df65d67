// Local kernel tables: a problem matrix that takes its values from a table over a larger,
// reordered set of vectors serves the same bits as one that computes them itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "kernel/kernel.h"
#include "kernel/local_kernel.h"
#include "kernel/matrices.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;
using test_support::bits;
using generator = test_support::splitmix64;

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

enum class values_kind { dense, sparse, ones, whole, sparse_whole, non_finite, huge };

// Vectors of one kind (each kind takes another layout of the evaluator), one in seven a copy of
// an earlier one.
struct vector_set {
  std::vector<std::vector<sparse_entry>> storage;
  std::vector<const sparse_entry*> rows;

  vector_set(values_kind kind, int count, uint64_t seed) {
    generator g{seed};
    const bool sparse = kind == values_kind::sparse || kind == values_kind::sparse_whole;
    const int features = sparse ? 40 : 6;
    for (int k = 0; k < count; ++k) {
      std::vector<sparse_entry> v;
      if (k % 7 == 6) {
        v = storage[g.below(k)];
      } else {
        for (int f = 1; f <= features; ++f) {
          const double present = kind == values_kind::sparse         ? 0.1
                                 : kind == values_kind::sparse_whole ? 0.3
                                                                     : 0.8;
          if (g.uniform() >= present) continue;
          double x = g.uniform(-1, 1);
          if (kind == values_kind::ones) x = 1;
          if (kind == values_kind::whole || kind == values_kind::sparse_whole)
            x = std::round(x * 20);
          if (kind == values_kind::huge) x *= 1e160;
          if (kind == values_kind::non_finite && g.below(9) == 0) {
            const double special[] = {inf, -inf, nan, -nan};
            x = special[g.below(4)];
          }
          v.push_back({f, x});
        }
      }
      if (v.empty() || v.back().feature_index != -1) v.push_back({-1, 0.0});
      storage.push_back(std::move(v));
    }
    for (const auto& v : storage) rows.push_back(v.data());
  }
};

corvafit::train_params params_for(int kernel, double cache_size) {
  corvafit::train_params p = test_support::default_params();
  p.kernel_type = kernel;
  p.gamma = 0.375;
  p.coef0 = 0.25;
  p.degree = 3;
  p.cache_size = cache_size;
  return p;
}

// A neighbourhood (every vector of `rows` once, shuffled) and a training subset of it in
// another order, as a class pair of a local model takes it.
struct local_problem {
  std::vector<const sparse_entry*> neighbourhood;
  std::vector<const sparse_entry*> subset;
  std::vector<double> targets;
  std::vector<signed char> signs;

  local_problem(const std::vector<const sparse_entry*>& rows, uint64_t seed) {
    generator g{seed};
    neighbourhood = rows;
    for (int k = static_cast<int>(neighbourhood.size()) - 1; k > 0; --k)
      std::swap(neighbourhood[k], neighbourhood[g.below(k + 1)]);
    for (const sparse_entry* r : neighbourhood)
      if (g.uniform() < 0.7) subset.push_back(r);
    std::reverse(subset.begin(), subset.end());
    for (size_t k = 0; k < subset.size(); ++k) {
      signs.push_back(g.below(2) ? 1 : -1);
      targets.push_back(signs.back());
    }
  }
  corvafit::problem prob() {
    return {static_cast<int>(subset.size()), targets.data(), subset.data()};
  }
};

std::string layout_of(const corvafit::kernel_evaluator& e) {
  if (e.uses_bit_sets()) return "bit sets";
  if (e.uses_short_integers()) return "short integers";
  if (e.uses_dense_layout()) return "dense";
  return e.uses_scatter() ? "scatter" : "merge";
}

// The solver's way of reading a matrix: pairs of columns of random lengths between random
// swaps. Both matrices see the same requests; every value must have the same bits.
template <class matrix>
void expect_same_columns(matrix& own, matrix& served, int positions, uint64_t seed) {
  generator g{seed};
  for (int step = 0; step < 400; ++step) {
    if (g.below(4) == 0) {
      const int a = g.below(positions), b = g.below(positions);
      own.swap_positions(a, b);
      served.swap_positions(a, b);
      continue;
    }
    const int i = g.below(positions), j = g.below(positions), len = 1 + g.below(positions);
    // A column stays valid only across the next request (svr alternates two buffers).
    const float* column = own.get_column(i, len);
    const std::vector<float> own_i(column, column + len);
    const float* own_j = own.get_column(j, len);
    column = served.get_column(i, len);
    const std::vector<float> served_i(column, column + len);
    const float* served_j = served.get_column(j, len);
    for (int r = 0; r < len; ++r) {
      ASSERT_EQ(bits(served_i[r]), bits(own_i[r]))
          << "step " << step << " column " << i << " row " << r;
      ASSERT_EQ(bits(served_j[r]), bits(own_j[r]))
          << "step " << step << " column " << j << " row " << r;
    }
  }
}

TEST(local_kernel_table, matrices_serve_the_bits_they_would_compute) {
  const values_kind kinds[] = {
      values_kind::dense,        values_kind::sparse,     values_kind::ones, values_kind::whole,
      values_kind::sparse_whole, values_kind::non_finite, values_kind::huge};
  const char* const kind_names[] = {"dense",        "sparse",     "ones", "whole",
                                    "sparse whole", "non-finite", "huge"};
  // What a matrix over the kind's vectors computes its own columns with.
  const char* const layouts[] = {"dense",          "scatter", "bit sets", "dense",
                                 "short integers", "scatter", "dense"};
  for (size_t kind = 0; kind < std::size(kinds); ++kind) {
    const vector_set set(kinds[kind], 48, 11 + kind);
    const corvafit::prepared_rows prepared(static_cast<int>(set.rows.size()), set.rows.data());
    for (int kernel : {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
      // A budget that keeps every column, and one that keeps only two.
      for (double cache_size : {10.0, 1e-9}) {
        SCOPED_TRACE(testing::Message()
                     << kind_names[kind] << ", kernel " << kernel << ", cache " << cache_size);
        const corvafit::train_params params = params_for(kernel, cache_size);
        local_problem local(set.rows, 5 * kind + kernel);
        corvafit::problem prob = local.prob();
        corvafit::local_kernel_table table;
        table.reset(static_cast<int>(local.neighbourhood.size()), local.neighbourhood.data(),
                    params, &prepared);
        corvafit::training_context own;
        own.prepared = &prepared;
        corvafit::training_context served = own;
        served.table = &table;

        corvafit::svc_matrix own_svc(prob, params, local.signs.data(), own);
        EXPECT_EQ(layout_of(own_svc), layouts[kind]);
        corvafit::one_class_matrix own_one(prob, params, own);
        corvafit::svr_matrix own_svr(prob, params, own);
        corvafit::svc_matrix served_svc(prob, params, local.signs.data(), served);
        corvafit::one_class_matrix served_one(prob, params, served);
        corvafit::svr_matrix served_svr(prob, params, served);
        SCOPED_TRACE("svc");
        expect_same_columns(own_svc, served_svc, prob.count, 1);
        SCOPED_TRACE("one");
        expect_same_columns(own_one, served_one, prob.count, 2);
        expect_same_columns(own_svr, served_svr, 2 * prob.count, 3);
      }
    }
  }
}

// A table serves only matrices whose every vector it holds, with the same kernel settings.
TEST(local_kernel_table, serves_only_what_it_holds) {
  const vector_set set(values_kind::dense, 20, 3);
  const corvafit::prepared_rows prepared(static_cast<int>(set.rows.size()), set.rows.data());
  const std::vector<const sparse_entry*> first(set.rows.begin(), set.rows.begin() + 10);
  const std::vector<const sparse_entry*> inside(set.rows.begin() + 2, set.rows.begin() + 6);
  const std::vector<const sparse_entry*> outside(set.rows.begin() + 8, set.rows.begin() + 12);
  struct case_ {
    const char* what;
    int kernel;
    double gamma, coef0, degree;
    const std::vector<const sparse_entry*>* rows;
    bool served;
  };
  const case_ cases[] = {
      {"held vectors", corvafit::rbf, 0.375, 0.25, 3, &inside, true},
      {"a vector it lacks", corvafit::rbf, 0.375, 0.25, 3, &outside, false},
      {"another gamma", corvafit::rbf, 0.5, 0.25, 3, &inside, false},
      {"rbf ignores coef0 and degree", corvafit::rbf, 0.375, 9, 9, &inside, true},
      {"another kernel", corvafit::sigmoid, 0.375, 0.25, 3, &inside, false},
  };
  corvafit::local_kernel_table table;
  table.reset(static_cast<int>(first.size()), first.data(), params_for(corvafit::rbf, 10),
              &prepared);
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    corvafit::train_params p = params_for(c.kernel, 10);
    p.gamma = c.gamma;
    p.coef0 = c.coef0;
    p.degree = c.degree;
    const corvafit::local_kernel_view view = corvafit::local_kernel_view::of(
        static_cast<int>(c.rows->size()), c.rows->data(), p, nullptr, &table);
    EXPECT_EQ(view.active(), c.served);
    EXPECT_FALSE(corvafit::local_kernel_view::of(static_cast<int>(c.rows->size()), c.rows->data(),
                                                 p, nullptr, nullptr)
                     .active())
        << "no table, nothing served";
  }
  // Linear reads no gamma; vectors outside the prepared set are never served.
  corvafit::local_kernel_table linear;
  linear.reset(static_cast<int>(first.size()), first.data(), params_for(corvafit::linear, 10),
               &prepared);
  corvafit::train_params other_gamma = params_for(corvafit::linear, 10);
  other_gamma.gamma = 8;
  EXPECT_TRUE(corvafit::local_kernel_view::of(static_cast<int>(inside.size()), inside.data(),
                                              other_gamma, nullptr, &linear)
                  .active());
  const vector_set stranger(values_kind::dense, 4, 99);
  corvafit::local_kernel_table foreign;
  foreign.reset(static_cast<int>(stranger.rows.size()), stranger.rows.data(),
                params_for(corvafit::rbf, 10), &prepared);
  EXPECT_FALSE(foreign.serves(params_for(corvafit::rbf, 10)));
  // Nor vectors with a value that is not finite, whose not-a-number results can depend on the
  // order of operations.
  const vector_set odd(values_kind::non_finite, 30, 4);
  const corvafit::prepared_rows odd_prepared(static_cast<int>(odd.rows.size()), odd.rows.data());
  corvafit::local_kernel_table refused;
  refused.reset(static_cast<int>(odd.rows.size()), odd.rows.data(), params_for(corvafit::rbf, 10),
                &odd_prepared);
  EXPECT_FALSE(refused.serves(params_for(corvafit::rbf, 10)));
}

// The first request computes the values; requests from several threads at once all see them.
TEST(local_kernel_table, threads_share_one_computation) {
  const vector_set set(values_kind::dense, 200, 5);
  const corvafit::prepared_rows prepared(static_cast<int>(set.rows.size()), set.rows.data());
  const corvafit::train_params params = params_for(corvafit::rbf, 10);
  corvafit::local_kernel_table table;
  table.reset(static_cast<int>(set.rows.size()), set.rows.data(), params, &prepared);
  const int saved = corvafit::thread_count();
  corvafit::set_thread_count(4);
  std::vector<const float*> seen(16);
  corvafit::parallel_for(0, 16, [&](int k) { seen[k] = table.values(); });
  corvafit::set_thread_count(saved);
  for (const float* v : seen) EXPECT_EQ(v, seen[0]);
  const int n = table.size();
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double k = corvafit::kernel_value(set.rows[a], set.rows[b], params);
      // kernel_value sums the squared distance directly; only the magnitude can differ a little.
      ASSERT_NEAR(seen[0][a * n + b], k, 1e-6) << a << "," << b;
    }
  }
}

}  // namespace
