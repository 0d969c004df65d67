// The time left of a grid run, from what its batches have cost so far.
#pragma once

#include <cstddef>
#include <vector>

namespace corvafit {

// A point's cost follows its kernel setting and C far more than its place in the grid: points
// early in the grid can be many times cheaper than the last ones, so a pace of points per
// second would promise too little. A batch still to run is taken to cost per point what the
// nearest batch measured cost (by the distance of their log2 gamma, log2 epsilon and mean
// log2 C), the running batch counting with its pace so far; where costs grow along gamma the
// growth carries on (up to 16 times), where they fall the fall carries on to half the nearest cost.
class grid_clock {
 public:
  struct batch {
    double log2g;
    double log2p;
    double log2c;  // the mean of its points'
    long long points;
  };

  explicit grid_clock(std::vector<batch> batches);

  void finished(size_t index, double seconds);

  // Seconds left while batch index runs, elapsed seconds into it with the share part (0 to 1)
  // of its predictions made; negative while nothing tells yet.
  double seconds_left(size_t index, double elapsed, double part) const;

 private:
  // Seconds per point of the nearest batch with a cost (measured, or the running one's), or a
  // negative number when there is none.
  double per_point_near(const batch& b, size_t running, double running_per_point) const;

  std::vector<batch> batches_;
  std::vector<double> seconds_;  // measured, or negative
};

}  // namespace corvafit
