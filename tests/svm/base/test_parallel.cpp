// Every output must be the same bytes whatever the number of threads: trained models, the
// predictions of cross-validation, the random draws they consume, and the messages on standard
// error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "common/options.h"
#include "common/reader.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string data_dir = CORVAFIT_DATA_DIR;

using test_support::slurp;

// The default constructor fixes the prefix, so a test can declare several directories in one line.
struct temp_dir : test_support::temp_dir {
  temp_dir() : test_support::temp_dir("/tmp/corvafit-parallel-") {}
};

// Options as the command line gives them, with the training file's default gamma.
struct run_setup {
  corvafit::options opts;
  corvafit::training_set set;
  // Stays false when the constructor returns early, so a test must check it before it uses the
  // set.
  bool ok = false;

  // Builds an argument vector with a program name first and the training file last, then parses,
  // reads and checks in that order. The pointers in argv borrow from args and file, which outlive
  // the call.
  run_setup(const std::vector<std::string>& args, const std::string& file) {
    std::vector<const char*> argv{"corvafit"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(file.c_str());
    if (corvafit::parse_options(static_cast<int>(argv.size()), argv.data(), opts) !=
        corvafit::parse_status::ok)
      return;
    std::string error;
    if (!corvafit::read_training_file(file, set, error)) return;
    // This has to wait until the file is read, since max_index is known only then: a highest index
    // of 13 gives 1/13. It comes before check_params so that the check sees the final parameters.
    if (opts.params.gamma == 0) opts.params.gamma = 1.0 / set.max_index;
    ok = corvafit::check_params(set.prob, opts.params) == nullptr;
  }
  // Frees the weight arrays that parsing may have filled. run_with_threads takes the setup by
  // reference, so this happens once, after both runs.
  ~run_setup() { corvafit::destroy_params(&opts.params); }
};

// A run fills either model_file or predictions, by its mode. The other stays empty in both
// outcomes and compares equal.
struct outcome {
  std::string model_file;
  std::vector<double> predictions;
  // Catches a run that draws more or fewer random numbers although its visible output is the same.
  uint32_t random_state_after = 0;
};

outcome run_with_threads(run_setup& run, int threads, const fs::path& model_path) {
  corvafit::set_thread_count(threads);
  // Both runs must start from the same state; without this the second would go on from where the
  // first stopped and differ for that reason alone.
  corvafit::set_random_state(1);
  outcome out;
  if (run.opts.validation_mode) {
    // cross_validate writes through a bare pointer, so the vector gets its full size first.
    out.predictions.assign(run.set.prob.count, 0.0);
    corvafit::cross_validate(run.set.prob, run.opts.params, run.opts.fold_count,
                             out.predictions.data());
  } else {
    corvafit::model* m = corvafit::train_model(run.set.prob, run.opts.params);
    EXPECT_NE(m, nullptr);
    if (m != nullptr) {
      EXPECT_EQ(corvafit::save_model(model_path.c_str(), m), 0);
      corvafit::destroy_model(m);
      out.model_file = slurp(model_path);
    }
  }
  out.random_state_after = corvafit::random_state();
  // The thread count outlives this call, so it is set again here and a later test does not inherit
  // the count of this run.
  corvafit::set_thread_count(0);
  return out;
}

// args holds the options alone; run_setup appends the data file itself.
struct thread_case {
  const char* file;
  std::vector<std::string> args;
};

// Multi-class and regression data, training and cross-validation, with and without -b 1; the
// regression runs with -b 1 and -v draw inside local trainings and must stay sequential.
const thread_case cases[] = {
    {"vehicle.scaled.txt", {}},
    {"vehicle.scaled.txt", {"-b", "1"}},
    {"vehicle.scaled.txt", {"-v", "5"}},
    {"vehicle.scaled.txt", {"-v", "5", "-b", "1"}},
    {"wine.scaled.txt", {"-s", "1", "-t", "1"}},
    {"wine.scaled.txt", {"-s", "2", "-v", "4"}},
    {"housing.scaled.txt", {"-s", "3", "-c", "10"}},
    {"housing.scaled.txt", {"-s", "3", "-b", "1"}},
    {"housing.scaled.txt", {"-s", "4", "-v", "5", "-f", "0.2"}},
    {"housing.scaled.txt", {"-s", "3", "-v", "5", "-b", "1"}},
};

TEST(thread_count, outputs_are_identical_with_one_and_many_threads) {
  for (const thread_case& c : cases) {
    const std::string file = data_dir + "/" + c.file;
    // The skip leaves the whole test, so one absent file also drops the cases after it.
    if (!fs::exists(file)) GTEST_SKIP() << "data set " << file << " is absent";
    std::string label = c.file;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);

    run_setup run(c.args, file);
    ASSERT_TRUE(run.ok);
    temp_dir dir;
    const outcome one = run_with_threads(run, 1, dir.path / "one.model");
    const outcome many = run_with_threads(run, 6, dir.path / "many.model");
    EXPECT_EQ(one.model_file, many.model_file);
    // An ASSERT, because memcmp below reads one.predictions.size() elements from both buffers.
    ASSERT_EQ(one.predictions.size(), many.predictions.size());
    if (!one.predictions.empty()) {
      // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 differ, and equal NaN
      // patterns match. The guard above keeps the possibly null data() of an empty vector away
      // from memcmp.
      EXPECT_EQ(0, std::memcmp(one.predictions.data(), many.predictions.data(),
                               one.predictions.size() * sizeof(double)));
    }
    EXPECT_EQ(one.random_state_after, many.random_state_after);
  }
}

