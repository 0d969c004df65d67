// How well regression predictions fit their targets, as the trainer's cross-validation and the
// predictor both report it.
#pragma once

namespace corvafit {

struct regression_fit {
  double mean_squared_error;
  double squared_correlation;
};

// Sums accumulated in instance order, so that both reports give the same bits for the same
// predictions.
regression_fit fit_of(const double* predicted, const double* targets, int count);

}  // namespace corvafit
