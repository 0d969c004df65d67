// corvafit: trains a model or reports a cross-validation (see trainer.h).
#include "memory_policy.h"
#include "program_failure.h"
#include "trainer.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  return corvafit::run_program([&] { return corvafit::run_trainer(argc, argv); });
}
