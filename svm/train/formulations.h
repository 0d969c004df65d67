// One trained decision function and the five formulations that produce it.
#pragma once

#include "base/run_context.h"
#include "corvafit/svm.h"
#include "solver/solver.h"

namespace corvafit {

struct pair_decision {
  double* alpha;  // count entries, new[]; the caller releases it
  double rho;
  long long updates;  // the solver's
};

// The decisions draw nothing; ctx gives them the run's prepared vectors, kernel table and
// instance weights.
pair_decision train_decision(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, const training_context& ctx = {});

void fit_c_svc(const problem& prob, const train_params& params, double* alpha, solve_result& result,
               double cost_pos, double cost_neg, const training_context& ctx = {});
void fit_one_class(const problem& prob, const train_params& params, double* alpha,
                   solve_result& result, const training_context& ctx = {});
void fit_epsilon_svr(const problem& prob, const train_params& params, double* alpha,
                     solve_result& result, const training_context& ctx = {});
void fit_nu_svc(const problem& prob, const train_params& params, double* alpha,
                solve_result& result, const training_context& ctx = {});
void fit_nu_svr(const problem& prob, const train_params& params, double* alpha,
                solve_result& result, const training_context& ctx = {});

}  // namespace corvafit
