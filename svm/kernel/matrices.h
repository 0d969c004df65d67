// The three problem matrices that present a formulation's quadratic form to the solver.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/run_context.h"
#include "kernel/cache.h"
#include "kernel/kernel.h"
#include "kernel/local_kernel.h"

namespace corvafit {

// Each matrix computes its columns' missing values itself, from the run's prepared vectors where
// they hold its own, or takes them from the run's local kernel table when that holds every
// vector (the same bits either way); its evaluator then holds no vectors.

// Signed entries signs[i] * signs[j] * K(i, j), one position per instance.
class svc_matrix : public kernel_evaluator {
 public:
  svc_matrix(const problem& prob, const train_params& params, const signed char* signs,
             const training_context& ctx = {});
  ~svc_matrix() override;
  const float* get_column(int i, int len) override;
  void swap_positions(int i, int j) override;
  // A local table serves whole columns only, through get_column.
  bool splits_rows() const override { return !local.active(); }
  void begin_column(int i, int slot) override { prepare_rows(i, slot); }
  float compute_entry(int i, int slot, int row) const override {
    return slot_entry(i, slot, row, signs.data());
  }
  void acquire_rows(int i, int len, int slot, column_job& job) override;
  void fill_rows(const column_job& job, int first, int last) const override {
    fill_job(job, first, last, signs.data());
  }
  void fill_pair(const column_job& a, const column_job& b, int first, int last) const override {
    fill_job_pair(a, b, first, last, signs.data());
  }
  void get_column_pair(int i, int j, int len, const float*& column_i,
                       const float*& column_j) override;
  void fill_runs(const column_job& job, const std::pair<int, int>* runs, size_t n, int first,
                 int last) const override {
    fill_job_runs(job, runs, n, first, last, signs.data());
  }
  void own_rows(const std::pair<int, int>* runs, size_t n) override { pack_rows(runs, n); }
  void end_column(int i, int slot) override { release_rows(i, slot); }

  const column_cache& cache() const { return *column_store; }

 private:
  svc_matrix(const problem& prob, const train_params& params, const signed char* signs,
             local_kernel_view&& view, const prepared_rows* prepared);

  std::vector<signed char> signs;
  std::unique_ptr<column_cache> column_store;
  local_kernel_view local;
};

class one_class_matrix : public kernel_evaluator {
 public:
  one_class_matrix(const problem& prob, const train_params& params,
                   const training_context& ctx = {});
  ~one_class_matrix() override;
  const float* get_column(int i, int len) override;
  void swap_positions(int i, int j) override;
  // A local table serves whole columns only, through get_column.
  bool splits_rows() const override { return !local.active(); }
  void begin_column(int i, int slot) override { prepare_rows(i, slot); }
  float compute_entry(int i, int slot, int row) const override {
    return slot_entry(i, slot, row, nullptr);
  }
  void acquire_rows(int i, int len, int slot, column_job& job) override;
  void fill_rows(const column_job& job, int first, int last) const override {
    fill_job(job, first, last, nullptr);
  }
  void fill_pair(const column_job& a, const column_job& b, int first, int last) const override {
    fill_job_pair(a, b, first, last, nullptr);
  }
  void get_column_pair(int i, int j, int len, const float*& column_i,
                       const float*& column_j) override;
  void fill_runs(const column_job& job, const std::pair<int, int>* runs, size_t n, int first,
                 int last) const override {
    fill_job_runs(job, runs, n, first, last, nullptr);
  }
  void own_rows(const std::pair<int, int>* runs, size_t n) override { pack_rows(runs, n); }
  void end_column(int i, int slot) override { release_rows(i, slot); }

  const column_cache& cache() const { return *column_store; }

 private:
  one_class_matrix(const problem& prob, const train_params& params, local_kernel_view&& view,
                   const prepared_rows* prepared);

  std::unique_ptr<column_cache> column_store;
  local_kernel_view local;
};

// 2 x count positions served from count cached kernel columns kept in instance order.
// A returned column stays valid across the next get_column call and is overwritten by the one
// after it.
class svr_matrix : public kernel_evaluator {
 public:
  svr_matrix(const problem& prob, const train_params& params, const training_context& ctx = {});
  ~svr_matrix() override;
  const float* get_column(int i, int len) override;
  void swap_positions(int i, int j) override;
  // Slot k's column is written to out_columns[k]; its source is the instance's kernel column.
  bool splits_rows() const override { return !local.active(); }
  void begin_column(int i, int slot) override { prepare_rows(real_index[i], slot); }
  float compute_entry(int i, int slot, int row) const override {
    return static_cast<float>(signs[i] * signs[row]) *
           slot_entry(real_index[i], slot, real_index[row], nullptr);
  }
  void acquire_rows(int i, int len, int slot, column_job& job) override;
  void fill_source(const column_job& job, int first, int last) const override;
  void fill_rows(const column_job& job, int first, int last) const override;
  void end_column(int i, int slot) override { release_rows(real_index[i], slot); }

  const column_cache& cache() const { return *column_store; }

 private:
  svr_matrix(const problem& prob, const train_params& params, local_kernel_view&& view,
             const prepared_rows* prepared);

  int count;
  std::unique_ptr<column_cache> column_store;
  std::vector<signed char> signs;
  std::vector<int> real_index;
  int next_out;
  std::vector<float> out_columns[2];
  local_kernel_view local;
};

// Cache budget in bytes from cache_size megabytes, truncated toward zero; 64 bits, so budgets
// of 2048 megabytes and more are kept. Values that are not positive (or not a number) give 0,
// and the column cache then falls back to its two-column floor.
int64_t cache_bytes(double cache_size);

}  // namespace corvafit
