// Each instance's weight on its C during one weighted training, found by the instance's vector,
// so that every subset a training builds (class pairs, the probability estimates' folds) sees
// the weights of its rows without carrying them.
#pragma once

#include <unordered_map>

#include "svm.h"

namespace corvafit {

class instance_weights {
 public:
  // False when two rows share a vector with different weights.
  bool add(const sparse_entry* row, double weight);
  double of(const sparse_entry* row) const;

 private:
  std::unordered_map<const sparse_entry*, double> weights_;
};

// The weights of the training running on this thread (parallel loops hand them to their
// workers), or null when it is unweighted.
const instance_weights* active_instance_weights();

class instance_weights_scope {
 public:
  explicit instance_weights_scope(const instance_weights* weights);
  ~instance_weights_scope();
  instance_weights_scope(const instance_weights_scope&) = delete;
  instance_weights_scope& operator=(const instance_weights_scope&) = delete;

 private:
  const instance_weights* previous;
};

}  // namespace corvafit
