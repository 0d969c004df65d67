// Kernel evaluation: sparse dot product, stand-alone kernel values and the evaluator base of the
// problem matrices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

double sparse_dot(const sparse_entry* u, const sparse_entry* v);

// Doubles side by side in the dense column path: 8 with AVX-512, 4 with AVX2, else 2, chosen
// at start-up. Every width gives the same bits; limit_dense_lanes caps it (rounded down to 2, 4
// or 8 and to what the processor has) so that tests and benchmarks can compare the widths, and
// returns the width now in use.
int dense_lane_width();
int limit_dense_lanes(int lanes);

// Kernel values computed for the problem matrices' columns since the process started, and the
// vector reads they took (both columns of an update computed in one pass read a vector once for
// two values); for benchmarks. Counted where a column's computation is handed out, once per
// column, not per value.
struct column_work {
  long long values = 0;
  long long reads = 0;
};
column_work column_work_done();
void count_column_work(long long values, long long reads);

// A column is split over worker threads only where its values are estimated to take at least
// this many nanoseconds on one thread (200 microseconds); tests set 0 to force the split.
double& column_split_ns();

// Kernel between two vectors; rbf sums the squared distance directly from the entries, so it
// differs in the last bits from the evaluator's norm expansion. 0.0 for an unknown kernel_type.
double kernel_value(const sparse_entry* u, const sparse_entry* v, const train_params& params);

template <class T>
void clone_array(T*& destination, const T* source, int n) {
  destination = new T[n];
  std::copy(source, source + n, destination);
}

// What the evaluator learns from one vector before choosing how to compute columns.
struct vector_summary {
  bool ascending = true;  // strictly ascending indices, none below -1
  bool finite = true;     // every value finite
  bool ones = true;       // every value exactly 1
  bool whole = true;      // every value a whole number (or infinite)
  double largest_magnitude = 0;
  int64_t entries = 0;
  int smallest_index = 0;  // meaningful only when entries > 0
  int largest_index = 0;   // the largest index, or 0 if larger
};
vector_summary summarize(const sparse_entry* v);
// Folds one vector's summary into that of the vectors before it, as one scan over all of them
// would find it.
void add_summary(vector_summary& all, const vector_summary& one);

// dots[t] = the dot product of rows[t] with the vector scattered into dense (zeros elsewhere,
// covering every index of the rows), t < n, each summed in ascending index order; the bits of
// sparse_dot where every value of both is finite.
void scattered_dots(const double* dense, const sparse_entry* const* rows, int n, double* dots);

// dots[t] = the dot product of the 16-bit row xi with the t-th of the n rows starting at rows,
// each `width` values (a multiple of 16), summed in 32-bit integers, which the caller has made
// sure cannot overflow.
void short_dots(const int16_t* xi, const int16_t* rows, int width, int n, double* dots);

// Per-vector facts of a whole training set, computed once so that the many evaluators built
// over subsets of it (the local models of cross-validation: one per held-out instance and class
// pair) take them instead of walking every vector again: the squared norms, the summaries and,
// for dense finite data, a dense copy. Read-only after construction, so threads may share it.
// The vectors must outlive it and stay unchanged.
//
// Use: build one over the problem whose subsets will be trained, and hand it to each of their
// trainings in the run's training_context (an evaluator takes it as its constructor's last
// argument). An evaluator whose vectors are not all in the set builds from scratch; either way
// the bits of every kernel value are the same.
class prepared_rows {
 public:
  // order (null: 0 ... count - 1) lists the vectors in the order of the dense copy's positions,
  // so that a caller walking the set in that order (a cross-validation's permutation) reads the
  // copy too instead of keeping one of its own.
  prepared_rows(int count, const sparse_entry* const* rows, const int* order = nullptr);
  // Position of the vector in the set, or -1.
  int find(const sparse_entry* row) const;
  int size() const { return static_cast<int>(rows_.size()); }
  // For dense, finite data (otherwise empty): the values of indices dense_first() ...
  // dense_first() + dense_width() - 1 feature by feature, index dense_first() + f of the vector
  // at position q of the order at dense()[f * size() + q], zeros for absent ones.
  const std::vector<double>& dense() const { return dense_; }
  int dense_first() const { return dense_first_; }
  int dense_width() const { return dense_width_; }

 private:
  friend class kernel_evaluator;
  std::vector<const sparse_entry*> rows_;
  std::vector<double> norms_;
  std::vector<vector_summary> summaries_;
  std::vector<double> dense_;
  int dense_first_ = 0;
  int dense_width_ = 0;
  std::vector<int> dense_position_;  // by vector: its position in dense_
  std::vector<int> slots_;           // open addressing on the pointer: position + 1, or 0 when free
  int slot_shift_ = 64;
};

