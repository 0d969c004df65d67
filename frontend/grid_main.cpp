/*
 * Hands the command line to run_grid with an executor that outlives the call.
 */
#include "grid.h"
#include "memory_policy.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  corvafit::local_executor executor;
  return corvafit::run_grid(argc, argv, executor);
}
