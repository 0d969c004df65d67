// What the programs say besides their results: --help and --version, and the warnings
// for likely mistakes, which never change a result.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/options.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spill;

using test_support::shell_result;

// Runs the trainer, the predictor and the scaler as separate processes in a temporary directory
// and checks what they write to standard output and standard error. Most tests walk a table of
// cases, each pairing input or options with the exact warnings expected, where an empty string
// means silence. Comparing the whole of standard error catches a missing, repeated or additional
// warning alike. Files are overwritten from case to case, so the cases of a table run in order and
// share one directory.
const std::string train = std::string(CORVAFIT_BIN) + " ";
const std::string predict = std::string(CORVAFIT_PREDICT_BIN) + " ";
const std::string scale = std::string(CORVAFIT_SCALE_BIN) + " ";

class messages : public ::testing::Test {
 protected:
  // Fails the test before its body when there is no directory to run the commands in.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  shell_result sh(const std::string& command) const { return test_support::run_in(dir, command); }

  test_support::temp_dir tmp{"/tmp/corvafit-messages-"};
  // An alias for the path inside tmp, so it has to come after tmp in the class.
  const fs::path& dir = tmp.path;
};

TEST_F(messages, help_and_version_on_every_program) {
  // Valid training data, so that a run which overlooked --help could really train and leave a
  // model file behind for the check further down.
  spill(dir / "train.txt", "+1 1:0.5\n-1 1:-0.5\n");
  struct program_case {
    std::string program;
    std::string name;
    std::string usage_start;
  };
  const program_case programs[] = {
      {train, "corvafit", corvafit::usage_text},
      {predict, "corvafit-predict", "Usage: corvafit-predict [options] test_file model_file"},
      {scale, "corvafit-scale", "Usage: corvafit-scale [options] data_file\n"},
  };
  for (const program_case& p : programs) {
    // Anywhere on the command line, before any option is judged.
    for (const std::string& args : {std::string("--help"), std::string("-x 1 --help train.txt")}) {
      const shell_result r = sh(p.program + args);
      EXPECT_EQ(r.code, 0) << p.name << " " << args;
      EXPECT_EQ(r.err, "") << p.name << " " << args;
      // Only the start is compared, because the help text may go on after the usage line.
      EXPECT_EQ(r.out.rfind(p.usage_start, 0), 0u) << p.name << " " << args << ":\n" << r.out;
      EXPECT_NE(r.out.find("--version"), std::string::npos) << p.name;
    }
    const shell_result v = sh(p.program + "--version");
    EXPECT_EQ(v.code, 0) << p.name;
    EXPECT_EQ(v.out, p.name + " " + CORVAFIT_VERSION + "\n");
    EXPECT_EQ(v.err, "");
    // Standard output that cannot be written fails the run.
    EXPECT_EQ(sh(p.program + "--help > /dev/full").code, 1) << p.name;
  }
  // No run above may have gone on to train on the train.txt named after --help.
  EXPECT_EQ(fs::exists(dir / "train.txt.model"), false);

  // The trainer's usage text stays as it was, followed by the notes.
  const std::string help = sh(train + "--help").out;
  const std::string usage = corvafit::usage_text;
  ASSERT_EQ(help.substr(0, usage.size()), usage);
  EXPECT_EQ(help.substr(usage.size(), 1), "\n");
  // One phrase for each note that the help must cover; their order and the wording around them are
  // left open.
  for (const char* topic : {"-f ratio sets", "-v n is the local estimate", "-t linear, polynomial",
                            "-s c_svc", "local model", "-m caps", "float32", "max(10^7, 100 x",
                            "rounding cannot resolve", "-b 1"}) {
    EXPECT_NE(help.find(topic), std::string::npos) << topic;
  }
  // Words that only look like the two stay what they were: an unknown option.
  const shell_result helpful = sh(train + "--helpful train.txt");
  EXPECT_EQ(helpful.code, 1);
  EXPECT_EQ(helpful.err, "unknown option\n  option word: --helpful\n");
}

