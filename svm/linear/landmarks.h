// The landmark approximation of a kernel: a pair's landmarks z_1..z_m, their kernel matrix K and
// its inverse square root P = U L^-1/2 (eigenvalues below eigenvalue_floor of the largest
// dropped), the features P' k(x) of every instance (k(x)_l = K(x, z_l)), the linear solver on
// those, and back in the model as coefficients beta = P w of the landmarks as support vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/class_layout.h"
#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit {

// Eigenvalues of the landmarks' kernel matrix below this fraction of the largest are dropped.
constexpr double eigenvalue_floor = 1e-6;

class landmark_map {
 public:
  landmark_map(std::vector<const sparse_entry*> landmarks, const train_params& params, int threads);
  ~landmark_map();
  landmark_map(const landmark_map&) = delete;
  landmark_map& operator=(const landmark_map&) = delete;

  int size() const { return static_cast<int>(landmarks_.size()); }
  // Features an instance has: the eigenvalues kept.
  int rank() const { return rank_; }
  // out: n rows of rank() float32 values, in blocks of rows on up to `threads` threads; each
  // value the same bits on any number of them.
  void features(const sparse_entry* const* rows, int n, float* out, int threads) const;
  // beta = P w, one per landmark.
  std::vector<double> coefficients(const double* w) const;

 private:
  void kernel_row(const sparse_entry* x, double* k) const;

  std::vector<const sparse_entry*> landmarks_;
  train_params params_;
  std::vector<double> norms_;    // squared norm of each landmark
  std::vector<double> dense_;    // landmarks transposed (feature x landmark), when small enough
  int dim_ = -1;                 // features of dense_, -1 when the landmarks stay sparse
  std::vector<double> project_;  // P: size() rows of rank_
  std::vector<float> project_float_;  // P rounded to float32, for the features' product
  int rank_ = 0;
};

uint32_t draw_seed(generator& random);

void train_landmark_single(const problem& prob, const train_params& params, model& m,
                           std::vector<long long>* updates, generator& random,
                           const training_context& ctx);
void train_landmark_classes(const class_layout& c, const train_params& params, model& m,
                            std::vector<long long>* updates, generator& random,
                            const training_context& ctx);

}  // namespace corvafit
