// Kernel evaluation: sparse dot product, stand-alone kernel values and the evaluator base of the
// problem matrices.
#pragma once

#include <algorithm>
#include <vector>

#include "svm.h"

namespace svm {

double sparse_dot(const sparse_entry* u, const sparse_entry* v);

// Doubles side by side in the dense column path: 8 with AVX-512, 4 with AVX2, else 2, chosen
// at start-up. Every width gives the same bits; limit_dense_lanes caps it (rounded down to 2, 4
// or 8 and to what the processor has) so that tests and benchmarks can compare the widths, and
// returns the width now in use.
int dense_lane_width();
int limit_dense_lanes(int lanes);

// Kernel between two vectors; rbf sums the squared distance directly from the entries, so it
// differs in the last bits from the evaluator's norm expansion. 0.0 for an unknown kernel_type.
double kernel_value(const sparse_entry* u, const sparse_entry* v, const train_params& params);

template <class T>
void clone_array(T*& destination, const T* source, int n) {
  destination = new T[n];
  std::copy(source, source + n, destination);
}

// The solver's view of a quadratic form: single-precision columns in current position order.
class kernel_matrix {
 public:
  virtual ~kernel_matrix() = default;
  virtual const float* get_column(int i, int len) = 0;
  virtual void swap_positions(int i, int j) = 0;
};

class kernel_evaluator : public kernel_matrix {
 public:
  kernel_evaluator(int count, const sparse_entry* const* rows, const train_params& params);
  ~kernel_evaluator() override;
  kernel_evaluator(const kernel_evaluator&) = delete;
  kernel_evaluator& operator=(const kernel_evaluator&) = delete;

  void swap_positions(int i, int j) override;

  double eval_linear(int i, int j) const;
  double eval_polynomial(int i, int j) const;
  double eval_rbf(int i, int j) const;
  double eval_sigmoid(int i, int j) const;

  // How compute_column finds dot products. Scattering one vector into a dense array needs
  // every vector strictly ascending with indices >= 0 and a largest index small enough to
  // allocate; the dense layout further needs finite values and mostly present indices. Without
  // either it falls back to the merge, which is exact on any input.
  bool uses_scatter() const { return scatter_ok; }
  bool uses_dense_layout() const { return !dense_rows.empty(); }

 protected:
  // Writes out[j] = float(sign(i, j) * K(i, j)) for first <= j < last, bit-identical to calling
  // evaluate(i, j) per entry. sign(i, j) is signs[i] * signs[j], or 1 when signs is null.
  // Long ranges are split over worker threads; each value is still computed on its own.
  void compute_column(int i, int first, int last, const signed char* signs, float* out) const;

  double (kernel_evaluator::*evaluate)(int i, int j) const;
  const sparse_entry** rows;
  double* squared_norms;
  int kernel_type;
  double degree;
  double gamma;
  double coef0;

 private:
  void compute_range(int i, int first, int last, const signed char* signs, float* out) const;

  int position_count = 0;
  int largest_index = 0;
  bool scatter_ok = false;
  // All values finite: an index absent from one vector then adds 0 * v = +-0, which leaves the
  // sum's bits alone (the sum starts at +0 and can never become -0), so the walk needs no
  // presence test and dense data may be stored with its zeros.
  bool all_finite = true;
  // Dense, finite data kept feature by feature, dense_rows[k * position_count + p] holding
  // index dense_first + k of the vector at position p, so that neighbouring positions are
  // neighbours in memory and their independent sums advance side by side. Empty otherwise.
  std::vector<double> dense_rows;
  int dense_first = 0;
  int dense_width = 0;
  // Dense copy of the column's own vector and its presence marks; all zero between calls and
  // only read while a column's values are computed.
  mutable std::vector<double> scatter;
  mutable std::vector<unsigned char> present;
};

}  // namespace svm
