#include "grid/grid_clock.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvafit {

grid_clock::grid_clock(std::vector<batch> batches)
    : batches_(std::move(batches)), seconds_(batches_.size(), -1) {}

void grid_clock::finished(size_t index, double seconds) {
  if (index < seconds_.size()) seconds_[index] = std::max(0.0, seconds);
}

namespace {

double distance(const grid_clock::batch& a, const grid_clock::batch& b) {
  return std::fabs(a.log2g - b.log2g) + std::fabs(a.log2p - b.log2p) + std::fabs(a.log2c - b.log2c);
}

// An extrapolation never scales a measured cost up by more than this.
constexpr double max_trend = 16;

}  // namespace

double grid_clock::per_point_near(const batch& b, size_t running, double running_per_point) const {
  const auto cost_of = [&](size_t k) {
    if (k == running) return running_per_point;
    return seconds_[k] >= 0 && batches_[k].points > 0
               ? seconds_[k] / static_cast<double>(batches_[k].points)
               : -1.0;
  };
  // The nearest batch with a cost; the latest wins a tie, since the run moves along the grid.
  size_t nearest = batches_.size();
  for (size_t k = batches_.size(); k-- > 0;) {
    if (cost_of(k) < 0) continue;
    if (nearest == batches_.size() || distance(b, batches_[k]) < distance(b, batches_[nearest]))
      nearest = k;
  }
  if (nearest == batches_.size()) return -1;
  const batch& m = batches_[nearest];
  const double cost = cost_of(nearest);
  // Costs change steadily along gamma: the trend between the nearest batch and the next
  // nearest one of its epsilon and C carries on to b.
  size_t second = batches_.size();
  for (size_t k = batches_.size(); k-- > 0;) {
    const batch& o = batches_[k];
    if (k == nearest || cost_of(k) <= 0 || o.log2p != m.log2p || o.log2c != m.log2c ||
        o.log2g == m.log2g)
      continue;
    if (second == batches_.size() || distance(b, o) < distance(b, batches_[second])) second = k;
  }
  if (second == batches_.size() || cost <= 0 || b.log2g == m.log2g) return cost;
  const batch& o = batches_[second];
  const double slope = std::log(cost / cost_of(second)) / (m.log2g - o.log2g);
  // Falling costs level off at what the solver's passes cost: at most halved, since promising
  // too little is the mistake that misleads.
  const double scale = std::clamp(std::exp(slope * (b.log2g - m.log2g)), 0.5, max_trend);
  return cost * scale;
}

double grid_clock::seconds_left(size_t index, double elapsed, double part) const {
  if (index >= batches_.size()) return 0;
  const batch& running = batches_[index];
  // The running batch's points do not cost alike (small C finishes first), so its pace alone
  // promises too little: until it tells enough the nearest measured cost stands, then the pace,
  // but not below half that cost.
  const double near = per_point_near(running, batches_.size(), -1);
  const double pace = part >= 0.2 ? elapsed / part : elapsed;
  double whole = -1;
  if (near >= 0) {
    const double expected = near * static_cast<double>(running.points);
    whole = part >= 0.2 ? std::max(pace, expected / 2) : std::max(pace, expected);
  } else if (part > 0) {
    whole = elapsed / part;
  }
  if (whole < 0) return -1;
  const double running_per_point =
      running.points > 0 ? whole / static_cast<double>(running.points) : 0;
  double left = std::max(0.0, whole - elapsed);
  for (size_t k = index + 1; k < batches_.size(); ++k) {
    if (seconds_[k] >= 0) continue;
    left += per_point_near(batches_[k], index, running_per_point) *
            static_cast<double>(batches_[k].points);
  }
  return left;
}

}  // namespace corvafit
