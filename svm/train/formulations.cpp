/*
 * Turns a training problem into the quadratic program of the chosen formulation, solves it and
 * hands back one signed coefficient per instance plus rho. train_decision allocates the
 * coefficient array and picks the formulation. The chosen fit function sets up signs, linear terms
 * and a feasible start, wraps the kernel in a matrix and goes through solve_on, then folds the
 * solver's variables back into the array. The solver variables and the final coefficients differ
 * in sign, scale or number, so the folding has to come after the solve and before the support
 * vectors are counted.
 */
#include "train/formulations.h"

#include <cmath>
#include <memory>
#include <vector>

#include "base/instance_weights.h"
#include "base/trace.h"
#include "corvafit/svm.h"
#include "kernel/matrices.h"
#include "solver/solver.h"

namespace corvafit {

namespace {

// min(a, b) that answers b on ties and whenever a < b fails.
double lesser(double a, double b) { return a < b ? a : b; }

// Under a weighted training, each variable's bound: its side's bound times its instance's weight
// (variable t belongs to instance t % count); empty otherwise.
std::vector<double> weighted_bounds(const problem& prob, int variables, const signed char* signs,
                                    double bound_pos, double bound_neg,
                                    const instance_weights* weights) {
  std::vector<double> bounds;
  if (weights == nullptr) return bounds;
  bounds.resize(static_cast<size_t>(variables));
  // With count = 3, variable 4 is the lower side of instance 1, so both sides of a regression
  // instance get the same weight. A side bound of 10 and a weight of 0.5 give 5. The weight is
  // looked up by row pointer, so instances sharing one vector share one weight.
  for (int t = 0; t < variables; ++t)
    bounds[t] = (signs[t] > 0 ? bound_pos : bound_neg) * weights->of(prob.rows[t % prob.count]);
  return bounds;
}

// An empty vector becomes null, which leaves the two per-side bounds in force for an unweighted
// training.
const double* or_null(const std::vector<double>& v) { return v.empty() ? nullptr : v.data(); }

// No instance has a feature: every row is the same point to the kernel.
bool featureless(const problem& prob) {
  // A row ends at a negative feature index, so looking at its first entry is enough to tell
  // whether it is empty. A problem without rows counts as featureless too.
  for (int i = 0; i < prob.count; ++i)
    if (prob.rows[i][0].feature_index >= 0) return false;
  return true;
}

// The solve, its team and its kernel columns on the run's threads.
void solve_on(smo_solver& solver, solve_problem problem, const training_context& ctx,
              solve_result& result) {
  // The problem is a by-value copy, so every other field, rows_identical included, must be set
  // before the call.
  problem.threads = ctx.threads;
  solver.solve(problem, result);
}

}  // namespace

pair_decision train_decision(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, const training_context& ctx) {
  // Held by a smart pointer until the return, so an exception from a fit releases the array; after
  // release() it belongs to the caller.
  std::unique_ptr<double[]> alpha(new double[prob.count]);
  solve_result result{};
  switch (params.svm_type) {
    case c_svc:
      fit_c_svc(prob, params, alpha.get(), result, cost_pos, cost_neg, ctx);
      break;
    case nu_svc:
      fit_nu_svc(prob, params, alpha.get(), result, ctx);
      break;
    case one_class:
      fit_one_class(prob, params, alpha.get(), result, ctx);
      break;
    case epsilon_svr:
      fit_epsilon_svr(prob, params, alpha.get(), result, ctx);
      break;
    case nu_svr:
      fit_nu_svr(prob, params, alpha.get(), result, ctx);
      break;
    default:
      break;
  }
  trace("obj = %f, rho = %f\n", result.obj, result.rho);

  // Bounded support vectors are judged by the instance's target, for every formulation.
  int support = 0;
  int bounded = 0;
  for (int i = 0; i < prob.count; ++i) {
    const double magnitude = std::fabs(alpha[i]);
    // The negated test also skips a NaN coefficient.
    if (!(magnitude > 0)) continue;
    ++support;
    // Both sides of the comparison must be on the same scale, which is why fit_nu_svc replaces the
    // result's bounds when it rescales its coefficients.
    const double bound = prob.targets[i] > 0 ? result.upper_bound_pos : result.upper_bound_neg;
    if (magnitude >= bound) ++bounded;
  }
  trace("nSV = %d, nBSV = %d\n", support, bounded);
  return pair_decision{alpha.release(), result.rho, result.updates};
}

void fit_c_svc(const problem& prob, const train_params& params, double* alpha, solve_result& result,
               double cost_pos, double cost_neg, const training_context& ctx) {
  const int count = prob.count;
  std::vector<double> linear_term(count);
  std::vector<signed char> signs(count);
  for (int i = 0; i < count; ++i) {
    alpha[i] = 0.0;
    linear_term[i] = -1.0;
    // A target of exactly 0 falls on the negative side.
    signs[i] = prob.targets[i] > 0 ? 1 : -1;
  }
  const std::vector<double> bounds =
      weighted_bounds(prob, count, signs.data(), cost_pos, cost_neg, ctx.weights);
  smo_solver solver;
  {
    svc_matrix matrix(prob, params, signs.data(), ctx);
    solve_problem problem{count,    &matrix,    linear_term.data(), signs.data(),   alpha, cost_pos,
                          cost_neg, params.eps, params.shrinking,   or_null(bounds)};
    problem.rows_identical = featureless(prob);
    solve_on(solver, problem, ctx, result);
  }
  double sum = 0.0;
  // Summed while the values are still unsigned; once the signs are applied the two classes cancel
  // out, since the solve keeps their totals equal.
  for (int i = 0; i < count; ++i) sum += alpha[i];
  // One nu can only be stated when both classes share a cost. A sum of 5 over 10 instances at cost
  // 2 gives 0.25.
  if (cost_pos == cost_neg) trace("nu = %f\n", sum / (cost_pos * count));
  for (int i = 0; i < count; ++i) alpha[i] = signs[i] * alpha[i];
}

void fit_one_class(const problem& prob, const train_params& params, double* alpha,
                   solve_result& result, const training_context& ctx) {
  const int count = prob.count;
  std::vector<double> linear_term(count, 0.0);
  std::vector<signed char> signs(count, 1);
  // A feasible start with total weight nu * count: whole units first, then the remainder.
  const int n = static_cast<int>(params.nu * count);
  // With nu = 0.5 and 5 instances the total is 2.5, so n = 2 and the start is 1, 1, 0.5, 0, 0. At
  // nu = 1, n equals count and there is no slot for a remainder, hence the check below.
  for (int i = 0; i < n && i < count; ++i) alpha[i] = 1.0;
  if (n < count) alpha[n] = params.nu * count - n;
  for (int i = n + 1; i < count; ++i) alpha[i] = 0.0;

  smo_solver solver;
  one_class_matrix matrix(prob, params, ctx);
  solve_problem problem{count, &matrix, linear_term.data(), signs.data(),    alpha,
                        1.0,   1.0,     params.eps,         params.shrinking};
  problem.rows_identical = featureless(prob);
  solve_on(solver, problem, ctx, result);
}

void fit_epsilon_svr(const problem& prob, const train_params& params, double* alpha,
                     solve_result& result, const training_context& ctx) {
  const int count = prob.count;
  // Variable i is the instance's upper side, variable i + count its lower side.
  std::vector<double> work_alpha(2 * static_cast<size_t>(count));
  std::vector<double> linear_term(2 * static_cast<size_t>(count));
  std::vector<signed char> signs(2 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double target = prob.targets[i];
    work_alpha[i] = 0.0;
    // The tube half-width p is charged on both sides and the target enters with opposite signs: p
    // = 0.1 and target 2 give -1.9 here and 2.1 for the lower side.
    linear_term[i] = params.p - target;
    signs[i] = 1;
    work_alpha[i + count] = 0.0;
    linear_term[i + count] = params.p + target;
    signs[i + count] = -1;
  }
  const std::vector<double> bounds =
      weighted_bounds(prob, 2 * count, signs.data(), params.C, params.C, ctx.weights);
  smo_solver solver;
  {
    svr_matrix matrix(prob, params, ctx);
    solve_problem problem{
        2 * count, &matrix,  linear_term.data(), signs.data(),     work_alpha.data(),
        params.C,  params.C, params.eps,         params.shrinking, or_null(bounds),
        count};
    problem.rows_identical = featureless(prob);
    solve_on(solver, problem, ctx, result);
  }
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    // Two non-negative variables collapse into one coefficient, positive when the upper side
    // dominates; an instance with equal sides is no support vector.
    alpha[i] = work_alpha[i] - work_alpha[i + count];
    sum += std::fabs(alpha[i]);
  }
  trace("nu = %f\n", sum / (params.C * count));
}

