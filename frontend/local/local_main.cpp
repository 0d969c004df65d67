/*
 * Runs local_program within run_program and passes on the exit code.
 */
#include "common/memory_policy.h"
#include "common/program_failure.h"
#include "local/local_tool.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  return corvafit::run_program([&] { return corvafit::local_program(argc, argv); });
}
