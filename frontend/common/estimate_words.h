// Whole words that choose how a run estimates, draws and solves: --global, --stratified,
// --seed=N, --solver=NAME and --landmarks=M.
// Like --help they are taken out of the command line before any option is parsed, so every
// other command line keeps its meaning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

struct estimate_words {
  bool global = false;      // -v by models trained on the other folds, not local ones
  bool stratified = false;  // folds with each class in proportion
  bool seeded = false;
  uint32_t seed = 1;  // the generator's state at the start of a run without --seed
  int solver = 0;     // corvafit::solver_type
  int landmarks = 0;  // 0: the exact kernel
};

// Removes the words from args (args[0] is the program name and stays). --global is taken only
// where take_global is set. False with a message (without a line feed) in error when --seed's
// value is not a whole number from 0 to 4294967295, --solver's is not a solver's name or
// --landmarks' is not a whole number of 1 or more.
bool take_estimate_words(std::vector<const char*>& args, bool take_global, estimate_words& out,
                         std::string& error);

// What the words demand of the run's settings, once they are parsed: null when the run may go
// on, otherwise a static message without a line feed.
const char* check_estimate_words(const estimate_words& words, int svm_type, bool validation_mode);

// Hands the solver words on to the training settings.
void apply_solver_words(const estimate_words& words, corvafit::train_params& params);

// The warning of --landmarks=M beyond the training set's count (all of it is then landmarks);
// empty otherwise.
std::string landmark_count_warning(const estimate_words& words, int instance_count);

}  // namespace corvafit
