// Output files under a file-size limit (ulimit -f): the write fails for real, or the process is
// killed in the middle of it, and whatever was under the output's name before must survive whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spill;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A killed writer leaves its temporary file behind; each case starts from a clean directory.
void keep_only(const fs::path& dir, const std::set<std::string>& keep) {
  for (const std::string& name : names_in(dir))
    if (keep.count(name) == 0) fs::remove(dir / name);
}

// Two overlapping classes: most instances end up support vectors, so the model file is several
// kilobytes, well past a limit of one kilobyte.
std::string overlapping_classes(int count) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  std::string text;
  char line[256];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof(line), "%d 1:%.6f 2:%.6f 3:%.6f 4:%.6f\n", i % 2 ? 1 : -1, next(),
                  next(), next(), next());
    text += line;
  }
  return text;
}

struct shell_result {
  int status = 0;
  std::string output;  // standard output and standard error together
};

// Runs command under bash with a file-size limit of one kilobyte. With ignore_signal the
// process gets EFBIG from the write that crosses the limit; otherwise SIGXFSZ kills it there.
shell_result run_limited(const fs::path& dir, const std::string& command, bool ignore_signal) {
  const std::string script = "cd '" + dir.string() + "' && ulimit -f 1 && " +
                             (ignore_signal ? "trap '' XFSZ && " : "") + "exec " + command;
  const std::string line = "exec bash -c \"" + script + "\" 2>&1";
  shell_result r;
  test_support::run_shell(line, r.output, r.status);
  return r;
}

class failed_write : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    spill(dir / "train.txt", overlapping_classes(120));
  }

  test_support::temp_dir tmp{"/tmp/corvafit-failed-write-"};
  const fs::path& dir = tmp.path;
};

struct write_case {
  const char* name;
  bool previous_file;  // a file already stands under the output's name
  bool ignore_signal;  // EFBIG instead of being killed
};

constexpr write_case write_cases[] = {
    {"write refused, previous model", true, true},
    {"killed while writing, previous model", true, false},
    {"write refused, no previous model", false, true},
    {"killed while writing, no previous model", false, false},
};

TEST_F(failed_write, trainer_keeps_the_previous_model_and_leaves_no_partial_one) {
  const std::string previous = "svm_type c_svc\nthe previous model, which must survive\n";
  for (const write_case& c : write_cases) {
    SCOPED_TRACE(c.name);
    keep_only(dir, {"train.txt"});
    if (c.previous_file) spill(dir / "out.model", previous);
    const shell_result r = run_limited(
        dir, std::string("'") + CORVAFIT_BIN + "' train.txt out.model", c.ignore_signal);

    if (c.ignore_signal) {
      ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
      EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
      EXPECT_NE(r.output.find("Error: can't write model file out.model"), std::string::npos)
          << r.output;
      // The refused write cleans up after itself.
      EXPECT_EQ(names_in(dir).size(), c.previous_file ? 2u : 1u);
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
      EXPECT_EQ(WTERMSIG(r.status), SIGXFSZ);
    }
    if (c.previous_file) {
      EXPECT_EQ(slurp(dir / "out.model"), previous);
    } else {
      EXPECT_FALSE(fs::exists(dir / "out.model"));
    }
  }
}

TEST_F(failed_write, predictions_keep_the_previous_output_and_leave_no_partial_one) {
  // A model that fits under the limit, and a test set whose predictions do not.
  spill(dir / "small.txt", "1 1:1\n-1 1:-1\n");
  ASSERT_EQ(
      std::system(
          ("cd '" + dir.string() + "' && '" + CORVAFIT_BIN + "' small.txt small.model").c_str()),
      0);
  std::string test_set;
  for (int i = 0; i < 1000; ++i) test_set += i % 2 ? "1 1:0.75\n" : "-1 1:-0.5\n";
  spill(dir / "test.txt", test_set);

  const std::string previous = "labels 1 -1\nthe previous predictions\n";
  for (const write_case& c : write_cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> inputs{"train.txt", "small.txt", "small.model", "test.txt"};
    keep_only(dir, inputs);
    if (c.previous_file) spill(dir / "predictions", previous);
    const shell_result r = run_limited(
        dir, std::string("'") + CORVAFIT_PREDICT_BIN + "' test.txt small.model predictions",
        c.ignore_signal);
    if (c.ignore_signal) {
      ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
      EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
      EXPECT_EQ(names_in(dir).size(), inputs.size() + (c.previous_file ? 1 : 0));
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
    }
    if (c.previous_file) {
      EXPECT_EQ(slurp(dir / "predictions"), previous);
    } else {
      EXPECT_FALSE(fs::exists(dir / "predictions"));
    }
  }
}

// The library on its own, in a child process that carries the limit.
TEST_F(failed_write, save_model_reports_the_failure_and_keeps_the_previous_file) {
  const std::string text = overlapping_classes(120);
  std::vector<double> targets;
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double label = 0;
    fields >> label;
    targets.push_back(label);
    vectors.emplace_back();
    int index = 0;
    char colon = 0;
    double value = 0;
    while (fields >> index >> colon >> value) vectors.back().push_back({index, value});
    vectors.back().push_back({-1, 0});
  }
  std::vector<const corvafit::sparse_entry*> rows;
  for (const auto& v : vectors) rows.push_back(v.data());
  const corvafit::problem prob{static_cast<int>(targets.size()), targets.data(), rows.data()};
  corvafit::train_params params = test_support::default_params();
  params.gamma = 0.25;
  params.cache_size = 1;
  corvafit::model* m = corvafit::train_model(prob, params);
  ASSERT_NE(m, nullptr);
  ASSERT_GT(m->total_sv, 20);

  const fs::path target = dir / "lib.model";
  const std::string previous = "previous\n";
  spill(target, previous);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(corvafit::save_model(target.c_str(), m) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save_model did not return -1";
  EXPECT_EQ(slurp(target), previous);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"lib.model", "train.txt"}));

  // Without the limit the same call succeeds and replaces the file.
  EXPECT_EQ(corvafit::save_model(target.c_str(), m), 0);
  EXPECT_NE(slurp(target), previous);
  corvafit::destroy_model(m);
}

}  // namespace