// A column acquired on one thread whose missing rows a team of threads computes.
struct column_job {
  float* values = nullptr;  // the column, in position order
  int position = -1;
  int first = 0;  // rows first ... last - 1 are still to be computed; the ones before are valid
  int last = 0;
  int slot = 0;
  // A column that a matrix derives from another (regression: from the kernel column of the
  // instance) has the rows source_first ... source_last - 1 of that one to compute first.
  float* source = nullptr;
  int source_position = -1;
  int source_first = 0;
  int source_last = 0;
};

// The solver's view of a quadratic form: single-precision columns in current position order.
class kernel_matrix {
 public:
  virtual ~kernel_matrix() = default;
  virtual const float* get_column(int i, int len) = 0;
  virtual void swap_positions(int i, int j) = 0;
  // The worker threads of the solve that uses the matrix (0: thread_count()), which long
  // columns may be split over.
  virtual void set_column_threads(int /*threads*/) {}

  // Matrices whose columns a team may compute row by row, with a column open in slot 0 or 1
  // (two at a time) between begin_column and end_column, and no get_column call in between:
  // compute_entry gives one of its values on its own; acquire_rows acquires it as
  // get_column(i, len) would, leaving the missing rows to fill_rows, which threads call on
  // disjoint ranges (clipped to the job's), after fill_source has done the job's source rows
  // likewise, where it has any. Every value is the one get_column would give.
  virtual bool splits_rows() const { return false; }
  virtual void begin_column(int /*i*/, int /*slot*/) {}
  virtual float compute_entry(int /*i*/, int /*slot*/, int /*row*/) const { return 0; }
  virtual void acquire_rows(int /*i*/, int /*len*/, int /*slot*/, column_job& /*job*/) {}
  virtual void fill_source(const column_job& /*job*/, int /*first*/, int /*last*/) const {}
  virtual void fill_rows(const column_job& /*job*/, int /*first*/, int /*last*/) const {}
  // fill_rows for both columns of an update, where a matrix can read its vectors once for both.
  virtual void fill_pair(const column_job& a, const column_job& b, int first, int last) const {
    fill_rows(a, first, last);
    fill_rows(b, first, last);
  }
  // get_column(i, len) then get_column(j, len), both valid on return.
  virtual void get_column_pair(int i, int j, int len, const float*& column_i,
                               const float*& column_j) {
    column_i = get_column(i, len);
    column_j = get_column(j, len);
  }
  // fill_rows over the rows within first ... last - 1 of n ascending, disjoint position
  // ranges: some of those of the last own_rows call, in order. A member of a shared solve owns
  // rows scattered in many short ranges, which this lets a matrix compute in full blocks.
  virtual void fill_runs(const column_job& job, const std::pair<int, int>* runs, size_t n,
                         int first, int last) const {
    for (size_t r = 0; r < n; ++r)
      fill_rows(job, std::max(runs[r].first, first), std::min(runs[r].second, last));
  }
  // The rows fill_runs will be given until the next swap (n ascending, disjoint ranges), so
  // that a matrix may keep their vectors side by side.
  virtual void own_rows(const std::pair<int, int>* /*runs*/, size_t /*n*/) {}
  virtual void end_column(int /*i*/, int /*slot*/) {}
};

class kernel_evaluator : public kernel_matrix {
 public:
  // Norms and summaries come from prepared where it holds every one of the rows.
  kernel_evaluator(int count, const sparse_entry* const* rows, const train_params& params,
                   const prepared_rows* prepared = nullptr);
  ~kernel_evaluator() override;
  kernel_evaluator(const kernel_evaluator&) = delete;
  kernel_evaluator& operator=(const kernel_evaluator&) = delete;

  void swap_positions(int i, int j) override;
  void set_column_threads(int threads) override { column_threads = threads; }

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
  bool uses_bit_sets() const { return !bit_sets.empty(); }
  bool uses_short_integers() const { return !short_rows.empty(); }
  // Rough time of one value on one core, in nanoseconds.
  double estimated_value_ns() const { return value_cost_ns; }

 protected:
  // Writes out[j] = float(sign(i, j) * K(i, j)) for first <= j < last, bit-identical to calling
  // evaluate(i, j) per entry. sign(i, j) is signs[i] * signs[j], or 1 when signs is null.
  // Long ranges are split over worker threads; each value is still computed on its own.
  void compute_column(int i, int first, int last, const signed char* signs, float* out) const;

