#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "common/options.h"
#include "common/reader.h"
#include "corvafit/svm.h"
#include "dual_reference.h"
#include "solver/solver.h"
#include "test_support.h"

namespace {

using corvafit::nu_smo_solver;
using corvafit::smo_solver;
using corvafit::solve_result;
using dual_reference::dual_problem;
using dual_reference::portable_rng;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A dense quadratic form behind the solver's interface. Like the problem matrices it follows
// swap_positions for columns and rows, and a returned column stays valid only across the next
// get_column call (two buffers, used alternately).
class dense_matrix : public corvafit::kernel_matrix {
 public:
  explicit dense_matrix(const dual_problem& d) : n(d.n), q(d.q.size()), position(d.n) {
    for (size_t k = 0; k < q.size(); ++k) q[k] = static_cast<float>(d.q[k]);
    for (int t = 0; t < n; ++t) position[t] = t;
    buffers[0].resize(n);
    buffers[1].resize(n);
  }
  const float* get_column(int i, int len) override {
    EXPECT_TRUE(i >= 0 && i < n && len >= 1 && len <= n) << "column " << i << " len " << len;
    std::vector<float>& out = buffers[next];
    next = 1 - next;
    const float* row = &q[static_cast<size_t>(position[i]) * n];
    for (int k = 0; k < len; ++k) out[k] = row[position[k]];
    ++columns_fetched;
    return out.data();
  }
  void swap_positions(int i, int j) override {
    std::swap(position[i], position[j]);
    if (i != j) ++swaps;
  }

  int swaps = 0;
  int columns_fetched = 0;

 private:
  int n;
  std::vector<float> q;
  std::vector<int> position;
  std::vector<float> buffers[2];
  int next = 0;
};

// The quadratic form as the solver sees it: entries rounded to single precision.
dual_problem rounded(dual_problem d) {
  for (double& v : d.q) v = static_cast<double>(static_cast<float>(v));
  return d;
}

struct pair_record {
  int i;
  int j;
  signed char sign_i;
  signed char sign_j;
};

// Records every pair handed to the two-variable step (with shrinking off positions are the
// caller's indices).
template <class base>
class recording_solver : public base {
 public:
  std::vector<pair_record> pairs;

