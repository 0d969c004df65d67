// Classification and regression metrics of predictions against true values.
#include "common/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "common/numbers.h"
#include "common/regression_fit.h"

namespace corvafit {

namespace {

// A strict weak order on labels and scores that not-a-number cannot break: every not-a-number
// is equal to the others and below every number.
bool before(double a, double b) {
  // Testing b first also settles the case of two not-a-numbers: neither is before the other, so
  // they count as equal.
  if (std::isnan(b)) return false;
  return std::isnan(a) || a < b;
}

// Equality is derived from before so that sorting, removing duplicates and searching agree; with
// == a not-a-number would not match itself.
bool same_label(double a, double b) { return !before(a, b) && !before(b, a); }

// Needs a list sorted by before. lower_bound may stop at a larger label, hence the second test; -1
// means absent.
int index_of(const std::vector<double>& sorted, double v) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), v, before);
  return it != sorted.end() && same_label(*it, v) ? static_cast<int>(it - sorted.begin()) : -1;
}

// A linear search, because the class list comes in the order of the score columns, which need not
// be sorted. The position found doubles as a column number.
int position_in(const std::vector<double>& list, double v) {
  for (size_t k = 0; k < list.size(); ++k)
    if (same_label(list[k], v)) return static_cast<int>(k);
  return -1;
}

// A class that was never predicted has no precision, and one without true instances has no recall;
// both become not-a-number rather than 0.
double ratio_or_nan(double num, double den) { return den > 0 ? num / den : NAN; }

// Bounds the loss of one instance: -log(1e-15) is about 34.5, where a probability of 0 would make
// the whole mean infinite.
constexpr double probability_floor = 1e-15;

// Scores of the first score class, and which instances belong to it, for the two-class AUC.
bool auc_inputs(const scored_predictions& in, std::vector<double>& scores,
                std::vector<bool>& positive) {
  if (in.classes.size() != 2 || in.scores == nullptr || in.score_width < 1) return false;
  for (int i = 0; i < in.count; ++i) {
    const int t = position_in(in.classes, in.targets[i]);
    // An instance whose true label is neither class is left out of the AUC, whereas log_loss_of
    // counts it at the floor.
    if (t < 0) continue;
    scores.push_back(in.scores[static_cast<size_t>(i) * in.score_width]);
    positive.push_back(t == 0);
  }
  return true;
}

// Mean of -log of the probability given to the true class. With probabilities 0.5 and 0.25 it is
// (0.693 + 1.386) / 2, about 1.04.
double log_loss_of(const scored_predictions& in) {
  double sum = 0;
  for (int i = 0; i < in.count; ++i) {
    const int t = position_in(in.classes, in.targets[i]);
    // A true label unknown to the class list has no column to read, so it gets probability 0 and
    // then the floor.
    double p = t < 0 ? 0.0 : in.scores[static_cast<size_t>(i) * in.score_width + t];
    if (!(p >= probability_floor)) p = probability_floor;  // not-a-number too
    // Keeps a value above 1 from giving a negative loss.
    if (p > 1 - probability_floor) p = 1 - probability_floor;
    sum += -std::log(p);
  }
  return in.count > 0 ? sum / in.count : NAN;
}

}  // namespace

// Computes the area from the rank sum of the positives. Scores 0.1, 0.4, 0.4, 0.8 with the last
// two positive have ranks 1, 2.5, 2.5, 4; the sum 6.5 less 2 * 3 / 2 leaves 3.5, and divided by 2
// * 2 pairs gives 0.875. Not-a-number scores tie at the lowest rank.
double roc_auc(const std::vector<double>& scores, const std::vector<bool>& is_positive) {
  const size_t n = scores.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return before(scores[a], scores[b]); });
  double positives = 0, rank_sum = 0;
  for (size_t first = 0; first < n;) {
    size_t last = first + 1;
    while (last < n && same_label(scores[order[last]], scores[order[first]])) ++last;
    // Ranks first + 1 .. last share their mean.
    const double rank = (static_cast<double>(first + 1) + static_cast<double>(last)) / 2;
    // Members of a tie get the same rank, so their order after sorting does not affect the result.
    for (size_t k = first; k < last; ++k) {
      if (is_positive[order[k]]) {
        positives += 1;
        rank_sum += rank;
      }
    }
    first = last;
  }
  const double negatives = static_cast<double>(n) - positives;
  // With one side empty there is no pair to compare and the division below would be by zero.
  if (positives == 0 || negatives == 0) return NAN;
  return (rank_sum - positives * (positives + 1) / 2) / (positives * negatives);
}

