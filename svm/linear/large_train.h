// Training with the solvers beside the exact one: the linear solver (one weight vector per
// decision) and the landmark approximation of a kernel. Both write the ordinary model.
#pragma once

#include <vector>

#include "base/class_layout.h"
#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit {

inline bool uses_large_solver(const train_params& params) {
  return params.solver == linear_solver || params.landmarks > 0;
}

// One-class is refused before training: here regression. m has nr_class and any probA set;
// this fills rho, coef, SV, total_sv and owns_vectors.
void train_large_single(const problem& prob, const train_params& params, model& m,
                        std::vector<long long>* updates, const training_context& ctx);

// The model of every pair of c, with prob_a and prob_b (when params asks for probability) as the
// estimates already made.
model* train_large_classes(const class_layout& c, const train_params& params,
                           const std::vector<double>& prob_a, const std::vector<double>& prob_b,
                           std::vector<long long>* updates, const training_context& ctx);

}  // namespace corvafit
