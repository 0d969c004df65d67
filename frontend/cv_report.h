// The figures of a cross-validation, in the form the trainer's -v prints them.
#pragma once

#include <string>

#include "svm.h"

namespace corvafit {

bool is_regression(int svm_type);

// "%g\n" of the accuracy in percent, or for regression two such lines: the mean squared error
// and the squared correlation. Every program that reports a cross-validation prints this text,
// so that their figures agree byte for byte.
std::string cross_validation_report(const svm::problem& prob, int svm_type,
                                    const double* predictions);

}  // namespace corvafit
