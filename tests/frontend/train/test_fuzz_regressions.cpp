// Inputs found by the fuzz targets under tests/fuzz, typed out, each with the behaviour that the
// fix established.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "common/reader.h"
#include "corvafit/svm.h"
#include "solver/solver.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Owns one directory under /tmp for the length of a test. Copying is deleted because two owners
// would both remove the same directory.
class scratch_dir {
 public:
  scratch_dir() {
    char pattern[] = "/tmp/corvafit-fuzz-regression-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~scratch_dir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing
    // filesystem_error, which would end the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  // The stream is a temporary, closed at the end of its statement, so the text is on file before
  // the path is returned. Writing the same name again replaces the earlier content, which the
  // loops below use to feed one case after another.
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  fs::path path_;
};

// Runs body in a child process that gets seconds to finish: a solver that does not end fails the
// test instead of hanging the suite.
::testing::AssertionResult finishes_within(unsigned seconds, const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    ::alarm(seconds);
    // The child works on a copy of the process, so a gtest failure recorded in body would be lost
    // to the parent. Bodies report through the argument of _exit instead, and reaching the end
    // counts as success.
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid";
  // SIGALRM is left at its default action, which kills the child, so a timeout shows up as death
  // by that signal and gets its own message.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return ::testing::AssertionFailure() << "still running after " << seconds << " s";
  // The message prints the raw wait status, not the exit code: on Linux a child that called
  // _exit(4) shows as 4 * 256 = 1024.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "child ended with status " << status;
  return ::testing::AssertionSuccess();
}

// Hexadecimal values: from_chars took a doubled exponent sign and refused underflow, so the reader
// accepted what "%lf" stops in the middle of, and refused what "%lf" reads as 0.
TEST(fuzz_regressions, reader_takes_hexadecimal_values_as_strtod_does) {
  struct hex_case {
    const char* line;
    bool accepted;
    double value;  // of the first pair's value, when accepted
  };
  // The smallest double is 2^-1074, so 0x1p-1080 underflows to 0 and is accepted, while 0x1p99999
  // overflows and is refused. In 0x1.8p1 the fraction .8 is 8/16, which gives 1.5 * 2 = 3.
  const hex_case cases[] = {
      {"1 1:0x1p+-3\n", false, 0},
      {"1 1:0x1p-+3\n", false, 0},
      {"1 1:0x1p-3\n", true, 0.125},
      {"1 1:-0x1.8p1\n", true, -3},
      {"1 1:+0x10\n", true, 16},
      {"1 1:0x1p-1080\n", true, 0},
      {"1 1:0x1p-1074\n", true, 4.9406564584124654e-324},
      {"1 1:0x\n", false, 0},
      {"1 1:0x1p99999\n", false, 0},
      {"1 1:0x1P3 2:1\n", true, 8},
  };
  scratch_dir dir;
  for (const hex_case& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    const std::string path = dir.write("train.txt", c.line);
    corvafit::training_set set;
    std::string error;
    const bool accepted = corvafit::read_training_file(path, set, error);
    ASSERT_EQ(accepted, c.accepted) << error;
    if (!accepted) {
      EXPECT_EQ(error.rfind(path + ":1: ", 0), 0u) << error;
      continue;
    }
    ASSERT_EQ(set.prob.count, 1);
    EXPECT_EQ(set.prob.rows[0][0].feature_index, 1);
    EXPECT_EQ(set.prob.rows[0][0].feature_value, c.value);
  }
}

TEST(fuzz_regressions, model_reader_takes_hexadecimal_values_as_strtod_does) {
  struct hex_case {
    const char* gamma;
    bool accepted;
    double value;
  };
  const hex_case cases[] = {
      {"0x1p+-3", false, 0},
      {"0x1p-3", true, 0.125},
      {"-0x1p1", true, -2},
      {"0x", false, 0},
  };
  scratch_dir dir;
  for (const hex_case& c : cases) {
    SCOPED_TRACE(std::string("gamma: ") + c.gamma);
    // Everything but gamma stays fixed from case to case, so a change between loading and refusal
    // can come only from the number under test.
    const std::string path =
        dir.write("m.model", std::string("svm_type one_class\nkernel_type rbf\ngamma ") + c.gamma +
                                 "\nnr_class 2\ntotal_sv 1\nrho 0\nSV\n1 1:1 \n");
    corvafit::model* m = corvafit::load_model(path.c_str());
    ASSERT_EQ(m != nullptr, c.accepted);
    if (m == nullptr) continue;
    EXPECT_EQ(m->params.gamma, c.value);
    corvafit::destroy_model(m);
  }
}

// A training set typed as lines of the training-file format, parsed without the reader.
struct typed_set {
  // Takes the label with strtod, then index:value pairs until one fails to parse. Pointers into
  // the vectors are collected only after the last push_back, since a growing vector moves its
  // entries. prob points into this object's own members, so it must not outlive them, and a copy's
  // prob would still point into the source.
  explicit typed_set(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      const char* p = line.c_str();
      char* end = nullptr;
      targets.push_back(std::strtod(p, &end));
      p = end;
      vectors.emplace_back();
      for (;;) {
        const long index = std::strtol(p, &end, 10);
        // Stops when strtol consumes nothing, as at the end of the line, or when no colon follows
        // the number. A line with a label alone thus yields a row holding just the terminator.
        if (end == p || *end != ':') break;
        // Braced initialisers are evaluated left to right, and strtod leaves end behind the value,
        // where the next pair starts.
        vectors.back().push_back({static_cast<int>(index), std::strtod(end + 1, &end)});
        p = end;
      }
      // Index -1 marks the end of a row; rows carry no length of their own.
      vectors.back().push_back({-1, 0});
    }
    for (const auto& v : vectors) rows.push_back(v.data());
    prob = {static_cast<int>(targets.size()), targets.data(), rows.data()};
  }
  std::vector<double> targets;
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<const corvafit::sparse_entry*> rows;
  corvafit::problem prob{};
};

