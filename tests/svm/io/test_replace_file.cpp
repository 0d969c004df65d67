// The library's one rule for replacing a file, which save_model, the programs' outputs and the
// Python package's save share: the target is either untouched or whole, and no temporary stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spill;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    all.insert(e.path().lexically_relative(dir).string());
  return all;
}

mode_t permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Runs body in a child process and returns its exit status (or 128 + a signal).
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drops the effective capabilities, so that a test run as root meets permissions as a user does.
void drop_privilege() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective = data[1].effective = 0;
  ::syscall(SYS_capset, &header, data);
}

int replace(const fs::path& path, const std::string& text) {
  corvafit::replacement_file out;
  if (const int code = out.open(path.c_str()); code != 0) return code;
  out.write(text.data(), text.size());
  return out.commit();
}

TEST(replacement_file, replaces_whole_or_leaves_the_target_untouched) {
  struct case_ {
    const char* what;
    std::function<void(const fs::path&)> setup;
    const char* path;  // in the case's directory
    int code;          // of open and commit
    std::set<std::string> names;
    const char* file;     // what holds the text afterwards
    const char* content;  // of file
    mode_t mode;          // of file; 0: a plain create's
  };
  const std::string text = "new text\n";
  const case_ cases[] = {
      {"a new name", [](const fs::path&) {}, "out", 0, {"out"}, "out", "new text\n", 0},
      {"an existing file keeps its permissions",
       [](const fs::path& d) {
         spill(d / "out", "old\n");
         ::chmod((d / "out").c_str(), 0640);
       },
       "out",
       0,
       {"out"},
       "out",
       "new text\n",
       0640},
      {"a link: the file it names is replaced and the link stays",
       [](const fs::path& d) {
         fs::create_directories(d / "a");
         fs::create_directories(d / "b");
         spill(d / "b/target", "old\n");
         ::chmod((d / "b/target").c_str(), 0604);
         fs::create_symlink("../b/target", d / "a/link");
         fs::create_symlink("link", d / "a/chain");
       },
       "a/chain",
       0,
       {"a", "a/chain", "a/link", "b", "b/target"},
       "b/target",
       "new text\n",
       0604},
      {"a link to a name not made yet makes that name",
       [](const fs::path& d) { fs::create_symlink("made", d / "dangling"); },
       "dangling",
       0,
       {"dangling", "made"},
       "made",
       "new text\n",
       0},
      {"a missing directory",
       [](const fs::path&) {},
       "absent/out",
       ENOENT,
       {},
       nullptr,
       nullptr,
       0},
      {"a directory is no file",
       [](const fs::path& d) { fs::create_directory(d / "out"); },
       "out",
       EISDIR,
       {"out"},
       nullptr,
       nullptr,
       0},
      {"a name ending in a slash", [](const fs::path&) {}, "out/", EISDIR, {}, nullptr, nullptr, 0},
      {"a loop of links",
       [](const fs::path& d) {
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
       },
       "a",
       ELOOP,
       {"a", "b"},
       nullptr,
       nullptr,
       0},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::temp_dir tmp{"/tmp/corvafit-replace-"};
    c.setup(tmp.path);
    EXPECT_EQ(replace(tmp.path / c.path, text), c.code);
    EXPECT_EQ(names_in(tmp.path), c.names) << "no temporary is left behind";
    if (c.file != nullptr) {
      EXPECT_EQ(slurp(tmp.path / c.file), c.content);
      EXPECT_EQ(permissions(tmp.path / c.file), c.mode != 0 ? c.mode : 0666 & ~current_umask());
    }
  }
}

TEST(replacement_file, an_unwritable_directory_is_refused_and_nothing_changes) {
  test_support::temp_dir tmp{"/tmp/corvafit-replace-"};
  fs::create_directory(tmp.path / "locked");
  spill(tmp.path / "locked/out", "old\n");
  ::chmod((tmp.path / "locked").c_str(), 0555);
  const int code = in_child([&] {
    drop_privilege();
    return replace(tmp.path / "locked/out", "new\n");
  });
  ::chmod((tmp.path / "locked").c_str(), 0755);
  EXPECT_EQ(code, EACCES);
  EXPECT_EQ(slurp(tmp.path / "locked/out"), "old\n");
  EXPECT_EQ(names_in(tmp.path), (std::set<std::string>{"locked", "locked/out"}));
}

