// The trainer's whole run (corvafit), shared by the plain program and the MPI build.
#pragma once

#include <string>

#include "common/options.h"
#include "common/reader.h"
#include "corvafit/svm.h"

namespace corvafit {

// Reads the training file of opts into set and runs every check a run makes before its work:
// the default gamma, class labels that fit an int, the library's and the front end's checks.
// False with the message to print (without a line feed) in error.
// text_hash as for read_training_file.
bool read_checked_training_set(options& opts, training_set& set, std::string& error,
                               uint64_t* text_hash = nullptr);

// The line that ends a training on a terminal: "trained 3 classes, 3 pairs: 45 support vectors,
// 1234 solver updates, 0.52 s" (for one-class and regression the formulation's name instead).
std::string training_summary(const corvafit::model& m, long long updates, double seconds);

// Why a model that corvafit::model_is_finite refuses is not written (without "Error: " and a line
// feed).
extern const char non_finite_training_message[];
// The same for the settings that trained it: a class weight of 0 leaves its pairs without an
// offset (infinite), which is no fault of the data.
const char* non_finite_training_message_for(const corvafit::train_params& params);

// Writes the model file under the programs' output rules; false when it could not be written,
// with "can't write model file <path>: <reason>" in error.
bool save_model_file(const std::string& path, const corvafit::model* m, std::string& error);
bool save_model_file(const std::string& path, const corvafit::model* m);

// Carries out the cross-validation of -v: fills the predictions and held-out scores of every
// instance of prob, as corvafit::cross_validate_scored_with does.
using cross_validation_runner = void (*)(const corvafit::problem& prob,
                                         const corvafit::train_params& params, int fold_count,
                                         const corvafit::cv_options& kind,
                                         corvafit::cv_outcome& out);

// The plan options that the words of a command line ask for.
corvafit::cv_options cv_options_of(const estimate_words& words);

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
