// Each instance's weight on its C during one weighted training, found by the instance's vector,
// so that every subset a training builds (class pairs, the probability estimates' folds) sees
// the weights of its rows through the run's training_context without carrying them.
#pragma once

#include <unordered_map>

#include "corvafit/svm.h"

namespace corvafit {

class instance_weights {
 public:
  // False when two rows share a vector with different weights.
  bool add(const sparse_entry* row, double weight);
  double of(const sparse_entry* row) const;

 private:
  std::unordered_map<const sparse_entry*, double> weights_;
};

}  // namespace corvafit
