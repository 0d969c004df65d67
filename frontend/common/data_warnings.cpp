#include "common/data_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvafit {

namespace {

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

struct feature_span {
  double min = 0;
  double max = 0;
  long long present = 0;
};

// Ranges of features over a set of vectors, absent values counting as 0, in ascending order of
// the index.
using feature_spans = std::vector<std::pair<int, feature_span>>;

void widen(feature_span& s, double value) {
  if (s.present == 0 || value < s.min) s.min = value;
  if (s.present == 0 || value > s.max) s.max = value;
  ++s.present;
}

feature_spans spans_of(const corvafit::sparse_entry* const* rows, int count) {
  int smallest = 0;
  int largest = 0;
  size_t entries = 0;
  for (int i = 0; i < count; ++i) {
    for (const corvafit::sparse_entry* e = rows[i]; e->feature_index != -1; ++e) {
      smallest = std::min(smallest, e->feature_index);
      largest = std::max(largest, e->feature_index);
      ++entries;
    }
  }
  feature_spans spans;
  // A table by index costs a few bytes per entry at most; a map serves the few huge indices of
  // very sparse data (and indices below 0, which no reader passes).
  if (smallest >= 0 && static_cast<size_t>(largest) <= 2 * entries + 65536) {
    std::vector<feature_span> table(static_cast<size_t>(largest) + 1);
    for (int i = 0; i < count; ++i) {
      for (const corvafit::sparse_entry* e = rows[i]; e->feature_index != -1; ++e)
        widen(table[static_cast<size_t>(e->feature_index)], e->feature_value);
    }
    for (size_t index = 0; index < table.size(); ++index)
      if (table[index].present > 0) spans.emplace_back(static_cast<int>(index), table[index]);
  } else {
    std::map<int, feature_span> map;
    for (int i = 0; i < count; ++i) {
      for (const corvafit::sparse_entry* e = rows[i]; e->feature_index != -1; ++e)
        widen(map[e->feature_index], e->feature_value);
    }
    spans.assign(map.begin(), map.end());
  }
  for (auto& [index, s] : spans) {
    if (s.present < count) {
      s.min = std::min(s.min, 0.0);
      s.max = std::max(s.max, 0.0);
    }
  }
  return spans;
}

// The span of feature index, or null.
const feature_span* find_span(const feature_spans& spans, int index) {
  const auto at =
      std::lower_bound(spans.begin(), spans.end(), index,
                       [](const std::pair<int, feature_span>& s, int i) { return s.first < i; });
  return at != spans.end() && at->first == index ? &at->second : nullptr;
}

// The feature with the widest and the one with the narrowest non-zero range, absent values
// counting as 0 (as they do in the kernel).
std::string range_warning(const corvafit::problem& prob) {
  const feature_spans spans = spans_of(prob.rows, prob.count);
  int widest = 0;
  int narrowest = 0;
  double widest_range = 0;
  double narrowest_range = 0;
  bool within_unit = true;  // every value in [-1, 1]: scaled already, if unevenly spread
  for (const auto& [index, s] : spans) {
    within_unit = within_unit && s.min >= -1 && s.max <= 1;
    const double range = s.max - s.min;
    if (!(range > 0) || !std::isfinite(range)) continue;
    if (widest == 0 || range > widest_range) {
      widest = index;
      widest_range = range;
    }
    if (narrowest == 0 || range < narrowest_range) {
      narrowest = index;
      narrowest_range = range;
    }
  }
  if (within_unit || widest == 0 || !(widest_range > 100 * narrowest_range)) return {};
  return "warning: feature ranges differ by more than a factor of 100 (feature " +
         std::to_string(widest) + " spans " + number(widest_range) + ", feature " +
         std::to_string(narrowest) + " spans " + number(narrowest_range) +
         "): the rbf kernel then sees little but the widest features; scale the data first "
         "(corvafit-scale -s ranges train.txt > train.scaled)";
}

}  // namespace

