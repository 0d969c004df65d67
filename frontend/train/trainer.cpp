// The trainer: reads a training set, then trains and saves a model or reports a cross-validation.
#include "train/trainer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/cv_report.h"
#include "common/data_warnings.h"
#include "common/help.h"
#include "common/options.h"
#include "common/output_file.h"
#include "common/program_failure.h"
#include "common/progress.h"
#include "common/reader.h"
#include "corvafit/svm.h"

namespace corvafit {
namespace {

[[noreturn]] void fail(options& opts, const char* message) {
  std::fprintf(stderr, "Error: %s\n", message);
  corvafit::destroy_params(&opts.params);
  std::exit(1);
}

void report_cross_validation(const corvafit::problem& prob, const corvafit::train_params& params,
                             const std::function<void(corvafit::cv_outcome&)>& runner,
                             bool metrics) {
  corvafit::cv_outcome outcome;
  // The progress line appears only on a terminal and is erased before the numbers are printed.
  start_terminal_progress("cross-validation");
  corvafit::set_progress_callback(terminal_progress);
  runner(outcome);
  corvafit::set_progress_callback(nullptr);
  end_terminal_progress();
  outcome.predictions.resize(static_cast<size_t>(prob.count > 0 ? prob.count : 0));

  std::fputs(cross_validation_report(prob, params.svm_type, outcome.predictions.data()).c_str(),
             stdout);
  // Standard output carries the figures of -v alone, so the metrics go beside them.
  if (metrics) {
    std::fflush(stdout);
    std::fputs(cross_validation_metrics(prob, params.svm_type, outcome).c_str(), stderr);
  }
}

}  // namespace

parse_status parse_with_estimate_words(int argc, char** argv, bool take_global, options& out,
                                       std::string& error) {
  std::vector<const char*> args(argv, argv + argc);
  estimate_words words;
  if (!take_estimate_words(args, take_global, words, error)) return parse_status::usage;
  const parse_status status = parse_options(static_cast<int>(args.size()), args.data(), out);
  out.estimate = words;
  if (status == parse_status::ok) apply_solver_words(words, out.params);
  return status;
}

int run_trainer(int argc, char** argv, const trainer_hooks& hooks) {
  const int answered = answer_help_or_version(argc, argv, {"corvafit", usage_text, help_details});
  if (answered >= 0) return answered;

  const bool metrics = take_whole_word(argc, argv, "--metrics");
  options opts;
  std::string error;
  switch (parse_with_estimate_words(argc, argv, true, opts, error)) {
    case parse_status::ok:
      break;
    case parse_status::unknown_option:
      std::fprintf(stderr, "unknown option\n  option word: %s\n", opts.stopped_at.c_str());
      print_usage_and_exit();
    case parse_status::usage:
      if (!error.empty()) fail(opts, error.c_str());
      print_usage_and_exit();
    case parse_status::no_memory:
      fail(opts, "not enough memory for the class weights");
    case parse_status::refused:
      fail(opts, opts.value_error.c_str());
  }

  // A refusal's line comes first, for scripts that read it; the warnings about the command line
  // follow it (those about the refused values are part of its cause line).
  const auto refuse = [&](const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    for (const std::string& warning : warnings_beside(opts, opts.refusal))
      std::fprintf(stderr, "%s\n", warning.c_str());
    corvafit::destroy_params(&opts.params);
    return 1;
  };

  error = check_after_training_file(opts);
  if (!error.empty()) return refuse(error);
  if (!opts.validation_mode && arguments_look_swapped(opts.input_file_name, opts.model_file_name))
    return refuse("Error: the arguments look swapped: training file first (corvafit " +
                  opts.model_file_name + " " + opts.input_file_name + ")");
  // -v writes no model file, so only training can overwrite its own input.
  if (!opts.validation_mode &&
      !check_outputs({{opts.input_file_name}},
                     {{opts.model_file_name, dash_name::file, file_kind::model}}, error))
    return refuse(error);

  training_set set;
  const program_step reading("reading", opts.input_file_name);
  if (!read_checked_training_set(opts, set, error)) return refuse(error);
  // Training alone has no figures to add to, as --global has no folds: refused where that is.
  if (metrics && !opts.validation_mode)
    return refuse("Error: --metrics needs cross-validation (-v n)");
  for (const std::string& warning : opts.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  for (const std::string& warning : training_warnings(set.prob, opts.params))
    std::fprintf(stderr, "%s\n", warning.c_str());
  if (const std::string w = landmark_count_warning(opts.estimate, set.prob.count); !w.empty())
    std::fprintf(stderr, "%s\n", w.c_str());

  // Every draw of the run (fold permutation, probability estimates) starts from the seed, 1
  // unless --seed gives another. A hook continues from this thread's generator instead.
  corvafit::run_options run;
  if (opts.estimate.seeded) run.seed = opts.estimate.seed;
  if (hooks.cross_validate || hooks.train) corvafit::set_random_seed(run.seed);
  if (opts.validation_mode) {
    const program_step validating("cross-validating on", opts.input_file_name);
    const corvafit::cv_options kind = cv_options_of(opts.estimate);
    report_cross_validation(
        set.prob, opts.params,
        [&](corvafit::cv_outcome& outcome) {
          if (hooks.cross_validate)
            hooks.cross_validate(set.prob, opts.params, opts.fold_count, kind, outcome);
          else
            corvafit::cross_validate_scored_with(set.prob, opts.params, opts.fold_count, kind,
                                                 outcome, run);
        },
        metrics);
  } else {
    const program_step training("training on", opts.input_file_name);
    if (hooks.before_training) hooks.before_training();
    // Progress and the summary appear only on a terminal, like the progress line of -v.
    const auto started = std::chrono::steady_clock::now();
    const long long updates_before = corvafit::solver_update_count();
    corvafit::set_training_progress_callback(terminal_training_progress);
    corvafit::set_solver_progress_callback(terminal_solver_progress);
    corvafit::model* trained = hooks.train ? hooks.train(set.prob, opts.params)
                                           : corvafit::train_model(set.prob, opts.params, {}, run);
    corvafit::set_solver_progress_callback(nullptr);
    corvafit::set_training_progress_callback(nullptr);
    end_terminal_progress();
    // Without instance weights train_model has no refusal: null means that memory ran out.
    if (trained == nullptr) throw std::bad_alloc();
    if (!corvafit::model_is_finite(trained)) {
      corvafit::destroy_model(trained);
      fail(opts, non_finite_training_message_for(opts.params, set.prob).c_str());
    }
    if (::isatty(STDERR_FILENO) == 1) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(
          stderr, "%s\n",
          training_summary(*trained, corvafit::solver_update_count() - updates_before, seconds)
              .c_str());
    }
    const program_step writing("writing", opts.model_file_name);
    if (!save_model_file(opts.model_file_name, trained, error)) {
      corvafit::destroy_model(trained);
      fail(opts, error.c_str());
    }
    corvafit::destroy_model(trained);
  }

  corvafit::destroy_params(&opts.params);
  // The numbers of -v are the run's result: a failed write to standard output is a failed run.
  if (const std::string failure = standard_output_failure(); !failure.empty()) {
    std::fprintf(stderr, "Error: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvafit
