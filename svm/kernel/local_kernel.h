// Kernel values of one neighbourhood, computed once and served to every training on it: the
// local models of one held-out instance for the C values of one kernel setting all train on the
// same neighbours, so their kernel matrices are parts of one table.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

class prepared_rows;

class local_kernel_table {
 public:
  local_kernel_table() = default;
  local_kernel_table(const local_kernel_table&) = delete;
  local_kernel_table& operator=(const local_kernel_table&) = delete;

  // Forgets the values; they are computed again at the next request, for these vectors and the
  // kernel of params. The vectors must be in prepared, which must outlive the table's use, and
  // their values finite; the table serves nothing otherwise. Not to be called while a training
  // reads the table.
  void reset(int count, const sparse_entry* const* rows, const train_params& params,
             const prepared_rows* prepared);
  int size() const { return count_; }

  // Whether a training with these settings may take its kernel values here.
  bool serves(const train_params& params) const;
  // Table places of rows[0 .. n), or false when one of them is not in the table.
  bool find_all(const sparse_entry* const* rows, int n, int* places) const;

  // values()[a * size() + b] = float(K(a, b)), the bits of the evaluator's compute_column. The
  // first call computes them, splitting long columns over up to `threads` threads (0:
  // thread_count()); calls from several threads are safe.
  const float* values(int threads = 0) const;

 private:
  void compute(int threads) const;

  int count_ = 0;
  std::vector<const sparse_entry*> rows_;
  train_params kernel_{};
  const prepared_rows* prepared_ = nullptr;
  // By position in the prepared set: place + 1 in the table, or 0.
  std::vector<int> place_of_;
  std::vector<int> ids_;  // prepared positions of the table's vectors

  mutable std::mutex mutex_;
  mutable std::atomic<bool> ready_{false};
  mutable std::vector<float> values_;
};

// Table places of a matrix's positions, following its swaps; inactive when the matrix computes
// its own values.
struct local_kernel_view {
  const local_kernel_table* table = nullptr;
  std::vector<int> places;
  std::vector<float> signs;  // +-1 by position for signed entries; empty for plain ones

  // The view of rows[0 .. count) in table (null: none), active where that serves them. signs
  // (null for plain entries) gives each position's sign.
  static local_kernel_view of(int count, const sparse_entry* const* rows,
                              const train_params& params, const signed char* signs,
                              const local_kernel_table* table);
  bool active() const { return table != nullptr; }
  // out[t] = float(sign(i, t) * K(i, t)) for first <= t < last, as compute_column writes it;
  // threads as for the table's values.
  void fill(int i, int first, int last, float* out, int threads = 0) const;
  void swap_positions(int i, int j) {
    std::swap(places[i], places[j]);
    if (!signs.empty()) std::swap(signs[i], signs[j]);
  }
};

}  // namespace corvafit
