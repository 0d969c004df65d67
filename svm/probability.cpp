/*
 * Answers with the plain prediction, leaving the caller's estimates array unwritten, and gives
 * zero for A, B and the Laplace sigma whatever the problem holds.
 */
#include "probability.h"

namespace svm {

// Placeholders until probability estimates land.
double predict_probability(const model* m, const sparse_entry* x, double*) { return predict(m, x); }
void estimate_sigmoid_params(const problem&, const train_params&, double, double, double& A,
                             double& B) {
  A = 0;
  B = 0;
}
double estimate_laplace_sigma(const problem&, const train_params&) { return 0; }

}  // namespace svm
