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

// A class label reaches an int conversion in training, which no value beyond the int range
// survives without undefined behaviour.
bool labels_fit_int(const training_set& set, const std::string& path, std::string& error) {
  for (int i = 0; i < set.prob.count; ++i) {
    const double label = set.prob.targets[i];
    if (!corvafit::label_fits_int(label)) {
      char text[64];
      std::snprintf(text, sizeof(text), "%g", label);
      error = path + ":" + std::to_string(i + 1) + ": class label " + text +
              " is outside the int range";
      return false;
    }
  }
  return true;
}

}  // namespace

corvafit::cv_options cv_options_of(const estimate_words& words) {
  corvafit::cv_options kind;
  kind.kind = words.global ? corvafit::global_cv : corvafit::local_cv;
  kind.stratified = words.stratified ? 1 : 0;
  return kind;
}

parse_status parse_with_estimate_words(int argc, char** argv, bool take_global, options& out,
                                       std::string& error) {
  std::vector<const char*> args(argv, argv + argc);
  estimate_words words;
  if (!take_estimate_words(args, take_global, words, error)) return parse_status::usage;
  const parse_status status = parse_options(static_cast<int>(args.size()), args.data(), out);
  out.estimate = words;
  return status;
}

bool read_checked_training_set(options& opts, training_set& set, std::string& error,
                               uint64_t* text_hash) {
  if (!read_training_file(opts.input_file_name, set, error, text_hash)) return false;
  // An explicit -g 0 is taken like the default. A file without any pair would make it 1/0; every
  // kernel value is then the same for any finite gamma, and 1 keeps the model finite.
  if (opts.params.gamma == 0) opts.params.gamma = set.max_index > 0 ? 1.0 / set.max_index : 1.0;

  const int type = opts.params.svm_type;
  if (corvafit::is_classification(type) && !labels_fit_int(set, opts.input_file_name, error))
    return false;

  settings_refusal refusal = refusal_of(corvafit::check_params_code(set.prob, opts.params));
  if (refusal.message == nullptr) refusal = check_run(opts, set.prob.count);
  if (refusal.message == nullptr)
    refusal.message = check_estimate_words(opts.estimate, type, opts.validation_mode);
  if (refusal.message != nullptr) {
    // The message line is as scripts expect it; the next says which setting caused it.
    opts.refusal = refusal;
    error = std::string("Error: ") + refusal.message;
    const std::string cause = cause_of_refusal(opts, refusal);
    if (!cause.empty()) error += "\n" + cause;
    return false;
  }
  return true;
}

const char non_finite_training_message[] =
    "training produced non-finite values; the feature values are too large (scale the data with "
    "corvafit-scale)";

const char* non_finite_training_message_for(const corvafit::train_params& params) {
  if (params.svm_type == corvafit::c_svc)
    for (int k = 0; k < params.weight_count; ++k)
      if (params.weight[k] == 0)
        return "training produced non-finite values: a class weight of 0 leaves the offset of "
               "that class's pairs infinite (leave the class out of the training file, or give "
               "it a small positive weight)";
  // nu = 0 passes the parameter check, but leaves no coefficient to carry the offset.
  if ((params.svm_type == corvafit::nu_svc || params.svm_type == corvafit::one_class ||
       params.svm_type == corvafit::nu_svr) &&
      params.nu == 0)
    return "training produced non-finite values: nu = 0 leaves every coefficient at 0 (give nu "
           "a value above 0)";
  return non_finite_training_message;
}

std::string training_summary(const corvafit::model& m, long long updates, double seconds) {
  const int type = m.params.svm_type;
  std::string text = "trained ";
  if (corvafit::is_classification(type)) {
    const int k = m.nr_class;
    const int pairs = k * (k - 1) / 2;
    text += std::to_string(k) + (k == 1 ? " class, " : " classes, ") + std::to_string(pairs) +
            (pairs == 1 ? " pair" : " pairs");
  } else {
    text += corvafit::svm_type_words[type];
  }
  char tail[160];
  std::snprintf(tail, sizeof(tail), ": %d support vector%s, %lld solver update%s, %.3g s",
                m.total_sv, m.total_sv == 1 ? "" : "s", updates, updates == 1 ? "" : "s", seconds);
  return text + tail;
}

// Through the programs' shared output rules rather than corvafit::save_model, so that the model
// file is guarded like every other output (links, devices, interrupts).
bool save_model_file(const std::string& path, const corvafit::model* m, std::string& error) {
  output_file out;
  errno = 0;
  bool ok = out.open({path}, error);
  if (ok && corvafit::save_model_to_descriptor(out.descriptor(), m) != 0) {
    error = std::strerror(errno != 0 ? errno : EIO);
    ok = false;
  } else if (ok && !out.commit(error)) {
    ok = false;
  }
  if (ok) return true;
  // The output guard names the file an output file; this message has always said model file.
  const std::string guard_prefix = "can't write output file " + path + ": ";
  if (error.compare(0, guard_prefix.size(), guard_prefix) == 0) error.erase(0, guard_prefix.size());
  error = "can't write model file " + path + ": " + error;
  return false;
}

bool save_model_file(const std::string& path, const corvafit::model* m) {
  std::string ignored;
  return save_model_file(path, m, ignored);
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

  error = opts.validation_mode ? std::string() : check_model_file_name(opts);
  if (!error.empty()) return refuse(error);
  // -v writes no model file, so only training can overwrite its own input.
  if (!opts.validation_mode &&
      !check_outputs({{opts.input_file_name}},
                     {{opts.model_file_name, dash_name::file, file_kind::model}}, error))
    return refuse(error);

  training_set set;
  const program_step reading("reading", opts.input_file_name);
  if (!read_checked_training_set(opts, set, error)) return refuse(error);
  for (const std::string& warning : opts.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  for (const std::string& warning : training_warnings(set.prob, opts.params))
    std::fprintf(stderr, "%s\n", warning.c_str());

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
      fail(opts, non_finite_training_message_for(opts.params));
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
