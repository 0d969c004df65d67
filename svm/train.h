// One trained decision function and the five formulations that produce it.
#pragma once

#include "solver.h"
#include "svm.h"

namespace corvafit {

struct pair_decision {
  double* alpha;  // count entries, new[]; the caller releases it
  double rho;
  long long updates;  // the solver's
};

// Marks the trainings of the calling thread as local models (neighbourhoods of one instance of
// whole) while it lives: their weight warning is said once per process, and names the local
// models when whole has the class.
class local_training_scope {
 public:
  explicit local_training_scope(const problem& whole);
  ~local_training_scope();
  local_training_scope(const local_training_scope&) = delete;
  local_training_scope& operator=(const local_training_scope&) = delete;

 private:
  const problem* saved_;
};

pair_decision train_decision(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg);

void fit_c_svc(const problem& prob, const train_params& params, double* alpha,
               solve_result& result, double cost_pos, double cost_neg);
void fit_one_class(const problem& prob, const train_params& params, double* alpha,
                   solve_result& result);
void fit_epsilon_svr(const problem& prob, const train_params& params, double* alpha,
                     solve_result& result);
void fit_nu_svc(const problem& prob, const train_params& params, double* alpha,
                solve_result& result);
void fit_nu_svr(const problem& prob, const train_params& params, double* alpha,
                solve_result& result);

}  // namespace corvafit