// The command line's defaults with gamma 1 and a neighbourhood of half the fold.
corvafit::train_params defaults() {
  corvafit::train_params p = test_support::default_params();
  p.gamma = 1;
  p.ratio = 0.5;
  return p;
}

struct endless_case {
  const char* name;
  corvafit::train_params params;
  std::vector<std::string> lines;
};

// Fields without an argument here, such as ratio, keep what defaults() gave them.
corvafit::train_params with(int svm_type, int kernel_type, double gamma, double C, double eps,
                            int probability = 0) {
  corvafit::train_params p = defaults();
  p.svm_type = svm_type;
  p.kernel_type = kernel_type;
  p.gamma = gamma;
  p.C = C;
  p.eps = eps;
  p.probability = probability;
  return p;
}

// Runs found by fuzz_run (reduced) that never ended, or would have run for longer than anyone
// waits, before the solver got its update cap. Each must now end, warn, and leave a model that
// answers with a training label.
std::vector<endless_case> endless_cases() {
  constexpr double huge = DBL_MAX;
  const double inf = std::numeric_limits<double>::infinity();
  // p and ratio are not arguments of with(), so this case sets them afterwards.
  corvafit::train_params no_tube = with(corvafit::epsilon_svr, corvafit::linear, 0.01, huge, 1);
  no_tube.p = 0;
  no_tube.ratio = 0.99;
  return {
      {"a tolerance of the smallest double",
       with(corvafit::c_svc, corvafit::linear, 1, 1, 4.9406564584124654e-324),
       {"1 1:1 2:1 1000:1e-300 65536:4.9406564584124654e-324",
        "2147483647 2:-1 5:3 8:1e-300 1000:0"}},
      {"kernel values all but equal under a C of 1e300",
       with(corvafit::c_svc, corvafit::rbf, 4.6566128752457969e-10, 1e300, 0.001),
       {"1 2:-7 3:3 5:0 8:0.5 2147483647:-1", "1 2:0.5 1000:-1 65536:1",
        "2147483647 1:3 2:0 5:0.5 1000:-1"}},
      {"an infinite C with probability estimates",
       with(corvafit::c_svc, corvafit::sigmoid, 1, inf, 0.001, 1),
       {"-0.5 2:2.2250738585072014e-308 3:1.7976931348623157e+308 8:1e-300 1000:-1e300",
        "-0.5 2:0.5 1000:10000000000 65536:1.7976931348623157e+308",
        "-2147483648 2:2.2250738585072014e-308 3:1.7976931348623157e+308 8:1e-300 1000:-1e300",
        "-0.5 2:-1 3:4.9406564584124654e-324 5:0.1 65536:1"}},
      {"features near the range of a double, targets at its top",
       no_tube,
       {"0.5 1:2.1258837502967287e306 5:-7 8:1e-300 1000:2",
        "0.5 1:2.1258837502967287e306 5:-7 8:1e-300 1000:2",
        "1.7976931348623157e308 5:2 65536:0 2147483647:1e-10", "0 2:2.2250738585072014e-308",
        "1.7976931348623157e308 1:1e-300 3:2", "0.5", "-1 2147483647:1e-10",
        "1.7976931348623157e308 5:2 65536:0 2147483647:1e-10", "0 2:2.2250738585072014e-308",
        "1.7976931348623157e308 1:1e-300 3:2", "0.5", "-1 2147483647:1e-10"}},
  };
}