  // The same values for a team of threads: prepare_rows(i, slot) on one thread, then
  // slot_entry and fill_job (the job's rows within first ... last - 1) on any threads for
  // disjoint rows, then release_rows(i, slot) on one thread. Slot 0 or 1: two columns may be
  // open at a time, and compute_column uses slot 0, so it must not run while one is open there.
  void prepare_rows(int i, int slot) const;
  float slot_entry(int i, int slot, int row, const signed char* signs) const;
  void fill_job(const column_job& job, int first, int last, const signed char* signs) const;
  // fill_job for two columns open in different slots, the rows both lack in one pass over the
  // vectors (each read once for both), the same bits as two fill_job calls.
  void fill_job_pair(const column_job& a, const column_job& b, int first, int last,
                     const signed char* signs) const;
  // compute_column for two columns at once: rows a.first ... a.last - 1 of a.values and
  // b.first ... b.last - 1 of b.values, in slots a.slot and b.slot, which must be free.
  void compute_column_pair(const column_job& a, const column_job& b,
                           const signed char* signs) const;
  // fill_job over n ascending, disjoint ranges, their values gathered into full blocks.
  void fill_job_runs(const column_job& job, const std::pair<int, int>* runs, size_t n, int first,
                     int last, const signed char* signs) const;
  // Packs the dense layout's vectors at the runs' positions side by side for fill_job_runs,
  // until the next swap; scattered positions would each cost a cache line per feature.
  void pack_rows(const std::pair<int, int>* runs, size_t n);
  void release_rows(int i, int slot) const;
  void finish_block(int i, int a, int n, double* dots, const signed char* signs, float* out) const;

  double (kernel_evaluator::*evaluate)(int i, int j) const;
  int column_threads = 0;
  const sparse_entry** rows;
  double* squared_norms;
  int kernel_type;
  double degree;
  double gamma;
  double coef0;
  train_params kernel_params{};  // the settings above, for kernel_from_sums

 private:
  void choose_layout(const vector_summary& all, const prepared_rows* prepared, const int* ids);
  void choose_short_integers(const vector_summary& all);
  double estimated_value_cost(const vector_summary& all) const;
  // out[0] receives row first.
  void compute_range(int i, int first, int last, const signed char* signs, int slot,
                     float* out) const;
  // dots[0 ... n - 1]: the products (or, from the bit sets' table, the values) of vector i with
  // the vectors at positions a ... a + n - 1, n at most one block.
  void block_dots(int i, int a, int n, int slot, double* dots) const;
  // block_dots for vectors i and j (open in slot_i and slot_j) from one read of the block.
  void block_dots_pair(int i, int slot_i, int j, int slot_j, int a, int n, double* di,
                       double* dj) const;
  void compute_range_pair(int i, int slot_i, int j, int slot_j, int first, int last,
                          const signed char* signs, float* out_i, float* out_j) const;
  // The kernel values of the block's products in place; position(k) is that of dots[k].
  template <class Position>
  void block_values(int i, const Position& position, int n, double* dots) const;

  int position_count = 0;
  double value_cost_ns = 1;  // for the split over threads and the cache's growth
  int largest_index = 0;
  bool scatter_ok = false;
  // All values finite: an index absent from one vector then adds 0 * v = +-0, which leaves the
  // sum's bits alone (the sum starts at +0 and can never become -0), so the walk needs no
  // presence test and dense data may be stored with its zeros.
  bool all_finite = true;
  // Where every value is exactly 1 a dot product is the number of shared indices, exact in any
  // order, so it is counted on bit sets: bit_sets[p * bit_set_words + w] holds indices 64 w to
  // 64 w + 63 of the vector at position p. Empty otherwise; used before the dense layout.
  std::vector<uint64_t> bit_sets;
  int bit_set_words = 0;
  // With bit sets and rbf: entry d is the kernel value at squared distance d.
  std::vector<double> rbf_by_distance;
  // Small whole numbers, for sparse data only: short_rows[p * short_width + f] holds index f of
  // the vector at position p. Every partial sum of a dot product is then a whole number that
  // both doubles and 32-bit integers hold exactly, so summing in integers, in any order, gives
  // the bits of the ordered double sum. Empty otherwise.
  std::vector<int16_t> short_rows;
  int short_width = 0;
  // Dense, finite data kept feature by feature, dense_rows[k * position_count + p] holding
  // index dense_first + k of the vector at position p, so that neighbouring positions are
  // neighbours in memory and their independent sums advance side by side. Empty otherwise.
  std::vector<double> dense_rows;
  int dense_first = 0;
  int dense_width = 0;
  // pack_rows' copy: packed_rows[k * packed_positions.size() + q] holds the feature of
  // dense_rows at position packed_positions[q]; empty when nothing is packed.
  std::vector<double> packed_rows;
  std::vector<int> packed_positions;
  // Dense copy of an open column's own vector and its presence marks, per slot; all zero
  // while no column is open there and only read while its values are computed.
  mutable std::vector<double> scatter[2];
  mutable std::vector<unsigned char> present[2];
};

}  // namespace corvafit