struct run_result {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string model;
};

// Runs the binary through taskset so that its default thread count is that of the CPU list.
run_result run_binary(const std::string& cpus, const std::vector<std::string>& args,
                      const fs::path& dir) {
  // The command changes into dir first, so relative names such as m.model and out.txt land there.
  // The quotes keep paths with spaces whole, so no argument may contain a single quote.
  std::string command = "cd '" + dir.string() + "' && taskset -c " + cpus + " '" CORVAFIT_BIN "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >out.txt 2>err.txt";
  run_result r;
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. A shell that did not exit normally gives
  // -1, which fails the test's check for 0.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(dir / "out.txt");
  r.err = slurp(dir / "err.txt");
  r.model = slurp(dir / "m.model");
  return r;
}

TEST(thread_count, binary_follows_its_cpu_affinity_with_the_same_bytes) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2) GTEST_SKIP() << "one CPU: nothing to compare";
  // Tries a harmless command pinned to CPU 0, the CPU of the single-threaded run, so this also
  // skips where that CPU may not be used.
  if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  const std::string vehicle = data_dir + "/vehicle.scaled.txt";
  const std::string housing = data_dir + "/housing.scaled.txt";
  if (!fs::exists(vehicle) || !fs::exists(housing))
    GTEST_SKIP() << "data sets under " << data_dir << " are absent";

  // A weight for a label the data lacks makes every local model warn: the warnings must come
  // in the same order.
  const std::vector<std::vector<std::string>> runs = {
      {"-v", "5", "-w9", "2", vehicle},
      {"-s", "3", "-v", "3", housing},
      {"-b", "1", vehicle, "m.model"},
  };
  // With 8 CPUs online this is "0-7".
  const std::string all = "0-" + std::to_string(cpus - 1);
  for (const auto& args : runs) {
    std::string label;
    for (const std::string& a : args) label += " " + a;
    SCOPED_TRACE(label);
    // The output names are fixed, so each run needs its own directory; in a shared one a file left
    // by the first run could pass for output of the second.
    temp_dir d1, dn;
    const run_result one = run_binary("0", args, d1.path);
    const run_result many = run_binary(all, args, dn.path);
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(many.exit_code, 0);
    EXPECT_EQ(one.out, many.out);
    EXPECT_EQ(one.err, many.err);
    EXPECT_EQ(one.model, many.model);
  }
}

}  // namespace
