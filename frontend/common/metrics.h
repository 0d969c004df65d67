// Metrics of predictions against true values: what --metrics prints and what corvafit-grid
// --metric ranks by, computed in one place so that every program's figures agree.
//
// Classification (the classes are every label among the true and the predicted values, in
// ascending order):
// - confusion[t][p]: instances of true class t predicted as p.
// - precision_c = TP / (TP + FP), recall_c = TP / (TP + FN), F1_c = 2 TP / (2 TP + FP + FN).
//   Precision is undefined (not-a-number) for a class never predicted, recall for a class that
//   never occurs; F1 is defined for every listed class.
// - macro F1: the mean of F1 over the listed classes; balanced accuracy: the mean of recall over
//   the classes that occur; accuracy: correct / count, in percent as -v prints it.
// - ROC AUC (two classes, from a score for the first class): the probability that an instance of
//   that class scores above one of the other, ties counted half, that is the Mann-Whitney
//   statistic (rank sum of the first class, equal scores sharing their mean rank, less
//   P (P + 1) / 2, over P N). Not-a-number scores rank together below every number. Undefined
//   when either class has no instance; instances of neither class are left out.
// - log loss (probabilities): the mean over instances of -ln p, p the probability given to the
//   true class, clipped to [1e-15, 1 - 1e-15] so that a certain mistake costs ln(1e15) rather
//   than infinity; a true class the model does not know has p = 0, clipped likewise.
// Regression: MSE = sum (v - y)^2 / n and the squared correlation as -v computes them (the same
// bits), MAE = sum |v - y| / n, R^2 = 1 - sum (v - y)^2 / sum (y - mean y)^2 (undefined for a
// constant target). Every sum runs in instance order. With no instance every metric is undefined.
#pragma once

#include <string>
#include <vector>

namespace corvafit {

struct scored_predictions {
  const double* targets = nullptr;
  const double* predicted = nullptr;
  int count = 0;
  // Per instance, score_width scores about `classes`: 1, a decision value that is positive for
  // classes[0] against classes[1]; or classes.size() probabilities in the order of classes.
  std::vector<double> classes;
  int score_width = 0;
  bool probabilities = false;
  const double* scores = nullptr;
};

struct classification_metrics {
  std::vector<double> classes;
  std::vector<long long> confusion;  // [true * classes.size() + predicted]
  std::vector<double> precision, recall, f1;
  std::vector<long long> support;  // true instances per class
  double accuracy = 0;             // percent
  double macro_f1 = 0;
  double balanced_accuracy = 0;
  bool has_auc = false;
  double auc = 0;
  bool has_log_loss = false;
  double log_loss = 0;
};

struct regression_metrics {
  double mse = 0;
  double mae = 0;
  double r2 = 0;
  double squared_correlation = 0;
};

classification_metrics classify_metrics(const scored_predictions& in);
regression_metrics regress_metrics(const double* predicted, const double* targets, int count);

// ROC AUC of scores for positives (is_positive[i]) against the rest, as described above.
double roc_auc(const std::vector<double>& scores, const std::vector<bool>& is_positive);

// The text of --metrics, every line ended by a line feed. Each program prints the accuracy, or
// the mean squared error and the squared correlation, before it: these are not said again.
std::string format_metrics(const classification_metrics& m);
std::string format_metrics(const regression_metrics& m);

// A metric that ranks points: its name on the command line and in the table, which way is
// better, and for per-class metrics the class.
struct metric_choice {
  std::string name;  // as given: "macro_f1", "recall:2", ...
  bool regression = false;
  bool higher_is_better = true;
};

// The names corvafit-grid --metric takes, for the help text and messages.
extern const char metric_names_text[];

// False with a message when name is no metric of this kind of problem.
bool choose_metric(const std::string& name, bool regression, metric_choice& out,
                   std::string& error);

// The chosen metric's value (not-a-number where undefined, or where the scores it needs are
// missing).
double metric_value(const metric_choice& choice, const scored_predictions& in);

// "%g" of a metric, "nan" where undefined.
std::string metric_text(double value);

}  // namespace corvafit
