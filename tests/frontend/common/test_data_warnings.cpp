// Warnings about data that does not fit what it is used with: said when the mistake is likely,
// silent on data that is fine, once per run however many trainings meet it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/data_warnings.h"
#include "common/reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::shell_result;
using test_support::slurp;
using test_support::spill;

// Runs the built programs on small files written into a temporary directory and compares their
// exit codes and standard error with the expected warnings. A test usually spills its data, trains
// m.model, then predicts into p, so a failed training would leave the later steps without a model.
// The generated data comes from fixed seeds and is the same in each run; tests on the larger data
// sets skip when the files are absent. The command prefixes end in a space so that arguments can
// be appended directly.
const std::string train = std::string(CORVAFIT_BIN) + " ";
const std::string predict = std::string(CORVAFIT_PREDICT_BIN) + " ";
const std::string grid = std::string(CORVAFIT_GRID_BIN) + " ";
const std::string local = std::string(CORVAFIT_LOCAL_BIN) + " ";
const std::string data_dir = CORVAFIT_DATA_DIR;

// Gives each test its own directory, since googletest builds a new fixture object per test; fixed
// names such as m.model therefore do not clash between tests.
class data_warnings : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no command is started with an empty
  // directory path.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  shell_result sh(const std::string& command) const { return test_support::run_in(dir, command); }

  test_support::temp_dir tmp{"/tmp/corvafit-warnings-"};
  // Refers into tmp, which must stay declared above it: members are initialised in declaration
  // order.
  const fs::path& dir = tmp.path;
};

// Counts occurrences of part, overlapping ones included, because the search resumes one character
// after each hit: "aa" occurs twice in "aaa". The tests count newlines with it, one per warning.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Features of scaled data can still span very different ranges (a pixel that is rarely set);
// the advice to scale is only for data that is not within [-1, 1].
TEST_F(data_warnings, scaling_advice_only_for_data_beyond_the_unit_range) {
  struct case_ {
    std::string data;
    bool warned;
  };
  // The first case has spans of 2 and 0.001 but stays within [-1, 1], so it is silent. In the
  // third, the single value 1.5 leaves that range, and spans of 2.5 and 0.001 then bring the
  // advice.
  const case_ cases[] = {
      {"1 1:-1 2:0.001\n-1 1:1 2:0.002\n1 1:0.5\n", false},
      {"1 1:0 2:0.004\n-1 1:1\n1 1:0.25 2:0.008\n", false},
      {"1 1:-1 2:0.001\n-1 1:1.5 2:0.002\n", true},
      {"1 1:1 2:1000\n-1 1:2 2:3000\n", true},
  };
  for (const case_& c : cases) {
    spill(dir / "train.txt", c.data);
    const shell_result r = sh(train + "train.txt m.model");
    EXPECT_EQ(r.code, 0) << c.data;
    EXPECT_EQ(r.err.find("feature ranges differ") != std::string::npos, c.warned)
        << c.data << r.err;
  }
}

// Asks the library for its warnings directly instead of running a program, and expects an empty
// list.
TEST_F(data_warnings, no_scaling_advice_on_mnist_scaled_to_the_unit_interval) {
  corvafit::training_set set;
  std::string error;
  if (!fs::exists(data_dir + "/mnist.scaled01.txt"))
    GTEST_SKIP() << "mnist.scaled01.txt not available in " << data_dir;
  ASSERT_TRUE(corvafit::read_training_file(data_dir + "/mnist.scaled01.txt", set, error)) << error;
  corvafit::train_params params{};
  params.svm_type = corvafit::c_svc;
  params.kernel_type = corvafit::rbf;
  // The same 1/k that the trainer uses when -g is left out, with k the highest feature index.
  params.gamma = 1.0 / set.max_index;
  EXPECT_EQ(corvafit::training_warnings(set.prob, params), std::vector<std::string>{});
}

