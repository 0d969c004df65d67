// Dual coordinate descent for linear models: C-SVC's hinge loss and epsilon-SVR's insensitive
// loss, with the bias learned as the weight of one more feature of constant value, regularised
// like every other weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit::large {

// The value of the constant feature that carries the bias of the landmarks' features, whose
// values are about as large as a kernel value.
constexpr double bias_feature = 1.0;

// Rows of sparse entries; weight index = feature index, the bias at w[dim] for a constant
// feature of value `bias`.
struct sparse_rows {
  const sparse_entry* const* rows;
  int dim;
  double bias;
  double dot(int i, const double* w) const;
  void add(int i, double a, double* w) const;
  double norm2(int i) const;
  void prefetch(int i) const;
};

// Dense float32 rows of `width` values, one after another; the bias at w[width].
struct float_rows {
  const float* data;
  size_t width;
  double dot(int i, const double* w) const;
  void add(int i, double a, double* w) const;
  double norm2(int i) const;
  void prefetch(int i) const;
};

struct dcd_settings {
  double eps = 0.001;  // the projected-gradient gap at which a solve ends
  bool shrinking = true;
  double p = 0;  // epsilon-SVR's tube
  int max_passes = 10000;
};

struct dcd_outcome {
  long long updates = 0;
  int passes = 0;
  bool converged = false;
};

// The (30-bit) draws behind the visiting order.
inline uint32_t draw_wide(generator& random) {
  const uint32_t high = static_cast<uint32_t>(random.draw());
  return (high << 15) | static_cast<uint32_t>(random.draw());
}

// C-SVC: y[i] is +1 or -1, upper[i] the instance's C (0 leaves it out). w (dim + 1 values) starts
// at 0 and receives the solution.
template <class Rows>
dcd_outcome solve_svc(const Rows& rows, int n, const double* y, const double* upper, double* w,
                      generator& random, const dcd_settings& settings);

// epsilon-SVR: y[i] the target.
template <class Rows>
dcd_outcome solve_svr(const Rows& rows, int n, const double* y, const double* upper, double* w,
                      generator& random, const dcd_settings& settings);

// The warning of a solve that ran out of passes.
void warn_unconverged(const dcd_settings& settings);

}  // namespace corvafit::large
