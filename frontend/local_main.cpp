/*
 * Sets the memory policy, then runs the local prediction under run_program.
 */
#include "local_tool.h"
#include "memory_policy.h"
#include "program_failure.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  return corvafit::run_program([&] { return corvafit::local_program(argc, argv); });
}
