// Class labels as training groups them.
#pragma once

#include <cstdint>

#include "corvafit/svm.h"

namespace corvafit {

// Truncation toward zero. Values no int can hold, and NaN, would be undefined behaviour in a
// plain cast; they map to INT32_MIN, as the hardware conversion does, and so form one class.
inline int class_label(double target) {
  return label_fits_int(target) ? static_cast<int>(target) : INT32_MIN;
}

}  // namespace corvafit
