// What the tests of the programs share: a directory of their own per test, the programs run
// through the shell, and generated data.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/numbers.h"
#include "common/progress.h"
#include "common/reader.h"
#include "corvafit/svm.h"
#include "predict/predict_tool.h"
#include "scale/scale.h"
#include "test_support.h"

namespace tools_support {

using portable_random = test_support::splitmix64;

// Lets a test run the tools as separate processes and judge what they leave behind. A test writes
// its input with fixture(), passes paths to scale(), predict() or train(), and then examines the
// captured streams or the output files, cut into lines and numbers where needed. All files of a
// tools_test live in one temporary directory that goes away with the fixture. The data generators
// draw from a seeded portable_random, so equal seeds give equal draws.
inline std::string read_file(const std::string& path) {
  std::string text;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  // A marker rather than an empty string, so that a missing file does not compare equal to an
  // empty one.
  if (!f) return "<missing>";
  char buffer[1 << 14];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f.get())) > 0) text.append(buffer, n);
  return text;
}

// The assertions return from this function only: after a failure the caller carries on, and
// fixture() still returns the path.
inline void write_file(const std::string& path, const std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  ASSERT_TRUE(f) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f.get()), text.size());
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A single quote cannot stand inside single quotes, so the word is closed, an escaped quote added
// and the word reopened: a'b becomes 'a'\''b'.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string data_file(const char* name) {
  return std::string(CORVAFIT_DATA_DIR) + "/" + name;
}

struct run_result {
  int code = -1;
  std::string out;
  std::string err;
};

// Sorted because readdir promises no order. Hidden names are kept, and a directory that cannot be
// opened gives an empty list.
inline std::vector<std::string> directory_listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets a directory of its own for its fixtures and outputs.
class tools_test : public ::testing::Test {
 protected:
  // With an empty dir_, path() would name files in the root directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string fixture(const std::string& name, const std::string& text) const {
    write_file(path(name), text);
    return path(name);
  }

  // args are shell words, already quoted where needed.
  run_result run(const std::string& program, const std::string& args) const {
    const std::string out = path(".stdout");
    const std::string err = path(".stderr");
    // The command does not change directory, so relative names in args resolve against the test
    // process's own; use path() for files of the test. The redirections come last and so override
    // any in args.
    const std::string command =
        quote(program) + " " + args + " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int status = std::system(command.c_str());
    run_result r;
    // A shell ended by a signal gives -1, which no exit code can equal.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return r;
  }

  run_result scale(const std::string& args) const { return run(CORVAFIT_SCALE_BIN, args); }
  run_result predict(const std::string& args) const { return run(CORVAFIT_PREDICT_BIN, args); }

  // options go in as shell words, but data and model are quoted here, so pass them unquoted.
  void train(const std::string& options, const std::string& data, const std::string& model) const {
    const run_result r = run(CORVAFIT_BIN, options + " " + quote(data) + " " + quote(model));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(exists(model)) << "the trainer wrote no model";
  }

  test_support::temp_dir tmp_{::testing::TempDir() + "corvafit_tools_"};
  // Copied from tmp_, which must therefore be declared first.
  const std::string dir_ = tmp_.path.string();
};

// Classes as blobs whose features differ in scale by orders of magnitude (what scaling is for);
// about a fifth of the values are 0 and so absent.
inline std::string blobs(int count, int classes, int features, uint64_t seed) {
  portable_random random{seed};
  std::string text;
  char item[64];
  for (int i = 0; i < count; ++i) {
    const int c = static_cast<int>(random.next() % static_cast<uint64_t>(classes));
    text += std::to_string(c + 1);
    for (int f = 1; f <= features; ++f) {
      if (random.uniform() < 0.2) continue;
      // With 3 classes, feature 1 has centres -0.5, 0.5 and -1.5 for c = 0, 1 and 2. The noise
      // reaches 0.6 either way, so classes one apart overlap a little. Features 1 to 4 are then
      // scaled by 10, 100, 1000 and 1.
      const double centre = ((c + f) % classes) - 0.5 * classes;
      const double v = (centre + 1.2 * (random.uniform() - 0.5)) * std::pow(10.0, f % 4);
      std::snprintf(item, sizeof(item), " %d:%.6g", f, v);
      text += item;
    }
    text += '\n';
  }
  return text;
}

inline std::string smooth_targets(int count, uint64_t seed) {
  portable_random random{seed};
  std::string text;
  char line[160];
  for (int i = 0; i < count; ++i) {
    const double a = 4 * random.uniform() - 2;
    const double b = 4 * random.uniform() - 2;
    // A smooth function of two features in [-2, 2), with noise of at most 0.025 either way.
    const double y = std::sin(a) + 0.5 * b + 0.05 * (random.uniform() - 0.5);
    std::snprintf(line, sizeof(line), "%.6g 1:%.6g 2:%.6g\n", y, a, b);
    text += line;
  }
  return text;
}

struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
using model_handle = std::unique_ptr<corvafit::model, model_deleter>;

// A final newline adds no empty line, but blank lines within the text are kept.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Stops at the first text strtod cannot read: "1 2.5 x 3" gives 1 and 2.5, and a line that starts
// with a word gives nothing.
inline std::vector<double> numbers_of(const std::string& line) {
  std::vector<double> values;
  const char* p = line.c_str();
  char* end = nullptr;
  for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
    values.push_back(v);
    p = end;
  }
  return values;
}

}  // namespace tools_support