// A failure after part of the text was written (the file-size limit, an abandoned write) keeps the
// previous file, and the temporary the hook was told of is gone again.
TEST(replacement_file, a_failure_midway_keeps_the_previous_file) {
  const std::string large(64 * 1024, 'x');
  struct case_ {
    const char* what;
    bool limit_size;  // the write fails
    bool commit;      // or the file is abandoned
    int code;
  };
  const case_ cases[] = {
      {"a write past the size limit", true, true, EFBIG},
      {"abandoned after writing", false, false, 0},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::temp_dir tmp{"/tmp/corvafit-replace-"};
    const fs::path target = tmp.path / "out";
    spill(target, "previous\n");
    const int status = in_child([&] {
      if (c.limit_size) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<std::string> told;
      const auto hook = [](void* user, const char* name) {
        static_cast<std::vector<std::string>*>(user)->push_back(name ? name : "(none)");
      };
      int code = 0;
      {
        corvafit::replacement_file out;
        out.set_temporary_hook(hook, &told);
        if (out.open(target.c_str()) != 0) return 100;
        if (told.size() != 1 || ::access(told[0].c_str(), F_OK) != 0) return 101;
        const bool written = out.write(large.data(), large.size());
        if (written == c.limit_size) return 102;
        if (c.commit) code = out.commit();
      }
      if (told.size() != 2 || told[1] != "(none)") return 103;
      if (::access(told[0].c_str(), F_OK) == 0) return 104;
      // Hidden, in the target's directory.
      if (told[0].rfind((tmp.path / ".out.").string(), 0) != 0) return 105;
      return code;
    });
    EXPECT_EQ(status, c.code);
    EXPECT_EQ(slurp(target), "previous\n");
    EXPECT_EQ(names_in(tmp.path), (std::set<std::string>{"out"}));
  }
}

// Devices and descriptors cannot be renamed over: the text goes to them in place, and a
// descriptor named /dev/fd/N stays open with its offset.
TEST(replacement_file, devices_and_descriptors_are_written_in_place) {
  EXPECT_EQ(replace("/dev/null", "text"), 0);
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(replace("/dev/full", std::string(1 << 16, 'x')), ENOSPC);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(replace("/dev/fd/" + std::to_string(pipe_fds[1]), "through the pipe"), 0);
  EXPECT_NE(::fcntl(pipe_fds[1], F_GETFL), -1) << "the descriptor stays open";
  ::close(pipe_fds[1]);
  char buffer[64] = {};
  EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof(buffer)), 16);
  EXPECT_EQ(std::string(buffer), "through the pipe");
  ::close(pipe_fds[0]);

  corvafit::replacement_file closed;
  EXPECT_EQ(closed.open_descriptor(987), EBADF);
  EXPECT_EQ(closed.commit(), EBADF);
  EXPECT_EQ(replace("", "text"), ENOENT);
}

// save_model writes through the same rule: a link to a name not made yet makes that name and
// stays a link (it was once replaced by the model), and nothing else is left in the directory.
TEST(replacement_file, save_model_writes_by_the_same_rule) {
  test_support::temp_dir tmp{"/tmp/corvafit-replace-"};
  fs::create_symlink("made.model", tmp.path / "m.model");
  corvafit::model* m = corvafit::load_model_from_string(
      "svm_type one_class\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 0.5\nSV\n1 1:0.25\n",
      nullptr);
  ASSERT_NE(m, nullptr);
  std::string text;
  ASSERT_EQ(corvafit::save_model_to_string(m, text), 0);
  EXPECT_EQ(corvafit::save_model((tmp.path / "m.model").c_str(), m), 0);
  corvafit::destroy_model(m);
  EXPECT_TRUE(fs::is_symlink(tmp.path / "m.model"));
  EXPECT_EQ(slurp(tmp.path / "made.model"), text);
  EXPECT_EQ(names_in(tmp.path), (std::set<std::string>{"m.model", "made.model"}));
}

}  // namespace
