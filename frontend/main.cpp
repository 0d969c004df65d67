// corvafit: trains a model or reports a cross-validation (see trainer.h).
#include "trainer.h"

int main(int argc, char** argv) { return corvafit::run_trainer(argc, argv); }
