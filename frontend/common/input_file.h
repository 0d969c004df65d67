// Input files that the programs may read more than once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/output_file.h"

namespace corvafit {

// Judges the start of a file before the rest is read, so that a file wrong from its first byte
// (a device of zeros, a compressed file) costs neither time nor memory: start holds the first
// line whole, or as much of it as first_check_size allows; whole tells whether start is the
// whole file. Returns false with the message in error.
using first_check = std::function<bool(std::string_view start, bool whole, std::string& error)>;
constexpr size_t first_check_size = size_t{1} << 20;

// A regular file is read from disk on every pass. Anything else (a pipe such as <(zcat x.gz), a
// terminal, standard input as "-") can be read only once: it is read into memory on opening and
// every pass reads that copy, so that both kinds give the same results and messages.
class input_file {
 public:
  // On failure returns false with "can't open input file <name>: <reason>" (or "<name>: read
  // error", "<name>: not enough memory ...", or check's message) in error.
  bool open(const std::string& path, dash_name dash, std::string& error,
            const first_check& check = {});

  // The name for messages: the path, or "standard input" for "-".
  const std::string& name() const { return name_; }

  // The first bytes of the file (at most first_check_size), for hints about what it is.
  const std::string& start() const { return start_; }

  // A stream at the start of the data; valid until the next call. Null when the file cannot be
  // rewound or the copy cannot be opened.
  std::FILE* start_pass();

  // A 64-bit FNV-1a hash of the data, as one more pass reads it (from the copy of a pipe, which
  // cannot be read again). False on a read error.
  bool hash(uint64_t& out);

 private:
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  std::string name_;
  std::unique_ptr<std::FILE, closer> file_;  // the regular file, or the pass over the copy
  std::string contents_;                     // the copy of a file that is not regular
  std::string start_;
  bool in_memory_ = false;
};

// The first line of text (without its line feed), or all of text when it has none.
std::string_view first_line(std::string_view text);

}  // namespace corvafit
