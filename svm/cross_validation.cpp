#include "random.h"
#include "svm.h"

namespace svm {

// Placeholder until cross-validation lands.
void cross_validate(const problem&, const train_params&, int, double*) {}

}  // namespace svm
