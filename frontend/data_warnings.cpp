/*
 * Builds advisory lines about training and test data; it only reads its input and returns text,
 * and an empty vector means nothing to say. For training, the labels are examined first, then for
 * the rbf kernel the feature ranges, then gamma. For prediction, one pass holds the test rows
 * against the largest feature index of the support vectors and the model's class labels. Sparse
 * rows are walked up to the entry with index -1, and line numbers in messages are the row index
 * plus 1.
 */
#include "data_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

namespace corvafit {

namespace {

bool is_classifier(int type) { return type == svm::c_svc || type == svm::nu_svc; }

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

// Covers stored entries only: min and max mean nothing while present is 0. Comparing present with
// the row count tells whether some row lacks the feature, given that an index occurs once per row.
struct feature_span {
  double min = 0;
  double max = 0;
  long long present = 0;
};

// The feature with the widest and the one with the narrowest non-zero range, absent values
// counting as 0 (as they do in the kernel).
std::string range_warning(const svm::problem& prob) {
  std::map<int, feature_span> spans;
  for (int i = 0; i < prob.count; ++i) {
    for (const svm::sparse_entry* e = prob.rows[i]; e->feature_index != -1; ++e) {
      feature_span& s = spans[e->feature_index];
      // The first entry sets both bounds, so the initial 0 stays out: stored values 5 and 7 span
      // 2, not 7.
      if (s.present == 0 || e->feature_value < s.min) s.min = e->feature_value;
      if (s.present == 0 || e->feature_value > s.max) s.max = e->feature_value;
      ++s.present;
    }
  }
  int widest = 0;
  int narrowest = 0;
  double widest_range = 0;
  double narrowest_range = 0;
  for (auto& [index, s] : spans) {
    // Some row lacks the feature, so the span is stretched to 0: 5 and 7 in two of three rows span
    // 7.
    if (s.present < prob.count) {
      s.min = std::min(s.min, 0.0);
      s.max = std::max(s.max, 0.0);
    }
    const double range = s.max - s.min;
    // A constant feature, with range 0, would otherwise be the narrowest and set off the warning
    // against any other. The negated test drops NaN too.
    if (!(range > 0) || !std::isfinite(range)) continue;
    // Index 0 stands for none chosen yet. The map is ordered, so on equal ranges the lowest index
    // stays.
    if (widest == 0 || range > widest_range) {
      widest = index;
      widest_range = range;
    }
    if (narrowest == 0 || range < narrowest_range) {
      narrowest = index;
      narrowest_range = range;
    }
  }
  // The comparison is strict: ranges 200 and 2 pass in silence, 201 and 2 warn. A single feature
  // is both widest and narrowest and never warns.
  if (widest == 0 || !(widest_range > 100 * narrowest_range)) return {};
  return "warning: feature ranges differ by more than a factor of 100 (feature " +
         std::to_string(widest) + " spans " + number(widest_range) + ", feature " +
         std::to_string(narrowest) + " spans " + number(narrowest_range) +
         "): the rbf kernel then sees little but the widest features; scale the data first "
         "(corvafit-scale -s ranges train.txt > train.scaled)";
}

}  // namespace

std::vector<std::string> training_warnings(const svm::problem& prob,
                                           const svm::train_params& params) {
  std::vector<std::string> warnings;
  if (is_classifier(params.svm_type) && prob.count > 0) {
    int first_fraction = -1;
    std::set<double> distinct;
    size_t non_integer = 0;
    std::unordered_set<int> classes;
    for (int i = 0; i < prob.count; ++i) {
      const double y = prob.targets[i];
      const bool integer = y == std::trunc(y);
      if (!integer && first_fraction < 0) first_fraction = i;
      // The set stops growing at 4097 values, which bounds its memory and still shows that there
      // are over 4096. Only a newly inserted value counts, so non_integer is a number of distinct
      // labels, not of rows.
      if (distinct.size() <= 4096 && distinct.insert(y).second && !integer) ++non_integer;
      // The reader has refused labels beyond the int range for classification.
      classes.insert(static_cast<int>(y));
    }
    if (first_fraction >= 0) {
      const double y = prob.targets[first_fraction];
      warnings.push_back("warning: class labels are truncated to integers (line " +
                         std::to_string(first_fraction + 1) + ": " + number(y) + " becomes " +
                         number(std::trunc(y)) + "); give integer class labels");
    }
    // With 40 distinct labels, 21 fractional ones warn and 20 do not.
    if (distinct.size() > 32 && 2 * non_integer > distinct.size()) {
      warnings.push_back(
          "warning: " +
          std::string(distinct.size() > 4096 ? "over 4096" : std::to_string(distinct.size())) +
          " distinct labels, most of them not integers: this looks like "
          "regression; train it with -s 3 (or -s 4)");
    }
    // Classes are counted after truncation, so labels 1.2 and 1.7 alone make one class and warn
    // here as well.
    if (classes.size() == 1) {
      warnings.push_back("warning: every instance has class " + std::to_string(*classes.begin()) +
                         ": the model predicts it for everything; the training set needs "
                         "instances of at least two classes");
    }
  }
  if (params.kernel_type == svm::rbf) {
    std::string w = range_warning(prob);
    if (!w.empty()) warnings.push_back(std::move(w));
  }
  if (params.kernel_type != svm::linear && params.gamma < 0) {
    warnings.push_back("warning: gamma " + number(params.gamma) +
                       " is negative: the kernel then grows with distance and is no proper "
                       "kernel; give a positive -g (or leave it out for 1/k)");
  }
  return warnings;
}

std::vector<std::string> prediction_warnings(const svm::model& m, const svm::problem& test) {
  std::vector<std::string> warnings;
  // Beyond the largest index of any support vector, rather than any index some support vector
  // lacks: sparse data leaves many features out of the support vectors for good reasons.
  int largest = 0;
  for (int s = 0; s < m.total_sv; ++s) {
    for (const svm::sparse_entry* e = m.SV[s]; e->feature_index != -1; ++e)
      largest = std::max(largest, e->feature_index);
  }
  const bool classifier = is_classifier(m.params.svm_type) && m.label != nullptr;
  // Without class labels both pointers are null, an empty range, and the label check below is
  // skipped.
  std::unordered_set<int> known(classifier ? m.label : nullptr,
                                classifier ? m.label + m.nr_class : nullptr);
  bool unseen_told = false;
  bool unknown_told = false;
  for (int i = 0; i < test.count && !(unseen_told && unknown_told); ++i) {
    if (!unseen_told) {
      for (const svm::sparse_entry* e = test.rows[i]; e->feature_index != -1; ++e) {
        // A stored 0 means the same as an absent feature, so it is no sign of a differently made
        // file.
        if (e->feature_value == 0 || e->feature_index <= largest) continue;
        warnings.push_back(
            "warning: the test file has features beyond any the model knows (the "
            "first: feature " +
            std::to_string(e->feature_index) + " on line " + std::to_string(i + 1) +
            "); check that it was made like the training file (the same columns, "
            "scaled with corvafit-scale -r)");
        unseen_told = true;
        break;
      }
    }
    if (classifier && !unknown_told) {
      const double y = test.targets[i];
      // Tested before the cast below, as converting a double beyond the int range is undefined.
      // NaN fails both comparisons and so counts as unknown.
      const bool in_range = y > -2147483649.0 && y < 2147483648.0;
      if (!in_range || y != std::trunc(y) || known.count(static_cast<int>(y)) == 0) {
        warnings.push_back(
            "warning: the test file has labels that are none of the model's "
            "classes (the first: " +
            number(y) + " on line " + std::to_string(i + 1) +
            "); they count as wrong in the accuracy (for unlabeled data, ignore "
            "it)");
        unknown_told = true;
      }
    }
  }
  return warnings;
}

}  // namespace corvafit
