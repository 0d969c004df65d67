// What every program that trains shares: the checked training set, the model file written
// under the output rules, the summary line and the messages of a model that is not finite.
#pragma once

#include <cstdint>
#include <string>

#include "common/estimate_words.h"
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
// The same for the settings and data that trained it: a class weight of 0 leaves its pairs
// without an offset (infinite), which is no fault of the data; nor is anything on data within
// [-1, 1], where the message names the kernel and its settings.
std::string non_finite_training_message_for(const corvafit::train_params& params,
                                            const corvafit::problem& prob);

// Writes the model file under the programs' output rules; false when it could not be written,
// with "can't write model file <path>: <reason>" in error.
bool save_model_file(const std::string& path, const corvafit::model* m, std::string& error);
bool save_model_file(const std::string& path, const corvafit::model* m);

// The plan options that the words of a command line ask for.
corvafit::cv_options cv_options_of(const estimate_words& words);

}  // namespace corvafit
