#include "svm.h"

namespace svm {

// Placeholders until the model file lands.
int save_model(const char*, const model*) { return -1; }
model* load_model(const char*) { return nullptr; }

}  // namespace svm
