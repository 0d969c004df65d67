#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "grid/grid_clock.h"

namespace {

using corvafit::grid_clock;

TEST(grid_clock, nothing_known_until_a_batch_tells) {
  grid_clock clock({{0, 0, 0, 10}, {-1, 0, 0, 10}});
  EXPECT_LT(clock.seconds_left(0, 5, 0), 0);
  // The running batch's own pace once a fifth of it is done: 4 s for 40% leaves 6 s of it, and
  // the next batch, nearest to it, costs as much.
  EXPECT_DOUBLE_EQ(clock.seconds_left(0, 4, 0.4), 6 + 10);
}

TEST(grid_clock, a_batch_costs_what_the_nearest_measured_one_cost_per_point) {
  // Batches apart in epsilon only: the nearest measured one's cost per point, 10 s; the running
  // batch, whose pace so far (4 s for half of it) says less, costs at least half that.
  grid_clock by_p({{0, -3, 0, 4}, {0, 0, 0, 4}, {0, -2, 0, 4}});
  by_p.finished(0, 40);
  EXPECT_DOUBLE_EQ(by_p.seconds_left(1, 4, 0.5), 16 + 40);
  // A pace that says more than the nearest cost counts.
  EXPECT_DOUBLE_EQ(by_p.seconds_left(1, 60, 0.5), 60 + 40);
  // Along gamma the trend of the two nearest carries on: 1 s a point at 2^0, 2 s at 2^-1 make
  // 4 s at 2^-2; far beyond, the scaling stops at 16 times the nearest cost.
  grid_clock along_g({{0, 0, 0, 10}, {-1, 0, 0, 10}, {-2, 0, 0, 10}, {-10, 0, 0, 1}});
  along_g.finished(0, 10);
  along_g.finished(1, 20);
  EXPECT_DOUBLE_EQ(along_g.seconds_left(2, 0, 0), 40 + 4 * 16);
  // Time spent beyond the estimate is not taken back.
  EXPECT_DOUBLE_EQ(along_g.seconds_left(2, 50, 0.1), 0 + 5 * 16);
  // Falling costs carry on down to half the nearest cost, no further: 4 s a point at 2^0 and
  // 3 s at 2^-1 give 2.25 s at 2^-2, and 2^-5 half of that, not 0.75^3 of it.
  grid_clock falling({{0, 0, 0, 10}, {-1, 0, 0, 10}, {-2, 0, 0, 10}, {-5, 0, 0, 10}});
  falling.finished(0, 40);
  falling.finished(1, 30);
  EXPECT_DOUBLE_EQ(falling.seconds_left(2, 0, 0), 22.5 + 11.25);
}

// Points that grow dearer along the grid, as small gamma and large C do: once two batches are
// measured the estimate weighted by their costs is right, where the pace of points done so far
// promises far too little.
TEST(grid_clock, converges_where_the_pace_of_points_does_not) {
  std::vector<grid_clock::batch> batches;
  std::vector<double> cost;
  for (int k = 0; k < 8; ++k) {
    batches.push_back({-static_cast<double>(k), 0, 0, 11});
    cost.push_back(std::pow(1.6, k));
  }
  grid_clock clock(batches);
  double spent = 0;
  double total = 0;
  for (double c : cost) total += c;
  for (size_t k = 1; k < cost.size(); ++k) {
    clock.finished(k - 1, cost[k - 1]);
    spent += cost[k - 1];
    const double truth = total - spent;
    const double pace = spent * static_cast<double>(cost.size() - k) / static_cast<double>(k);
    EXPECT_GT(std::fabs(pace - truth) / truth, 0.5) << k;
    if (k >= 2) {
      EXPECT_NEAR(clock.seconds_left(k, 0, 0), truth, 1e-9 * truth) << k;
    }
  }
  // Halfway into the last batch at its own pace.
  EXPECT_NEAR(clock.seconds_left(7, cost[7] / 2, 0.5), cost[7] / 2, 1e-12);
}

}  // namespace
