// The classes of a classification training and their one-against-one pairs, shared by the
// exact solver's training and the large-data solvers.
#pragma once

#include <string>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

// The classes of a training set in order of first appearance, grouped, and their pairs.
struct class_layout {
  int count = 0;
  std::vector<int> labels;
  std::vector<int> class_counts;
  std::vector<int> start;
  std::vector<const sparse_entry*> grouped;
  std::vector<double> cost;
  std::vector<int> pair_first;
  std::vector<int> pair_second;
  std::string warnings;  // the weights' labels that no class has

  int pair_count() const { return static_cast<int>(pair_first.size()); }
  int pair_size(int p) const { return class_counts[pair_first[p]] + class_counts[pair_second[p]]; }

  // Pair p's subset holds pointers into the grouped order, class i first, targets +1/-1.
  problem subset(int p, std::vector<double>& targets,
                 std::vector<const sparse_entry*>& rows) const {
    const int i = pair_first[p];
    const int j = pair_second[p];
    const int ci = class_counts[i];
    const int cj = class_counts[j];
    targets.resize(ci + cj);
    rows.resize(ci + cj);
    for (int t = 0; t < ci; ++t) {
      rows[t] = grouped[start[i] + t];
      targets[t] = +1;
    }
    for (int t = 0; t < cj; ++t) {
      rows[ci + t] = grouped[start[j] + t];
      targets[ci + t] = -1;
    }
    return problem{ci + cj, targets.data(), rows.data()};
  }
};

// The layout of prob's classes with params' class weights applied to their costs; local_whole as
// in training_context.
class_layout layout_classes(const problem& prob, const train_params& params,
                            const problem* local_whole);

// A classification model's labels from the layout and, where params ask for probability
// estimates, its pairs' sigmoids (prob_a, prob_b in pair order): what every solver's model of
// the classes shares.
void set_labels_and_sigmoids(model& m, const class_layout& c, const train_params& params,
                             const std::vector<double>& prob_a, const std::vector<double>& prob_b);

// Text captured elsewhere, on its way to standard error or the enclosing capture.
void pass_on_warnings(const std::string& text);

}  // namespace corvafit