// Trains, predicts and cross-validates each case in its own child. The exit code tells the failing
// step: 2 for refused parameters, 3 for no model, 4 for an answer that is no training label, 5 for
// a missing warning.
TEST(fuzz_regressions, hopeless_training_runs_end_at_the_update_cap) {
  for (const endless_case& c : endless_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(finishes_within(60, [&c] {
      corvafit::set_thread_count(1);
      // Set inside the child, so the lowered floor ends with it and does not reach the test of the
      // default cap below.
      corvafit::set_update_floor(2000);
      const typed_set set(c.lines);
      if (corvafit::check_params(set.prob, c.params) != nullptr) ::_exit(2);
      // Has to exist before training starts. The text is read once at the end, so a warning from
      // either training or cross-validation satisfies the check.
      const test_support::warning_text warnings;
      corvafit::model* m = corvafit::train_model(set.prob, c.params);
      if (m == nullptr) ::_exit(3);
      for (const corvafit::sparse_entry* x : set.rows) {
        const double answer = corvafit::predict(m, x);
        // Only c_svc answers are compared with the targets; a regression value need not equal one
        // of them.
        bool known = c.params.svm_type != corvafit::c_svc;
        // Targets are compared after truncation towards zero: the target -0.5 becomes -0.0, which
        // equals an answer of 0.
        for (const double t : set.targets) known = known || answer == std::trunc(t);
        if (!known) ::_exit(4);
      }
      corvafit::destroy_model(m);
      std::vector<double> predictions(set.prob.count);
      corvafit::cross_validate(set.prob, c.params, 2, predictions.data());
      if (warnings.text.find("solver stopped after") == std::string::npos) ::_exit(5);
    }));
  }
}

// The cap that users get, on a two-instance run: it ends, and in seconds.
TEST(fuzz_regressions, default_update_cap_ends_a_hopeless_run) {
  // Leaves the update floor alone, unlike the test above, and so needs the longer time limit. The
  // warning must name the cap of 10000000 updates, which shows that the cap ended the run and not
  // convergence.
  EXPECT_TRUE(finishes_within(120, [] {
    corvafit::set_thread_count(1);
    const endless_case c = endless_cases().front();
    const typed_set set(c.lines);
    const test_support::warning_text warnings;
    corvafit::model* m = corvafit::train_model(set.prob, c.params);
    if (m == nullptr || warnings.text.find("after 10000000 updates") == std::string::npos)
      ::_exit(2);
    corvafit::destroy_model(m);
  }));
}

}  // namespace