classification_metrics classify_metrics(const scored_predictions& in) {
  classification_metrics m;
  const int n = in.count > 0 ? in.count : 0;
  std::vector<double>& classes = m.classes;
  // The classes are gathered from true and predicted labels together, so index_of finds each label
  // below and its -1 cannot reach the casts.
  classes.assign(in.targets, in.targets + n);
  classes.insert(classes.end(), in.predicted, in.predicted + n);
  std::sort(classes.begin(), classes.end(), before);
  // unique drops neighbours only, so the sort has to come first.
  classes.erase(std::unique(classes.begin(), classes.end(), same_label), classes.end());
  const size_t k = classes.size();
  m.confusion.assign(k * k, 0);
  // Counted apart from the diagonal of the matrix: two not-a-number labels share a class there but
  // are not equal here.
  long long correct = 0;
  for (int i = 0; i < n; ++i) {
    const auto t = static_cast<size_t>(index_of(classes, in.targets[i]));
    const auto p = static_cast<size_t>(index_of(classes, in.predicted[i]));
    ++m.confusion[t * k + p];
    // Exact equality, as the accuracy of -v counts it.
    if (in.predicted[i] == in.targets[i]) ++correct;
  }
  double f1_sum = 0, recall_sum = 0;
  int occurring = 0;
  for (size_t c = 0; c < k; ++c) {
    long long predicted = 0, actual = 0;
    for (size_t j = 0; j < k; ++j) {
      predicted += m.confusion[j * k + c];
      actual += m.confusion[c * k + j];
    }
    // With 3 hits, 4 predictions and 6 true instances of a class, precision is 0.75, recall 0.5
    // and F1 6 / 10 = 0.6.
    const auto tp = static_cast<double>(m.confusion[c * k + c]);
    m.precision.push_back(ratio_or_nan(tp, static_cast<double>(predicted)));
    m.recall.push_back(ratio_or_nan(tp, static_cast<double>(actual)));
    // 2 TP + FP + FN = predicted + actual, above 0 for every listed class.
    m.f1.push_back(2 * tp / static_cast<double>(predicted + actual));
    m.support.push_back(actual);
    f1_sum += m.f1.back();
    // Recall is undefined for a class that was predicted but does not occur, and adding it would
    // turn the sum into not-a-number.
    if (actual > 0) {
      recall_sum += m.recall.back();
      ++occurring;
    }
  }
  // Accuracy is a percentage, the other averages are fractions. Macro F1 divides by the number of
  // listed classes, so one that was merely predicted pulls it down with an F1 of 0; balanced
  // accuracy divides by the occurring ones.
  m.accuracy = n > 0 ? static_cast<double>(correct) * 100.0 / n : NAN;
  m.macro_f1 = k > 0 ? f1_sum / static_cast<double>(k) : NAN;
  m.balanced_accuracy = occurring > 0 ? recall_sum / occurring : NAN;

  std::vector<double> scores;
  std::vector<bool> positive;
  // Uses the caller's class order, not the sorted m.classes. has_auc says that the inputs fit; the
  // value can still be not-a-number when one class has no instance.
  if (auc_inputs(in, scores, positive)) {
    m.has_auc = true;
    m.auc = roc_auc(scores, positive);
  }
  // Log loss picks a column by class position, so it needs exactly one column per class.
  if (in.probabilities && in.scores != nullptr &&
      in.score_width == static_cast<int>(in.classes.size()) && in.score_width > 0) {
    m.has_log_loss = true;
    m.log_loss = log_loss_of(in);
  }
  return m;
}

