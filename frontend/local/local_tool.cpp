/*
 * Predicts a test file with a model per test instance or, for classification with -b 1, with a
 * single model of the whole training file. local_program settles the options and the output name
 * first, then reads the training file and the test file, predicts, and only then writes the output
 * and the summary. Both ways of predicting leave their results in text, predicted and
 * metrics_text, which the common ending writes out.
 */
#include "local/local_tool.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/data_warnings.h"
#include "common/help.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/output_file.h"
#include "common/predictions.h"
#include "common/program_failure.h"
#include "common/progress.h"
#include "common/reader.h"
#include "common/training.h"

namespace corvafit {

namespace {

const char local_usage_text[] =
    "Usage: corvafit-local [training options] training_file test_file [output_file]\n"
    "Predicts every test instance with a model trained on its nearest training instances.\n"
    "training options: those of corvafit but -v (-s -t -d -g -r -c -n -p -m -e -h -b -wi -f);\n"
    "-f ratio: the neighbourhood, max(1, floor(n x ratio)) of the n training instances\n"
    "(default 0.05)\n";

const char local_help_details[] =
    "The neighbours of a test instance are the training instances nearest to it in the kernel's\n"
    "feature space, nearest first, equal distances in training-file order; its model is trained\n"
    "on them in that order, as corvafit -v trains the model of a held-out instance. With -b 1,\n"
    "classification predicts with the probability estimates of one model trained on the whole\n"
    "training file, as corvafit -v -b 1 does within each fold, and output_file gets them as\n"
    "corvafit-predict -b 1 writes them; regression's predictions are those of -b 0.\n"
    "output_file has the form of corvafit-predict's (\"-\" is standard output, and the summary\n"
    "then goes to standard error); without it only the summary is printed.\n"
    "\n"
    "--metrics adds to the summary the metrics of corvafit-predict --metrics; ROC AUC and log\n"
    "loss need -b 1 here (local models keep no decision values).\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

// Ends the program's work after a failure: prints the message, releases the parameters and gives
// the exit code for the caller to return.
int refuse(options& opts, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  corvafit::destroy_params(&opts.params);
  return 1;
}

// One prediction a line, in the shortest digits that read back to the same double.
std::string plain_text(const std::vector<double>& predicted) {
  std::string text;
  for (double value : predicted) {
    append_real(text, value);
    text += '\n';
  }
  return text;
}

}  // namespace

int local_program(int argc, char** argv) {
  const int answered =
      answer_help_or_version(argc, argv, {"corvafit-local", local_usage_text, local_help_details});
  // A negative answer means that neither help nor version was asked for and the work goes on.
  if (answered >= 0) return answered;
  // Has to come before the loop below, which would count --metrics as an option and skip the word
  // after it as its value.
  const bool metrics = take_whole_word(argc, argv, "--metrics");

  // Training options come in pairs; the training file is the first other word.
  int i = 1;
  while (i < argc && argv[i][0] == '-') i += 2;
  // Needs two words from i on and allows a third. For "-t 2 train test out" argc is 6 and i is 3,
  // so both tests pass. An option that lacks its value carries i beyond argc and is caught here
  // too.
  if (i + 1 >= argc || i + 3 < argc) {
    std::fputs(local_usage_text, stdout);
    return 1;
  }
  const std::string test_path = argv[i + 1];
  const bool has_output = i + 2 < argc;
  const std::string output_path = has_output ? argv[i + 2] : std::string();
  // The program name up to and including the training file, so that parse_options sees a command
  // line in the form of the trainer's.
  std::vector<const char*> training_args(argv, argv + i + 1);
  options opts;
  switch (parse_options(static_cast<int>(training_args.size()), training_args.data(), opts)) {
    case parse_status::ok:
      break;
    // Names the offending word, then goes on to the usage text.
    case parse_status::unknown_option:
      std::fprintf(stderr, "unknown option\n  option word: %s\n", opts.stopped_at.c_str());
      [[fallthrough]];
    case parse_status::usage:
      std::fputs(local_usage_text, stdout);
      return 1;
    case parse_status::no_memory:
      return refuse(opts, "Error: not enough memory for the class weights");
    case parse_status::refused:
      return refuse(opts, "Error: " + opts.value_error);
  }
  if (opts.validation_mode) return refuse(opts, "Error: -v has no meaning for corvafit-local");
  for (const std::string& warning : opts.warnings) std::fprintf(stderr, "%s\n", warning.c_str());

  std::string error;
  const output_name output{output_path, dash_name::standard_stream, file_kind::predictions};
  std::vector<output_name> outputs;
  if (has_output) outputs.push_back(output);
  // Checked before any file is read, so that a refused output name costs no training.
  if (!check_outputs({{opts.input_file_name}, {test_path, dash_name::standard_stream}}, outputs,
                     error))
    return refuse(opts, error);

  training_set train;
  // The step needs a name: a temporary would be destroyed at the end of this statement, before the
  // reading starts.
  const program_step reading("reading", opts.input_file_name);
  if (!read_checked_training_set(opts, train, error)) return refuse(opts, error);
  const corvafit::train_params& params = opts.params;
  const bool classification = corvafit::is_classification(params.svm_type);
  for (const std::string& warning : training_warnings(train.prob, params))
    std::fprintf(stderr, "%s\n", warning.c_str());
  training_set test;
  const program_step reading_test("reading", test_path);
  if (!read_training_file(test_path, test, error)) return refuse(opts, error);
  const program_step predicting("predicting", test_path);

  // The summary and the warnings take the form of a model of these settings.
  corvafit::model shape{};
  // Only the parameters are filled in; shape serves the summary and the metrics and makes no
  // predictions.
  shape.params = params;
  std::string text;
  std::vector<double> predicted;
  std::string metrics_text;
  // Regression with -b 1 takes the other branch, as its predictions are those of -b 0.
  if (params.probability != 0 && classification) {
    const model_owner whole(corvafit::train_model(train.prob, params));
    // Checked before predicting, so that no figures come from a model with infinite or NaN values.
    if (!whole || !corvafit::model_is_finite(whole.get()))
      return refuse(opts, "Error: " + non_finite_training_message_for(params, train.prob));
    for (const std::string& warning : prediction_warnings(*whole, test.prob))
      std::fprintf(stderr, "%s\n", warning.c_str());
    progress_meter meter("predicting");
    prediction_result result =
        predict_instances(*whole, test.prob, prediction_kind::probability, &meter, metrics);
    if (metrics && test.prob.count > 0)
      metrics_text = prediction_metrics(*whole, test.prob, result);
    // Moved out only after prediction_metrics has read the result.
    text = std::move(result.text);
    predicted = std::move(result.predicted);
  } else {
    for (const std::string& warning : local_prediction_warnings(train.prob, params, test.prob))
      std::fprintf(stderr, "%s\n", warning.c_str());
    // local_predict writes through a bare pointer, so every element must exist beforehand.
    predicted.assign(static_cast<size_t>(test.prob.count), 0.0);
    start_terminal_progress("local prediction");
    corvafit::set_progress_callback(terminal_progress);
    const int bad = corvafit::local_predict(train.prob, params, test.prob.rows, test.prob.count,
                                            predicted.data());
    // The callback and the progress line are ended before bad is looked at, so the refusal below
    // starts from a finished line.
    corvafit::set_progress_callback(nullptr);
    end_terminal_progress();
    // A nu-SVC neighbourhood whose classes cannot meet nu leaves its offsets undefined, as in
    // -v, whose figures count such predictions: not a sign of overflowing data there.
    if (bad >= 0 && params.svm_type != corvafit::nu_svc) {
      return refuse(opts, "Error: " + non_finite_training_message_for(params, train.prob) +
                              "\n  the local model of " + test_path + " line " +
                              std::to_string(bad + 1));
    }
    text = plain_text(predicted);
    // Local models keep no decision values: the metrics of the labels (or values) alone.
    if (metrics && test.prob.count > 0) {
      prediction_result labels_only;
      // A copy, since the summary below still needs predicted.
      labels_only.predicted = predicted;
      metrics_text = prediction_metrics(shape, test.prob, labels_only);
    }
  }
  const program_step writing("writing", output_path);
  // Written before the summary, so a failed output leaves no summary that suggests success.
  if (has_output && !write_output(output, text, error)) return refuse(opts, error);

  // Without an output file the path is empty, and the summary goes to standard output.
  std::FILE* summary = output_path == "-" ? stderr : stdout;
  std::fputs(summarize_predictions(shape, test.prob, predicted).c_str(), summary);
  std::fputs(metrics_text.c_str(), summary);
  // Released only now because shape, a copy of these parameters, was still read for the summary.
  corvafit::destroy_params(&opts.params);
  // Standard output is buffered, so a full disk may show only at the flush; ferror also catches a
  // write that failed earlier.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("Error: can't write to standard output\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace corvafit