void fit_nu_svc(const problem& prob, const train_params& params, double* alpha,
                solve_result& result, const training_context& ctx) {
  const int count = prob.count;
  std::vector<signed char> signs(count);
  for (int i = 0; i < count; ++i) signs[i] = prob.targets[i] > 0 ? 1 : -1;

  // Each class starts with the same total, nu * count / 2, handed out in instance order at no more
  // than 1 each. Four instances at nu = 0.75 give 1.5 per class, so its first member gets 1 and
  // its second 0.5. A class with fewer members than that total cannot take it all, so nu must be
  // small enough for the smaller class.
  double remaining_pos = count * params.nu / 2;
  double remaining_neg = count * params.nu / 2;
  for (int i = 0; i < count; ++i) {
    if (signs[i] == 1) {
      alpha[i] = lesser(1.0, remaining_pos);
      remaining_pos -= alpha[i];
    } else {
      alpha[i] = lesser(1.0, remaining_neg);
      remaining_neg -= alpha[i];
    }
  }
  std::vector<double> linear_term(count, 0.0);

  nu_smo_solver solver;
  {
    svc_matrix matrix(prob, params, signs.data(), ctx);
    solve_problem problem{count, &matrix, linear_term.data(), signs.data(),    alpha,
                          1.0,   1.0,     params.eps,         params.shrinking};
    problem.rows_identical = featureless(prob);
    solve_on(solver, problem, ctx, result);
  }
  // Rescale to the form of a cost-based classifier with C = 1 / r.
  const double r = result.scale_r;
  trace("C = %f\n", 1 / r);
  // The signs and the division by r are applied together. The linear term is zero, so the
  // objective is purely quadratic in alpha and shrinks by r * r, while rho shrinks by r and the
  // box bound of 1 becomes 1 / r.
  for (int i = 0; i < count; ++i) alpha[i] = (signs[i] / r) * alpha[i];
  result.rho /= r;
  result.obj /= r * r;
  result.upper_bound_pos = 1 / r;
  result.upper_bound_neg = 1 / r;
}

