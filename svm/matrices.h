// The three problem matrices that present a formulation's quadratic form to the solver.
#pragma once

#include "cache.h"
#include "kernel.h"

namespace svm {

// Signed entries signs[i] * signs[j] * K(i, j), one position per instance.
class svc_matrix : public kernel_evaluator {
 public:
  svc_matrix(const problem& prob, const train_params& params, const signed char* signs);
  ~svc_matrix() override;
  const float* get_column(int i, int len) override;
  void swap_positions(int i, int j) override;

 private:
  signed char* signs;
  column_cache* column_store;
};

class one_class_matrix : public kernel_evaluator {
 public:
  one_class_matrix(const problem& prob, const train_params& params);
  ~one_class_matrix() override;
  const float* get_column(int i, int len) override;
  void swap_positions(int i, int j) override;

 private:
  column_cache* column_store;
};

// 2 x count positions served from count cached kernel columns kept in instance order.
class svr_matrix : public kernel_evaluator {
 public:
  svr_matrix(const problem& prob, const train_params& params);
  ~svr_matrix() override;
  const float* get_column(int i, int len) override;
  void swap_positions(int i, int j) override;

 private:
  int count;
  column_cache* column_store;
  signed char* signs;
  int* real_index;
  int next_out;
  float* out_columns[2];
};

// Cache budget in bytes from cache_size megabytes.
int64_t cache_bytes(double cache_size);

}  // namespace svm
