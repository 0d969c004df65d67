// End to end: the real corvafit binary in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Outcome of one corvafit run. With stdout_path given to run, out stays empty because nothing is
// read back; err is captured in both cases.
struct run_result {
  // Stays -1 only when fork or waitpid fails. A normal exit gives its own code; death by a signal
  // gives 128 plus its number, so an abort (signal 6) shows as 134.
  int exit_code = -1;
  std::string out;
  std::string err;
};

using test_support::slurp;

// Puts a space before each argument, so the result follows "args:" directly in a failure message;
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + a;
  return s;
}

// GoogleTest builds a new fixture object for each TEST_F, so tests do not share a directory, while
// the runs inside one test do. Loops over cases therefore have to restore or clean up what a run
// changes.
class cli_test : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty dir_, dir_ / name would
  // be a plain relative name and the files would land in the current directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Creates missing parent directories, so "sub/train.txt" works as a name, and replaces an
  // existing file. The stream is a temporary that closes at the end of the statement, so the
  // content is on file before a later run starts its child.
  void write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Runs corvafit with args in the temporary directory; stdout goes to stdout_path if given.
  run_result run(const std::vector<std::string>& args, const std::string& stdout_path = "") {
    // Captured output goes to dot files in the test directory, and run deletes them before
    // returning so that files() does not count them. A given stdout_path is opened before the
    // chdir and is left in place afterwards.
    const fs::path out_path = stdout_path.empty() ? dir_ / ".stdout" : fs::path(stdout_path);
    const fs::path err_path = dir_ / ".stderr";
    // The program path doubles as argv[0]. The child calls execv after chdir, and execv does not
    // search PATH, so CORVAFIT_BIN has to be an absolute path.
    std::vector<std::string> all = {CORVAFIT_BIN};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not be changed or resized until
    // execv has run. The list is built before the fork and ends with the null pointer that execv
    // requires.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    // The child must never return into GoogleTest, or two processes would go on running the tests.
    // It leaves through _exit, which skips exit handlers and does not flush stdio buffers copied
    // from the parent.
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      // Code 127 marks a failed setup or a failed execv. The tests expect 0 or 1, so it cannot
      // pass for an answer from corvafit.
      if (out < 0 || err < 0 || in < 0 || chdir(dir_.c_str()) != 0) _exit(127);
      // Reading from /dev/null gives end of file at once, so a program that reads standard input
      // cannot hang the test.
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    run_result r;
    int status = 0;
    // The pid test comes first because waitpid(-1, ...) would wait for whichever child ends next.
    // The files are read only after the child has ended, when its output is complete; plain files
    // also spare the parent from draining pipes meanwhile.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_path.empty()) r.out = slurp(out_path);
    r.err = slurp(err_path);
    fs::remove(err_path);
    if (stdout_path.empty()) fs::remove(out_path);
    return r;
  }

  // Files left in the directory besides the given inputs.
  std::vector<std::string> files() const {
    // Names are relative to the test directory and keep their subdirectory, as in "sub/w.model";
    // directories themselves are not listed. Iteration order is unspecified, hence the sort before
    // tests compare the list.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // dir_ is a reference into this object, so tmp_ has to stay declared before it.
  test_support::temp_dir tmp_{"/tmp/corvafit-cli-"};
  const fs::path& dir_ = tmp_.path;
};

