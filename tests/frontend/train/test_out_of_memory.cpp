// The programs out of memory: run under a lowered address-space limit, each ends with one line
// naming what it was doing and the file, exit code 1, an existing output untouched and no
// temporary left beside it.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools_support.h"

namespace {

using tools_support::read_file;
using tools_support::run_result;

// Far above what the programs take to start and read the set below (about 20 MB on one thread),
// far below what its training caches (about 150 MB with the polynomial kernel, whose values
// cost enough for the cache to grow to -m).
constexpr rlim_t address_limit = rlim_t{80} << 20;

// 6000 instances of 30 features with labels at random: most columns of the kernel matrix are
// asked for.
std::string hard_set() {
  tools_support::portable_random random{25};
  std::string text;
  char item[32];
  for (int i = 0; i < 6000; ++i) {
    text += random.next() % 2 == 0 ? "1" : "-1";
    for (int f = 1; f <= 30; ++f) {
      std::snprintf(item, sizeof(item), " %d:%.3f", f, random.uniform());
      text += item;
    }
    text += '\n';
  }
  return text;
}

class out_of_memory : public tools_support::tools_test {
 protected:
  void SetUp() override {
#ifdef CORVAFIT_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit allows";
#endif
    tools_support::tools_test::SetUp();
  }

  // Runs program on one CPU (one thread, no worker stacks) under the address-space limit.
  run_result run_limited(const std::string& program, const std::vector<std::string>& args) const {
    const std::string out = path(".stdout");
    const std::string err = path(".stderr");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      cpu_set_t mine;
      if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (!CPU_ISSET(cpu, &mine)) continue;
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          ::sched_setaffinity(0, sizeof one, &one);
          break;
        }
      }
      const rlimit limit{address_limit, address_limit};
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    run_result r;
    if (child > 0 && ::waitpid(child, &status, 0) == child)
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return r;
  }
};

TEST_F(out_of_memory, each_program_says_so_in_one_line_and_leaves_its_outputs_alone) {
  const std::string data = fixture("hard.txt", hard_set());
  const std::string test = fixture("test.txt", "1 1:0.5 2:0.25\n-1 3:0.75\n");
  const std::string model = path("old.model");
  train("", test, model);
  const std::string old_model = read_file(model);
  const std::string predictions = fixture("old.predictions", "1\n-1\n");
  const std::string table = path("grid.table");
  const std::string svg = path("grid.svg");

  struct program_case {
    const char* program;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string polynomial[] = {"-t", "1", "-m", "1000"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::begin(polynomial), std::end(polynomial));
    return args;
  };
  const program_case cases[] = {
      {CORVAFIT_BIN, with({data, model}), "Error: out of memory while training on " + data},
      {CORVAFIT_BIN, with({"--global", "-v", "5", data}),
       "Error: out of memory while cross-validating on " + data},
      {CORVAFIT_LOCAL_BIN, with({"-f", "1", data, test, predictions}),
       "Error: out of memory while predicting " + test},
      {CORVAFIT_GRID_BIN,
       with({"--log2c=0,2,1", "--log2g=0,0,1", "--out=" + table, "--svg=" + svg, data}),
       "Error: out of memory while searching the grid on " + data},
  };
  for (const program_case& c : cases) {
    const run_result r = run_limited(c.program, c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(read_file(model), old_model) << c.message;
    EXPECT_EQ(read_file(predictions), "1\n-1\n") << c.message;
    EXPECT_FALSE(tools_support::exists(svg)) << c.message;
    // The grid's table is its journal, kept for a later run to resume; nothing else may appear.
    std::vector<std::string> expected = {"grid.table", "hard.txt", "old.model", "old.predictions",
                                         "test.txt"};
    if (!tools_support::exists(table)) expected.erase(expected.begin());
    EXPECT_EQ(tools_support::directory_listing(dir_), expected) << c.message;
  }
}

}  // namespace
