// corvafit-predict reads a test file beside loading the model: what it says about either file,
// and in which order, must be what reading them one after the other says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::shell_result;
using test_support::slurp;
using test_support::spill;

const std::string train = std::string(CORVAFIT_BIN) + " ";
const std::string predict = std::string(CORVAFIT_PREDICT_BIN) + " ";

class predict_reading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    std::string data;
    for (int i = 0; i < 40; ++i) {
      const double x = (i % 20) / 10.0 - 1;
      data += std::string(i < 20 ? "1" : "-1") + " 1:" + std::to_string(x) +
              " 2:" + std::to_string(i < 20 ? 0.5 : -0.5) + "\n";
    }
    spill(dir / "train.txt", data);
    spill(dir / "test.txt", data);
    ASSERT_EQ(sh(train + "train.txt plain.model").code, 0);
    ASSERT_EQ(sh(train + "-s 2 train.txt one.model").code, 0);
    ASSERT_EQ(sh(train + "-b 1 train.txt prob.model").code, 0);
    spill(dir / "garbage.model", "svm_type c_svc\nkernel_type rbf\nnr_class two\n");
    // Refused on its last line, past the first megabyte that is read at a time.
    std::string large;
    while (large.size() < (size_t{3} << 20)) large += data;
    spill(dir / "large_bad.txt", large + "1 2:1 1:1\n");
    spill(dir / "bad.txt", "1 1:1\n1 2:1 1:2\n");
  }
  shell_result sh(const std::string& command) const { return test_support::run_in(dir, command); }

  test_support::temp_dir tmp{"/tmp/corvafit-predict-reading-"};
  const fs::path& dir = tmp.path;
};

// A refused model is told alone, exactly as with a good test file; a model that is fine lets
// the test file's own message through.
TEST_F(predict_reading, the_model_is_judged_before_the_test_file) {
  struct case_ {
    const char* options;
    const char* model;
    bool model_refused;
  };
  const case_ cases[] = {
      {"", "garbage.model", true},   {"", "missing.model", true}, {"", ".", true},
      {"-b 1", "plain.model", true}, {"-b 1", "one.model", true}, {"", "plain.model", false},
      {"-b 1", "prob.model", false},
  };
  const std::string large = slurp(dir / "large_bad.txt");
  const std::string refusals[] = {
      "bad.txt:2: feature index 1 is not greater than the previous one, 2\n",
      "large_bad.txt:" + std::to_string(std::count(large.begin(), large.end(), '\n')) +
          ": feature index 1 is not greater than the previous one, 2\n",
  };
  for (const case_& c : cases) {
    const std::string head = predict + c.options + " ";
    const std::string tail = std::string(" ") + c.model + " out.txt";
    const shell_result good = sh(head + "test.txt " + c.model + " good.txt");
    for (const char* bad : {"bad.txt", "large_bad.txt"}) {
      SCOPED_TRACE(std::string(c.options) + " " + bad + " " + c.model);
      const shell_result r = sh(head + bad + tail);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      if (c.model_refused) {
        EXPECT_EQ(good.code, 1);
        EXPECT_EQ(r.err, good.err);
      } else {
        EXPECT_EQ(good.code, 0) << good.err;
        EXPECT_EQ(r.err, refusals[bad[0] == 'l' ? 1 : 0]);
      }
      EXPECT_FALSE(fs::exists(dir / "out.txt"));
    }
  }
}

// A test stream that no one writes to is not opened before the model passes: a refused model is
// told at once instead of waiting for the stream.
TEST_F(predict_reading, a_refused_model_does_not_wait_for_a_test_stream) {
  ASSERT_EQ(::mkfifo((dir / "stream").c_str(), 0600), 0);
  for (const char* model : {"garbage.model", "plain.model"}) {
    const char* options = model[0] == 'p' ? "-b 1 " : "";
    SCOPED_TRACE(model);
    const shell_result expected = sh(predict + options + "test.txt " + model + " out.txt");
    ASSERT_EQ(expected.code, 1);
    const shell_result r = sh("timeout 60 " + predict + options + "stream " + model + " out.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, expected.err);
  }
}

// The predictions and the summary of a test file that is a regular file, standard input or a
// pipe are the same.
TEST_F(predict_reading, every_kind_of_test_file_gives_the_same_output) {
  for (const char* options : {"", "-b 1"}) {
    SCOPED_TRACE(options);
    const std::string head = predict + options + " ";
    const shell_result file = sh(head + "test.txt prob.model file.out");
    ASSERT_EQ(file.code, 0) << file.err;
    const shell_result standard = sh(head + "- prob.model stdin.out < test.txt");
    const shell_result pipe = sh("cat test.txt | " + head + "/dev/stdin prob.model pipe.out");
    for (const shell_result* r : {&standard, &pipe}) {
      EXPECT_EQ(r->code, 0) << r->err;
      EXPECT_EQ(r->out, file.out);
      EXPECT_EQ(r->err, file.err);
    }
    EXPECT_EQ(slurp(dir / "stdin.out"), slurp(dir / "file.out"));
    EXPECT_EQ(slurp(dir / "pipe.out"), slurp(dir / "file.out"));
  }
}

}  // namespace
