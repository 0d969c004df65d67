// The MPI programs under mpirun against the plain ones: every output byte for byte, whatever the
// rank count and the threads per rank; failures end the job instead of hanging it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::slurp;

namespace {

struct run_result {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;
};

// A run of argv in dir, ended by SIGKILL to its process group after timeout.
class process {
 public:
  process(const std::vector<std::string>& args, const fs::path& dir,
          const std::vector<std::string>& env = {})
      : dir_(dir) {
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int out = open((dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }

  pid_t pid() const { return pid_; }

  run_result wait(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    run_result r;
    if (pid_ <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        r.timed_out = true;
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir_ / ".stdout");
    r.err = slurp(dir_ / ".stderr");
    fs::remove(dir_ / ".stdout");
    fs::remove(dir_ / ".stderr");
    return r;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Three classes in 4 dimensions, or a noisy linear target.
std::string make_fixture(bool regression, int count, uint64_t seed) {
  test_support::splitmix64 random(seed);
  std::string text;
  char buffer[64];
  for (int i = 0; i < count; ++i) {
    const int label = i % 3;
    double x[4];
    double sum = 0;
    for (double& v : x) sum += v = label + random.uniform(-1.5, 1.5);
    if (regression) {
      std::snprintf(buffer, sizeof buffer, "%.6g", sum + random.uniform(-0.3, 0.3));
    } else {
      std::snprintf(buffer, sizeof buffer, "%d", label);
    }
    text += buffer;
    for (int j = 0; j < 4; ++j) {
      std::snprintf(buffer, sizeof buffer, " %d:%.6g", j + 1, x[j]);
      text += buffer;
    }
    text += '\n';
  }
  return text;
}

// Classes of unequal sizes (label c has about c + 1 shares), overlapping in dims dimensions.
std::string make_classes(int count, int classes, int dims, uint64_t seed) {
  test_support::splitmix64 random(seed);
  const int shares = classes * (classes + 1) / 2;
  std::string text;
  char buffer[64];
  for (int i = 0; i < count; ++i) {
    int label = 0;
    for (int share = i % shares; share > label; share -= label + 1) ++label;
    std::snprintf(buffer, sizeof buffer, "%d", label);
    text += buffer;
    for (int j = 0; j < dims; ++j) {
      const double centre = j % classes == label ? 1.0 : 0.0;
      std::snprintf(buffer, sizeof buffer, " %d:%.6g", j + 1, centre + random.uniform(-1.2, 1.2));
      text += buffer;
    }
    text += '\n';
  }
  return text;
}

const char* const input_names[] = {"classes.txt", "targets.txt", "many.txt", "two.txt"};

// Every file of dir but the inputs, with its bytes.
std::vector<std::pair<std::string, std::string>> outputs(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(std::begin(input_names), std::end(input_names), name) != std::end(input_names))
      continue;
    files.emplace_back(name, slurp(e.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The CPUs of a launch's list ("0" or "0-1": the first one or two) among those this test may
// run on, so that a machine or container without CPU 0 runs the same launches.
std::string allowed_cpus(const std::string& list) {
  const int want = list == "0" ? 1 : 2;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string chosen;
  int found = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE && found < want; ++c) {
      if (!CPU_ISSET(c, &set)) continue;
      if (found > 0) chosen += ',';
      chosen += std::to_string(c);
      ++found;
    }
  }
  return found == want ? chosen : list;
}

// Runs the plain or the MPI trainer: ranks 0 starts the MPI program without mpirun.
struct launch {
  const char* name;
  int ranks;           // 0: the MPI program started alone; -1: the plain program
  const char* cpus;    // taskset list for every rank, or null for all of the machine's
  bool mixed = false;  // cpus for rank 0 only
};

enum class program { trainer, grid };

std::vector<std::string> command(const launch& how, const std::vector<std::string>& args,
                                 bool quiet = true, program which = program::trainer) {
  const char* plain_bin = which == program::grid ? CORVAFIT_GRID_BIN : CORVAFIT_BIN;
  const char* mpi_bin = which == program::grid ? CORVAFIT_MPI_GRID_BIN : CORVAFIT_MPI_BIN;
  std::vector<std::string> all;
  if (how.ranks < 0) {
    all.push_back(plain_bin);
  } else if (how.ranks == 0) {
    all.push_back(mpi_bin);
  } else {
    all = {MPIEXEC, "--oversubscribe", "--allow-run-as-root", "--bind-to", "none"};
    if (quiet) all.insert(all.begin() + 1, "-q");
    all.insert(all.end(), {"-np", std::to_string(how.mixed ? 1 : how.ranks)});
    if (how.cpus != nullptr) all.insert(all.end(), {"taskset", "-c", allowed_cpus(how.cpus)});
    all.push_back(mpi_bin);
    if (how.mixed) {
      // Rank 0 on the given CPUs, the other ranks on every CPU: unequal thread counts.
      all.insert(all.end(), args.begin(), args.end());
      all.insert(all.end(), {":", "-np", std::to_string(how.ranks - 1), mpi_bin});
    }
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

class mpi_test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    classes_ = make_fixture(false, 240, 11);
    targets_ = make_fixture(true, 240, 12);
    many_ = make_classes(700, 7, 5, 16);
    two_ = make_classes(1500, 2, 20, 17);
  }

  fs::path fresh_dir(const std::string& name) {
    const fs::path dir = tmp_.path / name;
    fs::create_directories(dir);
    test_support::spill(dir / "classes.txt", classes_);
    test_support::spill(dir / "targets.txt", targets_);
    test_support::spill(dir / "many.txt", many_);
    test_support::spill(dir / "two.txt", two_);
    return dir;
  }

  test_support::temp_dir tmp_{"/tmp/corvafit-mpi-"};
  std::string classes_;
  std::string targets_;
  std::string many_;  // 7 classes, 21 pairs of unequal sizes
  std::string two_;   // two overlapping classes in 20 dimensions: one large solve
};

const launch plain{"plain", -1, nullptr};
const launch launches[] = {
    {"alone", 0, nullptr}, {"np1", 1, nullptr}, {"np2", 2, nullptr},           {"np3", 3, nullptr},
    {"np2x1", 2, "0"},     {"np3x2", 3, "0-1"}, {"np3_rank0x1", 3, "0", true},
};

struct same_case {
  const char* name;
  std::vector<std::string> args;
  program which = program::trainer;
};

const same_case same_cases[] = {
    {"classification", {"-v", "5", "classes.txt"}},
    {"regression", {"-s", "3", "-v", "5", "targets.txt"}},
    {"regression_with_probability", {"-s", "3", "-b", "1", "-v", "5", "targets.txt"}},
    {"classification_with_probability", {"-b", "1", "-v", "4", "classes.txt"}},
    {"one_class", {"-s", "2", "-v", "5", "classes.txt"}},
    {"nu_svr_linear", {"-s", "4", "-t", "0", "-v", "3", "targets.txt"}},
    // Formulations and kernels by name, and refusals of the command line, as the plain program.
    {"named_types", {"-s", "nu_svr", "-t", "linear", "-v", "3", "targets.txt"}},
    {"option_after_the_training_file", {"-v", "3", "classes.txt", "-c", "8"}},
    {"grid_named_kernel",
     {"-t", "sigmoid", "--log2c=-1,1,2", "--log2g=-3,-1,2", "classes.txt"},
     program::grid},
    {"nu_svc_polynomial_large_neighbourhoods",
     {"-s", "1", "-t", "1", "-f", "0.3", "-v", "4", "classes.txt"}},
    // Every local training warns: the warnings must come in the plain program's order.
    {"warnings_in_item_order", {"-w7", "2", "-v", "3", "classes.txt"}},
    {"more_folds_than_instances", {"-v", "300", "-f", "1", "classes.txt"}},
    {"refused_parameter", {"-s", "9", "-v", "5", "classes.txt"}},
    {"missing_training_file", {"-v", "5", "absent.txt"}},
    {"unknown_option", {"-x", "1", "classes.txt"}},
    {"usage", {}},
    {"grid_with_table_and_heat_map",
     {"--log2c=-1,3,2", "--log2g=-3,1,2", "--out=t.tsv", "--svg=h.svg", "classes.txt"},
     program::grid},
    {"grid_regression_two_ratios",
     {"-s", "3", "--cv=local", "--log2c=-1,3,2", "--log2g=-3,1,2", "--ratios=0.05,0.2",
      "--out=t.tsv", "targets.txt"},
     program::grid},
    {"grid_regression_with_probability_and_best_model",
     {"-s", "3", "-b", "1", "--log2c=-1,1,2", "--log2g=-3,-1,2", "--out=t.tsv",
      "--train=best.model", "targets.txt"},
     program::grid},
    {"grid_linear_with_warnings",
     {"-t", "0", "-w7", "2", "--log2c=-1,1,2", "--out=t.tsv", "classes.txt"},
     program::grid},
    {"grid_refused_range", {"--log2c=1,3,-2", "classes.txt"}, program::grid},
    {"global_stratified_seeded",
     {"--global", "--stratified", "--seed=9", "-v", "4", "classes.txt"}},
    {"global_regression_with_probability",
     {"--global", "-s", "3", "-b", "1", "-v", "3", "targets.txt"}},
    {"grid_seeded_stratified",
     {"--seed=5", "--stratified", "--log2c=-1,1,2", "--log2g=-1,-1,1", "--out=t.tsv",
      "classes.txt"},
     program::grid},
    // Training: the class pairs go out over the ranks, and rank 0 writes the plain model.
    {"training_three_classes", {"classes.txt", "out.model"}},
    {"training_seven_classes", {"many.txt", "out.model"}},
    {"training_seven_classes_with_probability", {"-b", "1", "many.txt", "out.model"}},
    {"training_nu_svc_probability_no_shrinking",
     {"-s", "1", "-n", "0.2", "-b", "1", "-h", "0", "many.txt", "out.model"}},
    // The weight warnings of the plain program, once, and before the model.
    {"training_weights_with_warnings", {"-w7", "2", "-w3", "0.5", "-w9", "1", "many.txt", "m"}},
    {"training_one_class", {"-s", "2", "-h", "0", "many.txt", "out.model"}},
    {"training_regression_with_probability", {"-s", "3", "-b", "1", "targets.txt", "out.model"}},
    {"training_two_classes", {"-c", "4", "two.txt", "out.model"}},
    {"training_refused_over_its_input", {"many.txt", "many.txt"}},
    {"training_refused_parameter", {"-s", "1", "-n", "2", "many.txt", "out.model"}},
};

void PrintTo(const same_case& c, std::ostream* os) { *os << c.name; }

class same_as_plain : public mpi_test, public testing::WithParamInterface<same_case> {};

TEST_P(same_as_plain, every_output) {
  const same_case& c = GetParam();
  const fs::path base = fresh_dir("plain");
  const run_result expected = process(command(plain, c.args, true, c.which), base).wait();
  const auto expected_files = outputs(base);
  for (const launch& how : launches) {
    const fs::path dir = fresh_dir(how.name);
    const run_result got = process(command(how, c.args, true, c.which), dir).wait();
    EXPECT_FALSE(got.timed_out) << how.name;
    EXPECT_EQ(got.exit_code, expected.exit_code) << how.name;
    EXPECT_EQ(got.out, expected.out) << how.name;
    EXPECT_EQ(got.err, expected.err) << how.name;
    EXPECT_EQ(outputs(dir), expected_files) << how.name;
  }
}

INSTANTIATE_TEST_SUITE_P(runs, same_as_plain, testing::ValuesIn(same_cases),
                         [](const testing::TestParamInfo<same_case>& info) {
                           return std::string(info.param.name);
                         });

// One solve shared by the ranks (every solve, however small, with the threshold at 0): the plain
// program's outputs for each formulation, with and without shrinking, and with probability
// estimates, whose internal trainings each rank runs whole.
TEST_F(mpi_test, one_solve_over_ranks_gives_the_plain_outputs) {
  const std::vector<std::vector<std::string>> cases = {
      {"-c", "4", "two.txt", "out.model"},
      {"-c", "4", "-h", "0", "two.txt", "out.model"},
      {"-s", "1", "-n", "0.3", "two.txt", "out.model"},
      {"-s", "1", "-n", "0.3", "-h", "0", "two.txt", "out.model"},
      {"-s", "2", "-n", "0.2", "two.txt", "out.model"},
      {"-s", "2", "-h", "0", "two.txt", "out.model"},
      {"-s", "3", "targets.txt", "out.model"},
      {"-s", "3", "-h", "0", "-b", "1", "targets.txt", "out.model"},
      {"-s", "4", "targets.txt", "out.model"},
      {"-b", "1", "two.txt", "out.model"},
  };
  const launch shared[] = {{"np2", 2, nullptr}, {"np3", 3, nullptr}, {"np3x1", 3, "0"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const fs::path base = fresh_dir("plain");
    const run_result expected = process(command(plain, args), base).wait();
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const auto expected_files = outputs(base);
    for (const launch& how : shared) {
      const fs::path dir = fresh_dir(how.name);
      std::vector<std::string> all = command(how, args);
      all.insert(all.begin() + 1, {"-x", "CORVAFIT_MPI_SOLVE_THRESHOLD=0"});
      const run_result got = process(all, dir).wait();
      EXPECT_FALSE(got.timed_out) << how.name;
      EXPECT_EQ(got.exit_code, 0) << how.name;
      EXPECT_EQ(got.out, expected.out) << how.name;
      EXPECT_EQ(got.err, expected.err) << how.name;
      EXPECT_EQ(outputs(dir), expected_files) << how.name;
    }
  }
}

// A rank that cannot go on (here made to run out of memory) ends the job: one message naming it,
// exit code 1, no result.
TEST_F(mpi_test, a_failing_rank_ends_the_job_with_one_message) {
  test_support::spill(tmp_.path / "big.txt", make_classes(1500, 7, 5, 13));
  struct fail_case {
    const char* rank;
    std::vector<std::string> args;
  };
  const fail_case cases[] = {
      {"0", {"-v", "5", "big.txt"}},
      {"2", {"-v", "5", "big.txt"}},
      {"0", {"big.txt", "out.model"}},
      {"2", {"big.txt", "out.model"}},
  };
  for (const fail_case& c : cases) {
    const char* rank = c.rank;
    const fs::path dir = fresh_dir(std::string("fail") + rank + c.args[0]);
    fs::copy_file(tmp_.path / "big.txt", dir / "big.txt");
    std::vector<std::string> args = command({"np3x1", 3, "0"}, c.args);
    args.insert(args.begin() + 1, {"-x", "CORVAFIT_MPI_FAIL_RANK"});
    const run_result got =
        process(args, dir, {std::string("CORVAFIT_MPI_FAIL_RANK=") + rank}).wait();
    EXPECT_FALSE(got.timed_out) << rank;
    EXPECT_EQ(got.exit_code, 1) << rank;
    EXPECT_EQ(got.out, "") << rank;
    EXPECT_EQ(got.err, std::string("Error: rank ") + rank + " failed: out of memory\n") << rank;
    EXPECT_FALSE(fs::exists(dir / "out.model")) << rank;
  }
}

// Ranks of the job started by pid (mpirun starts the local ranks itself).
std::vector<pid_t> rank_processes(pid_t parent, int rank) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid != parent) continue;
    const std::string env = slurp(e.path() / "environ");
    const std::string key = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
    if (env.find(std::string(1, '\0') + key + '\0') != std::string::npos ||
        env.rfind(key + '\0', 0) == 0)
      found.push_back(std::stoi(name));
  }
  return found;
}

// A rank killed in the middle of the work: the job ends at once; mpirun names the rank and the
// signal (its exit code is 128 + the signal) and no result appears.
TEST_F(mpi_test, a_killed_rank_ends_the_job) {
  test_support::spill(tmp_.path / "big.txt", make_fixture(false, 3000, 14));
  test_support::spill(tmp_.path / "pairs.txt", make_classes(6000, 7, 5, 14));
  test_support::spill(tmp_.path / "solve.txt", make_classes(12000, 2, 5, 15));
  struct kill_case {
    const char* name;
    bool quiet;
    std::vector<std::string> args;
    bool shared = false;  // the solve shared over the ranks, whatever its size
  };
  const kill_case cases[] = {
      {"killed", false, {"-v", "5", "-f", "0.5", "big.txt"}},
      {"killed-quiet", true, {"-v", "5", "-f", "0.5", "big.txt"}},
      // In the middle of the class pairs.
      {"killed-training", false, {"-b", "1", "pairs.txt", "out.model"}},
      // In the middle of one solve that the ranks share update by update.
      {"killed-shared-solve", false, {"-e", "0.00001", "solve.txt", "out.model"}, true},
  };
  for (const kill_case& c : cases) {
    const bool quiet = c.quiet;
    const fs::path dir = fresh_dir(c.name);
    fs::copy_file(tmp_.path / "big.txt", dir / "big.txt");
    fs::copy_file(tmp_.path / "pairs.txt", dir / "pairs.txt");
    fs::copy_file(tmp_.path / "solve.txt", dir / "solve.txt");
    std::vector<std::string> args = command({"np3x1", 3, "0"}, c.args, quiet);
    if (c.shared) args.insert(args.begin() + 1, {"-x", "CORVAFIT_MPI_SOLVE_THRESHOLD=0"});
    process job(args, dir);
    std::vector<pid_t> victims;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (victims.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      victims = rank_processes(job.pid(), 1);
    }
    ASSERT_EQ(victims.size(), 1u);
    // Into the cross-validation: the data has been sent and the items are running.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(victims[0], SIGKILL);
    const run_result got = job.wait(std::chrono::seconds(60));
    EXPECT_FALSE(got.timed_out) << c.name;
    EXPECT_NE(got.exit_code, 0) << c.name;
    EXPECT_EQ(got.out, "") << c.name;
    EXPECT_FALSE(fs::exists(dir / "out.model")) << c.name;
    if (!quiet) {
      EXPECT_NE(got.err.find("rank 1"), std::string::npos) << got.err;
      EXPECT_NE(got.err.find("signal 9"), std::string::npos) << got.err;
    }
  }
}

// A grid whose job loses a rank keeps its finished rows; the rerun computes only the missing
// points and ends with the uninterrupted run's table and output.
TEST_F(mpi_test, a_grid_resumes_after_a_killed_rank) {
  const std::vector<std::string> args = {"--log2c=-1,3,2", "--log2g=-3,1,2", "-f", "0.3",
                                         "--out=t.tsv",    "big.txt"};
  const std::string data = make_fixture(false, 1200, 15);
  const fs::path base = fresh_dir("plain");
  test_support::spill(base / "big.txt", data);
  const run_result expected = process(command(plain, args, true, program::grid), base).wait();
  ASSERT_EQ(expected.exit_code, 0);
  const std::string table = slurp(base / "t.tsv");

  const fs::path dir = fresh_dir("resumed");
  test_support::spill(dir / "big.txt", data);
  process job(command({"np3x1", 3, "0"}, args, true, program::grid), dir);
  // Killed once two rows (the header and one point) are in the table.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<pid_t> victims;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string rows = slurp(dir / "t.tsv");
    if (std::count(rows.begin(), rows.end(), '\n') >= 2) {
      victims = rank_processes(job.pid(), 1);
      break;
    }
  }
  ASSERT_EQ(victims.size(), 1u);
  kill(victims[0], SIGKILL);
  const run_result cut = job.wait(std::chrono::seconds(60));
  EXPECT_FALSE(cut.timed_out);
  EXPECT_NE(cut.exit_code, 0);
  const std::string partial = slurp(dir / "t.tsv");
  ASSERT_LT(partial.size(), table.size());
  // Only whole rows, each one the uninterrupted run's.
  EXPECT_TRUE(partial.empty() || partial.back() == '\n');
  for (size_t at = 0, end = 0; (end = partial.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_NE(table.find(partial.substr(at, end - at + 1)), std::string::npos);

  const run_result rerun =
      process(command({"np2", 2, nullptr}, args, true, program::grid), dir).wait();
  EXPECT_EQ(rerun.exit_code, 0);
  EXPECT_EQ(rerun.out, expected.out);
  EXPECT_EQ(rerun.err, expected.err);
  EXPECT_EQ(slurp(dir / "t.tsv"), table);
}

// The shared data sets trained under mpirun -np 1, 2 and 3: the plain program's model file,
// standard output and standard error.
struct data_case {
  const char* name;
  const char* file;
  std::vector<std::string> args;
};

const data_case data_cases[] = {
    {"letter", "letter.scaled.txt", {}},
    {"letter_no_shrinking", "letter.scaled.txt", {"-h", "0"}},
    {"letter_probability", "letter.scaled.txt", {"-b", "1"}},
    {"abalone_regression", "abalone.scaled.txt", {"-s", "3"}},
    {"satimage_nu", "satimage.scaled.txt", {"-s", "1", "-n", "0.1"}},
    {"satimage_nu_no_shrinking", "satimage.scaled.txt", {"-s", "1", "-n", "0.1", "-h", "0"}},
    {"satimage_one_class", "satimage.scaled.txt", {"-s", "2"}},
    {"satimage_one_class_no_shrinking", "satimage.scaled.txt", {"-s", "2", "-h", "0"}},
};

void PrintTo(const data_case& c, std::ostream* os) { *os << c.name; }

class data_set_training : public mpi_test, public testing::WithParamInterface<data_case> {};

TEST_P(data_set_training, same_as_plain) {
  const data_case& c = GetParam();
  const fs::path file = fs::path(CORVAFIT_DATA_DIR) / c.file;
  if (!fs::exists(file)) GTEST_SKIP() << file << " is absent: the shared data sets are not here";
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {file.string(), "out.model"});
  const fs::path base = fresh_dir("plain");
  const run_result expected = process(command(plain, args), base).wait(std::chrono::seconds(500));
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  const std::string model = slurp(base / "out.model");
  for (const launch& how :
       {launch{"np1", 1, nullptr}, launch{"np2", 2, nullptr}, launch{"np3", 3, nullptr}}) {
    const fs::path dir = fresh_dir(how.name);
    const run_result got = process(command(how, args), dir).wait(std::chrono::seconds(500));
    EXPECT_FALSE(got.timed_out) << how.name;
    EXPECT_EQ(got.exit_code, 0) << how.name;
    EXPECT_EQ(got.out, expected.out) << how.name;
    EXPECT_EQ(got.err, expected.err) << how.name;
    EXPECT_TRUE(slurp(dir / "out.model") == model) << how.name;
  }
}

INSTANTIATE_TEST_SUITE_P(shared_data, data_set_training, testing::ValuesIn(data_cases),
                         [](const testing::TestParamInfo<data_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