std::vector<std::string> training_warnings(const corvafit::problem& prob,
                                           const corvafit::train_params& params) {
  std::vector<std::string> warnings;
  if (corvafit::is_classification(params.svm_type) && prob.count > 0) {
    int first_fraction = -1;
    std::set<double> distinct;
    size_t non_integer = 0;
    std::unordered_set<int> classes;
    for (int i = 0; i < prob.count; ++i) {
      const double y = prob.targets[i];
      const bool integer = y == std::trunc(y);
      if (!integer && first_fraction < 0) first_fraction = i;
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
    if (distinct.size() > 32 && 2 * non_integer > distinct.size()) {
      warnings.push_back(
          "warning: " +
          std::string(distinct.size() > 4096 ? "over 4096" : std::to_string(distinct.size())) +
          " distinct labels, most of them not integers: this looks like "
          "regression; train it with -s 3 (or -s 4)");
    }
    if (classes.size() == 1) {
      warnings.push_back("warning: every instance has class " + std::to_string(*classes.begin()) +
                         ": the model predicts it for everything; the training set needs "
                         "instances of at least two classes");
    }
  }
  bool any_feature = false;
  for (int i = 0; i < prob.count && !any_feature; ++i)
    any_feature = prob.rows[i]->feature_index != -1;
  if (prob.count > 0 && !any_feature) {
    warnings.push_back(
        "warning: no instance has a feature value: every instance looks the same to the "
        "kernel, and the model predicts one value for everything");
  }
  if (params.kernel_type == corvafit::rbf) {
    std::string w = range_warning(prob);
    if (!w.empty()) warnings.push_back(std::move(w));
  }
  if (params.kernel_type != corvafit::linear && params.gamma < 0) {
    warnings.push_back("warning: gamma " + number(params.gamma) +
                       " is negative: the kernel then grows with distance and is no proper "
                       "kernel; give a positive -g (or leave it out for 1/k)");
  }
  return warnings;
}

bool holds_weight_vectors(const corvafit::model& m) {
  if (m.params.kernel_type != corvafit::linear || m.total_sv <= 0 || m.coef == nullptr)
    return false;
  const int type = m.params.svm_type;
  // The dual solution's coefficients of a pair (or of a regression) sum to 0, so the exact solver
  // never leaves a class without vectors nor one vector of coefficient 1 alone.
  if (corvafit::is_classification(type))
    return m.nr_class >= 2 && m.nr_sv != nullptr && m.nr_sv[m.nr_class - 1] == 0;
  return (type == corvafit::epsilon_svr || type == corvafit::nu_svr) && m.total_sv == 1 &&
         m.coef[0][0] == 1;
}

namespace {

std::string interval(const feature_span& s) {
  std::string text = "[";
  text += number(s.min);
  text += ", ";
  text += number(s.max);
  text += ']';
  return text;
}

}  // namespace

// Test data that was not scaled like the training data: some feature reaches beyond the support
// vectors' range of it by more than out_of_range_factor times the widest range any feature has
// in the support vectors (the scale of the model's data; a single feature's range can be narrow
// by chance). Data scaled with the training ranges stays within a fraction of that scale
// (new instances overshoot a little); raw pendigits on a model of the scaled data overshoot by
// 49 times it, raw optdigits by 8.
std::string range_mismatch_warning(const corvafit::model& m, const corvafit::problem& test) {
  constexpr double out_of_range_factor = 5;
  if (m.total_sv <= 0 || test.count <= 0 || holds_weight_vectors(m)) return {};
  const feature_spans model = spans_of(m.SV, m.total_sv);
  const feature_spans data = spans_of(test.rows, test.count);
  double scale = 0;
  for (const auto& [index, s] : model) scale = std::max(scale, s.max - s.min);
  if (!(scale > 0) || !std::isfinite(scale)) return {};
  int worst = 0;
  double worst_excess = 0;
  for (const auto& [index, t] : data) {
    const feature_span* s = find_span(model, index);
    if (s == nullptr) continue;  // told by the warning on unknown features
    const double excess = std::max(s->min - t.min, t.max - s->max) / scale;
    if (excess > out_of_range_factor && excess > worst_excess) {
      worst = index;
      worst_excess = excess;
    }
  }
  if (worst == 0) return {};
  return "warning: the test data lies far outside the range of the model's support vectors "
         "(feature " +
         std::to_string(worst) + ": " + interval(*find_span(data, worst)) + " in the test file, " +
         interval(*find_span(model, worst)) +
         " in the support vectors); scale it with the training data's ranges "
         "(corvafit-scale -r ranges test.txt > test.scaled)";
}

std::vector<std::string> prediction_warnings(const corvafit::model& m,
                                             const corvafit::problem& test) {
  std::vector<std::string> warnings;
  if (std::string w = range_mismatch_warning(m, test); !w.empty()) warnings.push_back(std::move(w));
  // Beyond the largest index of any support vector, rather than any index some support vector
  // lacks: sparse data leaves many features out of the support vectors for good reasons.
  int largest = 0;
  for (int s = 0; s < m.total_sv; ++s) {
    for (const corvafit::sparse_entry* e = m.SV[s]; e->feature_index != -1; ++e)
      largest = std::max(largest, e->feature_index);
  }
  const bool classifier = corvafit::is_classification(m.params.svm_type) && m.label != nullptr;
  std::unordered_set<int> known(classifier ? m.label : nullptr,
                                classifier ? m.label + m.nr_class : nullptr);
  bool unseen_told = false;
  bool unknown_told = false;
  for (int i = 0; i < test.count && !(unseen_told && unknown_told); ++i) {
    if (!unseen_told) {
      for (const corvafit::sparse_entry* e = test.rows[i]; e->feature_index != -1; ++e) {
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
      const bool in_range = corvafit::label_fits_int(y);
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

std::vector<std::string> local_prediction_warnings(const corvafit::problem& train,
                                                   const corvafit::train_params& params,
                                                   const corvafit::problem& test) {
  corvafit::model view{};
  view.params = params;
  view.total_sv = train.count;
  view.SV = train.rows;
  std::vector<int> labels;
  if (corvafit::is_classification(params.svm_type)) {
    std::unordered_set<int> seen;
    for (int i = 0; i < train.count; ++i)
      if (seen.insert(static_cast<int>(train.targets[i])).second)
        labels.push_back(static_cast<int>(train.targets[i]));
    view.nr_class = static_cast<int>(labels.size());
    view.label = labels.data();
  }
  std::vector<std::string> warnings = prediction_warnings(view, test);
  // The words of a model, said of the training file.
  const std::pair<const char*, const char*> words[] = {
      {"any the model knows", "any the training file has"},
      {"none of the model's classes", "none of the training file's classes"},
      {"the range of the model's support vectors", "the range of the training data"},
      {" in the support vectors)", " in the training file)"},
  };
  for (std::string& w : warnings)
    for (const auto& [from, to] : words)
      if (const size_t at = w.find(from); at != std::string::npos)
        w.replace(at, std::strlen(from), to);
  return warnings;
}

}  // namespace corvafit
