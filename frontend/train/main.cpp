// corvafit: trains a model or reports a cross-validation (see trainer.h).
#include "common/memory_policy.h"
#include "common/program_failure.h"
#include "train/trainer.h"

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  return corvafit::run_program([&] { return corvafit::run_trainer(argc, argv); });
}
