#include "svm.h"

namespace svm {

// Placeholders until prediction lands.
void decision_values(const model*, const sparse_entry*, double*) {}
double predict(const model*, const sparse_entry*) { return 0; }

}  // namespace svm
