// Helpers that the tests and the benchmarks share.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/random.h"
#include "corvafit/support.h"
#include "corvafit/svm.h"

// The address and thread sanitizers reserve more address space than any limit allows, and
// their memory is not the program's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVAFIT_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVAFIT_UNDER_SANITIZER 1
#endif
#endif

namespace test_support {

// The library's warnings to the calling thread while it lives, as an installed sink receives
// them; the sink set before comes back afterwards.
class warning_text {
 public:
  std::string text;
  warning_text() : previous_(corvafit::set_warning_sink(keep, &text)) {}
  ~warning_text() { corvafit::set_warning_sink(previous_.sink, previous_.user_data); }
  warning_text(const warning_text&) = delete;
  warning_text& operator=(const warning_text&) = delete;

 private:
  static void keep(const char* text, void* self) { *static_cast<std::string*>(self) += text; }
  corvafit::warning_sink_setting previous_;
};

struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
using model_ptr = std::unique_ptr<corvafit::model, model_deleter>;

// A training set that owns its vectors; prob() points into them, so call it after the last change.
struct owned_set {
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> targets;
  corvafit::problem prob() {
    rows.clear();
    for (auto& v : vectors) rows.push_back(v.data());
    return {static_cast<int>(rows.size()), targets.data(), rows.data()};
  }
  // The set as a training file, every number with all its digits.
  std::string text() const {
    std::string out;
    for (size_t i = 0; i < vectors.size(); ++i) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.17g", targets[i]);
      out += buffer;
      for (const corvafit::sparse_entry& e : vectors[i]) {
        if (e.feature_index == -1) break;
        std::snprintf(buffer, sizeof buffer, " %d:%.17g", e.feature_index, e.feature_value);
        out += buffer;
      }
      out += "\n";
    }
    return out;
  }
};

// splitmix64: the same numbers on every platform, unlike the std distributions.
struct splitmix64 {
  explicit splitmix64(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

  uint64_t state;
};

// The whole file; empty when it cannot be read.
// Bit patterns, for comparisons that tell -0 from 0 and one not-a-number from another.
inline uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh directory named prefix + six random characters, removed with its contents at the end
// of scope. path stays empty when the directory could not be made.
class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix) {
    std::string pattern = prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  std::filesystem::path path;
};

// Runs command through the shell, appending its standard output to output; false when it could
// not be started (status is then left as it was).
inline bool run_shell(const std::string& command, std::string& output, int& status) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  status = ::pclose(pipe);
  return true;
}

// text as one word for sh, in single quotes.
inline std::string shell_quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct shell_result {
  int code = -1;  // the exit code; -1 when the command was killed or could not start
  std::string out;
  std::string err;
};

// Runs command under sh in dir with standard input from /dev/null (unless the command redirects
// it), capturing standard output and standard error apart.
inline shell_result run_in(const std::filesystem::path& dir, const std::string& command) {
  const std::filesystem::path err = dir / ".stderr";
  const std::string line = "cd " + shell_quote(dir.string()) + " && (" + command + ") 2>" +
                           shell_quote(err.string()) + " </dev/null";
  shell_result r;
  int status = 0;
  if (!run_shell(line, r.out, status)) return r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = slurp(err);
  std::error_code ignored;
  std::filesystem::remove(err, ignored);
  return r;
}

// A temporary stream whose text can be read back, for what a function writes to a FILE*.
struct captured_stream {
  std::FILE* file = std::tmpfile();
  captured_stream() = default;
  captured_stream(const captured_stream&) = delete;
  captured_stream& operator=(const captured_stream&) = delete;
  ~captured_stream() {
    if (file != nullptr) std::fclose(file);
  }
  std::string text() const {
    std::fflush(file);
    std::rewind(file);
    std::string t;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) t.append(buffer, n);
    return t;
  }
};

// The generator state after `draws` draws from `state`; leaves the generator there.
inline uint32_t state_after_draws(uint32_t state, long long draws) {
  corvafit::set_random_state(state);
  for (long long i = 0; i < draws; ++i) corvafit::random_draw();
  return corvafit::random_state();
}

// The command line's defaults, with a fixed gamma where the program takes 1 / largest index.
inline corvafit::train_params default_params() {
  corvafit::train_params p = corvafit::default_params();
  p.gamma = 0.5;
  return p;
}

}  // namespace test_support
