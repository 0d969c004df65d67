// What the programs refuse to write: files of another kind, settings and models that are not
// numbers, aliased outputs of the grid; and the reasons their messages give.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;
using test_support::slurp;
using test_support::spill;

// Runs the trainer and the grid program through the shell and checks that non-finite results or an
// unwritable path end in exit code 1 with the expected message, and that non-finite results leave
// no model file behind. The fixture gives each such test a fresh directory holding a small
// training set, and commands run inside it, so their relative file names resolve there. One test
// stays in the process instead and plants bad values in a trained model to see that
// svm::model_is_finite notices them.
const std::string trainer = shell_quote(CORVAFIT_BIN);
const std::string grid = shell_quote(CORVAFIT_GRID_BIN);

// Two classes apart on the first feature, small enough for every formulation.
const std::string small_set =
    "1 1:0.5 2:-1\n-1 1:-0.5 2:1\n1 1:0.9 2:0.1\n-1 1:0.1 2:-0.3\n1 1:0.7 2:0.2\n"
    "-1 1:-0.2 2:0.4\n1 1:0.8 2:-0.6\n-1 1:-0.9 2:0.3\n1 1:0.4 2:0.9\n-1 1:-0.6 2:-0.8\n";

class output_guard : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a directory of its own.
    ASSERT_FALSE(dir_.empty());
    spill(dir_ / "train.txt", small_set);
  }
  test_support::shell_result run(const std::string& command) {
    return test_support::run_in(dir_, command);
  }
  test_support::temp_dir tmp_{"/tmp/corvafit-guard-"};
  // Refers into tmp_, so it has to be declared after it.
  const fs::path& dir_ = tmp_.path;
};

// Feature values near the largest double overflow the kernel: the offsets come out infinite or
// not a number, and no model may be written from them.
TEST_F(output_guard, a_training_with_non_finite_results_writes_no_model) {
  // Each value is itself a finite double, but a product such as 1e308 * 1e308 is far beyond the
  // largest one, about 1.8e308.
  spill(dir_ / "big.txt",
        "1 1:1e308 2:-1e308\n-1 1:-1e308 2:1e308\n1 1:9e307 2:1e308\n-1 1:1 2:-1e308\n");
  const std::string message =
      "Error: training produced non-finite values; the feature values are too large (scale the "
      "data with corvafit-scale)\n";
  for (const char* kernel : {"0", "1", "2"}) {
    SCOPED_TRACE(kernel);
    auto r = run(trainer + " -t " + kernel + " big.txt big.model");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_FALSE(fs::exists(dir_ / "big.model"));

    r = run(grid + " -t " + kernel + " -c 1 -g 1 -v 2 --train=best.model big.txt");
    EXPECT_EQ(r.code, 1);
    // The message need only occur somewhere in the grid's error output, whereas the trainer's must
    // match as a whole.
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "best.model"));
  }
}

TEST(model_is_finite, looks_at_offsets_coefficients_and_probability_parameters) {
  const double x[][2] = {{0.5, -1}, {-0.5, 1}, {0.9, 0.1}, {0.1, -0.3}, {0.7, 0.2}, {-0.2, 0.4}};
  std::vector<std::vector<svm::sparse_entry>> rows;
  std::vector<const svm::sparse_entry*> pointers;
  std::vector<double> targets;
  for (int i = 0; i < 6; ++i) {
    // Index -1 ends a sparse vector.
    rows.push_back({{1, x[i][0]}, {2, x[i][1]}, {-1, 0}});
    targets.push_back(i % 2 == 0 ? 1 : -1);
  }
  for (const auto& r : rows) pointers.push_back(r.data());
  // The problem holds bare pointers into these vectors, so they must outlive its use.
  const svm::problem prob{6, targets.data(), pointers.data()};
  svm::train_params params = test_support::default_params();
  params.probability = 1;
  svm::model* m = svm::train_model(prob, params);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->probA, nullptr);
  EXPECT_TRUE(svm::model_is_finite(m));
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (const double v : bad) {
    // One field is spoilt at a time and then restored, so each refusal is due to that field alone.
    // The last coefficient catches a check that stops short of total_sv.
    for (double* slot : {&m->rho[0], &m->coef[0][m->total_sv - 1], &m->probA[0], &m->probB[0]}) {
      const double kept = *slot;
      *slot = v;
      EXPECT_FALSE(svm::model_is_finite(m));
      *slot = kept;
    }
  }
  EXPECT_TRUE(svm::model_is_finite(m));
  svm::destroy_model(m);
}

TEST_F(output_guard, a_failed_model_write_says_why) {
  auto r = run(trainer + " train.txt no-such-dir/m");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: can't write model file no-such-dir/m: No such file or directory\n");
  // Unlike the missing directory, /dev/full can be opened; it is the writing that fails.
  r = run(trainer + " train.txt /dev/full");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: can't write model file /dev/full: No space left on device\n");
}

}  // namespace