// Training and saving come from other parts of the library; these tests wait for them.
bool training_works() {
  // The probe runs once per process, on the first call, and later calls return the stored answer.
  // It needs both a model and a successful save, because the tests that ask for it read model
  // files.
  static const bool works = [] {
    // Two sparse rows share one array, each closed by an entry with index -1: x is the row 1:1 and
    // x + 2 is the row 1:-1. Without the closing entry a reader would run on into the next row.
    corvafit::sparse_entry x[] = {{1, 1.0}, {-1, 0}, {1, -1.0}, {-1, 0}};
    const corvafit::sparse_entry* rows[] = {x, x + 2};
    double targets[] = {1, -1};
    const corvafit::problem prob{2, targets, rows};
    corvafit::train_params params{};
    corvafit::set_default_params(params);
    params.gamma = 1;
    corvafit::model* m = corvafit::train_model(prob, params);
    if (m == nullptr) return false;
    // mkstemp replaces the six X characters in place, so this must be a writable array; afterwards
    // it holds the real file name.
    char pattern[] = "/tmp/corvafit-cli-probe-XXXXXX";
    const int fd = mkstemp(pattern);
    // Only the name is needed from here on, as save_model takes a path. If mkstemp failed, the
    // test on fd below skips the save and the probe answers false.
    if (fd >= 0) close(fd);
    const bool saved = fd >= 0 && corvafit::save_model(pattern, m) == 0;
    std::remove(pattern);
    corvafit::destroy_model(m);
    return saved;
  }();
  return works;
}

bool cross_validation_works() {
  // Asked once per process, like the training probe. Each of the two points appears twice, so a
  // fold can hold out one copy while its twin stays in training.
  static const bool works = [] {
    corvafit::sparse_entry x[] = {{1, 1.0}, {-1, 0}, {1, -1.0}, {-1, 0}};
    const corvafit::sparse_entry* rows[] = {x, x, x + 2, x + 2};
    double targets[] = {1, 1, -1, -1};
    const corvafit::problem prob{4, targets, rows};
    corvafit::train_params params{};
    corvafit::set_default_params(params);
    params.gamma = 1;
    // NaN compares unequal to everything, so entries that cross_validate leaves untouched make the
    // probe answer false. The check then looks at one instance of each label.
    double predictions[4] = {std::nan(""), std::nan(""), std::nan(""), std::nan("")};
    corvafit::cross_validate(prob, params, 2, predictions);
    return predictions[0] == 1 && predictions[3] == -1;
  }();
  return works;
}

// Four instances, two of each label, with 3 as the largest index. Tests for success and for
// refusal both use it, so it has to stay valid and trainable.
const char* const small_set = "+1 1:0.5 3:1\n-1 1:-0.5 2:1\n+1 1:0.7 3:0.5\n-1 2:0.8\n";

// A usage error prints the whole usage text on standard output, exits with 1 and leaves only the
// training file. The text is compared with the library's own constant, so rewording it needs no
// change here.
TEST_F(cli_test, usage_errors) {
  struct usage_case {
    std::vector<std::string> args;
    std::string err;
  };
  const usage_case cases[] = {
      {{}, ""},
      {{"-c", "10"}, ""},
      // The usual line first, then the word that caused it.
      {{"-c", "10", "-x", "1", "train.txt"}, "unknown option\n  option word: -x\n"},
      {{"-", "1", "train.txt"}, "unknown option\n  option word: -\n"},
      {{"--helpful", "1", "train.txt"}, "unknown option\n  option word: --helpful\n"},
      // An option that ends the command line has no value: the usage text, no crash.
      {{"-c"}, ""},
      {{"-w1"}, ""},
  };
  write("train.txt", small_set);
  for (const usage_case& c : cases) {
    const run_result r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << "args:" << join(c.args);
    EXPECT_EQ(r.out, corvafit::usage_text) << "args:" << join(c.args);
    EXPECT_EQ(r.err, c.err) << "args:" << join(c.args);
  }
  EXPECT_EQ(files(), std::vector<std::string>{"train.txt"});
}

