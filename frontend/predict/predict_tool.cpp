/*
 * Predicts every instance of a test file with a saved model and compares the predictions with the
 * file's labels. predict_program takes the command line through read_command and paths_pass, loads
 * the model, collects the test set from test_reading, predicts, and leaves the writing to report.
 * The test file may be read on a second thread while the model loads, but its error is held back
 * until finish, so a refused model is reported first. Each stage relies on the checks of the one
 * before it and ends the program with exit code 1 when it fails.
 */
#include "predict/predict_tool.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/data_warnings.h"
#include "common/help.h"
#include "common/metrics.h"
#include "common/numbers.h"
#include "common/output_file.h"
#include "common/program_failure.h"
#include "common/progress.h"
#include "common/reader.h"
#include "common/regression_fit.h"

namespace corvafit {

namespace {

bool is_regression(const corvafit::model& m) {
  return m.params.svm_type == corvafit::epsilon_svr || m.params.svm_type == corvafit::nu_svr;
}

const char usage_text[] =
    "Usage: corvafit-predict [options] test_file model_file output_file\n"
    "options:\n"
    "-b probability_estimates: 1 to write class probabilities (classification) or report the "
    "Laplace scale (regression), 0 or 1 (default 0)\n";

const char help_details[] =
    "test_file has the training-file format; its labels are compared with the predictions\n"
    "(give any label, such as 0, to unlabeled data and ignore the summary). test_file \"-\" is\n"
    "standard input; output_file \"-\" is standard output, and the summary then goes to\n"
    "standard error. An output that is one of the inputs is refused.\n"
    "\n"
    "--metrics adds to the summary the confusion matrix, per-class precision, recall and F1,\n"
    "macro F1 and balanced accuracy (classification), ROC AUC for two classes (from decision\n"
    "values, or probabilities with -b 1) and log loss with -b 1; or for regression the mean\n"
    "absolute error and R^2 (the summary has the mean squared error and squared correlation).\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

// Returns the exit code, so that a caller can end with "return usage()".
int usage() {
  std::fputs(usage_text, stdout);
  return 1;
}

// Only a regular file is looked into: a pipe would lose what is read from it.
bool looks_like_model_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // Only the first 8 bytes count, and memcmp needs no NUL; a file shorter than that fails the test
  // on n.
  char start[9] = {};
  const size_t n = std::fread(start, 1, 8, f);
  std::fclose(f);
  return n == 8 && std::memcmp(start, "svm_type", 8) == 0;
}

// path opens what descriptor 0 holds (/dev/stdin, /proc/self/fd/0).
bool names_standard_input(const std::string& path) {
  // Device and inode together identify a file, so this also holds for an ordinary path when the
  // shell redirected standard input from that same file.
  struct stat named {};
  struct stat standard {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(STDIN_FILENO, &standard) == 0 &&
         named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

}  // namespace

namespace {

// Filled by read_command and only read by the later stages.
struct predict_command {
  prediction_kind kind = prediction_kind::plain;
  bool metrics = false;
  std::string test_path;
  std::string model_path;
  std::string output_path;
};

// The command line into command; -1 to go on, else the exit code.
int read_command(int argc, char** argv, predict_command& command) {
  const int answered =
      answer_help_or_version(argc, argv, {"corvafit-predict", usage_text, help_details});
  if (answered >= 0) return answered;
  // Taken out before the options are read, where its second character would make it an unknown
  // option.
  command.metrics = take_whole_word(argc, argv, "--metrics");
  int i = 1;
  // "-" alone is standard input or output, not an option.
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    // Each option takes the next word as its value, so one at the very end is incomplete.
    if (i + 1 >= argc) return usage();
    const char* value = argv[i + 1];
    switch (argv[i][1]) {
      case 'b':
        if (std::strcmp(value, "0") == 0) {
          // A repeated -b overrides the earlier one.
          command.kind = prediction_kind::plain;
        } else if (std::strcmp(value, "1") == 0) {
          command.kind = prediction_kind::probability;
        } else {
          std::fprintf(stderr, "Error: -b takes 0 or 1, not \"%s\"\n", value);
          return usage();
        }
        break;
      default:
        std::fprintf(stderr, "unknown option\n  option word: %s\n", argv[i]);
        return usage();
    }
    i += 2;
  }
  // Exactly three words must remain: test file, model file, output file.
  if (argc - i != 3) return usage();
  command.test_path = argv[i];
  command.model_path = argv[i + 1];
  command.output_path = argv[i + 2];
  return -1;
}

// The refusals that need no file read; false after the message.
bool paths_pass(const predict_command& command, const output_name& output) {
  const std::string& model_path = command.model_path;
  std::string error;
  // Comes first, before any file is opened, so that a clash between the output and an input is
  // found while both are untouched.
  if (!check_outputs({{command.test_path, dash_name::standard_stream}, {model_path}}, {output},
                     error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  // Both read from standard input would split one stream between them.
  if (command.test_path == "-" && names_standard_input(model_path)) {
    std::fprintf(stderr,
                 "Error: the test file and the model file %s are both standard input; give the "
                 "model file by its own name\n",
                 model_path.c_str());
    return false;
  }
  // Opened just to learn the reason for a failure: errno gives it here, while load_checked_model
  // can only say that the model is not valid.
  if (std::FILE* probe = std::fopen(model_path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    std::fprintf(stderr, "can't open model file %s: %s\n", model_path.c_str(),
                 std::strerror(errno));
    return false;
  }
  struct stat model_stat {};
  // On Linux fopen opens a directory for reading without complaint, so the type is asked for
  // separately. No call has failed at this point, hence the fixed EISDIR in place of errno.
  if (::stat(model_path.c_str(), &model_stat) == 0 && S_ISDIR(model_stat.st_mode)) {
    std::fprintf(stderr, "can't open model file %s: %s\n", model_path.c_str(),
                 std::strerror(EISDIR));
    return false;
  }
  return true;
}

using model_ptr = model_owner;

// The model, when it loads and can give what kind asks; null after the message.
model_ptr load_checked_model(const predict_command& command) {
  const std::string& model_path = command.model_path;
  model_ptr m(corvafit::load_model(model_path.c_str()));
  if (!m) {
    std::fprintf(stderr, "%s: not a valid model file\n", model_path.c_str());
    // A hint for swapped arguments. With "-" or a pipe as the test file the answer is false and
    // nothing is consumed.
    if (looks_like_model_file(command.test_path)) {
      std::fputs(
          "  the test file is a model file: the test file comes first, then the model file\n",
          stderr);
    }
    return nullptr;
  }
  // Asked before prediction starts, since neither a one-class model nor one trained without -b 1
  // can give probabilities.
  if (command.kind == prediction_kind::probability) {
    if (m->params.svm_type == corvafit::one_class) {
      std::fputs("Error: one-class models give no probability estimates\n", stderr);
      return nullptr;
    }
    if (corvafit::has_probability_model(m.get()) == 0) {
      std::fprintf(stderr,
                   "Error: the model in %s carries no probability information (train it with "
                   "-b 1)\n",
                   model_path.c_str());
      return nullptr;
    }
  }
  return m;
}

// A regular test file is read on a thread of its own while the model loads, and the model's
// refusals still come first. Anything else (standard input, a pipe) is read after the model, as
// a refused model must not wait for a stream that may never end.
class test_reading {
 public:
  // The thread starts in the body, not in the initializer list: run writes to set_, error_ and
  // failure_, which are declared after thread_ and would not be constructed yet.
  explicit test_reading(const std::string& path) : path_(path) {
    struct stat st {};
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      thread_ = std::thread([this] { run(); });
  }
  // Covers the early return after a refused model; destroying a std::thread that is still joinable
  // would terminate the program.
  ~test_reading() { abandon(); }
  test_reading(const test_reading&) = delete;
  test_reading& operator=(const test_reading&) = delete;

  // Ends a reading under way, whose result is not wanted.
  void abandon() {
    // Relaxed order is enough, because the flag publishes no other data and the join below does
    // the synchronizing.
    stop_.store(true, std::memory_order_relaxed);
    // The join lasts until the reader notices the flag. After finish the thread is no longer
    // joinable and this does nothing.
    if (thread_.joinable()) thread_.join();
  }

  // The test set into out, or false with the reader's message.
  bool finish(training_set& out, std::string& error) {
    // Joining makes all that run wrote visible here, so the members need no lock. Without a thread
    // the reading happens now, on the caller's thread. To be called once: the set is moved out
    // below, and a second call would read the path again.
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run();
    }
    // An exception from the reading surfaces here, on the caller's thread, as if the file had been
    // read in place.
    if (failure_) std::rethrow_exception(failure_);
    out = std::move(set_);
    error = error_;
    return read_;
  }

 private:
  void run() {
    try {
      // Nothing may escape from here: an exception that leaves a thread's function ends the whole
      // program.
      read_ = read_training_file(path_, set_, error_, nullptr, &stop_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const std::string path_;
  // Written by abandon while run may be reading it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  training_set set_;
  std::string error_;
  // Stays false if the reading throws, but finish then rethrows before looking at it.
  bool read_ = false;
  std::exception_ptr failure_;
};

// Writes the predictions and the summary; returns the exit code.
int report(const predict_command& command, const output_name& output, const corvafit::model& m,
           const training_set& test, const prediction_result& result) {
  std::string error;
  // The predictions go first; if they cannot be written there is no summary either.
  if (!write_output(output, result.text, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // With the predictions on standard output the summary moves out of their way.
  std::FILE* summary = command.output_path == "-" ? stderr : stdout;
  if (command.kind == prediction_kind::probability && is_regression(m)) {
    std::fprintf(summary, "Laplace scale of the residuals: %g\n", corvafit::get_svr_sigma(&m));
  }
  std::fputs(summarize_predictions(m, test.prob, result.predicted).c_str(), summary);
  if (command.metrics && test.prob.count > 0)
    std::fputs(prediction_metrics(m, test.prob, result).c_str(), summary);
  // Cleared so that an old error is not given as the reason; if the flush fails without setting
  // errno, EIO stands in.
  errno = 0;
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "can't write the summary to standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  return 0;
}

}  // namespace

int predict_program(int argc, char** argv) {
  predict_command command;
  // Help and version end here with code 0, a bad command line with 1; -1 goes on.
  if (const int code = read_command(argc, argv, command); code >= 0) return code;
  const output_name output{command.output_path, dash_name::standard_stream, file_kind::predictions};
  if (!paths_pass(command, output)) return 1;

  // A regular test file is being read from here on. A return before finish runs the destructor,
  // which stops the reading and waits for it.
  test_reading reading(command.test_path);
  const program_step loading("loading", command.model_path);
  const model_ptr m = load_checked_model(command);
  if (!m) return 1;
  // Made from m and declared after it, so it is destroyed before the model.
  const corvafit::prepared_model_owner prepared(corvafit::prepare_model(m.get()));
  training_set test;
  std::string error;
  const program_step reading_test("reading", command.test_path);
  // The first place where a fault in the test file is reported, after the model has been accepted.
  if (!reading.finish(test, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  for (const std::string& warning : prediction_warnings(*m, test.prob))
    std::fprintf(stderr, "%s\n", warning.c_str());
  prediction_result result;
  {
    // The inner block ends the step and the meter before report writes anything.
    const program_step predicting("predicting", command.test_path);
    progress_meter meter("predicting");
    result =
        predict_instances(*m, prepared.get(), test.prob, command.kind, &meter, command.metrics);
  }
  const program_step writing("writing", command.output_path);
  return report(command, output, *m, test, result);
}

}  // namespace corvafit
