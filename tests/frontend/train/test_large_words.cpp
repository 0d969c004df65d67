// The trainer's --solver and --landmarks words: what they train, what they refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools_support.h"

namespace {

using namespace tools_support;

// Each test writes a small data set, runs the trainer on it with a given command line, and judges
// the outcome by exit code, printed text and the model file. Names come from fixture and path, so
// the trainer hands its result to the predictor only through the model file. A model therefore has
// to be trained before predict or read_file is given its path.
class LargeWords : public tools_test {};

TEST_F(LargeWords, RefusalsNameTheOptionAndWriteNoModel) {
  const std::string data = fixture("data.txt", blobs(120, 3, 4, 5));
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"--solver=linear", "Error: --solver=linear needs the linear kernel (-t 0)"},
      {"--solver=fast -t 0", "Error: --solver: 'fast' is not a solver (exact or linear)"},
      {"--solver=linear -t 0 -s 1", "Error: --solver=linear trains C-SVC (-s 0) or epsilon-SVR"},
      {"--solver=linear -t 0 -s 2", "Error: --solver=linear trains C-SVC (-s 0) or epsilon-SVR"},
      {"--landmarks=0", "Error: --landmarks: '0' is not a whole number from 1 to 2147483647"},
      {"--landmarks=ten", "Error: --landmarks: 'ten' is not a whole number"},
      {"--landmarks=10 -t 0", "Error: --landmarks needs a non-linear kernel"},
      {"--landmarks=10 -s 4", "Error: --landmarks trains C-SVC (-s 0) or epsilon-SVR"},
      {"--landmarks=10 --solver=linear -t 0", "Error: --landmarks and --solver=linear"},
  };
  // The cases share one output path, so a model written by one of them would also fail those after
  // it.
  for (const auto& c : cases) {
    const run_result r =
        run(CORVAFIT_BIN, std::string(c.args) + " " + quote(data) + " " + quote(path("out.model")));
    EXPECT_EQ(r.code, 1) << c.args;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // message may go on after the expected words.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << ": " << r.err;
    EXPECT_FALSE(exists(path("out.model"))) << c.args;
  }
}

TEST_F(LargeWords, TrainedModelsPredictThroughThePredictor) {
  const std::string data = fixture("data.txt", blobs(300, 3, 4, 9));
  for (const char* args : {"--solver=linear -t 0", "--landmarks=40", "--solver=linear -t 0 -b 1"}) {
    train(args, data, path("m.model"));
    const run_result r =
        predict(quote(data) + " " + quote(path("m.model")) + " " + quote(path("o")));
    EXPECT_EQ(r.code, 0) << args << r.err;
    EXPECT_NE(r.out.find("accuracy"), std::string::npos) << args;
  }
  // Too many landmarks: all of the training set, and the user is told.
  const run_result r =
      run(CORVAFIT_BIN, "--landmarks=1000 " + quote(data) + " " + quote(path("m")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: --landmarks=1000 is more than the 300 training instances"),
            std::string::npos)
      << r.err;
  // The words come before option parsing: they may stand anywhere among the options.
  const std::string first = read_file(path("m"));
  // The comparison below means nothing unless this run succeeded, hence ASSERT. It also relies on
  // -c 1 changing nothing against the run without it.
  ASSERT_EQ(run(CORVAFIT_BIN, "-c 1 --landmarks=1000 " + quote(data) + " " + quote(path("n"))).code,
            0);
  EXPECT_EQ(read_file(path("n")), first);
}

// A weight vector's values are no data: their range says nothing about the test file's.
TEST_F(LargeWords, WeightVectorsAreNoRangeOfTheData) {
  const std::string data = fixture("data.txt", blobs(300, 4, 4, 12));
  // A small cost favours small weights, which makes it likelier that the data's values lie well
  // beyond the range of the weights.
  train("--solver=linear -t 0 -c 0.01", data, path("m.model"));
  const run_result r = predict(quote(data) + " " + quote(path("m.model")) + " " + quote(path("o")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("far outside"), std::string::npos) << r.err;
}

TEST_F(LargeWords, CrossValidationAcceptsThem) {
  const std::string data = fixture("data.txt", blobs(300, 2, 4, 3));
  for (const char* args : {"--solver=linear -t 0 -v 5", "--solver=linear -t 0 --global -v 5",
                           "--landmarks=30 --global -v 4 --seed=3"}) {
    const run_result one = run(CORVAFIT_BIN, std::string(args) + " " + quote(data));
    EXPECT_EQ(one.code, 0) << args << one.err;
    // atof gives 0 for text without a leading number, so this refuses missing output as well as a
    // zero result.
    EXPECT_GT(std::atof(one.out.c_str()), 0) << args << one.out;
    // The same command must print the same text twice, with or without an explicit --seed.
    EXPECT_EQ(run(CORVAFIT_BIN, std::string(args) + " " + quote(data)).out, one.out) << args;
  }
}

}  // namespace
