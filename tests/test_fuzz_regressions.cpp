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

#include "reader.h"
#include "svm.h"

namespace {

namespace fs = std::filesystem;

class scratch_dir {
 public:
  scratch_dir() {
    char pattern[] = "/tmp/corvafit-fuzz-regression-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why pattern is a writable array; on
    // failure path_ stays empty.
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~scratch_dir() {
    // The error_code overload reports a failed removal without throwing, so nothing can escape
    // from the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps the line ends as typed.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  fs::path path_;
};

// Runs body in a child process that gets seconds to finish: a solver that does not end fails the
// test instead of hanging the suite.
::testing::AssertionResult finishes_within(unsigned seconds, const std::function<void()>& body) {
  // Buffered output would be copied into the child by fork and could then be written twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    ::alarm(seconds);
    // The body runs under the alarm, whose default action kills the child. It reports a failure by
    // calling _exit with a non-zero code, since a failed EXPECT here would be recorded only in the
    // child's memory; returning normally counts as success.
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return ::testing::AssertionFailure() << "still running after " << seconds << " s";
  // This also catches a child killed by another signal. The status shown is the raw wait status,
  // so on Linux _exit(2) appears as 512.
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
  const hex_case cases[] = {
      {"1 1:0x1p+-3\n", false, 0},     {"1 1:0x1p-+3\n", false, 0},
      {"1 1:0x1p-3\n", true, 0.125},   {"1 1:-0x1.8p1\n", true, -3},
      {"1 1:+0x10\n", true, 16},       {"1 1:0x1p-1080\n", true, 0},
      {"1 1:0x1p-1074\n", true, 4.9406564584124654e-324},
      {"1 1:0x\n", false, 0},          {"1 1:0x1p99999\n", false, 0},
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
      {"0x1p+-3", false, 0}, {"0x1p-3", true, 0.125}, {"-0x1p1", true, -2}, {"0x", false, 0},
  };
  scratch_dir dir;
  for (const hex_case& c : cases) {
    SCOPED_TRACE(std::string("gamma: ") + c.gamma);
    const std::string path =
        dir.write("m.model", std::string("svm_type one_class\nkernel_type rbf\ngamma ") + c.gamma +
                                 "\nnr_class 2\ntotal_sv 1\nrho 0\nSV\n1 1:1 \n");
    svm::model* m = svm::load_model(path.c_str());
    ASSERT_EQ(m != nullptr, c.accepted);
    if (m == nullptr) continue;
    EXPECT_EQ(m->params.gamma, c.value);
    svm::destroy_model(m);
  }
}

}  // namespace
