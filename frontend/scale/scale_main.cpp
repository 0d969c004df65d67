/*
 * Hands the scaling program to run_program, whose result becomes the exit status.
 */
#include "common/program_failure.h"
#include "scale/scale.h"

int main(int argc, char** argv) {
  return corvafit::run_program([&] { return corvafit::scale_program(argc, argv); });
}
