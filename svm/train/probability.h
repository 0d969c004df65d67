// Sigmoid fitting and the estimation of a model's probability parameters.
#pragma once

#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit {

// a and b of P(+1 | f) = 1 / (1 + exp(a f + b)) from decision values and labels (> 0 positive).
void fit_sigmoid(int n, const double* decision_values, const double* labels, double& a, double& b);

// Five internal folds of the pair subset (targets +1/-1); draws prob.count numbers from
// ctx.random first, and trains the folds with ctx's prepared vectors and instance weights.
void estimate_sigmoid_params(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, double& a, double& b, const training_context& ctx);
// The Laplace scale from a five-fold cross-validation drawn from ctx.random. Training with
// probability estimates cross-validates, and cross-validation trains: cv/ defines these two,
// the one call from this room up to cross-validation.
double estimate_laplace_sigma(const problem& prob, const train_params& params,
                              const training_context& ctx);
// Both drawing from this thread's generator, with nothing else shared.
void estimate_sigmoid_params(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, double& a, double& b);
double estimate_laplace_sigma(const problem& prob, const train_params& params);

// The Laplace scale of n residuals: their mean absolute value, leaving out those beyond
// 5 * sqrt(2) times the mean of all; 0 for n = 0.
double laplace_scale(int n, const double* residuals);

}  // namespace corvafit
