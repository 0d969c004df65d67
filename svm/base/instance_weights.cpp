#include "base/instance_weights.h"

namespace corvafit {

bool instance_weights::add(const sparse_entry* row, double weight) {
  const auto [at, added] = weights_.emplace(row, weight);
  return added || at->second == weight;
}

// A row of a subset always comes from the weighted training's rows.
double instance_weights::of(const sparse_entry* row) const { return weights_.at(row); }

}  // namespace corvafit
