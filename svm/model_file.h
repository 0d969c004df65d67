// The model file's writer for callers that manage the output file themselves (the programs, which
// guard every output the same way).
#pragma once

#include "svm.h"

namespace corvafit {

// Writes m in the model file format to the open descriptor fd; false when a write failed or m
// cannot be written (the same models that save_model refuses).
bool write_model_to_descriptor(int fd, const model* m);

}  // namespace corvafit