regression_metrics regress_metrics(const double* predicted, const double* targets, int count) {
  regression_metrics m;
  const regression_fit fit = fit_of(predicted, targets, count);
  m.mse = fit.mean_squared_error;
  m.squared_correlation = fit.squared_correlation;
  double absolute = 0, squared = 0, target_sum = 0;
  for (int i = 0; i < count; ++i) {
    absolute += std::fabs(predicted[i] - targets[i]);
    squared += (predicted[i] - targets[i]) * (predicted[i] - targets[i]);
    target_sum += targets[i];
  }
  const double n = count;
  const double mean = target_sum / n;
  double spread = 0;
  for (int i = 0; i < count; ++i) spread += (targets[i] - mean) * (targets[i] - mean);
  m.mae = absolute / n;
  // Compares the squared error with the spread around the mean. Targets 1, 2, 3 have spread 2, so
  // predictions 1, 2, 4 give 1 - 1 / 2 = 0.5; errors larger than the spread make it negative.
  // Constant targets leave it undefined.
  m.r2 = count > 0 && spread > 0 ? 1 - squared / spread : NAN;
  // Covers an empty set, where the divisions above have no meaningful result.
  if (count <= 0) m.mse = m.mae = m.squared_correlation = NAN;
  return m;
}

std::string metric_text(double value) {
  // Gives one spelling, since printf may print a sign or other forms for not-a-number.
  if (std::isnan(value)) return "nan";
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

namespace {

// Text longer than width is returned whole, not cut, so callers work out the width beforehand.
std::string padded(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Seventeen significant digits keep distinct labels distinct: 1 prints as 1, but 0.1 as
// 0.10000000000000001.
std::string label_text(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

std::string undefined_or(double v) { return std::isnan(v) ? "n/a" : metric_text(v); }

}  // namespace

std::string format_metrics(const classification_metrics& m) {
  const size_t k = m.classes.size();
  std::vector<std::string> names;
  size_t width = 5;
  for (double c : m.classes) {
    names.push_back(label_text(c));
    width = std::max(width, names.back().size());
  }
  // The counts share the column width with the labels, so the largest of either sets it for the
  // whole matrix.
  for (long long v : m.confusion) width = std::max(width, std::to_string(v).size());
  std::string s = "confusion matrix (rows: true class, columns: predicted class):\n";
  s += padded("", width);
  for (const std::string& name : names) s.append(" ").append(padded(name, width));
  s += "\n";
  for (size_t t = 0; t < k; ++t) {
    s += padded(names[t], width);
    for (size_t p = 0; p < k; ++p)
      s.append(" ").append(padded(std::to_string(m.confusion[t * k + p]), width));
    s += "\n";
  }
  // Nine is the length of "precision", the longest heading, so the second table may have a wider
  // first column than the matrix.
  const size_t w = std::max<size_t>(width, 9);
  s += padded("class", w) + " " + padded("precision", 9) + " " + padded("recall", 9) + " " +
       padded("F1", 9) + " " + padded("support", 9) + "\n";
  for (size_t c = 0; c < k; ++c)
    s += padded(names[c], w) + " " + padded(undefined_or(m.precision[c]), 9) + " " +
         padded(undefined_or(m.recall[c]), 9) + " " + padded(undefined_or(m.f1[c]), 9) + " " +
         padded(std::to_string(m.support[c]), 9) + "\n";
  s += "macro F1: " + undefined_or(m.macro_f1) + "\n";
  s += "balanced accuracy: " + undefined_or(m.balanced_accuracy) + "\n";
  if (m.has_auc) s += "ROC AUC: " + undefined_or(m.auc) + "\n";
  if (m.has_log_loss) s += "log loss: " + undefined_or(m.log_loss) + "\n";
  return s;
}

std::string format_metrics(const regression_metrics& m) {
  return "mean absolute error: " + undefined_or(m.mae) + "\nR^2: " + undefined_or(m.r2) + "\n";
}

const char metric_names_text[] =
    "classification: accuracy, macro_f1, balanced_accuracy, auc (two classes), log_loss (-b 1),\n"
    "precision:LABEL, recall:LABEL, f1:LABEL; regression: mse, mae, r2, squared_correlation";

namespace {

struct metric_entry {
  const char* name;
  bool regression;
  bool higher_is_better;
};

// Per-class metrics are listed by their base name; choose_metric cuts off the label before it
// searches here.
constexpr metric_entry metric_table[] = {
    {"accuracy", false, true}, {"macro_f1", false, true},  {"balanced_accuracy", false, true},
    {"auc", false, true},      {"log_loss", false, false}, {"precision", false, true},
    {"recall", false, true},   {"f1", false, true},        {"mse", true, false},
    {"mae", true, false},      {"r2", true, true},         {"squared_correlation", true, true},
};

bool per_class(const std::string& base) {
  return base == "precision" || base == "recall" || base == "f1";
}

}  // namespace

// Writes out only on success. The form of the name is checked before its kind, so mse:1 in a
// classification run is told that mse takes no class.
bool choose_metric(const std::string& name, bool regression, metric_choice& out,
                   std::string& error) {
  const size_t colon = name.find(':');
  const std::string base = name.substr(0, colon);
  for (const metric_entry& e : metric_table) {
    if (base != e.name) continue;
    // The inequality catches both a missing label (f1) and an unwanted one (auc:1); the second
    // part catches an empty label (f1:).
    if (per_class(base) != (colon != std::string::npos) ||
        (colon != std::string::npos && colon + 1 == name.size())) {
      error =
          "--metric=" + name + ": " +
          (per_class(base) ? "give the class, as " + base + ":LABEL" : base + " takes no class");
      return false;
    }
    // The label is read here just to validate it; the choice keeps the full name, and metric_value
    // reads the number again.
    double label = 0;
    if (colon != std::string::npos &&
        read_real(std::string_view(name).substr(colon + 1), label) != number_status::ok) {
      error = "--metric=" + name + ": the class is not a number";
      return false;
    }
    if (e.regression != regression) {
      error = "--metric=" + name + " is a " + (e.regression ? "regression" : "classification") +
              " metric";
      return false;
    }
    out = {name, e.regression, e.higher_is_better};
    return true;
  }
  error = "--metric=" + name + ": no such metric (" + metric_names_text + ")";
  return false;
}

// Relies on a name accepted by choose_metric, since the last return of each branch takes whatever
// was not matched before. Each call computes the full set of metrics and picks one.
double metric_value(const metric_choice& choice, const scored_predictions& in) {
  if (choice.regression) {
    const regression_metrics m = regress_metrics(in.predicted, in.targets, in.count);
    if (choice.name == "mse") return m.mse;
    if (choice.name == "mae") return m.mae;
    if (choice.name == "r2") return m.r2;
    return m.squared_correlation;
  }
  const classification_metrics m = classify_metrics(in);
  const size_t colon = choice.name.find(':');
  if (colon != std::string::npos) {
    double label = 0;
    if (read_real(std::string_view(choice.name).substr(colon + 1), label) != number_status::ok)
      return NAN;
    // The class is found by value, not by its text. One that is neither a true nor a predicted
    // label here yields not-a-number.
    const int c = index_of(m.classes, label);
    if (c < 0) return NAN;
    const std::string base = choice.name.substr(0, colon);
    const std::vector<double>& v = base == "precision" ? m.precision
                                   : base == "recall"  ? m.recall
                                                       : m.f1;
    return v[static_cast<size_t>(c)];
  }
  if (choice.name == "accuracy") return m.accuracy;
  if (choice.name == "macro_f1") return m.macro_f1;
  if (choice.name == "balanced_accuracy") return m.balanced_accuracy;
  if (choice.name == "auc") return m.has_auc ? m.auc : NAN;
  return m.has_log_loss ? m.log_loss : NAN;
}

}  // namespace corvafit
