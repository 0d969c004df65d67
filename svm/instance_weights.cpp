#include "instance_weights.h"

#include "parallel.h"

namespace corvafit {

bool instance_weights::add(const sparse_entry* row, double weight) {
  const auto [at, added] = weights_.emplace(row, weight);
  return added || at->second == weight;
}

// A row of a subset always comes from the weighted training's rows.
double instance_weights::of(const sparse_entry* row) const { return weights_.at(row); }

const instance_weights* active_instance_weights() { return detail::weights_slot(); }

instance_weights_scope::instance_weights_scope(const instance_weights* weights)
    : previous(detail::weights_slot()) {
  detail::weights_slot() = weights;
}

instance_weights_scope::~instance_weights_scope() { detail::weights_slot() = previous; }

}  // namespace corvafit
