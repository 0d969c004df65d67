/*
 * Turns the held-out predictions of a cross-validation into text, either a short report or the
 * fuller metrics, with the SVM type choosing regression or classification in both. Classification
 * metrics go through a view that borrows the caller's arrays, so the problem and the outcome must
 * outlive it.
 */
#include "common/cv_report.h"

#include <cstdio>

#include "common/regression_fit.h"

namespace corvafit {

bool is_regression(int svm_type) {
  return svm_type == corvafit::epsilon_svr || svm_type == corvafit::nu_svr;
}

std::string cross_validation_report(const corvafit::problem& prob, int svm_type,
                                    const double* predictions) {
  const int count = prob.count;
  char text[128];
  if (is_regression(svm_type)) {
    const regression_fit fit = fit_of(predictions, prob.targets, count);
    std::snprintf(text, sizeof(text), "%g\n%g\n", fit.mean_squared_error, fit.squared_correlation);
  } else {
    int correct = 0;
    // Doubles are compared exactly: a target of 1.5 does not match a prediction of 1.
    for (int i = 0; i < count; ++i)
      if (predictions[i] == prob.targets[i]) ++correct;
    // 100.0 makes the division floating point: 2 correct of 3 gives 200.0 / 3, printed as 66.6667.
    std::snprintf(text, sizeof(text), "%g\n", correct * 100.0 / count);
  }
  return text;
}

scored_predictions scored_outcome(const corvafit::problem& prob,
                                  const corvafit::cv_outcome& outcome) {
  scored_predictions in;
  in.targets = prob.targets;
  in.predicted = outcome.predictions.data();
  in.count = prob.count > 0 ? prob.count : 0;
  in.classes = outcome.score_classes;
  in.score_width = outcome.score_width;
  // One score per class: probabilities; one for two classes: a decision value.
  in.probabilities = in.score_width > 0 && static_cast<size_t>(in.score_width) == in.classes.size();
  // data() of an empty vector may be non-null, so missing scores are marked by an explicit null.
  in.scores = outcome.scores.empty() ? nullptr : outcome.scores.data();
  return in;
}

std::string cross_validation_metrics(const corvafit::problem& prob, int svm_type,
                                     const corvafit::cv_outcome& outcome) {
  const int count = prob.count > 0 ? prob.count : 0;
  if (is_regression(svm_type))
    return format_metrics(regress_metrics(outcome.predictions.data(), prob.targets, count));
  return format_metrics(classify_metrics(scored_outcome(prob, outcome)));
}

}  // namespace corvafit
