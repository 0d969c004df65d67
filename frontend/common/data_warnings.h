// Warnings for likely mistakes in what a program is given. Each is one line for standard error,
// said once per run with its remedy; none changes what the run does.
#pragma once

#include <string>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

// For a training set and its settings (gamma already resolved): class labels that are not
// integers, many distinct non-integer labels (regression mistaken for classification), a single
// class, no feature at all, feature ranges far apart under the rbf kernel (unless every value is
// within [-1, 1]), a negative gamma.
std::vector<std::string> training_warnings(const corvafit::problem& prob,
                                           const corvafit::train_params& params);

// For a test set against a model: a feature far outside the support vectors' range of it
// (data not scaled like the training data), features beyond the largest index of its support
// vectors, and, for a classification model, labels that are not among the model's classes.
std::vector<std::string> prediction_warnings(const corvafit::model& m,
                                             const corvafit::problem& test);

// The same for a test set predicted by local models of a training set: its instances stand for
// the support vectors, its labels (classification) for the classes.
std::vector<std::string> local_prediction_warnings(const corvafit::problem& train,
                                                   const corvafit::train_params& params,
                                                   const corvafit::problem& test);

// Whether m is a linear solver's model, whose support vectors are weight vectors rather than
// training instances: their ranges say nothing about the data's, so the range warning is left out.
bool holds_weight_vectors(const corvafit::model& m);

}  // namespace corvafit
