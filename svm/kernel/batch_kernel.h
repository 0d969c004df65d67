// Kernel values between blocks of instances and a fixed set of vectors (a model's support
// vectors), each with the bits of kernel_value.
#pragma once

#include <cstdint>
#include <vector>

#include "corvafit/svm.h"
#include "kernel/kernel.h"

namespace corvafit {

// Instances computed side by side: lane b of a block's values belongs to its instance b. A
// multiple of four, so that whole vector registers carry the lanes, and enough of them that
// each pass over the vectors' data serves many instances.
constexpr int batch_lanes = 32;

// How the vectors are laid out, chosen once from what they hold (see batch_kernel.cpp).
enum class batch_layout { merge, scatter, dense, short_integers, bit_sets };

// One block of instances laid out for a batch_kernel; each thread keeps its own.
struct instance_block {
  int used = 0;  // lanes holding an instance
  const sparse_entry* x[batch_lanes] = {};
  // Lanes the layout serves; the others take every value from kernel_value.
  bool fits[batch_lanes] = {};
  std::vector<uint64_t> bits;   // bit_sets: lane b's words at b * words
  std::vector<int16_t> shorts;  // short_integers: lane b's row at b * width
  std::vector<int64_t> norms;   // short_integers with rbf: squared norms
  std::vector<int> outside;     // bit_sets with rbf: entries beyond the bit sets' indices
  std::vector<double> dense;    // dense: index first + k of lane b at k * batch_lanes + b
  std::vector<double> start;    // dense with rbf: the sum of the squares below first
  // dense with rbf: the values beyond the dense range, lane after lane
  std::vector<double> beyond;
  std::vector<int> beyond_start;  // lane b's at beyond_start[b] ... beyond_start[b + 1] - 1
  std::vector<double> scatter;    // scatter: one instance spread out, zeros elsewhere
  std::vector<double> dots;       // scatter and short_integers: one lane's values
};

// Read-only once built, so that threads may share one.
class batch_kernel {
 public:
  // The vectors must outlive it and stay unchanged.
  batch_kernel(int count, const sparse_entry* const* vectors, const train_params& params);

  batch_layout layout() const { return layout_; }

  // Lays out instances x[0] ... x[n - 1], n <= batch_lanes.
  void load(const sparse_entry* const* x, int n, instance_block& block) const;

  // out[(t - first) * batch_lanes + b] = kernel_value(x[b], vectors[t], params) for the block's
  // lanes b in use and first <= t < last; the other lanes get 0.
  void compute(instance_block& block, int first, int last, double* out) const;

 private:
  void choose_layout(const vector_summary& all);
  bool lane_fits(const vector_summary& s) const;
  // The layout's values before the kernel function, in `out` as compute leaves them.
  void compute_raw(instance_block& block, int first, int last, double* out) const;

  std::vector<const sparse_entry*> vectors_;
  train_params params_;
  batch_layout layout_ = batch_layout::merge;
  int largest_index_ = 0;
  // bit_sets: vector t's words at t * words_; with rbf, table_[d] is the kernel value at squared
  // distance d.
  std::vector<uint64_t> bits_;
  int words_ = 0;
  std::vector<double> table_;
  // short_integers: vector t's row at t * short_width_, and with rbf its squared norm.
  std::vector<int16_t> shorts_;
  int short_width_ = 0;
  double largest_magnitude_ = 0;
  std::vector<int64_t> short_norms_;
  // dense: vector t's values for indices dense_first_ ... at t * dense_width_.
  std::vector<double> dense_;
  int dense_first_ = 0;
  int dense_width_ = 0;
};

}  // namespace corvafit
