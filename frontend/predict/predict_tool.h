// corvafit-predict: applies a model file to a test file.
#pragma once

#include "common/predictions.h"

namespace corvafit {

// The whole program; returns the exit code.
int predict_program(int argc, char** argv);

}  // namespace corvafit