TEST_F(cli_test, refusals_name_the_problem) {
  struct refusal_case {
    std::string content;  // of train.txt
    std::vector<std::string> args;
    std::string err;
  };
  // Messages are matched in full, so a changed wording must be changed here too. For the
  // infeasible cases, nu cannot exceed twice the smaller class divided by the total: 3 against 1
  // allows 2 * 1 / 4 = 0.5, so 0.9 fails; 5 against 1 allows 2 * 1 / 6, about 0.33, so even the
  // default 0.5 fails. Where an option is given twice, the refusal names the later value.
  const refusal_case cases[] = {
      {small_set,
       {"missing.txt"},
       "can't open input file missing.txt: No such file or directory\n"},
      // The file is read before any option value is judged.
      {small_set,
       {"-c", "0", "missing.txt"},
       "can't open input file missing.txt: No such file or directory\n"},
      {small_set, {"-s", "5", "-m", "0", "train.txt"}, "Error: unknown svm type\n  from: -s 5\n"},
      {small_set, {"-t", "9", "train.txt"}, "Error: unknown kernel type\n  from: -t 9\n"},
      {small_set, {"-c", "0", "train.txt"}, "Error: C <= 0\n  from: -c 0\n"},
      {small_set,
       {"-c", "abc", "train.txt"},
       "Error: -c abc: not a number (read as a number it would be 0)\n"},
      {small_set,
       {"-t", "rbff", "train.txt"},
       "Error: -t rbff: not a kernel: give linear, polynomial (poly), rbf, sigmoid or 0 to 3\n"},
      {small_set, {"-cost", "-1", "-c", "-2", "train.txt"}, "Error: C <= 0\n  from: -c -2\n"},
      {small_set, {"-s", "3", "-p", "-1", "train.txt"}, "Error: p < 0\n  from: -p -1\n"},
      {small_set, {"-m", "0", "train.txt"}, "Error: cache_size <= 0\n  from: -m 0\n"},
      {small_set,
       {"-h", "2", "train.txt"},
       "Error: shrinking != 0 and shrinking != 1\n  from: -h 2\n"},
      {small_set,
       {"-s", "2", "-b", "1", "train.txt"},
       "Error: one-class SVM probability output not supported yet\n  from: -s 2, -b 1\n"},
      {"1 1:1\n1 1:2\n1 1:3\n-1 1:4\n",
       {"-s", "1", "-n", "0.9", "train.txt"},
       "Error: specified nu is infeasible\n  from: -n 0.9\n"},
      {"1 1:1\n1 1:2\n1 1:3\n1 1:5\n1 1:6\n-1 1:4\n",
       {"-s", "1", "train.txt"},
       "Error: specified nu is infeasible\n  from: -n 0.5 (the default)\n"},
      {small_set,
       {"-v", "1", "train.txt"},
       "Error: n-fold cross validation (-v n) needs n >= 2\n  from: -v 1\n"},
      {small_set,
       {"-v", "1.5x", "train.txt"},
       "Error: n-fold cross validation (-v n) needs n >= 2\n"
       "  from: -v 1.5x (the value used is 1; the rest (\".5x\") is ignored)\n"},
      // Warnings about other values follow the refusal.
      {small_set,
       {"-e", "1e-3junk", "-c", "-1x", "train.txt"},
       "Error: C <= 0\n  from: -c -1x (the value used is -1; the rest (\"x\") is ignored)\n"
       "warning: -e 1e-3junk: the value used is 1e-3; the rest (\"junk\") is ignored (an option "
       "reads the number its value starts with, and the run goes on with that)\n"},
      // An option after the training file, as the model's name or after it, in either mode.
      {small_set,
       {"train.txt", "-c", "10"},
       "Error: options go before the training file (-c 10 comes after train.txt; write ./-c for a "
       "model file of that name)\n"},
      {small_set,
       {"train.txt", "m.model", "-c", "8"},
       "Error: options go before the training file (-c 8 comes after train.txt)\n"},
      {small_set,
       {"-v", "2", "train.txt", "-c", "8"},
       "Error: options go before the training file (-c 8 comes after train.txt)\n"},
      {"1 1:1\n", {"-v", "5", "train.txt"}, "Error: cross validation needs at least 2 instances\n"},
      // Training has no figures for --metrics to add to.
      {small_set, {"--metrics", "train.txt"}, "Error: --metrics needs cross-validation (-v n)\n"},
      {small_set,
       {"-f", "0", "train.txt"},
       "Error: neighbourhood ratio (-f) must be greater than 0 and at most 1\n  from: -f 0\n"},
      {small_set,
       {"-f", "nan", "-v", "2", "train.txt"},
       "Error: neighbourhood ratio (-f) must be greater than 0 and at most 1\n  from: -f nan\n"},
      {small_set,
       {"-f", "1.5", "train.txt"},
       "Error: neighbourhood ratio (-f) must be greater than 0 and at most 1\n  from: -f 1.5\n"},
      {"1 1:1\n\n2 1:1\n", {"train.txt"}, "train.txt:2: empty line\n"},
      {"1 2:1 1:1\n",
       {"train.txt"},
       "train.txt:1: feature index 1 is not greater than the previous one, 2\n"},
      {"", {"train.txt"}, "train.txt: the file is empty: no instance to read\n"},
      {"1 1:1\n3e9 1:2\n",
       {"train.txt"},
       "train.txt:2: class label 3e+09 is outside the int range\n"},
      {"1 1:1\n-3e9 1:2\n",
       {"-s", "1", "train.txt"},
       "train.txt:2: class label -3e+09 is outside the int range\n"},
  };
  for (const refusal_case& c : cases) {
    // The content differs between cases, so the file is written anew each time.
    write("train.txt", c.content);
    const run_result r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << "args:" << join(c.args);
    EXPECT_EQ(r.out, "") << "args:" << join(c.args);
    EXPECT_EQ(r.err, c.err) << "args:" << join(c.args);
    // Checked inside the loop so that a stray model or temporary file is pinned to the case that
    // left it.
    EXPECT_EQ(files(), std::vector<std::string>{"train.txt"}) << "args:" << join(c.args);
  }
}

