// Class probabilities at prediction time: the sigmoid of a pair's decision value and the
// coupling of every pair's into one estimate per class.
#pragma once

#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

// P(+1 | f) = 1 / (1 + exp(a f + b)).
double sigmoid_probability(double decision_value, double a, double b);

// What the coupling of one instance needs, kept from one instance to the next.
struct coupling_workspace {
  std::vector<double> Q, u, z, e, pairwise;
  std::vector<double*> rows;
};

// r: k rows of k doubles (off-diagonal entries used); p: k outputs.
void multiclass_prob(int k, const double* const* r, double* p);
void multiclass_prob(int k, const double* const* r, double* p, coupling_workspace& w);

// predict_probability's answer and estimates from the instance's decision values, for a
// classification model with probability parameters and at least one class.
double probability_answer(const model* m, const double* values, double* estimates,
                          coupling_workspace& w);

}  // namespace corvafit