// A value read in part gets a warning, and the run is the one its leading number gives.
TEST_F(messages, partly_read_values_warn_and_keep_their_meaning) {
  // Labels alternate between 1 and -1. The second feature steps through elevenths out of order: i
  // = 3 gives 21 % 11 = 10 and so the value 1.0.
  std::string data;
  for (int i = 0; i < 30; ++i)
    data += std::to_string(i % 2 ? 1 : -1) + " 1:" + std::to_string(i * 0.1) +
            " 2:" + std::to_string((i * 7 % 11) * 0.1) + "\n";
  spill(dir / "train.txt", data);
  struct pair_case {
    std::string plain;  // options as the reading takes them
    std::string sloppy;
    std::string warnings;
  };
  const std::string kept_reading =
      " (an option reads the number its value starts with, and the run goes on with that)\n";
  // Each pair must train the same model. -t 0.9 is read as the integer 0, while names such as rbf
  // or poly are full values and bring no warning.
  const pair_case cases[] = {
      {"-c 10", "-c 10x", "warning: -c 10x: the value used is 10; the rest (\"x\") is ignored"},
      {"-g 0.5", "-g 0.5.5",
       "warning: -g 0.5.5: the value used is 0.5; the rest (\".5\") is ignored"},
      {"-t 0 -d 3", "-t 0.9 -d 3",
       "warning: -t 0.9: the value used is 0; the rest (\".9\") is ignored"},
      {"-w1 2", "-w1 2x", "warning: -w1 2x: the value used is 2; the rest (\"x\") is ignored"},
      {"-t 2", "-t rbf", ""},
      {"-s 3 -t 1", "-s epsilon_svr -t poly", ""},
  };
  for (const pair_case& c : cases) {
    const shell_result a = sh(train + c.plain + " train.txt a.model");
    const shell_result b = sh(train + c.sloppy + " train.txt b.model");
    EXPECT_EQ(a.code, 0) << c.plain << ": " << a.err;
    EXPECT_EQ(a.err, "") << c.plain;
    EXPECT_EQ(b.code, 0) << c.sloppy << ": " << b.err;
    // The shared ending is added only when a warning is expected; otherwise the silent cases would
    // wait for a bare ending.
    EXPECT_EQ(b.err, c.warnings.empty() ? c.warnings : c.warnings + kept_reading) << c.sloppy;
    // Equal file contents show that the ignored rest of the value had no influence on the
    // training.
    EXPECT_EQ(slurp(dir / "b.model"), slurp(dir / "a.model")) << c.sloppy;
  }
  const shell_result v = sh(train + "-v 3x train.txt");
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.err,
            "warning: -v 3x: the value used is 3; the rest (\"x\") is ignored" + kept_reading);
  // Relies on cross-validation giving the same output each time it runs with the same options.
  EXPECT_EQ(v.out, sh(train + "-v 3 train.txt").out);
}

// Each likely mistake is told once, with its remedy, and the run still succeeds.
TEST_F(messages, likely_mistakes_are_told_once_and_training_goes_on) {
  std::string regression;
  // Gives 0.01, 0.38, 0.75 and so on, 40 distinct labels. One of them is an integer (i = 27 gives
  // 10), so the warning has to say most and not all.
  for (int i = 0; i < 40; ++i)
    regression += std::to_string(i * 0.37 + 0.01) + " 1:" + std::to_string(i % 7) + "\n";
  struct mistake_case {
    std::string data;
    std::string options;
    std::string warnings;
  };
  // In the scaling case feature 2 spans 3000 - 1000 = 2000 and feature 1 spans 2 - 1 = 1, a ratio
  // well above 100. The same data and the same negative gamma are silent with -t 0.
  const mistake_case cases[] = {
      {"1.5 1:1\n2 1:2\n-1.5 1:3\n", "",
       "warning: class labels are truncated to integers (line 1: 1.5 becomes 1); give integer "
       "class labels\n"},
      {regression, "",
       "warning: class labels are truncated to integers (line 1: 0.01 becomes 0); give integer "
       "class labels\n"
       "warning: 40 distinct labels, most of them not integers: this looks like regression; "
       "train it with -s 3 (or -s 4)\n"},
      // As regression, the same file is what it should be.
      {regression, "-s 3", ""},
      {"2 1:1\n2 1:2\n", "",
       "warning: every instance has class 2: the model predicts it for everything; the training "
       "set needs instances of at least two classes\n"},
      {"1 1:1 2:1000\n-1 1:2 2:3000\n", "",
       "warning: feature ranges differ by more than a factor of 100 (feature 2 spans 2000, "
       "feature 1 spans 1): the rbf kernel then sees little but the widest features; scale the "
       "data first (corvafit-scale -s ranges train.txt > train.scaled)\n"},
      // Only the rbf kernel is that sensitive to the scale of single features.
      {"1 1:1 2:1000\n-1 1:2 2:3000\n", "-t 0", ""},
      {"1 1:1\n-1 1:2\n", "-g -1",
       "warning: gamma -1 is negative: the kernel then grows with distance and is no proper "
       "kernel; give a positive -g (or leave it out for 1/k)\n"},
      {"1 1:1\n-1 1:2\n", "-t 0 -g -1", ""},
  };
  for (const mistake_case& c : cases) {
    spill(dir / "train.txt", c.data);
    // Removes the model of the case before, so that the existence check below can only be met by
    // this run.
    fs::remove(dir / "m.model");
    const shell_result r = sh(train + c.options + " train.txt m.model");
    EXPECT_EQ(r.code, 0) << c.options << " " << c.data.substr(0, 30);
    EXPECT_EQ(r.err, c.warnings) << c.options << " " << c.data.substr(0, 30);
    EXPECT_TRUE(fs::exists(dir / "m.model"));
    // Cross-validation tells the same, and its numbers stay on standard output alone.
    const shell_result v = sh(train + c.options + " -v 2 train.txt");
    // Two folds mean more than one training, yet the text must equal that of the single training
    // above.
    EXPECT_EQ(v.err, c.warnings) << c.options;
  }
}

