/*
 * Runs predict_program within run_program and passes on the exit code.
 */
#include "common/program_failure.h"
#include "predict/predict_tool.h"

int main(int argc, char** argv) {
  return corvafit::run_program([&] { return corvafit::predict_program(argc, argv); });
}
