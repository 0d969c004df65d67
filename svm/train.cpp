#include "svm.h"

namespace svm {

// Placeholder until training lands.
model* train_model(const problem&, const train_params&) { return nullptr; }

}  // namespace svm