// Writes the same 40 points twice, raw and scaled, and trains on the scaled ones. Predicting the
// raw file must then give one warning, while the scaled file and one slightly beyond its range
// give none.
TEST_F(data_warnings, test_data_far_outside_the_support_vectors_is_told_once) {
  std::string scaled;
  std::string raw;
  test_support::splitmix64 random(5);
  for (int i = 0; i < 40; ++i) {
    const double a = random.uniform(0, 100);
    const double b = random.uniform(0, 10);
    const int label = a > 50 ? 1 : -1;
    // Maps [0, 100] and [0, 10] to [-1, 1]: a = 75 and b = 2 become 0.5 and -0.6. The label
    // depends on a alone and is the same in both files.
    scaled += std::to_string(label) + " 1:" + std::to_string(a / 50 - 1) +
              " 2:" + std::to_string(b / 5 - 1) + "\n";
    raw += std::to_string(label) + " 1:" + std::to_string(a) + " 2:" + std::to_string(b) + "\n";
  }
  spill(dir / "scaled.txt", scaled);
  spill(dir / "raw.txt", raw);
  // Scaled data a little beyond the training range is fine.
  spill(dir / "beyond.txt", "1 1:1.8 2:-1.5\n-1 1:-2 2:2.5\n");
  ASSERT_EQ(sh(train + "scaled.txt m.model").code, 0);
  for (const char* file : {"scaled.txt", "beyond.txt"}) {
    const shell_result r = sh(predict + file + " m.model p");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "") << file;
  }
  const shell_result r = sh(predict + "raw.txt m.model p");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  // rfind with position 0 matches only at the start of the text. The ranges that follow come from
  // random values, so they are left out and the fixed ending is checked separately.
  EXPECT_EQ(r.err.rfind("warning: the test data lies far outside the range of the model's "
                        "support vectors (feature 1: [",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("in the support vectors); scale it with the training data's ranges "
                       "(corvafit-scale -r ranges test.txt > test.scaled)\n"),
            std::string::npos);
}

