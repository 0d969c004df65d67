// The output rules every program shares: no output may be one of the run's inputs, links are
// followed, devices and pipes are written in place, and an interrupted run leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spill;

using test_support::shell_result;

const char* const train_text = "+1 1:0.5 3:1\n-1 1:-0.5 2:1\n+1 1:0.7 3:0.5\n-1 2:0.8\n";
const char* const test_text = "+1 1:0.6 3:0.9\n-1 1:-0.4 2:0.9\n";

std::string quote(const std::string& s) { return test_support::shell_quote(s); }

class output_rules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    spill(dir / "train.txt", train_text);
    spill(dir / "test.txt", test_text);
    ASSERT_EQ(sh(std::string(CORVAFIT_BIN) + " train.txt m.model").code, 0);
    model = slurp(dir / "m.model");
    ASSERT_FALSE(model.empty());
  }

  shell_result sh(const std::string& command) const { return test_support::run_in(dir, command); }

  std::set<std::string> names() const {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      all.insert(e.path().lexically_relative(dir).string());
    return all;
  }

  static std::string predict() { return std::string(CORVAFIT_PREDICT_BIN) + " "; }
  static std::string scale() { return std::string(CORVAFIT_SCALE_BIN) + " "; }
  static std::string train() { return std::string(CORVAFIT_BIN) + " "; }

  test_support::temp_dir tmp{"/tmp/corvafit-output-"};
  const fs::path& dir = tmp.path;
  std::string model;
};

TEST_F(output_rules, an_output_that_is_an_input_is_refused_and_nothing_changes) {
  ASSERT_EQ(::link((dir / "train.txt").c_str(), (dir / "hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink("test.txt", (dir / "soft.txt").c_str()), 0);
  spill(dir / "r.txt", "bounds -1 1\n1 -1 1\n");
  struct refusal_case {
    std::string command;
    std::string output;  // as named in the message
    std::string input;
  };
  const refusal_case cases[] = {
      {train() + "train.txt train.txt", "train.txt", "train.txt"},
      {train() + "train.txt ./train.txt", "./train.txt", "train.txt"},
      {train() + "-c 10 train.txt hard.txt", "hard.txt", "train.txt"},
      {train() + "train.txt " + quote((dir / "sub/../train.txt").string()),
       (dir / "sub/../train.txt").string(), "train.txt"},
      {predict() + "test.txt m.model test.txt", "test.txt", "test.txt"},
      {predict() + "test.txt m.model soft.txt", "soft.txt", "test.txt"},
      {predict() + "test.txt m.model m.model", "m.model", "m.model"},
      {predict() + "- m.model test.txt < test.txt", "test.txt", "(standard input)"},
      {scale() + "-s train.txt train.txt", "train.txt", "train.txt"},
      {scale() + "-s r.txt -r r.txt train.txt", "r.txt", "r.txt"},
      {scale() + "train.txt >> train.txt", "(standard output)", "train.txt"},
  };
  fs::create_directories(dir / "sub");
  const std::set<std::string> before = names();
  for (const refusal_case& c : cases) {
    const shell_result r = sh(c.command);
    EXPECT_EQ(r.code, 1) << c.command;
    EXPECT_EQ(r.err, "Error: the output " + c.output + " is the same file as the input " + c.input +
                         "; refusing to overwrite it\n")
        << c.command;
    EXPECT_EQ(slurp(dir / "train.txt"), train_text) << c.command;
    EXPECT_EQ(slurp(dir / "test.txt"), test_text) << c.command;
    EXPECT_EQ(slurp(dir / "m.model"), model) << c.command;
    EXPECT_EQ(names(), before) << c.command;
  }
  // -v writes no model, so its second argument may be anything.
  EXPECT_EQ(sh(train() + "-v 2 train.txt train.txt").code, 0);
  EXPECT_EQ(slurp(dir / "train.txt"), train_text);
}

TEST_F(output_rules, links_are_followed_and_stay_links) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  spill(dir / "b/target.txt", "-1\n");
  ASSERT_EQ(::symlink("../b/target.txt", (dir / "a/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../b/new.txt", (dir / "a/dangling.txt").c_str()), 0);
  ASSERT_EQ(::symlink("link.txt", (dir / "a/chain.txt").c_str()), 0);
  ::chmod((dir / "b/target.txt").c_str(), 0640);

  const shell_result plain = sh(predict() + "test.txt m.model plain.txt");
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string predictions = slurp(dir / "plain.txt");
  ASSERT_FALSE(predictions.empty());

  const char* const links[] = {"a/link.txt", "a/chain.txt", "a/dangling.txt"};
  for (const char* link : links) {
    spill(dir / "b/target.txt", "-1\n");
    const shell_result r = sh(predict() + "test.txt m.model " + link);
    EXPECT_EQ(r.code, 0) << link << ": " << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_EQ(slurp(dir / link), predictions) << link;
  }
  EXPECT_EQ(slurp(dir / "b/new.txt"), predictions);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b/target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";

  // The trainer and the range file follow the same rules (each replaces an empty file: one of
  // another kind is refused).
  spill(dir / "b/target.txt", "");
  EXPECT_EQ(sh(train() + "train.txt a/link.txt").code, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "a/link.txt"));
  EXPECT_EQ(slurp(dir / "b/target.txt"), model);
  spill(dir / "b/target.txt", "");
  EXPECT_EQ(sh(scale() + "-s a/chain.txt train.txt >/dev/null").code, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "a/chain.txt"));
  EXPECT_EQ(slurp(dir / "b/target.txt").rfind("bounds -1 1\n", 0), 0u);

  // No temporary is left beside the link or the target.
  const std::set<std::string> expected = {
      "a",       "a/chain.txt", "a/dangling.txt", "a/link.txt", "b", "b/new.txt", "b/target.txt",
      "m.model", "plain.txt",   "test.txt",       "train.txt"};
  EXPECT_EQ(names(), expected);
}

TEST_F(output_rules, devices_pipes_and_standard_output_are_written_in_place) {
  const shell_result plain = sh(predict() + "test.txt m.model plain.txt");
  ASSERT_EQ(plain.code, 0);
  const std::string predictions = slurp(dir / "plain.txt");

  // /dev/null stays a device (the run is often as root, where a rename over it would succeed).
  for (const std::string& command :
       {predict() + "test.txt m.model /dev/null", train() + "train.txt /dev/null",
        scale() + "-s /dev/null train.txt"}) {
    const shell_result r = sh(command);
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A FIFO is written in place; the reader sees the whole output.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  shell_result r = sh("cat fifo > from-fifo.txt & " + predict() + "test.txt m.model fifo; wait");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(dir / "from-fifo.txt"), predictions);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  r = sh("cat fifo > model-from-fifo.txt & " + train() + "train.txt fifo; wait");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(dir / "model-from-fifo.txt"), model);

  // "-" is standard output; the summary then goes to standard error.
  r = sh(predict() + "test.txt m.model -");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, predictions);
  EXPECT_EQ(r.err.rfind("accuracy: ", 0), 0u) << r.err;

  // /dev/stdout keeps the shell's append mode: nothing before it is overwritten.
  spill(dir / "log.txt", "earlier line\n");
  r = sh(predict() + "test.txt m.model /dev/stdout >> log.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string log = slurp(dir / "log.txt");
  EXPECT_EQ(log.substr(0, 13 + predictions.size()), "earlier line\n" + predictions);
  EXPECT_TRUE(fs::is_regular_file(dir / "log.txt"));

  // For the trainer "-" is a file name like any other.
  EXPECT_EQ(sh(train() + "train.txt -").code, 0);
  EXPECT_EQ(slurp(dir / "-"), model);
}

