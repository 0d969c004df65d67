/*
 * Trains the five SVM formulations on small generated sets and judges the answers by optimality
 * conditions, not by stored numbers. For the main check, dual_of writes the same optimisation
 * problem out independently, fit runs the library, and unmap turns the returned coefficients,
 * objective and rho back into that problem's variables and scale. The dual_reference helpers then
 * measure bounds, equalities, violation and objective on the two together. Other tests compare
 * train_decision with the direct calls, pin down the one-class start and the zero solution inside
 * a wide tube, and repeat the optimality check on a real data set. A data_set has to be finished
 * before its prob is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "dual_reference.h"
#include "kernel/kernel.h"
#include "train/formulations.h"

namespace {

using dual_reference::dual_problem;
using dual_reference::portable_rng;

// A small training set whose rows point into its own vectors.
struct data_set {
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<double> targets;
  std::vector<const corvafit::sparse_entry*> rows;
  corvafit::problem prob{};

  // Call this after the last change to vectors or targets: prob and rows hold raw pointers into
  // them, and a later push_back may reallocate and leave those pointers dangling. Moving a
  // data_set keeps the heap buffers and so the pointers, which is why make_data can return one by
  // value; a copy's prob would still point into the source.
  void finish() {
    rows.clear();
    for (const auto& v : vectors) rows.push_back(v.data());
    prob.count = static_cast<int>(vectors.size());
    prob.targets = targets.data();
    prob.rows = rows.data();
  }
};

// Three features, about a fifth of the entries zero and so left out.
data_set make_data(int count, bool classification, uint64_t seed) {
  // The fixed seed makes the set reproducible, so a failing case can be run again with the same
  // rows.
  portable_rng rng(seed);
  data_set data;
  for (int i = 0; i < count; ++i) {
    double x[3];
    std::vector<corvafit::sparse_entry> v;
    for (int f = 0; f < 3; ++f) {
      x[f] = rng.uniform() < 0.2 ? 0.0 : rng.uniform(-1, 1);
      if (x[f] != 0) v.push_back({f + 1, x[f]});
    }
    // Index -1 ends a row. Rows carry no length, so even a row whose three features were all zero
    // needs this entry.
    v.push_back({-1, 0});
    data.vectors.push_back(v);
    // The third feature does not enter the signal, and the noise of up to 0.3 either way means
    // that no formulation can fit the targets perfectly.
    const double signal = x[0] + 0.5 * std::sin(3 * x[1]) + rng.uniform(-0.3, 0.3);
    data.targets.push_back(classification ? (signal > 0 ? 1.0 : -1.0) : signal);
  }
  if (classification) data.targets[0] = 0.0;  // a target of 0 belongs to the negative side
  data.finish();
  return data;
}

// Value initialisation leaves every setting not assigned here at zero, so no class weights or
// probability estimates come into play. The tight eps of 1e-5 is what lets the tests compare
// objectives to about 1e-6.
corvafit::train_params make_params(int svm_type, int kernel_type, int shrinking) {
  corvafit::train_params p{};
  p.svm_type = svm_type;
  p.kernel_type = kernel_type;
  p.degree = 3;
  p.gamma = 0.5;
  p.coef0 = kernel_type == corvafit::sigmoid ? -0.3 : 1;
  p.cache_size = 40;
  p.eps = 1e-5;
  p.C = 2;
  p.nu = 0.4;
  p.p = 0.1;
  p.shrinking = shrinking;
  return p;
}

// The dual problem of a formulation written out independently, with the kernel rounded to
// single precision as the matrices hand it to the solver.
dual_problem dual_of(const data_set& data, const corvafit::train_params& params, double cost_pos,
                     double cost_neg) {
  // Regression has two variables per instance: t and t + n both belong to instance t, the first
  // pushing the prediction up and the second down. This is why the kernel rows below are taken
  // modulo n.
  const int n = data.prob.count;
  const bool doubled =
      params.svm_type == corvafit::epsilon_svr || params.svm_type == corvafit::nu_svr;
  dual_problem d;
  d.n = doubled ? 2 * n : n;
  d.q.resize(static_cast<size_t>(d.n) * d.n);
  d.linear.assign(d.n, 0.0);
  d.signs.assign(d.n, 1);
  d.upper.assign(d.n, 1.0);
  d.start.assign(d.n, 0.0);
  for (int t = 0; t < d.n; ++t) {
    if (doubled) {
      // One-class variables keep the sign 1 assigned above. For classification the test is
      // strictly greater than 0, so the instance with target 0 gets sign -1.
      d.signs[t] = t < n ? 1 : -1;
    } else if (params.svm_type != corvafit::one_class) {
      d.signs[t] = data.targets[t] > 0 ? 1 : -1;
    }
  }
  for (int a = 0; a < d.n; ++a) {
    for (int b = 0; b < d.n; ++b) {
      const float k =
          static_cast<float>(corvafit::kernel_value(data.rows[a % n], data.rows[b % n], params));
      // The kernel value is narrowed to float before the signs are applied. Keeping it in double
      // would make this problem differ slightly from the solved one, and the tight objective
      // comparisons would see the difference.
      d.q[static_cast<size_t>(a) * d.n + b] = d.signs[a] * d.signs[b] * static_cast<double>(k);
    }
  }
  // Starting points only fix the equalities: any feasible point with the same sums will do.
  auto fill_class = [&](int cls, double total) {
    // Fills variables of one sign to their upper bound in index order until the total is used up.
    // With n = 24, nu = 0.4 and bound 1, each class of nu_svc gets 4.8: four variables at 1 and a
    // fifth at 0.8. It reads d.upper, so the bounds must be set before it is called.
    for (int t = 0; t < d.n && total > 0; ++t) {
      if ((d.signs[t] > 0) != (cls > 0)) continue;
      d.start[t] = std::min(total, d.upper[t]);
      total -= d.start[t];
    }
  };
  switch (params.svm_type) {
    case corvafit::c_svc:
      for (int t = 0; t < n; ++t) {
        d.linear[t] = -1;
        d.upper[t] = d.signs[t] > 0 ? cost_pos : cost_neg;
      }
      break;
    case corvafit::one_class:
      fill_class(1, params.nu * n);
      break;
    case corvafit::epsilon_svr:
      for (int t = 0; t < n; ++t) {
        // With p = 0.1 and a target of 0.5 the pair gets linear terms -0.4 and 0.6: only the first
        // can lower the objective when raised from zero.
        d.linear[t] = params.p - data.targets[t];
        d.linear[t + n] = params.p + data.targets[t];
      }
      d.upper.assign(d.n, params.C);
      break;
    case corvafit::nu_svc:
      d.class_sums = true;
      fill_class(1, params.nu * n / 2);
      fill_class(-1, params.nu * n / 2);
      break;
    case corvafit::nu_svr:
      // The two signs have separate sums here, so each must be filled on its own. The tube width
      // is itself part of the solution, which is why params.p does not appear in the linear term.
      d.class_sums = true;
      for (int t = 0; t < n; ++t) {
        d.linear[t] = -data.targets[t];
        d.linear[t + n] = data.targets[t];
      }
      // The bound has to become C before fill_class runs. With C = 2, nu = 0.4 and n = 24 each
      // half receives 9.6: four variables at 2 and one at 1.6.
      d.upper.assign(d.n, params.C);
      fill_class(1, params.C * params.nu * n / 2);
      fill_class(-1, params.C * params.nu * n / 2);
      break;
  }
  return d;
}

struct fit_output {
  std::vector<double> alpha;
  corvafit::solve_result result{};
};

// The two costs reach only fit_c_svc; for the other types the callers may pass anything.
fit_output fit(const data_set& data, const corvafit::train_params& params, double cost_pos,
               double cost_neg) {
  fit_output out;
  // The filler lies far outside every bound used here, so a coefficient that the library fails to
  // write shows up in the checks instead of passing as a zero.
  out.alpha.assign(data.prob.count, -777.0);
  switch (params.svm_type) {
    case corvafit::c_svc:
      corvafit::fit_c_svc(data.prob, params, out.alpha.data(), out.result, cost_pos, cost_neg);
      break;
    case corvafit::one_class:
      corvafit::fit_one_class(data.prob, params, out.alpha.data(), out.result);
      break;
    case corvafit::epsilon_svr:
      corvafit::fit_epsilon_svr(data.prob, params, out.alpha.data(), out.result);
      break;
    case corvafit::nu_svc:
      corvafit::fit_nu_svc(data.prob, params, out.alpha.data(), out.result);
      break;
    case corvafit::nu_svr:
      corvafit::fit_nu_svr(data.prob, params, out.alpha.data(), out.result);
      break;
  }
  return out;
}

// Indexed directly by the svm_type and kernel_type values, so the order of the names must follow
// those enumerations.
const char* const type_names[] = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
const char* const kernel_names[] = {"linear", "polynomial", "rbf", "sigmoid"};

// The returned coefficients mapped back onto the variables of the dual problem, and the
// objective and class offsets in the scale of that problem.
struct unmapped {
  // One entry per dual variable, so twice the number of instances for regression.
  std::vector<double> variables;
  double obj;
  // Offsets for the positive and the negative sign, in that order. They differ only for the two nu
  // formulations that constrain each class separately; otherwise both are rho.
  double offsets[2];
};

unmapped unmap(const dual_problem& d, const corvafit::train_params& params, const fit_output& out) {
  const int n = static_cast<int>(out.alpha.size());
  unmapped u;
  u.variables.assign(d.n, 0.0);
  u.obj = out.result.obj;
  u.offsets[0] = u.offsets[1] = out.result.rho;
  switch (params.svm_type) {
    case corvafit::c_svc:
      for (int t = 0; t < n; ++t) {
        EXPECT_GE(out.alpha[t] * d.signs[t], 0.0) << "coefficient " << t << " has the wrong sign";
        // The library returns the coefficient with the class sign multiplied in; multiplying by
        // the sign once more removes it, and a valid variable cannot then be negative.
        u.variables[t] = out.alpha[t] * d.signs[t];
      }
      break;
    case corvafit::one_class:
      u.variables = out.alpha;
      break;
    case corvafit::nu_svc: {
      // Solved with bounds 1 and rescaled by 1 / r, so that the bounds are now 1 / r.
      const double r = out.result.scale_r;
      EXPECT_EQ(out.result.upper_bound_pos, 1 / r);
      EXPECT_EQ(out.result.upper_bound_neg, 1 / r);
      for (int t = 0; t < n; ++t) {
        EXPECT_GE(out.alpha[t] * d.signs[t], 0.0) << "coefficient " << t << " has the wrong sign";
        u.variables[t] = out.alpha[t] * d.signs[t] * r;
        // Undoing the division by r can miss the bound by an ulp, which would turn a variable
        // at its bound into a free one.
        if (std::fabs(u.variables[t] - 1) < 1e-12) u.variables[t] = 1;
      }
      // The objective of nu_svc has no linear term, so it is purely quadratic: variables larger by
      // a factor r give an objective larger by r squared. With r = 2, a coefficient of 0.5 becomes
      // 1 and an objective of 3 becomes 12.
      u.obj = out.result.obj * r * r;
      const double rho = out.result.rho * r;
      u.offsets[0] = r + rho;
      u.offsets[1] = r - rho;
      break;
    }
    case corvafit::epsilon_svr:
    case corvafit::nu_svr:
      // With a tube of positive width no instance has both of its coefficients nonzero.
      for (int t = 0; t < n; ++t) {
        // The returned coefficient is the first variable minus the second. A value of -0.7
        // therefore unfolds to 0 at t and 0.7 at t + n.
        u.variables[t] = std::max(out.alpha[t], 0.0);
        u.variables[t + n] = std::max(-out.alpha[t], 0.0);
      }
      if (params.svm_type == corvafit::nu_svr) {
        // Unlike nu_svc, these coefficients were not divided by scale_r, so rho is used as it
        // stands.
        u.offsets[0] = out.result.scale_r + out.result.rho;
        u.offsets[1] = out.result.scale_r - out.result.rho;
      }
      break;
  }
  return u;
}

// Runs six cases over four kernels, with shrinking off and on. Feasibility and the stopping
// condition are checked for every run, but the reference objective only where the matrix is
// positive semidefinite: a sigmoid kernel can be indefinite, and then two solvers may stop at
// different stationary points.
TEST(Formulations, EveryFormulationSolvesItsDualProblem) {
  struct fit_case {
    int svm_type;
    double cost_pos, cost_neg;
  };
  const fit_case cases[] = {{corvafit::c_svc, 2, 2},       {corvafit::c_svc, 0.5, 3},
                            {corvafit::nu_svc, 0, 0},      {corvafit::one_class, 0, 0},
                            {corvafit::epsilon_svr, 0, 0}, {corvafit::nu_svr, 0, 0}};
  uint64_t seed = 40;
  for (const fit_case& c : cases) {
    const bool classification = c.svm_type == corvafit::c_svc || c.svm_type == corvafit::nu_svc;
    const data_set data = make_data(24, classification, seed++);
    for (int kernel = corvafit::linear; kernel <= corvafit::sigmoid; ++kernel) {
      const corvafit::train_params base = make_params(c.svm_type, kernel, 0);
      // Built once for both shrinking settings, since shrinking alters the solver's path and not
      // the problem.
      const dual_problem d = dual_of(data, base, c.cost_pos, c.cost_neg);
      const bool convex = dual_reference::is_psd(d);
      const double reference_obj = dual_reference::objective(d, dual_reference::reference_solve(d));
      double obj_by_shrinking[2];
      for (int shrinking = 0; shrinking <= 1; ++shrinking) {
        SCOPED_TRACE(std::string(type_names[c.svm_type]) + ", " + kernel_names[kernel] +
                     ", costs " + std::to_string(c.cost_pos) + "/" + std::to_string(c.cost_neg) +
                     ", shrinking " + std::to_string(shrinking));
        const corvafit::train_params params = make_params(c.svm_type, kernel, shrinking);
        const fit_output out = fit(data, params, c.cost_pos, c.cost_neg);
        const unmapped u = unmap(d, params, out);
        // Scaled by the bound, because rounding in a variable grows with its size.
        const double tolerance = 1e-9 * std::max(1.0, d.upper[0]);
        EXPECT_LT(dual_reference::box_excess(d, u.variables), tolerance);
        EXPECT_LT(dual_reference::equality_error(d, u.variables), 1e-9);
        // The solver stops once the violation is below eps. The margin covers rounding in
        // recomputing the gradient: with eps = 1e-5 the limit is 1.02e-5.
        EXPECT_LT(dual_reference::max_violation(d, u.variables), params.eps * 1.01 + 1e-7);
        EXPECT_LT(dual_reference::offset_violation(d, u.variables, u.offsets),
                  params.eps * 1.01 + 1e-7);
        const double scale = std::max(1.0, std::fabs(u.obj));
        EXPECT_NEAR(dual_reference::objective(d, u.variables), u.obj, 1e-7 * scale);
        if (convex) {
          EXPECT_NEAR(u.obj, reference_obj, 1e-6 * scale);
        }
        obj_by_shrinking[shrinking] = u.obj;
      }
      EXPECT_NEAR(obj_by_shrinking[0], obj_by_shrinking[1],
                  1e-6 * std::max(1.0, std::fabs(obj_by_shrinking[0])))
          << type_names[c.svm_type] << ", " << kernel_names[kernel];
    }
  }
}

// Both routes must run the same computation, so rho and the coefficients are compared exactly. The
// cost of 1.5 matters only for c_svc.
TEST(Formulations, TrainDecisionDispatchesAndReturnsTheOffset) {
  for (int type = corvafit::c_svc; type <= corvafit::nu_svr; ++type) {
    SCOPED_TRACE(type_names[type]);
    const bool classification = type == corvafit::c_svc || type == corvafit::nu_svc;
    const data_set data = make_data(20, classification, 90 + type);
    const corvafit::train_params params = make_params(type, corvafit::rbf, 1);
    const fit_output direct = fit(data, params, 1.5, 1.5);
    const corvafit::pair_decision decision = corvafit::train_decision(data.prob, params, 1.5, 1.5);
    // The caller owns the returned coefficient array, which is released here with delete[].
    const std::unique_ptr<double[]> owned(decision.alpha);
    EXPECT_EQ(decision.rho, direct.result.rho);
    for (int i = 0; i < data.prob.count; ++i) EXPECT_EQ(decision.alpha[i], direct.alpha[i]) << i;
  }
}

// With every vector empty the linear kernel is 0 everywhere, the gradient stays at the linear
// term, and a one-class start (linear term 0) is already optimal: the start comes back.
TEST(Formulations, OneClassStartsWithWholeUnitsThenTheRemainder) {
  struct start_case {
    double nu;
    std::vector<double> expected;
  };
  const start_case cases[] = {
      {0.5, {1, 1, 0.5, 0, 0}},
      {1.0, {1, 1, 1, 1, 1}},
      {0.4, {1, 1, 0, 0, 0}},  // 0.4 x 5 is exactly 2: the element at 2 starts at 0
      {0.3, {1, 0.5, 0, 0, 0}},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE("nu " + std::to_string(c.nu));
    data_set data;
    for (int i = 0; i < 5; ++i) {
      // A row holding only its terminator is an empty vector.
      data.vectors.push_back({{-1, 0}});
      data.targets.push_back(1);
    }
    data.finish();
    corvafit::train_params params = make_params(corvafit::one_class, corvafit::linear, 1);
    // The start shares out nu times 5 units: 0.5 gives 2.5, so two variables at 1 and the
    // remainder 0.5 in the third.
    params.nu = c.nu;
    const fit_output out = fit(data, params, 0, 0);
    ASSERT_EQ(out.alpha.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(out.alpha[i], c.expected[i], 1e-15) << "instance " << i;
    }
  }
}

TEST(Formulations, RegressionCoefficientsVanishInsideTheTube) {
  // Every target within the tube of half-width 2: the zero start is optimal, no coefficient
  // moves, and each instance's two coefficients cancel exactly.
  const data_set data = make_data(16, false, 7);
  // Targets cannot exceed 1 + 0.5 + 0.3 = 1.8 in size, so with a half-width of 2 both linear terms
  // of each instance stay at 0.2 or more and raising a variable from zero cannot help.
  corvafit::train_params params = make_params(corvafit::epsilon_svr, corvafit::rbf, 1);
  params.p = 2;
  const fit_output out = fit(data, params, 0, 0);
  for (double a : out.alpha) EXPECT_EQ(a, 0.0);
  // A narrow tube: some instances lie outside and become support vectors.
  params.p = 0.05;
  const fit_output narrow = fit(data, params, 0, 0);
  int support = 0;
  for (double a : narrow.alpha) support += a != 0;
  EXPECT_GT(support, 0);
  // Fewer support vectors than instances shows that points inside the narrow tube still drop out.
  EXPECT_LT(support, data.prob.count);
}

TEST(Formulations, RealDataTrainsWithShrinkingOnAndOff) {
  const std::string path = std::string(CORVAFIT_DATA_DIR) + "/sonar.scaled.txt";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) GTEST_SKIP() << "data set not found: " << path;
  // A tiny local reader: label, then index:value pairs.
  data_set data;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char* p = line;
    const double label = std::strtod(p, &p);
    std::vector<corvafit::sparse_entry> v;
    // Each round reads an index, requires a colon and then moves p past the value. At the end of
    // the line strtol consumes nothing, so q stays equal to p and the loop ends.
    while (true) {
      char* q = p;
      const long index = std::strtol(q, &q, 10);
      if (q == p || *q != ':') break;
      p = q + 1;
      v.push_back({static_cast<int>(index), std::strtod(p, &p)});
    }
    v.push_back({-1, 0});
    data.vectors.push_back(v);
    data.targets.push_back(label);
  }
  std::fclose(f);
  data.finish();
  ASSERT_GT(data.prob.count, 100);
  for (int type : {corvafit::c_svc, corvafit::nu_svc}) {
    SCOPED_TRACE(type_names[type]);
    corvafit::train_params params = make_params(type, corvafit::rbf, 0);
    params.gamma = 1.0 / 60;
    params.eps = 1e-3;
    // No reference solution is computed for this larger set; the violation of the optimality
    // conditions stands in for it.
    const dual_problem d = dual_of(data, params, 1, 1);
    double obj[2];
    for (int shrinking = 0; shrinking <= 1; ++shrinking) {
      params.shrinking = shrinking;
      const fit_output out = fit(data, params, 1, 1);
      const unmapped u = unmap(d, params, out);
      EXPECT_LT(dual_reference::max_violation(d, u.variables), params.eps * 1.01 + 1e-6);
      obj[shrinking] = u.obj;
    }
    // The looser eps of 1e-3 lets the two runs stop at slightly different points, so the
    // objectives are compared relatively.
    EXPECT_NEAR(obj[0], obj[1], 1e-3 * std::fabs(obj[0]));
  }
}

}  // namespace
