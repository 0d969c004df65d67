// The figures of a cross-validation, in the form the trainer's -v prints them.
#pragma once

#include <string>

#include "common/metrics.h"
#include "corvafit/svm.h"

namespace corvafit {

bool is_regression(int svm_type);

// "%g\n" of the accuracy in percent, or for regression two such lines: the mean squared error
// and the squared correlation. Every program that reports a cross-validation prints this text,
// so that their figures agree byte for byte.
std::string cross_validation_report(const corvafit::problem& prob, int svm_type,
                                    const double* predictions);

// The held-out predictions and scores as metrics take them (pointers into prob and outcome).
scored_predictions scored_outcome(const corvafit::problem& prob,
                                  const corvafit::cv_outcome& outcome);

// The --metrics text of a cross-validation: the classification or the regression metrics.
std::string cross_validation_metrics(const corvafit::problem& prob, int svm_type,
                                     const corvafit::cv_outcome& outcome);

}  // namespace corvafit
