// The MPI programs under mpirun against the plain ones: every output byte for byte, whatever the
// rank count and the threads per rank; failures end the job instead of hanging it.
#include <fcntl.h>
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

// Every file of dir but the inputs, with its bytes.
std::vector<std::pair<std::string, std::string>> outputs(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "classes.txt" || name == "targets.txt") continue;
    files.emplace_back(name, slurp(e.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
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
    if (how.cpus != nullptr) all.insert(all.end(), {"taskset", "-c", how.cpus});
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
  }

  fs::path fresh_dir(const std::string& name) {
    const fs::path dir = tmp_.path / name;
    fs::create_directories(dir);
    test_support::spill(dir / "classes.txt", classes_);
    test_support::spill(dir / "targets.txt", targets_);
    return dir;
  }

  test_support::temp_dir tmp_{"/tmp/corvafit-mpi-"};
  std::string classes_;
  std::string targets_;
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

// Training is not shared: rank 0 writes the plain program's model and says once that the other
// ranks had nothing to do.
TEST_F(mpi_test, training_runs_on_rank_zero_alone) {
  const std::vector<std::string> args = {"-b", "1", "classes.txt", "out.model"};
  const fs::path base = fresh_dir("plain");
  const run_result expected = process(command(plain, args), base).wait();
  ASSERT_EQ(expected.exit_code, 0);
  const std::string model = slurp(base / "out.model");
  ASSERT_FALSE(model.empty());
  for (const launch& how : launches) {
    const fs::path dir = fresh_dir(how.name);
    const run_result got = process(command(how, args), dir).wait();
    const std::string where = how.name;
    EXPECT_EQ(got.exit_code, 0) << where;
    EXPECT_EQ(got.out, expected.out) << where;
    EXPECT_EQ(slurp(dir / "out.model"), model) << where;
    if (how.ranks > 1) {
      EXPECT_EQ(got.err, expected.err + "corvafit: training runs on rank 0 alone; the other " +
                             std::to_string(how.ranks - 1) + " ranks are idle\n")
          << where;
    } else {
      EXPECT_EQ(got.err, expected.err) << where;
    }
    fs::remove_all(dir);
  }
}

// A rank that cannot go on (here made to run out of memory) ends the job: one message naming it,
// exit code 1, no result.
TEST_F(mpi_test, a_failing_rank_ends_the_job_with_one_message) {
  test_support::spill(tmp_.path / "big.txt", make_fixture(false, 1500, 13));
  for (const char* rank : {"0", "2"}) {
    const fs::path dir = fresh_dir(std::string("fail") + rank);
    fs::copy_file(tmp_.path / "big.txt", dir / "big.txt");
    std::vector<std::string> args = command({"np3x1", 3, "0"}, {"-v", "5", "big.txt"});
    args.insert(args.begin() + 1, {"-x", "CORVAFIT_MPI_FAIL_RANK"});
    const run_result got =
        process(args, dir, {std::string("CORVAFIT_MPI_FAIL_RANK=") + rank}).wait();
    EXPECT_FALSE(got.timed_out) << rank;
    EXPECT_EQ(got.exit_code, 1) << rank;
    EXPECT_EQ(got.out, "") << rank;
    EXPECT_EQ(got.err, std::string("Error: rank ") + rank + " failed: out of memory\n") << rank;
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
  for (const bool quiet : {false, true}) {
    const fs::path dir = fresh_dir(quiet ? "killed-quiet" : "killed");
    fs::copy_file(tmp_.path / "big.txt", dir / "big.txt");
    process job(command({"np3x1", 3, "0"}, {"-v", "5", "-f", "0.5", "big.txt"}, quiet), dir);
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
    EXPECT_FALSE(got.timed_out);
    EXPECT_NE(got.exit_code, 0);
    EXPECT_EQ(got.out, "");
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

}  // namespace
