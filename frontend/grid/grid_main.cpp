/*
 * Enters the grid program with a local_executor, run_grid's result passing back through
 * run_program.
 */
#include "common/memory_policy.h"
#include "common/program_failure.h"
#include "grid/grid.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  return corvafit::run_program([&] {
    corvafit::local_executor executor;
    return corvafit::run_grid(argc, argv, executor);
  });
}