// corvafit-local's test file gets corvafit-predict's warnings, said of the training file that
// its local models come from.
TEST_F(data_warnings, local_prediction_warns_of_the_test_file_as_predict_does) {
  std::string train_text;
  test_support::splitmix64 random(7);
  for (int i = 0; i < 40; ++i) {
    const double a = random.uniform(-1, 1);
    train_text += std::string(a > 0 ? "1" : "-1") + " 1:" + std::to_string(a) +
                  " 2:" + std::to_string(random.uniform(-1, 1)) + "\n";
  }
  spill(dir / "train.txt", train_text);
  spill(dir / "test.txt", "1 1:0.5 2:0.1\n7 1:-0.5 2:0.2\n-1 1:30 3:1\n");
  const shell_result r = sh(local + "train.txt test.txt p");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 3u) << r.err;
  // The first warning is checked in two pieces, because the training range between them depends on
  // the random values.
  for (const char* line :
       {"warning: the test data lies far outside the range of the training data (feature 1: "
        "[-0.5, 30] in the test file, [",
        " in the training file); scale it with the training data's ranges (corvafit-scale -r "
        "ranges test.txt > test.scaled)\n",
        "warning: the test file has features beyond any the training file has (the first: "
        "feature 3 on line 3); check that it was made like the training file (the same columns, "
        "scaled with corvafit-scale -r)\n",
        "warning: the test file has labels that are none of the training file's classes (the "
        "first: 7 on line 2); they count as wrong in the accuracy (for unlabeled data, ignore "
        "it)\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // The test file of the training data's own kind: nothing to say.
  EXPECT_EQ(sh(local + "train.txt train.txt p").err, "");
}

// Feature indices from small to near the int limit (few features spread far apart are
// gathered another way than many close ones): the warning names the feature and both ranges.
TEST_F(data_warnings, far_outside_is_told_for_small_and_huge_feature_indices) {
  for (const std::string index : {"1", "3000", "2000000000"}) {
    SCOPED_TRACE(index);
    std::string scaled;
    for (int i = 0; i < 20; ++i) {
      // Runs from -1 to 0.9 in steps of 0.1. At i = 10 the value is 0, which is not positive, so
      // 11 rows get label -1 and 9 get label 1.
      const double a = i / 10.0 - 1;
      scaled += std::string(a > 0 ? "1" : "-1") + " " + index + ":" + std::to_string(a) + "\n";
    }
    spill(dir / "scaled.txt", scaled);
    spill(dir / "raw.txt", "1 " + index + ":40\n-1 " + index + ":-3\n");
    ASSERT_EQ(sh(train + "scaled.txt m.model").code, 0);
    const shell_result r = sh(predict + "raw.txt m.model p");
    EXPECT_EQ(r.code, 0);
    // The expected text stops where the range of the support vectors begins, as that depends on
    // which rows the training keeps.
    EXPECT_EQ(r.err.rfind("warning: the test data lies far outside the range of the model's "
                          "support vectors (feature " +
                              index + ": [-3, 40] in the test file, [",
                          0),
              0u)
        << r.err;
  }
}

// Predicts the same test set scaled and unscaled with a model of scaled data. The files are fixed,
// so the warning is compared in full, ranges included.
TEST_F(data_warnings, pendigits_unscaled_on_a_scaled_model_is_told) {
  for (const char* file : {"pendigits.scaled.txt", "pendigits.t.txt", "pendigits.t.scaled.txt"})
    if (!fs::exists(data_dir + "/" + file))
      GTEST_SKIP() << file << " not available in " << data_dir;
  ASSERT_EQ(sh(train + data_dir + "/pendigits.scaled.txt m.model").code, 0);
  const shell_result scaled = sh(predict + data_dir + "/pendigits.t.scaled.txt m.model p");
  EXPECT_EQ(scaled.code, 0);
  EXPECT_EQ(scaled.err, "");
  const shell_result raw = sh(predict + data_dir + "/pendigits.t.txt m.model p");
  EXPECT_EQ(raw.code, 0);
  EXPECT_EQ(raw.err,
            "warning: the test data lies far outside the range of the model's support vectors "
            "(feature 1: [0, 100] in the test file, [-1, 1] in the support vectors); scale it "
            "with the training data's ranges (corvafit-scale -r ranges test.txt > "
            "test.scaled)\n");
}

// Labels alone: 1/k would be 1/0; gamma stays finite and so do the predictions.
TEST_F(data_warnings, data_without_features_keeps_gamma_finite) {
  spill(dir / "labels.txt", "1\n2\n3.5\n");
  // One row without features and one with a feature that the model has never seen; neither may
  // lead to a nan prediction.
  spill(dir / "test.txt", "2\n1 1:0.5\n");
  for (const std::string options : {"-s 3", "-s 4", "-s 2", ""}) {
    const shell_result r = sh(train + options + " labels.txt m.model");
    EXPECT_EQ(r.code, 0) << options;
    // Searched for rather than compared in full, since other warnings may stand beside it: as a
    // class label, 3.5 is truncated.
    EXPECT_NE(r.err.find("warning: no instance has a feature value: every instance looks the "
                         "same to the kernel, and the model predicts one value for "
                         "everything\n"),
              std::string::npos)
        << options << r.err;
    const std::string model = slurp(dir / "m.model");
    // The newlines on both sides make this match the whole line, so a value such as 10 would not
    // pass.
    EXPECT_NE(model.find("\ngamma 1\n"), std::string::npos) << options << model;
    EXPECT_EQ(model.find("nan"), std::string::npos) << model;
    EXPECT_EQ(model.find("inf"), std::string::npos) << model;
    ASSERT_EQ(sh(predict + "test.txt m.model p").code, 0) << options;
    const std::string predictions = slurp(dir / "p");
    EXPECT_EQ(predictions.find("nan"), std::string::npos) << predictions;
  }
}

// Local models whose neighbourhood lacks a weighted class are many; the run says so once.
TEST_F(data_warnings, weight_warning_of_local_models_once_per_run) {
  std::string data;
  test_support::splitmix64 random(3);
  // Every third row is class 1 and the others alternate between 2 and 3: i = 0 to 5 gives 1, 3, 2,
  // 1, 2, 3.
  for (int i = 0; i < 300; ++i) {
    // Class 1 sits in one corner, so that most neighbourhoods do not hold it.
    const bool corner = i % 3 == 0;
    const double a = corner ? random.uniform(-1, -0.8) : random.uniform(-1, 1);
    const double b = corner ? random.uniform(-1, -0.8) : random.uniform(-1, 1);
    data += std::to_string(corner ? 1 : 2 + i % 2) + " 1:" + std::to_string(a) +
            " 2:" + std::to_string(b) + "\n";
  }
  spill(dir / "train.txt", data);
  // Hides the command prefix of the same name for the rest of this test; the commands below use
  // only train and grid.
  const std::string local =
      "warning: class label 1 specified in weight is not found in the neighbourhood of some "
      "local models; the weight has no effect in those\n";
  const std::string absent = "warning: class label 7 specified in weight is not found\n";
  for (const std::string& command :
       {train + "-w1 2 -w7 3 -v 5 train.txt",
        grid + "--cv=local -w1 2 -w7 3 --log2c=0,2,1 --log2g=0,1,1 train.txt"}) {
    const shell_result r = sh(command);
    EXPECT_EQ(r.code, 0) << command;
    // Comparing the whole text fixes the order of the two warnings too, and fails if either is
    // repeated by a further fold, local model or grid point.
    EXPECT_EQ(r.err, local + absent) << command;
  }
  // One training on the whole set has every class: no warning but the absent label's.
  const shell_result whole = sh(train + "-w1 2 -w7 3 train.txt m.model");
  EXPECT_EQ(whole.code, 0);
  EXPECT_EQ(whole.err, absent);
}

}  // namespace