TEST_F(messages, predictions_tell_of_unknown_features_and_labels) {
  // The model knows features 1 and 2 and classes 1 and -1. Rows that lack one of the features are
  // normal sparse data.
  spill(dir / "train.txt", "1 1:0.5 2:1\n-1 1:-0.5 2:0.2\n1 1:0.7\n-1 2:0.8\n");
  ASSERT_EQ(sh(train + "train.txt m.model").code, 0);
  struct test_case {
    std::string test;
    std::string warnings;
  };
  // The second case has unknown features on two lines, 5 and then 7, and the third has label 0
  // twice; the warning names only the first of each.
  const test_case cases[] = {
      {"1 1:0.5\n-1 2:0.3\n", ""},
      {"1 1:0.5\n-1 2:0.3 5:1\n1 7:1\n",
       "warning: the test file has features beyond any the model knows (the first: feature 5 on "
       "line 2); check that it was made like the training file (the same columns, scaled with "
       "corvafit-scale -r)\n"},
      {"0 1:0.5\n0 2:0.3\n",
       "warning: the test file has labels that are none of the model's classes (the first: 0 on "
       "line 1); they count as wrong in the accuracy (for unlabeled data, ignore it)\n"},
  };
  for (const test_case& c : cases) {
    spill(dir / "test.txt", c.test);
    const shell_result r = sh(predict + "test.txt m.model out.txt");
    EXPECT_EQ(r.code, 0) << c.test;
    EXPECT_EQ(r.err, c.warnings) << c.test;
    // The warnings do not replace the result: standard output still begins with the accuracy.
    EXPECT_EQ(r.out.rfind("accuracy: ", 0), 0u) << r.out;
  }
}

// Features absent from a row count as 0. Under the default range [-1, 1] the lowest value maps to
// -1, so those zeros would have to be written out; with -l 0 they stay 0 and can be left out.
TEST_F(messages, scaling_that_makes_sparse_data_dense_is_told) {
  std::string sparse;
  for (int i = 0; i < 60; ++i) {
    // Each row holds 2 of 30 features: i = 25 gives label 1 with 6:2 and 26:0.5.
    sparse += std::to_string(i % 2) + " " + std::to_string(1 + i % 20) + ":" +
              std::to_string(1 + i % 3) + " " + std::to_string(21 + i % 10) + ":0.5\n";
  }
  spill(dir / "sparse.txt", sparse);
  const shell_result dense = sh(scale + "sparse.txt");
  EXPECT_EQ(dense.code, 0);
  EXPECT_EQ(
      dense.err.rfind("warning: the scaled data is dense: 0 does not map to 0 under [-1, 1]", 0),
      0u)
      << dense.err;
  // The warning must also name the remedy, which the next run then tries on the same file.
  EXPECT_NE(dense.err.find("-l 0 keeps it sparse"), std::string::npos);
  const shell_result kept = sh(scale + "-l 0 sparse.txt");
  EXPECT_EQ(kept.code, 0);
  EXPECT_EQ(kept.err, "");
}

}  // namespace