 protected:
  int select_pair(int& i, int& j) override {
    const int r = base::select_pair(i, j);
    if (r == 0) pairs.push_back({i, j, this->signs[i], this->signs[j]});
    return r;
  }
};

struct run_output {
  std::vector<double> alpha;
  solve_result result{};
  long long updates = 0;
  std::string marks;
  int swaps = 0;
  int columns = 0;
  long long absorbed = 0;
  std::string warnings;
};

template <class solver_type>
run_output run(const dual_problem& d, double eps, int shrinking, bool rows_identical = false) {
  dense_matrix matrix(d);
  solver_type solver;
  run_output out;
  out.alpha = d.start;
  out.result.scale_r = -12345;
  double upper_pos = 0;
  double upper_neg = 0;
  for (int t = 0; t < d.n; ++t) (d.signs[t] > 0 ? upper_pos : upper_neg) = d.upper[t];
  {
    const test_support::warning_text warnings;
    corvafit::solve_problem problem{
        d.n,       &matrix, d.linear.data(), d.signs.data(), out.alpha.data(), upper_pos,
        upper_neg, eps,     shrinking};
    problem.rows_identical = rows_identical;
    solver.solve(problem, out.result);
    out.warnings = warnings.text;
  }
  out.updates = solver.update_count();
  out.absorbed = solver.absorbed_count();
  out.marks = solver.progress_marks();
  out.swaps = matrix.swaps;
  out.columns = matrix.columns_fetched;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Random problems of the shapes the formulations produce, and one with arbitrary linear terms.

enum class kernel_kind { linear, polynomial, rbf, sigmoid };
enum class shape {
  classify,
  classify_unequal_costs,
  one_class,
  regress,
  arbitrary,
  nu_classify,
  nu_regress,
  nu_arbitrary
};

const char* name_of(kernel_kind k) {
  switch (k) {
    case kernel_kind::linear:
      return "linear";
    case kernel_kind::polynomial:
      return "polynomial";
    case kernel_kind::rbf:
      return "rbf";
    case kernel_kind::sigmoid:
      return "sigmoid";
  }
  return "?";
}

const char* name_of(shape s) {
  switch (s) {
    case shape::classify:
      return "classify";
    case shape::classify_unequal_costs:
      return "classify_unequal_costs";
    case shape::one_class:
      return "one_class";
    case shape::regress:
      return "regress";
    case shape::arbitrary:
      return "arbitrary";
    case shape::nu_classify:
      return "nu_classify";
    case shape::nu_regress:
      return "nu_regress";
    case shape::nu_arbitrary:
      return "nu_arbitrary";
  }
  return "?";
}

bool uses_class_sums(shape s) {
  return s == shape::nu_classify || s == shape::nu_regress || s == shape::nu_arbitrary;
}

double kernel(kernel_kind k, const std::vector<double>& u, const std::vector<double>& v) {
  double dot = 0;
  double dist = 0;
  for (size_t f = 0; f < u.size(); ++f) {
    dot += u[f] * v[f];
    dist += (u[f] - v[f]) * (u[f] - v[f]);
  }
  switch (k) {
    case kernel_kind::linear:
      return dot;
    case kernel_kind::polynomial:
      return std::pow(0.5 * dot + 1, 3);
    case kernel_kind::rbf:
      return std::exp(-0.7 * dist);
    case kernel_kind::sigmoid:
      return std::tanh(0.8 * dot - 0.3);  // not positive definite
  }
  return 0;
}

// Start values with the total weight `total` per class, spread from the first variable on.
void spread(dual_problem& d, int positive_class, double total) {
  for (int t = 0; t < d.n && total > 0; ++t) {
    if ((d.signs[t] > 0) != (positive_class == 1)) continue;
    d.start[t] = std::min(d.upper[t], total);
    total -= d.start[t];
  }
}

dual_problem make_problem(kernel_kind k, shape s, int instances, uint64_t seed) {
  portable_rng rng(seed);
  std::vector<std::vector<double>> x(instances, std::vector<double>(3));
  std::vector<double> y(instances);
  for (int i = 0; i < instances; ++i) {
    for (double& f : x[i]) f = rng.uniform(-1, 1);
    y[i] = x[i][0] + 0.5 * x[i][1] * x[i][2] + rng.uniform(-0.3, 0.3);
  }
  const bool doubled = s == shape::regress || s == shape::nu_regress;
  dual_problem d;
  d.n = doubled ? 2 * instances : instances;
  d.q.assign(static_cast<size_t>(d.n) * d.n, 0.0);
  d.linear.assign(d.n, 0.0);
  d.signs.assign(d.n, 1);
  d.upper.assign(d.n, 1.0);
  d.start.assign(d.n, 0.0);
  d.class_sums = uses_class_sums(s);
  for (int t = 0; t < d.n; ++t) {
    if (doubled) {
      d.signs[t] = t < instances ? 1 : -1;
    } else if (s != shape::one_class) {
      d.signs[t] = y[t] > 0 ? 1 : -1;
    }
  }
  if (s == shape::arbitrary || s == shape::nu_arbitrary) {
    for (int t = 0; t < d.n; ++t) d.signs[t] = rng.uniform() < 0.5 ? 1 : -1;
  }
  for (int a = 0; a < d.n; ++a) {
    for (int b = 0; b < d.n; ++b) {
      const double kab = kernel(k, x[a % instances], x[b % instances]);
      d.q[static_cast<size_t>(a) * d.n + b] = d.signs[a] * d.signs[b] * kab;
    }
  }
  switch (s) {
    case shape::classify:
    case shape::classify_unequal_costs:
      for (int t = 0; t < d.n; ++t) {
        d.linear[t] = -1;
        d.upper[t] = s == shape::classify || d.signs[t] > 0 ? 10.0 : 2.5;
      }
      break;
    case shape::one_class:
      spread(d, 1, 0.3 * d.n);
      break;
    case shape::regress:
      for (int t = 0; t < d.n; ++t) {
        const double target = y[t % instances];
        d.linear[t] = t < instances ? 0.1 - target : 0.1 + target;
        d.upper[t] = 4.0;
      }
      break;
    case shape::arbitrary:
      for (int t = 0; t < d.n; ++t) {
        d.linear[t] = rng.uniform(-2, 2);
        d.upper[t] = d.signs[t] > 0 ? 1.5 : 0.75;
        d.start[t] = rng.uniform() < 0.3 ? d.upper[t] : rng.uniform(0, d.upper[t]);
      }
      break;
    case shape::nu_classify:
      spread(d, 1, 0.4 * d.n / 2);
      spread(d, 0, 0.4 * d.n / 2);
      break;
    case shape::nu_regress:
      for (int t = 0; t < d.n; ++t) {
        const double target = y[t % instances];
        d.linear[t] = t < instances ? -target : target;
        d.upper[t] = 2.0;
      }
      spread(d, 1, 2.0 * 0.5 * instances / 2);
      spread(d, 0, 2.0 * 0.5 * instances / 2);
      break;
    case shape::nu_arbitrary:
      for (int t = 0; t < d.n; ++t) {
        d.linear[t] = rng.uniform(-2, 2);
        d.upper[t] = 1.0;
        d.start[t] = rng.uniform() < 0.3 ? 1.0 : rng.uniform(0, 1);
      }
      break;
  }
  return d;
}

// ---------------------------------------------------------------------------------------------

TEST(SmoSolver, RandomProblemsMeetTheOptimalityConditionsAndTheReferenceObjective) {
  const double eps = 1e-5;
  const kernel_kind kernels[] = {kernel_kind::linear, kernel_kind::polynomial, kernel_kind::rbf,
                                 kernel_kind::sigmoid};
  const shape shapes[] = {shape::classify,   shape::classify_unequal_costs,
                          shape::one_class,  shape::regress,
                          shape::arbitrary,  shape::nu_classify,
                          shape::nu_regress, shape::nu_arbitrary};
  int runs_with_swaps = 0;
  uint64_t seed = 1;
  for (kernel_kind k : kernels) {
    for (shape s : shapes) {
      const dual_problem d = rounded(make_problem(k, s, 20, seed++));
      const bool convex = dual_reference::is_psd(d);
      const std::vector<double> reference = dual_reference::reference_solve(d);
      const double reference_obj = dual_reference::objective(d, reference);
      double obj_by_shrinking[2] = {0, 0};
      for (int shrinking = 0; shrinking <= 1; ++shrinking) {
        SCOPED_TRACE(std::string("kernel ") + name_of(k) + ", shape " + name_of(s) +
                     ", shrinking " + std::to_string(shrinking));
        const run_output out = uses_class_sums(s) ? run<nu_smo_solver>(d, eps, shrinking)
                                                  : run<smo_solver>(d, eps, shrinking);
        if (out.swaps > 0) ++runs_with_swaps;
        EXPECT_EQ(dual_reference::box_excess(d, out.alpha), 0.0);
        EXPECT_LT(dual_reference::equality_error(d, out.alpha), 1e-9);
        EXPECT_LT(dual_reference::max_violation(d, out.alpha), eps + 1e-9);

        // The reported objective is that of the returned alpha, in the caller's order.
        const double obj = dual_reference::objective(d, out.alpha);
        EXPECT_NEAR(out.result.obj, obj, 1e-9 * std::max(1.0, std::fabs(obj)));
        if (convex) {
          EXPECT_NEAR(obj, reference_obj, 1e-6 * std::max(1.0, std::fabs(reference_obj)));
        }
        obj_by_shrinking[shrinking] = obj;

        if (uses_class_sums(s)) {
          // rho and scale_r are half the difference and half the sum of the class offsets.
          const double offsets[2] = {out.result.scale_r + out.result.rho,
                                     out.result.scale_r - out.result.rho};
          EXPECT_LT(dual_reference::offset_violation(d, out.alpha, offsets), eps + 1e-9);
        } else {
          const double offsets[2] = {out.result.rho, out.result.rho};
          EXPECT_LT(dual_reference::offset_violation(d, out.alpha, offsets), eps + 1e-9);
          EXPECT_EQ(out.result.scale_r, -12345) << "the standard solver leaves scale_r alone";
        }
        EXPECT_EQ(out.marks.back(), '*');
      }
      EXPECT_NEAR(obj_by_shrinking[0], obj_by_shrinking[1],
                  1e-6 * std::max(1.0, std::fabs(obj_by_shrinking[0])))
          << "kernel " << name_of(k) << ", shape " << name_of(s);
    }
  }
  // Otherwise the reordering paths above were never exercised.
  EXPECT_GT(runs_with_swaps, 8);
}

// Two-variable problems are one-dimensional once the equality holds, so one clipped step
// reaches the optimum, known in closed form.
TEST(SmoSolver, TwoVariableStepReachesTheClippedOptimum) {
  struct step_case {
    const char* what;
    double q[4];
    double linear[2];
    signed char signs[2];
    double upper_pos, upper_neg;
    double start[2];
    double expected[2];
  };
  const step_case cases[] = {
      {"same sign, interior optimum", {1, 0, 0, 1}, {0, 0}, {1, 1}, 1, 1, {1, 0}, {0.5, 0.5}},
      {"same sign, clipped at zero", {1, 0, 0, 1}, {-3, 0}, {1, 1}, 1, 1, {0, 1}, {1, 0}},
      {"same sign, clipped at the upper bound",
       {1, 0, 0, 1},
       {-3, 0},
       {1, 1},
       1,
       1,
       {0.5, 1},
       {1, 0.5}},
      {"opposite signs, clipped at both bounds",
       {1, -0.5, -0.5, 1},
       {-1, -1},
       {1, -1},
       1,
       1,
       {0, 0},
       {1, 1}},
      {"opposite signs, smaller positive bound",
       {1, -0.5, -0.5, 1},
       {-1, -1},
       {1, -1},
       0.5,
       2,
       {0, 0},
       {0.5, 0.5}},
      {"opposite signs, interior optimum", {2, -1, -1, 2}, {-1, -1}, {1, -1}, 5, 5, {0, 0}, {1, 1}},
      {"opposite signs, zero curvature (identical vectors)",
       {1, -1, -1, 1},
       {-1, -1},
       {1, -1},
       1,
       1,
       {0, 0},
       {1, 1}},
      {"same sign, zero curvature", {1, 1, 1, 1}, {-1, 0}, {1, 1}, 1, 1, {0, 1}, {1, 0}},
      {"same sign, negative curvature clamped",
       {1, 3, 3, 1},
       {0, -0.5},
       {1, 1},
       1,
       1,
       {0.5, 0.5},
       {0, 1}},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.what);
    dual_problem d;
    d.n = 2;
    d.q.assign(c.q, c.q + 4);
    d.linear.assign(c.linear, c.linear + 2);
    d.signs.assign(c.signs, c.signs + 2);
    d.start.assign(c.start, c.start + 2);
    d.upper = {c.signs[0] > 0 ? c.upper_pos : c.upper_neg,
               c.signs[1] > 0 ? c.upper_pos : c.upper_neg};
    for (int shrinking = 0; shrinking <= 1; ++shrinking) {
      const run_output out = run<smo_solver>(d, 1e-3, shrinking);
      EXPECT_EQ(out.updates, 1);
      EXPECT_DOUBLE_EQ(out.alpha[0], c.expected[0]);
      EXPECT_DOUBLE_EQ(out.alpha[1], c.expected[1]);
      EXPECT_TRUE(std::isfinite(out.result.obj));
      EXPECT_DOUBLE_EQ(out.result.obj, dual_reference::objective(d, out.alpha));
    }
  }
}

TEST(SmoSolver, StoppingTestAndOffsetEdgeCases) {
  struct edge_case {
    const char* what;
    int n;
    std::vector<double> q, linear, start;
    std::vector<signed char> signs;
    double upper;
    double eps;
    long long updates;
    std::string marks;
    double rho;
  };
  const edge_case cases[] = {
      // Both variables free with equal gradients.
      {"already optimal", 2, {1, 0, 0, 1}, {0, 0}, {0.5, 0.5}, {1, 1}, 1, 1e-3, 0, "*", 0.5},
      // Nothing can fall: the down side is empty, which is optimal whatever the up side says;
      // lo has no member, so rho is minus infinity.
      {"empty down side", 2, {1, 0, 0, 1}, {-1, 1}, {0, 0}, {1, 1}, 1, 1e-3, 0, "*", -inf},
      // Every variable at its upper bound: hi has no member, so rho is infinite.
      {"all at the upper bound", 2, {1, 0, 0, 1}, {0, 0}, {1, 1}, {1, 1}, 1, 1e-3, 0, "*", inf},
      // Violation 0.25 with eps 0.25: still a pair; one step solves it.
      {"violation equal to eps",
       2,
       {1, 0, 0, 1},
       {0, 0.25},
       {0.5, 0.5},
       {1, 1},
       1,
       0.25,
       1,
       "*",
       0.625},
      {"eps just above the violation",
       2,
       {1, 0, 0, 1},
       {0, 0.25},
       {0.5, 0.5},
       {1, 1},
       1,
       0.25 + 0x1p-30,
       0,
       "*",
       0.625},
      // No free variable at the end: rho is the midpoint of hi = 0.5 and lo = -0.5.
      {"no free variable", 2, {1, -0.5, -0.5, 1}, {-1, -1}, {0, 0}, {1, -1}, 1, 1e-3, 1, "*", 0},
      // An up maximum of +inf with an empty down side: the sum is NaN, which must not pass for
      // a violation (the down index would be -1).
      {"infinite up maximum, empty down side",
       2,
       {1, 0, 0, 1},
       {-inf, 0},
       {0, 0},
       {1, 1},
       1,
       1e-3,
       0,
       "*",
       -inf},
      // NaN candidates never win, so a side made only of them is empty.
      {"NaN gradients", 2, {1, 0, 0, 1}, {nan, nan}, {0.5, 0.5}, {1, 1}, 1, 1e-3, 0, "*", nan},
  };
  for (const edge_case& c : cases) {
    SCOPED_TRACE(c.what);
    dual_problem d;
    d.n = c.n;
    d.q = c.q;
    d.linear = c.linear;
    d.start = c.start;
    d.signs = c.signs;
    d.upper.assign(c.n, c.upper);
    const run_output out = run<smo_solver>(d, c.eps, 0);
    EXPECT_EQ(out.updates, c.updates);
    EXPECT_EQ(out.marks, c.marks);
    EXPECT_TRUE(out.result.rho == c.rho || (std::isnan(out.result.rho) && std::isnan(c.rho)))
        << out.result.rho;
    if (c.updates == 0) {
      EXPECT_EQ(out.alpha, c.start);
    }
  }
}

TEST(SmoSolver, TiesGoToTheLowestPosition) {
  // Gradient (0, 0, 1): positions 0 and 1 tie for the up side, so the first pair is (0, 2);
  // then (0.5, 0, 0.5): 0 and 2 tie for the down side, so the second pair is (1, 0).
  dual_problem d;
  d.n = 3;
  d.q = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.linear = {0, 0, 0};
  d.signs = {1, 1, 1};
  d.upper = {1, 1, 1};
  d.start = {0, 0, 1};
  dense_matrix matrix(d);
  recording_solver<smo_solver> solver;
  std::vector<double> alpha = d.start;
  solve_result result{};
  solver.solve({3, &matrix, d.linear.data(), d.signs.data(), alpha.data(), 1, 1, 1e-9, 0}, result);
  ASSERT_GE(solver.pairs.size(), 2u);
  EXPECT_EQ(solver.pairs[0].i, 0);
  EXPECT_EQ(solver.pairs[0].j, 2);
  EXPECT_EQ(solver.pairs[1].i, 1);
  EXPECT_EQ(solver.pairs[1].j, 0);
  for (double a : alpha) EXPECT_NEAR(a, 1.0 / 3, 1e-8);
}

TEST(SmoSolver, ProgressMarksFollowTheCountdown) {
  struct marks_case {
    shape s;
    int instances;
  };
  // Below 1000 variables a dot every count updates, from 1000 on every 1000.
  const marks_case cases[] = {
      {shape::classify, 7}, {shape::arbitrary, 40}, {shape::regress, 30}, {shape::classify, 1100}};
  for (const marks_case& c : cases) {
    const dual_problem d = make_problem(kernel_kind::rbf, c.s, c.instances, 77);
    SCOPED_TRACE(std::string(name_of(c.s)) + ", " + std::to_string(d.n) + " variables");
    // Without shrinking the first optimal test ends the run.
    const run_output plain = run<smo_solver>(d, 1e-4, 0);
    const long long period = std::min(d.n, 1000);
    EXPECT_EQ(plain.marks, std::string(static_cast<size_t>(plain.updates / period), '.') + "*");
    if (c.instances == 1100) {
      EXPECT_GE(plain.updates, 1000);
    }

    // With shrinking every "*" but the last is followed by a "." at the next pass.
    const run_output shrunk = run<smo_solver>(d, 1e-4, 1);
    ASSERT_FALSE(shrunk.marks.empty());
    EXPECT_EQ(shrunk.marks.back(), '*');
    for (size_t k = 0; k + 1 < shrunk.marks.size(); ++k) {
      if (shrunk.marks[k] == '*') {
        EXPECT_EQ(shrunk.marks[k + 1], '.') << shrunk.marks;
      }
    }
  }
}

TEST(SmoSolver, ShrinkingReordersButReturnsAlphaInTheCallersOrder) {
  // Many variables end at a bound, so shrinking sets some aside and reorders the positions;
  // the optimality test below is in the caller's order, which a permuted alpha would fail.
  const dual_problem d = rounded(make_problem(kernel_kind::rbf, shape::classify, 120, 5));
  const run_output off = run<smo_solver>(d, 1e-6, 0);
  const run_output on = run<smo_solver>(d, 1e-6, 1);
  EXPECT_EQ(off.swaps, 0);
  EXPECT_GT(on.swaps, 0);
  EXPECT_LT(dual_reference::max_violation(d, on.alpha), 1e-6 + 1e-9);
  const double reference_obj = dual_reference::objective(d, dual_reference::reference_solve(d));
  EXPECT_NEAR(on.result.obj, reference_obj, 1e-7 * std::fabs(reference_obj));
  EXPECT_NEAR(off.result.obj, reference_obj, 1e-7 * std::fabs(reference_obj));
}

TEST(NuSmoSolver, PairsStayWithinOneSignClass) {
  struct nu_case {
    const char* what;
    std::vector<double> linear;
    int first_i, first_j;
  };
  // Q = I, all start at 0.5 and the classes are (+, +, -, -): each class violation is its
  // linear-term gap.
  const nu_case cases[] = {
      {"equal violations choose the negative class", {0, 0.5, 0, 0.5}, 2, 3},
      {"larger positive violation", {0, 0.5, 0, 0.25}, 0, 1},
      {"larger negative violation", {0, 0.25, 0.5, 0}, 3, 2},
  };
  for (const nu_case& c : cases) {
    SCOPED_TRACE(c.what);
    dual_problem d;
    d.n = 4;
    d.q = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    d.linear = c.linear;
    d.signs = {1, 1, -1, -1};
    d.upper = {1, 1, 1, 1};
    d.start = {0.5, 0.5, 0.5, 0.5};
    d.class_sums = true;
    dense_matrix matrix(d);
    recording_solver<nu_smo_solver> solver;
    std::vector<double> alpha = d.start;
    solve_result result{};
    solver.solve({4, &matrix, d.linear.data(), d.signs.data(), alpha.data(), 1, 1, 1e-9, 0},
                 result);
    ASSERT_FALSE(solver.pairs.empty());
    EXPECT_EQ(solver.pairs[0].i, c.first_i);
    EXPECT_EQ(solver.pairs[0].j, c.first_j);
    // Each class solves min 1/2 (a^2 + b^2) + p_a a + p_b b with a + b = 1 on its own.
    for (int cls = 0; cls < 2; ++cls) {
      const double pa = c.linear[2 * cls];
      const double pb = c.linear[2 * cls + 1];
      EXPECT_NEAR(alpha[2 * cls], (1 + pb - pa) / 2, 1e-12);
      EXPECT_NEAR(alpha[2 * cls + 1], (1 + pa - pb) / 2, 1e-12);
    }
  }

  // On random problems every pair shares its sign, so the step never mixes classes.
  for (shape s : {shape::nu_classify, shape::nu_regress, shape::nu_arbitrary}) {
    SCOPED_TRACE(name_of(s));
    const dual_problem d = make_problem(kernel_kind::rbf, s, 30, 9);
    dense_matrix matrix(d);
    recording_solver<nu_smo_solver> solver;
    std::vector<double> alpha = d.start;
    solve_result result{};
    solver.solve({d.n, &matrix, d.linear.data(), d.signs.data(), alpha.data(), d.upper[0],
                  d.upper[0], 1e-5, 0},
                 result);
    ASSERT_FALSE(solver.pairs.empty());
    for (const pair_record& p : solver.pairs) ASSERT_EQ(p.sign_i, p.sign_j);
  }
}

TEST(NuSmoSolver, ClassOffsetsWithoutFreeVariables) {
  struct offset_case {
    const char* what;
    std::vector<double> start;
    double rho, scale_r;
  };
  // Q = I, linear 0, classes (+, +, -, -), eps large enough that the start is optimal.
  // Positive class (1, 0): hi = 0, lo = 1, value 0.5. Negative class (1, 1): no member at the
  // lower bound, so its value is +inf.
  const offset_case cases[] = {
      {"midpoints", {1, 0, 1, 0}, 0, 0.5},
      {"a class with nothing at the lower bound", {1, 0, 1, 1}, -inf, inf},
  };
  for (const offset_case& c : cases) {
    SCOPED_TRACE(c.what);
    dual_problem d;
    d.n = 4;
    d.q = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    d.linear = {0, 0, 0, 0};
    d.signs = {1, 1, -1, -1};
    d.upper = {1, 1, 1, 1};
    d.start = c.start;
    d.class_sums = true;
    const run_output out = run<nu_smo_solver>(d, 2, 0);
    EXPECT_EQ(out.updates, 0);
    EXPECT_EQ(out.result.rho, c.rho);
    EXPECT_EQ(out.result.scale_r, c.scale_r);
  }
}

// Loads a hand-made solver state (positions = caller's indices) so that shrink and
// rebuild_gradient can be examined on their own.
template <class base>
class state_probe : public base {
 public:
  using base::rebuild_gradient;
  using base::shrink;

