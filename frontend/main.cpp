// The trainer: reads a training set, then trains and saves a model or reports a cross-validation.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "reader.h"
#include "regression_fit.h"
#include "svm.h"

namespace {

using corvafit::options;

[[noreturn]] void fail(options& opts, const char* message) {
  std::fprintf(stderr, "Error: %s\n", message);
  svm::destroy_params(&opts.params);
  std::exit(1);
}

// A class label reaches an int conversion in training, which no value beyond the int range
// survives without undefined behaviour.
bool labels_fit_int(const corvafit::training_set& set, const std::string& path,
                    std::string& error) {
  for (int i = 0; i < set.prob.count; ++i) {
    const double label = set.prob.targets[i];
    if (!(label > -2147483649.0 && label < 2147483648.0)) {
      char text[64];
      std::snprintf(text, sizeof(text), "%g", label);
      error = path + ":" + std::to_string(i + 1) + ": class label " + text +
              " is outside the int range";
      return false;
    }
  }
  return true;
}

void report_cross_validation(const svm::problem& prob, const svm::train_params& params,
                             int fold_count) {
  const int count = prob.count;
  std::vector<double> predictions(count);
  // The progress line appears only on a terminal and is erased before the numbers are printed.
  corvafit::start_terminal_progress("cross-validation");
  svm::set_progress_callback(corvafit::terminal_progress);
  svm::cross_validate(prob, params, fold_count, predictions.data());
  svm::set_progress_callback(nullptr);
  corvafit::end_terminal_progress();

  if (params.svm_type == svm::epsilon_svr || params.svm_type == svm::nu_svr) {
    const corvafit::regression_fit fit = corvafit::fit_of(predictions.data(), prob.targets, count);
    std::printf("%g\n", fit.mean_squared_error);
    std::printf("%g\n", fit.squared_correlation);
  } else {
    int correct = 0;
    for (int i = 0; i < count; ++i)
      if (predictions[i] == prob.targets[i]) ++correct;
    std::printf("%g\n", correct * 100.0 / count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  switch (corvafit::parse_options(argc, argv, opts)) {
    case corvafit::parse_status::ok:
      break;
    case corvafit::parse_status::unknown_option:
      std::fputs("unknown option\n", stderr);
      corvafit::print_usage_and_exit();
    case corvafit::parse_status::usage:
      corvafit::print_usage_and_exit();
    case corvafit::parse_status::no_memory:
      fail(opts, "not enough memory for the class weights");
  }

  corvafit::training_set set;
  std::string error;
  if (!corvafit::read_training_file(opts.input_file_name, set, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    svm::destroy_params(&opts.params);
    return 1;
  }
  // An explicit -g 0 is taken like the default; with no pair in the file this is infinity.
  if (opts.params.gamma == 0) opts.params.gamma = 1.0 / set.max_index;

  const int type = opts.params.svm_type;
  if ((type == svm::c_svc || type == svm::nu_svc) &&
      !labels_fit_int(set, opts.input_file_name, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    svm::destroy_params(&opts.params);
    return 1;
  }

  if (const char* message = svm::check_params(set.prob, opts.params)) fail(opts, message);
  if (const char* message = corvafit::check_run(opts, set.prob.count)) fail(opts, message);

  if (opts.validation_mode) {
    report_cross_validation(set.prob, opts.params, opts.fold_count);
  } else {
    svm::model* trained = svm::train_model(set.prob, opts.params);
    if (trained == nullptr) fail(opts, "training produced no model");
    if (svm::save_model(opts.model_file_name.c_str(), trained) != 0) {
      svm::destroy_model(trained);
      const std::string message = "can't write model file " + opts.model_file_name;
      fail(opts, message.c_str());
    }
    svm::destroy_model(trained);
  }

  svm::destroy_params(&opts.params);
  // The numbers of -v are the run's result: a failed write to standard output is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("Error: can't write to standard output\n", stderr);
    return 1;
  }
  return 0;
}