void fit_nu_svr(const problem& prob, const train_params& params, double* alpha,
                solve_result& result, const training_context& ctx) {
  const int count = prob.count;
  std::vector<double> work_alpha(2 * static_cast<size_t>(count));
  std::vector<double> linear_term(2 * static_cast<size_t>(count));
  std::vector<signed char> signs(2 * static_cast<size_t>(count));
  // Both sides of an instance start equal, so every starting coefficient difference is 0.
  double sum = params.C * params.nu * count / 2;
  for (int i = 0; i < count; ++i) {
    const double target = prob.targets[i];
    // C = 1, nu = 0.5 and 6 instances give a sum of 1.5: the first pair starts at 1, the second at
    // 0.5, the rest at 0.
    work_alpha[i + count] = lesser(sum, params.C);
    work_alpha[i] = work_alpha[i + count];
    sum -= work_alpha[i];
    // No p appears here, unlike in fit_epsilon_svr: the tube width comes out of the solve and is
    // traced below as the negated scale_r.
    linear_term[i] = -target;
    signs[i] = 1;
    linear_term[i + count] = target;
    signs[i + count] = -1;
  }
  nu_smo_solver solver;
  {
    svr_matrix matrix(prob, params, ctx);
    solve_problem problem{
        2 * count, &matrix,  linear_term.data(), signs.data(),     work_alpha.data(),
        params.C,  params.C, params.eps,         params.shrinking, nullptr,
        count};
    problem.rows_identical = featureless(prob);
    solve_on(solver, problem, ctx, result);
  }
  trace("epsilon = %f\n", -result.scale_r);
  for (int i = 0; i < count; ++i) alpha[i] = work_alpha[i] - work_alpha[i + count];
}

}  // namespace corvafit
