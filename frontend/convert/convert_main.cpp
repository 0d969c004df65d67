/*
 * Runs the converter inside run_program and returns its result as exit code.
 */
#include "common/program_failure.h"
#include "convert/convert.h"

int main(int argc, char** argv) {
  return corvafit::run_program([&] { return corvafit::convert_program(argc, argv); });
}