  // gradient: the values to start from (exact for active positions, possibly stale beyond).
  void load(dense_matrix& m, const dual_problem& d, const std::vector<double>& alpha,
            const std::vector<double>& gradient, int active, bool reconstructed, double eps) {
    this->matrix = &m;
    this->count = d.n;
    this->signs = d.signs;
    this->alpha = alpha;
    this->linear_term = d.linear;
    this->gradient = gradient;
    for (int t = 0; t < d.n; ++t)
      (d.signs[t] > 0 ? this->upper_bound_pos : this->upper_bound_neg) = d.upper[t];
    this->eps = eps;
    this->active_count = active;
    this->reconstructed = reconstructed;
    this->bound_state.assign(d.n, corvafit::at_lower);
    this->caller_index.resize(d.n);
    for (int t = 0; t < d.n; ++t) {
      this->refresh_state(t);
      this->caller_index[t] = t;
    }
    this->bound_gradient.assign(d.n, 0.0);
    for (int t = 0; t < d.n; ++t) {
      if (!this->is_at_upper(t)) continue;
      for (int k = 0; k < d.n; ++k) {
        this->bound_gradient[k] += d.upper[t] * static_cast<double>(static_cast<float>(d.at(t, k)));
      }
    }
  }
  int active() const { return this->active_count; }
  bool unshrunk() const { return this->reconstructed; }
  const std::vector<int>& order() const { return this->caller_index; }
  const std::vector<double>& current_gradient() const { return this->gradient; }
};

// With Q = 0 the exact gradient is the linear term, so the rebuild of the one-time unshrink
// makes every set-aside gradient equal to it.
dual_problem flat_problem(const std::vector<signed char>& signs,
                          const std::vector<double>& linear) {
  dual_problem d;
  d.n = static_cast<int>(signs.size());
  d.q.assign(static_cast<size_t>(d.n) * d.n, 0.0);
  d.linear = linear;
  d.signs = signs;
  d.upper.assign(d.n, 1.0);
  d.start.assign(d.n, 0.0);
  return d;
}

struct shrink_case {
  const char* what;
  std::vector<double> linear;    // = exact gradient
  std::vector<double> gradient;  // what the solver holds (stale beyond the active set)
  int active;
  bool reconstructed;
  double eps;
  std::vector<int> order;  // caller's index at each position afterwards
  int active_after;
  bool unshrunk_after;
};

TEST(SmoSolver, ShrinkSetsAsideOnlyWhatCannotPairAndUnshrinksOnceAtTenEps) {
  // Positions 0-2 have sign +1 (at lower, at upper, free), 3-5 sign -1 (at lower, at upper,
  // free); position 6 (+1, at lower) starts set aside with a stale gradient of 5. The pair is
  // (2, 5): up threshold -1 (or -0.625), down threshold 0. Positions 1 and 3 fall below their
  // thresholds; 0 and 4 lie between the two thresholds and stay.
  const std::vector<signed char> signs = {1, 1, 1, -1, -1, -1, 1};
  const std::vector<double> alpha = {0, 1, 0.5, 0, 1, 0.5, 0};
  const shrink_case cases[] = {
      {"violation above ten eps: no unshrink",
       {0.25, -0.25, 0, 0.25, -0.25, -1, -0.5},
       {0.25, -0.25, 0, 0.25, -0.25, -1, 5},
       6,
       false,
       0.0625,
       {0, 5, 2, 4, 3, 1, 6},
       4,
       false},
      {"violation exactly ten eps: unshrink takes back what now passes",
       {0.25, -0.25, 0, 0.25, -0.25, -0.625, -0.5},
       {0.25, -0.25, 0, 0.25, -0.25, -0.625, 5},
       6,
       false,
       0.0625,
       {0, 5, 2, 4, 6, 1, 3},
       5,
       true},
      {"unshrink already done",
       {0.25, -0.25, 0, 0.25, -0.25, -0.625, -0.5},
       {0.25, -0.25, 0, 0.25, -0.25, -0.625, 5},
       6,
       true,
       0.0625,
       {0, 5, 2, 4, 3, 1, 6},
       4,
       true},
      {"optimal active set: nothing changes",
       {0.25, -0.25, 0, 0.25, -0.25, 0, -0.5},
       {0.25, -0.25, 0, 0.25, -0.25, 0, 5},
       6,
       false,
       0.0625,
       {0, 1, 2, 3, 4, 5, 6},
       6,
       false},
  };
  for (const shrink_case& c : cases) {
    SCOPED_TRACE(c.what);
    const dual_problem d = flat_problem(signs, c.linear);
    dense_matrix matrix(d);
    state_probe<smo_solver> probe;
    probe.load(matrix, d, alpha, c.gradient, c.active, c.reconstructed, c.eps);
    probe.shrink();
    EXPECT_EQ(probe.order(), c.order);
    EXPECT_EQ(probe.active(), c.active_after);
    EXPECT_EQ(probe.unshrunk(), c.unshrunk_after);
  }
}

TEST(NuSmoSolver, ShrinkUsesEachClassOwnThresholds) {
  // Positions 0-2: positive class at lower, at upper, free; 3-5 the same for the negative
  // class; 6 (positive, at lower) starts set aside with a stale gradient of 5 (true -0.5).
  // Positive class: violation 0, thresholds 0 and 0, so 0 and 1 are set aside.
  const std::vector<signed char> signs = {1, 1, 1, -1, -1, -1, 1};
  const std::vector<double> alpha = {0, 1, 0.5, 0, 1, 0.5, 0};
  const shrink_case cases[] = {
      // Negative class: up max 0.5, down max 1 (violation 1.5): thresholds -1 and -0.5 keep
      // 3 and 4; 1.5 > 10 eps.
      {"one class violating",
       {0.25, -0.25, 0, -0.5, 0.5, 1, -0.5},
       {0.25, -0.25, 0, -0.5, 0.5, 1, 5},
       6,
       false,
       0.125,
       {5, 4, 2, 3, 1, 0, 6},
       4,
       false},
      // Same with 1.5 <= 10 eps: position 6 passes its class test once rebuilt.
      {"one class violating, unshrink",
       {0.25, -0.25, 0, -0.5, 0.5, 1, -0.5},
       {0.25, -0.25, 0, -0.5, 0.5, 1, 5},
       6,
       false,
       0.25,
       {5, 4, 2, 3, 6, 0, 1},
       5,
       true},
      // Both classes optimal: this shrink still sets aside and still unshrinks.
      {"both classes optimal",
       {0.25, -0.25, 0, 0.5, -0.5, 0, -0.5},
       {0.25, -0.25, 0, 0.5, -0.5, 0, 5},
       6,
       false,
       0.25,
       {5, 2, 6, 4, 1, 0, 3},
       3,
       true},
  };
  for (const shrink_case& c : cases) {
    SCOPED_TRACE(c.what);
    dual_problem d = flat_problem(signs, c.linear);
    d.class_sums = true;
    dense_matrix matrix(d);
    state_probe<nu_smo_solver> probe;
    probe.load(matrix, d, alpha, c.gradient, c.active, c.reconstructed, c.eps);
    probe.shrink();
    EXPECT_EQ(probe.order(), c.order);
    EXPECT_EQ(probe.active(), c.active_after);
    EXPECT_EQ(probe.unshrunk(), c.unshrunk_after);
  }
}

TEST(SmoSolver, RebuildGradientRestoresTheSetAsideGradient) {
  const dual_problem d = rounded(make_problem(kernel_kind::rbf, shape::arbitrary, 24, 21));
  for (int active : {d.n, 15, 1}) {
    SCOPED_TRACE("active " + std::to_string(active));
    // Only variables at a bound are ever set aside; the active ones take every state.
    std::vector<double> alpha(d.n);
    portable_rng rng(3 + active);
    for (int t = 0; t < d.n; ++t) {
      const double r = rng.uniform();
      const bool free = t < active && r >= 0.6;
      alpha[t] = free ? rng.uniform(0.1, 0.9) * d.upper[t] : r < 0.3 ? 0.0 : d.upper[t];
    }
    const std::vector<double> exact = dual_reference::gradient(d, alpha);
    std::vector<double> stale = exact;
    for (int k = active; k < d.n; ++k) stale[k] = 1e6;
    dense_matrix matrix(d);
    state_probe<smo_solver> probe;
    probe.load(matrix, d, alpha, stale, active, false, 1e-3);
    probe.rebuild_gradient();
    for (int k = 0; k < d.n; ++k) {
      EXPECT_NEAR(probe.current_gradient()[k], exact[k], 1e-12 * (1 + std::fabs(exact[k])))
          << "position " << k;
    }
    if (active == d.n) {
      EXPECT_EQ(matrix.columns_fetched, 0);
    }
  }
}

// Configurations that are hard on a decomposition method; each run must end with coefficients
// inside the box.
TEST(SmoSolver, HostileQuadraticFormsStillEnd) {
  struct hostile_case {
    const char* what;
    bool sigmoid;  // otherwise linear plus 1
    double gamma, coef0;
    double upper;
    double scale;    // of the coordinates
    int copies;      // of every distinct point
    bool overflows;  // infinite entries: coefficients may end NaN, the run must still end
  };
  const hostile_case cases[] = {
      {"sigmoid, large gamma, negative coef0", true, 50, -3, 10, 1, 1, false},
      {"sigmoid, huge cost", true, 4, -1, 1e12, 1, 1, false},
      {"duplicated instances", false, 0, 0, 100, 1, 4, false},
      {"large cost on duplicates", false, 0, 0, 1e3, 1, 8, false},
      {"values that overflow single precision", false, 0, 0, 1e6, 1e25, 1, true},
      {"values that overflow double precision", false, 0, 0, 1e6, 1e200, 1, true},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.what);
    portable_rng rng(11);
    const int n = 40;
    std::vector<std::vector<double>> x(n);
    std::vector<signed char> y(n);
    for (int i = 0; i < n; ++i) {
      portable_rng point(100 + i / c.copies);
      x[i] = {point.uniform(-1, 1) * c.scale, point.uniform(-1, 1) * c.scale};
      y[i] = rng.uniform() < 0.5 ? 1 : -1;
    }
    dual_problem d;
    d.n = n;
    d.q.resize(static_cast<size_t>(n) * n);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const double dot = x[a][0] * x[b][0] + x[a][1] * x[b][1];
        const double k = c.sigmoid ? std::tanh(c.gamma * dot + c.coef0) : dot + 1;
        d.q[static_cast<size_t>(a) * n + b] = y[a] * y[b] * k;
      }
    }
    d.linear.assign(n, -1.0);
    d.signs = y;
    d.upper.assign(n, c.upper);
    d.start.assign(n, 0.0);
    for (int shrinking = 0; shrinking <= 1; ++shrinking) {
      const run_output out = run<smo_solver>(d, 1e-3, shrinking);
      for (double a : out.alpha) EXPECT_TRUE(c.overflows || (a >= 0 && a <= c.upper)) << a;
      EXPECT_EQ(out.marks.back(), '*');
    }
  }
}