TEST_F(output_rules, a_write_that_cannot_start_names_the_output) {
  fs::create_directories(dir / "d");
  struct error_case {
    std::string path;
    std::string message;
  };
  const error_case cases[] = {
      {(dir / "d").string(), ": Is a directory"},
      {(dir / "missing/out.txt").string(), ": No such file or directory"},
      {(dir / "out/").string(), ": Is a directory"},
  };
  for (const error_case& c : cases) {
    std::string error;
    EXPECT_FALSE(corvafit::write_output({c.path}, "text\n", error)) << c.path;
    EXPECT_EQ(error, "can't write output file " + c.path + c.message);
  }
  std::string error;
  EXPECT_FALSE(corvafit::write_output({"/dev/full"}, "text\n", error));
  EXPECT_EQ(error, "can't write output file /dev/full: No space left on device");
}

// Pipes and standard input are read once into memory, with the results of the file itself.
TEST_F(output_rules, pipes_and_standard_input_give_the_results_of_the_file) {
  const shell_result direct = sh(predict() + "-b 0 test.txt m.model direct.txt");
  ASSERT_EQ(direct.code, 0) << direct.err;
  const std::string predictions = slurp(dir / "direct.txt");
  struct pipe_case {
    std::string command;
    std::string output;  // the file that must equal expected
    std::string expected;
  };
  const pipe_case cases[] = {
      {"cat train.txt | " + train() + "/dev/stdin p1.model", "p1.model", model},
      {train() + "<(cat train.txt) p2.model", "p2.model", model},
      {"cat test.txt | " + predict() + "- m.model p1.txt", "p1.txt", predictions},
      {predict() + "<(cat test.txt) m.model p2.txt", "p2.txt", predictions},
      {predict() + "- m.model p3.txt < test.txt", "p3.txt", predictions},
  };
  for (const pipe_case& c : cases) {
    // <(...) needs bash.
    const shell_result r = sh("bash -c " + quote(c.command));
    EXPECT_EQ(r.code, 0) << c.command << ": " << r.err;
    EXPECT_EQ(slurp(dir / c.output), c.expected) << c.command;
  }
  const shell_result bad = sh("printf '1 1:1\\n\\n2 1:1\\n' | " + predict() + "- m.model p4.txt");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "standard input:2: empty line\n");
  EXPECT_FALSE(fs::exists(dir / "p4.txt"));
}

// An interrupted writer removes its temporary and dies by the signal; the previous file stays.
TEST_F(output_rules, an_interrupt_removes_the_temporary_and_keeps_the_previous_file) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    spill(dir / "out.txt", "previous\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      corvafit::output_file out;
      std::string error;
      if (!out.open({(dir / "out.txt").string()}, error)) _exit(3);
      if (!out.write("half of the new content")) _exit(4);
      ::raise(signal_number);
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(slurp(dir / "out.txt"), "previous\n");
    EXPECT_EQ(names(), (std::set<std::string>{"m.model", "out.txt", "test.txt", "train.txt"}));
  }
}

}  // namespace
