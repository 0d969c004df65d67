// Predictions of a test set as corvafit-predict writes them, with their summary and metrics:
// shared by the programs that predict.
#pragma once

#include <string>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

class progress_meter;

enum class prediction_kind { plain, probability };

// The output file's text for every instance of prob, and the predicted value of each.
struct prediction_result {
  std::string text;
  std::vector<double> predicted;
  // With scores asked for: per instance the class probabilities in model order, or for a
  // two-class model without them the decision value for its first class; none otherwise.
  int score_width = 0;
  std::vector<double> scores;
};

// Predicts in parallel over fixed chunks of instances, each chunk formatting its own slot, so that
// the text is byte-identical whatever the number of threads. With prediction_kind::probability
// a classification model must carry probability information: the text then starts with a
// "labels" line, and every line holds the label and the class probabilities in model order.
// meter may be null.
prediction_result predict_instances(const corvafit::model& m, const corvafit::problem& prob,
                                    prediction_kind kind, progress_meter* meter,
                                    bool keep_scores = false);
// The same with m prepared already (prepare_model(&m)).
prediction_result predict_instances(const corvafit::model& m,
                                    const corvafit::prepared_model* prepared,
                                    const corvafit::problem& prob, prediction_kind kind,
                                    progress_meter* meter, bool keep_scores);

// The --metrics text of predictions (result from predict_instances with scores kept).
std::string prediction_metrics(const corvafit::model& m, const corvafit::problem& prob,
                               const prediction_result& result);

// The summary for standard output: accuracy with counts (classification and one-class), or mean
// squared error and squared correlation coefficient (regression).
std::string summarize_predictions(const corvafit::model& m, const corvafit::problem& prob,
                                  const std::vector<double>& predicted);

}  // namespace corvafit
