/*
 * Averages the squared error and squares the Pearson correlation, both from sums gathered in one
 * pass.
 */
#include "common/regression_fit.h"

namespace corvafit {

regression_fit fit_of(const double* predicted, const double* targets, int count) {
  double error = 0, sum_v = 0, sum_y = 0, sum_vv = 0, sum_yy = 0, sum_vy = 0;
  for (int i = 0; i < count; ++i) {
    const double v = predicted[i];
    const double y = targets[i];
    error += (v - y) * (v - y);
    sum_v += v;
    sum_y += y;
    sum_vv += v * v;
    sum_yy += y * y;
    sum_vy += v * y;
  }
  const double n = count;
  // With count 0, or when every prediction is 0, a division is 0/0 and gives NaN.
  return {error / n, ((n * sum_vy - sum_v * sum_y) * (n * sum_vy - sum_v * sum_y)) /
                         ((n * sum_vv - sum_v * sum_v) * (n * sum_yy - sum_y * sum_y))};
}

}  // namespace corvafit
