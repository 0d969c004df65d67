// Entry points of the installed header for the layers above the library.
#include "corvafit/svm.h"

namespace corvafit {

train_params default_params() {
  train_params params{};
  params.svm_type = c_svc;
  params.kernel_type = rbf;
  params.degree = 3;
  params.gamma = 0;
  params.coef0 = 0;
  params.cache_size = 40;
  params.eps = 0.001;
  params.C = 1;
  params.weight_count = 0;
  params.weight_labels = nullptr;
  params.weight = nullptr;
  params.nu = 0.5;
  params.p = 0.1;
  params.shrinking = 1;
  params.probability = 0;
  params.ratio = 0.05;
  params.solver = exact_solver;
  params.landmarks = 0;
  return params;
}

double default_gamma(const problem& prob) {
  int largest = 0;
  for (int i = 0; i < prob.count; ++i) {
    const sparse_entry* x = prob.rows[i];
    // Indices ascend, so the last entry holds the row's largest.
    while (x->feature_index != -1) ++x;
    if (x != prob.rows[i] && x[-1].feature_index > largest) largest = x[-1].feature_index;
  }
  return largest > 0 ? 1.0 / largest : 1.0;
}

}  // namespace corvafit
