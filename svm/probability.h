// Sigmoid fitting, pairwise coupling and the estimation of probability parameters.
#pragma once

#include "svm.h"

namespace svm {

void fit_sigmoid(int n, const double* decision_values, const double* labels, double& A, double& B);
double sigmoid_probability(double decision_value, double A, double B);

// r: k rows of k doubles (off-diagonal entries used); p: k outputs.
void multiclass_prob(int k, const double* const* r, double* p);

void estimate_sigmoid_params(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, double& A, double& B);
double estimate_laplace_sigma(const problem& prob, const train_params& params);

}  // namespace svm