// A model named as the training file and a training file as the model: the order is the
// mistake, and the training file must not be offered for removal.
TEST_F(cli_test, swapped_arguments_are_named) {
  if (!training_works())
    GTEST_SKIP() << "corvafit::train_model or corvafit::save_model is not there yet";
  write("train.txt", small_set);
  // Makes the real model file that the swapped call below needs, so a failure here ends the test.
  ASSERT_EQ(run({"train.txt", "m.model"}).exit_code, 0);
  const std::string model = slurp(dir_ / "m.model");
  const run_result r = run({"-c", "2", "m.model", "train.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: the arguments look swapped: training file first (corvafit train.txt "
            "m.model)\n");
  EXPECT_EQ(slurp(dir_ / "train.txt"), small_set);
  EXPECT_EQ(slurp(dir_ / "m.model"), model);
  // Another data file as the model: not swapped, and no advice to remove it.
  write("other.txt", small_set);
  // train.txt is valid and in its right place, so only the output name can cause this refusal.
  const run_result o = run({"train.txt", "other.txt"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err,
            "Error: other.txt exists and looks like a training file, not a model file; give "
            "another name\n");
}

TEST_F(cli_test, training_writes_the_model_file) {
  if (!training_works())
    GTEST_SKIP() << "corvafit::train_model or corvafit::save_model is not there yet";
  struct model_case {
    std::vector<std::string> args;
    // Relative to the test directory. Without a model argument the name is the last part of the
    // training path plus ".model", created where the program runs: sub/train.txt gives
    // train.txt.model, not sub/train.txt.model.
    std::string model;
    std::string err;  // warnings for likely mistakes; the run goes on
  };
  // Common tail of the warnings about trailing characters; the expected text lists those warnings
  // in command-line order.
  const std::string kept_reading =
      " (an option reads the number its value starts with, and the run goes on with that)\n";
  const model_case cases[] = {
      {{"sub/train.txt"}, "train.txt.model", ""},
      {{"sub/train.txt", "out.mdl", "ignored"},
       "out.mdl",
       "warning: ignored the arguments after the model file: ignored (options go before the "
       "training file)\n"},
      {{"sub/train.txt", "./-c", "10"},
       "-c",
       "warning: ignored the arguments after the model file: 10 (options go before the training "
       "file)\n"},
      {{"-c", "10", "-w1", "2", "sub/train.txt", "sub/w.model"}, "sub/w.model", ""},
      {{"-c", "10x", "-e", "1e-3junk", "-w1x", "2", "sub/train.txt", "sub/w.model"},
       "sub/w.model",
       "warning: -c 10x: the value used is 10; the rest (\"x\") is ignored" + kept_reading +
           "warning: -e 1e-3junk: the value used is 1e-3; the rest (\"junk\") is ignored" +
           kept_reading + "warning: -w1x: the value used is 1; the rest (\"x\") is ignored" +
           kept_reading},
      // Beyond the int range is fine for a regression target.
      {{"-s", "3", "sub/big.txt"}, "big.txt.model", ""},
  };
  for (const model_case& c : cases) {
    write("sub/train.txt", small_set);
    write("sub/big.txt", "3e9 1:1\n-1e12 1:2\n");
    const run_result r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << "args:" << join(c.args);
    EXPECT_EQ(r.out, "") << "args:" << join(c.args);
    EXPECT_EQ(r.err, c.err) << "args:" << join(c.args);
    const std::string model = slurp(dir_ / c.model);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(model.rfind("svm_type ", 0), 0u) << "args:" << join(c.args) << "\n" << model;
    // Two inputs and one model. A fourth file would mean a leftover temporary or a model under a
    // second name.
    EXPECT_EQ(files().size(), 3u) << "args:" << join(c.args);
    // Has to go before the next case, or the count of three would be wrong. Two cases also write
    // sub/w.model and must each create it themselves.
    fs::remove(dir_ / c.model);
  }
}

// The default kernel scale is 1 / (largest index), also after an explicit -g 0.
TEST_F(cli_test, default_gamma_comes_from_the_largest_index) {
  if (!training_works())
    GTEST_SKIP() << "corvafit::train_model or corvafit::save_model is not there yet";
  // The largest index, 13, stands in the first row and the last row ends at 1, so taking the
  // maximum from the last row alone would give 1 instead of 1/13.
  write("train.txt", "+1 1:0.5 13:1\n-1 2:1 5:1\n+1 4:1\n-1 1:1\n");
  ASSERT_EQ(run({"train.txt", "default.model"}).exit_code, 0);
  ASSERT_EQ(run({"-g", "0", "train.txt", "zero.model"}).exit_code, 0);
  ASSERT_EQ(run({"-g", "0.5", "train.txt", "half.model"}).exit_code, 0);
  // Reads the model file word by word and returns the number after the word "gamma". If the word
  // is missing it returns NaN, which fails EXPECT_NEAR whatever the tolerance.
  auto gamma_of = [this](const char* name) {
    std::istringstream in(slurp(dir_ / name));
    for (std::string key; in >> key;)
      if (key == "gamma") {
        double g = 0;
        in >> g;
        return g;
      }
    return std::nan("");
  };
  // 1/13 has no finite decimal form, so the tolerance leaves room for rounding in the text file.
  // The value 0.5 is exact in binary and decimal, so its check can be much tighter.
  EXPECT_NEAR(gamma_of("default.model"), 1.0 / 13, 1e-6);
  EXPECT_NEAR(gamma_of("zero.model"), 1.0 / 13, 1e-6);
  EXPECT_NEAR(gamma_of("half.model"), 0.5, 1e-12);
}

TEST_F(cli_test, an_unwritable_model_file_fails_the_run) {
  if (!training_works())
    GTEST_SKIP() << "corvafit::train_model or corvafit::save_model is not there yet";
  write("train.txt", small_set);
  // A missing directory makes the write fail for whoever runs the test, root included, which a
  // permission bit would not.
  const run_result r = run({"train.txt", "no-such-dir/out.model"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: can't write model file no-such-dir/out.model: No such file or directory\n");
}

TEST_F(cli_test, cross_validation_prints_bare_numbers) {
  if (!cross_validation_works()) GTEST_SKIP() << "corvafit::cross_validate is not there yet";
  struct report_case {
    std::string file;  // absolute, or relative to the source tree
    std::vector<std::string> options;
    // One line means an accuracy in percent; two lines mean regression, with a non-negative error
    // figure first and the squared correlation second.
    size_t lines;
  };
  const std::string data = CORVAFIT_DATA_DIR;
  const report_case cases[] = {
      {std::string(CORVAFIT_SOURCE_DIR) + "/examples/demo.txt", {"-v", "5"}, 1},
      {std::string(CORVAFIT_SOURCE_DIR) + "/examples/demo_regression.txt",
       {"-s", "3", "-v", "5"},
       2},
      {data + "/iris.scaled.txt", {"-v", "5"}, 1},
      {data + "/housing.scaled.txt", {"-s", "4", "-v", "4"}, 2},
      {data + "/sonar.scaled.txt", {"-s", "2", "-v", "3"}, 1},
  };
  for (const report_case& c : cases) {
    // An absent data set is reported and passed over, not counted as a failure.
    if (!fs::exists(c.file)) {
      std::printf("skipped: %s is absent\n", c.file.c_str());
      continue;
    }
    std::vector<std::string> args = c.options;
    // The file goes last because options after the training file are refused. Its path has to be
    // absolute, since the program runs in the temporary directory.
    args.push_back(c.file);
    const run_result r = run(args);
    ASSERT_EQ(r.exit_code, 0) << "args:" << join(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << "args:" << join(args);
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Fatal on a mismatch, because the checks below index lines[0] and lines[1].
    ASSERT_EQ(lines.size(), c.lines) << "args:" << join(args) << "\n" << r.out;
    for (const std::string& line : lines) {
      // A bare number in "%g" form.
      char again[64];
      // Parses the line and prints it again; only text already in that form comes back unchanged.
      // "95.50" would return as "95.5", and a line starting with a word would return as "0".
      std::snprintf(again, sizeof(again), "%g", std::strtod(line.c_str(), nullptr));
      EXPECT_EQ(line, again) << "args:" << join(args);
    }
    if (c.lines == 1) {
      const double accuracy = std::strtod(lines[0].c_str(), nullptr);
      // The limits are loose on purpose of range: they catch a result that makes no sense, not a
      // small shift in quality.
      EXPECT_GT(accuracy, 50) << "args:" << join(args);
      EXPECT_LE(accuracy, 100) << "args:" << join(args);
    } else {
      EXPECT_GE(std::strtod(lines[0].c_str(), nullptr), 0) << "args:" << join(args);
      const double r2 = std::strtod(lines[1].c_str(), nullptr);
      EXPECT_GT(r2, 0.3) << "args:" << join(args);
      EXPECT_LE(r2, 1) << "args:" << join(args);
    }
    EXPECT_TRUE(files().empty()) << "args:" << join(args) << ": -v writes no model";
  }
}

TEST_F(cli_test, cross_validation_figures_on_known_cases) {
  if (!cross_validation_works()) GTEST_SKIP() << "corvafit::cross_validate is not there yet";
  // Two classes of identical points far apart: every neighbourhood is of the held-out label.
  std::string separable;
  // Ten pairs make 20 instances. With four folds of 5, at least 5 of each label remain for
  // training even if a fold holds out a single label, so the accuracy is 100 however the instances
  // are dealt out.
  for (int i = 0; i < 10; ++i) separable += "+1 1:1 2:1\n-1 1:-1 2:-1\n";
  write("separable.txt", separable);
  run_result r = run({"-v", "4", "separable.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "100\n");

  // Equal targets make the correlation 0 / 0: a not-a-number, printed as the platform does.
  std::string flat;
  // The feature runs from 0 to 11 while the target stays 2.5, so the targets have zero variance.
  for (int i = 0; i < 12; ++i) flat += "2.5 1:" + std::to_string(i) + "\n";
  write("flat.txt", flat);
  r = run({"-s", "3", "-v", "3", "flat.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Takes what follows the first newline, the second figure. Searching for "nan" inside it also
  // accepts "-nan", as the printed sign varies between platforms.
  const std::string second = r.out.substr(r.out.find('\n') + 1);
  EXPECT_NE(second.find("nan"), std::string::npos) << r.out;

  // The result is the output: losing it on a full device is a failure.
  r = run({"-v", "4", "separable.txt"}, "/dev/full");
  // /dev/full opens normally but refuses each write with "no space left". The same command
  // succeeded above, so the output device is the only difference. Buffered output may not fail
  // until it is flushed, so the program has to check that step as well.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: can't write to standard output: No space left on device\n");
}

}  // namespace