// Solver settings a test changes, put back when it ends.
struct solver_settings_guard {
  ~solver_settings_guard() {
    corvafit::set_update_floor(10'000'000);
    corvafit::set_repeat_detection(true);
  }
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const std::string unresolved_step_warning =
    "warning: the solver stopped at a step that rounding cannot resolve; the model may be "
    "inaccurate (check the scale of the data and of C, gamma and eps)\n";

// Gradients near 1e15 next to coefficients near 1e5: the step (violation / curvature) is below
// half an ulp of both coefficients, so it changes nothing, and with two variables no shrink can
// bring another pair: the state repeats and the run must end there, once, with the warning and
// its last iterate. Without the detection the plain loop runs on to the update cap and ends at
// the same coefficients.
TEST(SmoSolver, StepAbsorbedByRoundingEndsTheRunWhenTheStateRepeats) {
  struct absorbed_case {
    double start;
    double gap;            // of the linear terms, and so of the gradients
    long long updates[2];  // without and with shrinking
  };
  // Without shrinking the state after the second absorbed step repeats the first; with
  // shrinking the state after the second shrink (a countdown of 2) repeats the first.
  const absorbed_case cases[] = {{1e5, 0.125, {2, 4}}, {1e4, 0.03125, {3, 4}}};
  solver_settings_guard restore;
  for (const absorbed_case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start));
    dual_problem d;
    d.n = 2;
    d.q = {1e10, 0, 0, 1e10};
    d.linear = {-1e10 * c.start, -1e10 * c.start + c.gap};
    d.signs = {1, 1};
    d.upper = {1e9, 1e9};
    d.start = {c.start, c.start};
    for (int shrinking = 0; shrinking <= 1; ++shrinking) {
      SCOPED_TRACE("shrinking " + std::to_string(shrinking));
      corvafit::set_repeat_detection(true);
      const run_output out = run<smo_solver>(d, 1e-3, shrinking);
      EXPECT_EQ(out.updates, c.updates[shrinking]);
      EXPECT_GE(out.absorbed, 1);
      EXPECT_EQ(out.alpha[0] + out.alpha[1], 2 * c.start);
      EXPECT_EQ(out.warnings, unresolved_step_warning);

      corvafit::set_repeat_detection(false);
      corvafit::set_update_floor(3000);
      const run_output plain = run<smo_solver>(d, 1e-3, shrinking);
      corvafit::set_update_floor(10'000'000);
      EXPECT_EQ(plain.updates, 3000);
      EXPECT_EQ(plain.warnings.rfind("warning: the solver stopped after 3000 updates", 0), 0u)
          << plain.warnings;
      EXPECT_TRUE(same_bits(plain.alpha, out.alpha));
      EXPECT_EQ(plain.result.rho, out.result.rho);
      EXPECT_EQ(plain.result.obj, out.result.obj);
    }
  }
}

