// corvafit-local: predicts a test file with local models trained on each instance's nearest
// training instances.
#pragma once

namespace corvafit {

// The whole program; returns the exit code.
int local_program(int argc, char** argv);

}  // namespace corvafit
