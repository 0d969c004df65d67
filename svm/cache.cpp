#include "svm.h"

namespace svm {}  // namespace svm
