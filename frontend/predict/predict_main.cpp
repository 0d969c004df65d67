#include "predict/predict_tool.h"
#include "common/program_failure.h"

int main(int argc, char** argv) {
  return corvafit::run_program([&] { return corvafit::predict_program(argc, argv); });
}