// The absorbed pair (i, j) of the test above next to two variables T and S that tie with it, T
// with i for the up side and S with j for the down side, but sit behind it; and two variables A
// and B at their bound that cannot pair. Positions: A, B, i, j, T, S. The first countdown's
// shrink sets A and B aside, which brings S and T in front, where they win the ties. The pair
// (T, S) moves, and through their couplings to i and j it evens every gradient: the run converges.
// The steps absorbed before must neither stop it nor change any bit of its result.
TEST(SmoSolver, AbsorbedStepsThatAShrinkMovesOnFromChangeNothing) {
  dual_problem d;
  d.n = 6;
  d.q.assign(36, 0.0);
  auto q = [&d](int a, int b, double v) {
    d.q[static_cast<size_t>(a) * 6 + b] = v;
    d.q[static_cast<size_t>(b) * 6 + a] = v;
  };
  q(0, 0, 1);
  q(1, 1, 1);
  q(2, 2, 1e10);
  q(3, 3, 1e10);
  q(4, 4, 1);
  q(5, 5, 1);
  q(2, 4, 1);
  q(3, 5, 1);
  // Gradients at the start: A and B 1; i and T 0; j and S 0.125.
  d.linear = {1, 1, -1e15, -1e15 - 0.875, -1e5, -100000.875};
  d.signs = {1, 1, 1, 1, 1, 1};
  d.upper.assign(6, 1e9);
  d.start = {0, 0, 1e5, 1e5, 0, 1};
  solver_settings_guard restore;
  const run_output watched = run<smo_solver>(d, 1e-3, 1);
  corvafit::set_repeat_detection(false);
  const run_output plain = run<smo_solver>(d, 1e-3, 1);

  EXPECT_EQ(watched.absorbed, 6);  // every pass before the first shrink
  EXPECT_EQ(watched.updates, 7);
  EXPECT_EQ(watched.marks, ".*");
  EXPECT_EQ(watched.warnings, "");
  EXPECT_LT(dual_reference::max_violation(rounded(d), watched.alpha), 1e-3);
  EXPECT_TRUE(same_bits(watched.alpha, plain.alpha));
  EXPECT_EQ(watched.result.rho, plain.result.rho);
  EXPECT_EQ(watched.result.obj, plain.result.obj);
  EXPECT_EQ(watched.updates, plain.updates);
  EXPECT_EQ(watched.absorbed, plain.absorbed);
  EXPECT_TRUE(watched.marks == plain.marks);
}

