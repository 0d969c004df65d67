/*
 * Turns cross-validation predictions into the printed figures: regression types take both of
 * theirs from fit_of, the others count predictions exactly equal to their targets.
 */
#include "cv_report.h"

#include <cstdio>

#include "regression_fit.h"

namespace corvafit {

bool is_regression(int svm_type) { return svm_type == svm::epsilon_svr || svm_type == svm::nu_svr; }

std::string cross_validation_report(const svm::problem& prob, int svm_type,
                                    const double* predictions) {
  const int count = prob.count;
  char text[128];
  if (is_regression(svm_type)) {
    const regression_fit fit = fit_of(predictions, prob.targets, count);
    std::snprintf(text, sizeof(text), "%g\n%g\n", fit.mean_squared_error, fit.squared_correlation);
  } else {
    int correct = 0;
    for (int i = 0; i < count; ++i)
      if (predictions[i] == prob.targets[i]) ++correct;
    // The factor 100.0 keeps the division from being an integer one: 2 correct of 3 print 66.6667.
    std::snprintf(text, sizeof(text), "%g\n", correct * 100.0 / count);
  }
  return text;
}

}  // namespace corvafit
