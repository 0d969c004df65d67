// Input files that the programs may read more than once.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "output_file.h"

namespace corvafit {

// A regular file is read from disk on every pass. Anything else (a pipe such as <(zcat x.gz), a
// terminal, standard input as "-") can be read only once: it is read into memory on opening and
// every pass reads that copy, so that both kinds give the same results and messages.
class input_file {
 public:
  // On failure returns false with "can't open input file <name>" (or "<name>: read error",
  // "<name>: not enough memory ...") in error.
  bool open(const std::string& path, dash_name dash, std::string& error);

  // The name for messages: the path, or "standard input" for "-".
  const std::string& name() const { return name_; }

  // A stream at the start of the data; valid until the next call. Null when the file cannot be
  // rewound or the copy cannot be opened.
  std::FILE* start_pass();

 private:
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  std::string name_;
  std::unique_ptr<std::FILE, closer> file_;  // the regular file, or the pass over the copy
  std::string contents_;                     // the copy of a file that is not regular
  bool in_memory_ = false;
};

}  // namespace corvafit