// 25 rows of a real data set, raw, under a cubic kernel with a negative offset: a nu-SVR whose
// solve, from about update 41 000 on, repeats one pair whose step rounding absorbs, with a
// violation of 0.19, far above the tolerance.
const char* const repeating_absorbed_step_lines =
    "52.5 1:246.8 3:125.1 4:143.3 5:12 6:1086.8 7:800.9 8:28\n"
    "35.36 1:446 2:24 3:79 4:162 5:11.6 6:967 7:712 8:3\n"
    "58.8 1:531.3 4:141.8 5:28.2 6:852.1 7:893.7 8:56\n"
    "29.65 1:251.4 3:118.3 4:188.5 5:5.8 6:1028.4 7:757.7 8:28\n"
    "42.29 1:252.3 3:98.8 4:146.3 5:14.2 6:987.8 7:889 8:14\n"
    "33.66 1:157 2:236 4:192 6:935.4 7:781.2 8:28\n"
    "47.13 1:213.8 2:98.1 3:24.5 4:181.7 5:6.7 6:1066 7:785.5 8:56\n"
    "39.61 1:212.1 3:121.6 4:180.3 5:5.7 6:1057.6 7:779.3 8:100\n"
    "26.15 1:143.8 2:136.3 3:106.2 4:178.1 5:7.5 6:941.5 7:774.3 8:28\n"
    "29.41 1:156 2:178 3:187 4:221 5:7 6:854 7:614 8:28\n"
    "59.76 1:540 4:173 6:1125 7:613 8:14\n"
    "27.94 1:181.9 2:272.8 4:185.7 6:1012.4 7:714.3 8:28\n"
    "13.2 1:144.8 3:133.6 4:180.8 5:11.1 6:979.5 7:811.5 8:28\n"
    "31.35 1:385 4:186 6:966 7:763 8:28\n"
    "53.66 1:167.4 2:129.9 3:128.6 4:175.5 5:7.8 6:1006.3 7:746.6 8:100\n"
    "21.48 1:192 2:288 4:192 6:929.8 7:716.1 8:7\n"
    "16.26 1:331 4:192 6:978 7:825 8:7\n"
    "19.69 1:252 4:185 6:1111 7:784 8:28\n"
    "40.93 1:284 2:119.7 4:168.3 5:7.2 6:970.4 7:794.2 8:28\n"
    "15.42 1:143.6 3:174.9 4:158.4 5:17.9 6:942.7 7:844.5 8:28\n"
    "39.46 1:159.8 2:250 4:168.4 5:12.2 6:1049.3 7:688.2 8:28\n"
    "23.25 1:202 2:11 3:141 4:206 5:1.7 6:942 7:801 8:56\n"
    "35.76 1:310 4:192 6:1012 7:830 8:90\n"
    "25.18 1:296 4:186 6:1090 7:769 8:28\n"
    "65.7 1:424 2:22 3:132 4:178 5:8.5 6:822 7:750 8:56\n";

