// The trainer's whole run (corvafit), shared by the plain program and the MPI build.
#pragma once

#include <string>

#include "common/options.h"
#include "common/reader.h"
#include "common/training.h"
#include "corvafit/svm.h"

namespace corvafit {

// Carries out the cross-validation of -v: fills the predictions and held-out scores of every
// instance of prob, as corvafit::cross_validate_scored_with does.
using cross_validation_runner = void (*)(const corvafit::problem& prob,
                                         const corvafit::train_params& params, int fold_count,
                                         const corvafit::cv_options& kind,
                                         corvafit::cv_outcome& out);

// Takes the estimate words out of argv (--global where take_global), then parses the rest as
// parse_options does; a bad --seed comes back as parse_status::usage with its message in
// error.
parse_status parse_with_estimate_words(int argc, char** argv, bool take_global, options& out,
                                       std::string& error);

// Lets another build change how parts of the run are executed; null members keep the plain
// behaviour.
struct trainer_hooks {
  cross_validation_runner cross_validate = nullptr;  // null: corvafit::cross_validate_scored_with
  // Called once in training mode, after every check and before training starts.
  void (*before_training)() = nullptr;
  // Trains the model of corvafit::train_model; null: corvafit::train_model.
  corvafit::model* (*train)(const corvafit::problem& prob,
                            const corvafit::train_params& params) = nullptr;
};

// Parses the command line, reads the training file, then trains and saves a model or reports a
// cross-validation. Returns the exit code; usage errors end the process with exit code 1.
int run_trainer(int argc, char** argv, const trainer_hooks& hooks = {});

}  // namespace corvafit