// Trains the file with the trainer's options; the model file's text and the warnings.
struct trained {
  std::string model_text;
  std::string warnings;
};

trained train_with_options(const std::filesystem::path& dir, std::vector<const char*> argv) {
  const std::string data = (dir / "train.txt").string();
  const std::string model = (dir / "library.model").string();
  argv.insert(argv.begin(), "corvafit");
  argv.push_back(data.c_str());
  corvafit::options opts;
  EXPECT_EQ(corvafit::parse_options(static_cast<int>(argv.size()), argv.data(), opts),
            corvafit::parse_status::ok);
  corvafit::training_set set;
  std::string error;
  EXPECT_TRUE(corvafit::read_training_file(data, set, error)) << error;
  if (opts.params.gamma == 0) opts.params.gamma = 1.0 / set.max_index;
  trained out;
  corvafit::model* m = nullptr;
  {
    const test_support::warning_text warnings;
    m = corvafit::train_model(set.prob, opts.params);
    out.warnings = warnings.text;
  }
  EXPECT_EQ(corvafit::save_model(model.c_str(), m), 0);
  corvafit::destroy_model(m);
  corvafit::destroy_params(&opts.params);
  out.model_text = test_support::slurp(model);
  return out;
}

TEST(SmoSolver, RealDataReachingARepeatingAbsorbedStepEndsWithTheWarning) {
  test_support::temp_dir dir("/tmp/corvafit-absorbed-");
  ASSERT_FALSE(dir.path.empty());
  test_support::spill(dir.path / "train.txt", repeating_absorbed_step_lines);
  const std::vector<const char*> flags = {"-t",    "1",  "-s",        "4",  "-m",
                                          "1e-05", "-r", "-0.290654", "-d", "3"};

  // The program: the warning alone on standard error, exit 0, the model written.
  std::string command = CORVAFIT_BIN;
  for (const char* f : flags) command.append(" ").append(f);
  for (const char* name : {"train.txt", "cli.model"}) command.append(" ").append(dir.path / name);
  std::string output;
  int status = -1;
  ASSERT_TRUE(test_support::run_shell(command + " 2>&1", output, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, unresolved_step_warning);
  const std::string cli_model = test_support::slurp(dir.path / "cli.model");
  EXPECT_EQ(cli_model.rfind("svm_type nu_svr\n", 0), 0u);

  // The plain loop, switched on here, goes round until the update cap and leaves the same model.
  solver_settings_guard restore;
  const trained watched = train_with_options(dir.path, flags);
  EXPECT_EQ(watched.warnings, unresolved_step_warning);
  EXPECT_EQ(watched.model_text, cli_model);
  corvafit::set_repeat_detection(false);
  corvafit::set_update_floor(100'000);
  const trained plain = train_with_options(dir.path, flags);
  EXPECT_EQ(plain.warnings.rfind("warning: the solver stopped after 100000 updates", 0), 0u)
      << plain.warnings;
  EXPECT_TRUE(plain.model_text == watched.model_text);
}

// Every row one point (training data without features): Q = y y' K. The run that skips the
// column passes must end where the plain run ends, bit for bit, marks and counts included, on
// either side of the shrinking countdown and with both classes the larger.
TEST(SmoSolver, IdenticalRowsEndAsThePlainRun) {
  struct case_ {
    int positives, negatives;
    double k, c, eps;
    bool ends_plain;  // the shortcut does not apply (or no update is made)
  };
  const case_ cases[] = {
      {1, 1, 1, 1, 0.001, false},
      {5, 2, 1, 1, 0.001, false},
      {2, 9, 1, 0.5, 0.001, false},
      {20, 20, 0, 3, 0.001, false},
      {7, 30, -0.76, 1, 0.001, false},
      {600, 700, 2.5, 1, 0.001, false},
      {1300, 1250, 1, 2, 0.1, false},
      {30, 10, 1, 1, 3, false},
      // An entry times C that overflows leaves the shortcut to the plain run.
      {6, 5, 3e38, 1e300, 0.001, true},
  };
  for (const case_& c : cases) {
    for (const int shrinking : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << c.positives << " + " << c.negatives << ", K " << c.k << ", C " << c.c
                   << ", eps " << c.eps << ", shrinking " << shrinking);
      dual_problem d;
      d.n = c.positives + c.negatives;
      // The classes interleaved, then the rest of the larger one.
      for (int t = 0, p = 0, q = 0; t < d.n; ++t) {
        const bool positive = q >= c.negatives || (p < c.positives && t % 2 == 0);
        d.signs.push_back(positive ? 1 : -1);
        ++(positive ? p : q);
      }
      d.q.resize(static_cast<size_t>(d.n) * d.n);
      for (int i = 0; i < d.n; ++i)
        for (int j = 0; j < d.n; ++j)
          d.q[static_cast<size_t>(i) * d.n + j] = d.signs[i] * d.signs[j] * c.k;
      d.linear.assign(d.n, -1.0);
      d.upper.assign(d.n, c.c);
      d.start.assign(d.n, 0.0);
      const run_output plain = run<smo_solver>(d, c.eps, shrinking);
      const run_output quick = run<smo_solver>(d, c.eps, shrinking, true);
      EXPECT_TRUE(same_bits(quick.alpha, plain.alpha));
      EXPECT_TRUE(
          same_bits({quick.result.rho, quick.result.obj}, {plain.result.rho, plain.result.obj}))
          << quick.result.rho << " " << plain.result.rho;
      EXPECT_EQ(quick.updates, plain.updates);
      EXPECT_EQ(quick.marks, plain.marks);
      EXPECT_EQ(quick.swaps, plain.swaps);
      EXPECT_EQ(quick.absorbed, plain.absorbed);
      EXPECT_EQ(quick.warnings, plain.warnings);
      if (!c.ends_plain) {
        EXPECT_EQ(plain.updates, c.eps > 2 ? 0 : std::min(c.positives, c.negatives));
        // A column to check the entries, and the few scans of the end.
        EXPECT_LE(quick.columns, 3);
      }
    }
  }
}

// The starting gradient of identical rows, summed once per sign and linear term, is the plain
// start's, whatever the start: the nu formulations' and one class's (many variables off zero),
// regression's (two linear terms per target). The runs after it are the plain runs.
TEST(SmoSolver, IdenticalRowsStartAsThePlainRun) {
  enum class kind { nu_classify, one_class, regress };
  struct case_ {
    kind shape;
    int n;
    double k;
  };
  const case_ cases[] = {{kind::nu_classify, 41, 1}, {kind::nu_classify, 1200, 0.5},
                         {kind::one_class, 30, 1},   {kind::one_class, 1500, -0.3},
                         {kind::regress, 25, 1},     {kind::regress, 700, 2}};
  for (const case_& c : cases) {
    for (const int shrinking : {0, 1}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.shape) << ", " << c.n << " rows, K "
                                      << c.k << ", shrinking " << shrinking);
      dual_problem d;
      const int variables = c.shape == kind::regress ? 2 * c.n : c.n;
      d.n = variables;
      std::vector<double> targets(c.n);
      for (int i = 0; i < c.n; ++i) targets[i] = i % 3 == 0 ? -1 : 1;
      for (int t = 0; t < variables; ++t) {
        const bool positive = c.shape == kind::one_class ? true
                              : c.shape == kind::regress ? t < c.n
                                                         : targets[t] > 0;
        d.signs.push_back(positive ? 1 : -1);
      }
      d.q.resize(static_cast<size_t>(variables) * variables);
      for (int i = 0; i < variables; ++i)
        for (int j = 0; j < variables; ++j)
          d.q[static_cast<size_t>(i) * variables + j] = d.signs[i] * d.signs[j] * c.k;
      d.upper.assign(variables, 1.0);
      d.start.assign(variables, 0.0);
      d.linear.assign(variables, 0.0);
      if (c.shape == kind::nu_classify) {
        // As the nu formulation starts: each class's share of nu * n, whole units first.
        double pos = 0.4 * c.n / 2, neg = pos;
        for (int t = 0; t < variables; ++t) {
          double& left = d.signs[t] > 0 ? pos : neg;
          d.start[t] = std::min(1.0, left);
          left -= d.start[t];
        }
      } else if (c.shape == kind::one_class) {
        const int whole = static_cast<int>(0.3 * c.n);
        for (int t = 0; t < whole; ++t) d.start[t] = 1;
        d.start[whole] = 0.3 * c.n - whole;
      } else {
        for (int i = 0; i < c.n; ++i) {
          d.linear[i] = 0.1 - targets[i];
          d.linear[i + c.n] = 0.1 + targets[i];
        }
      }
      const bool nu = c.shape == kind::nu_classify;
      const run_output plain =
          nu ? run<nu_smo_solver>(d, 1e-3, shrinking) : run<smo_solver>(d, 1e-3, shrinking);
      const run_output quick = nu ? run<nu_smo_solver>(d, 1e-3, shrinking, true)
                                  : run<smo_solver>(d, 1e-3, shrinking, true);
      EXPECT_TRUE(same_bits(quick.alpha, plain.alpha));
      EXPECT_TRUE(same_bits({quick.result.rho, quick.result.obj, quick.result.scale_r},
                            {plain.result.rho, plain.result.obj, plain.result.scale_r}))
          << quick.result.rho << " " << plain.result.rho;
      EXPECT_EQ(quick.updates, plain.updates);
      EXPECT_EQ(quick.marks, plain.marks);
      EXPECT_EQ(quick.swaps, plain.swaps);
      EXPECT_EQ(quick.warnings, plain.warnings);
      // The start alone took a column per variable off zero.
      if (c.shape != kind::regress) {
        EXPECT_LT(quick.columns, plain.columns);
      }
    }
  }
}

}  // namespace
