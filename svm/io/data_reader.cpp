// The one parser of the training-file format: the programs' reader and read_problem both run it.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "corvafit/support.h"
#include "corvafit/svm.h"
#include "io/data_format.h"

namespace corvafit {

using data_format::is_blank;

namespace {

// Large reads keep the per-call cost of the C library out of the picture; a line longer than a
// chunk grows the buffer to hold it. The fuzz target builds the reader with a chunk of a few
// bytes, so that small inputs reach the chunk boundaries.
#ifndef CORVAFIT_READER_CHUNK_SIZE
#define CORVAFIT_READER_CHUNK_SIZE (size_t{1} << 20)
#endif
constexpr size_t chunk_size = CORVAFIT_READER_CHUNK_SIZE;

struct file_counts {
  uint64_t bytes = 0;
  uint64_t line_feeds = 0;
  uint64_t colons = 0;
  bool open_last_line = false;  // the last line has no line feed
};

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Counting pass: sizes every array before the parse pass, which then never reallocates.
bool count_file(std::FILE* f, std::vector<char>& buffer, file_counts& counts,
                const std::atomic<bool>* stop) {
  char last = '\n';
  for (;;) {
    if (stopped(stop)) return false;
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n == 0) break;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    uint64_t line_feeds = 0;
    uint64_t colons = 0;
    for (size_t i = 0; i < n; ++i) {
      line_feeds += bytes[i] == '\n';
      colons += bytes[i] == ':';
    }
    counts.line_feeds += line_feeds;
    counts.colons += colons;
    counts.bytes += n;
    last = buffer[n - 1];
  }
  if (std::ferror(f)) return false;
  counts.open_last_line = last != '\n';
  return true;
}

}  // namespace

namespace {

class line_parser {
 public:
  line_parser(const std::string& path, training_set& out, std::string& error)
      : path_(path), out_(out), error_(error) {}

  // Parses the complete lines of [p, end); the byte before end is a line feed. False after the
  // first error, with the message in error.
  bool parse_lines(const char* p, const char* end) {
    while (p < end) {
      p = parse_line(p, end);
      if (p == nullptr) return false;
    }
    return true;
  }

  // Instances read, and the blank lines at the end of the file that followed them.
  uint64_t lines_read() const { return line_; }
  uint64_t trailing_blank_lines() const { return blank_lines_; }
  size_t entries_used() const { return next_; }

  bool fail(const std::string& reason) { return fail_at(physical_line_ + 1, reason); }

 private:
  bool fail_at(uint64_t line, const std::string& reason) {
    error_ = path_ + ":" + std::to_string(line) + ": " + reason;
    return false;
  }

  const char* line_error(const std::string& reason) {
    fail(reason);
    return nullptr;
  }

  const char* parse_line(const char* p, const char* end) {
    while (is_blank(*p)) ++p;
    if (*p == '\n') {
      // Blank lines may end the file; one followed by an instance is refused at that instance.
      if (blank_lines_ == 0) first_blank_line_ = physical_line_ + 1;
      ++blank_lines_;
      ++physical_line_;
      return p + 1;
    }
    if (blank_lines_ > 0) {
      fail_at(first_blank_line_, "empty line");
      return nullptr;
    }
    if (line_ >= out_.targets.size()) return line_error("file changed while it was read");
    corvafit::sparse_entry* entries = out_.entries.data();
    const size_t capacity = out_.entries.size();
    out_.rows[line_] = entries + next_;

    double label = 0;
    std::string reason;
    const char* after = data_format::read_label(p, end, label, reason);
    if (after == nullptr) return line_error(reason);
    out_.targets[line_] = label;
    p = after;

    int previous = 0;
    for (;;) {
      while (is_blank(*p)) ++p;
      if (*p == '\n') break;
      int32_t index = 0;
      double value = 0;
      after = data_format::read_pair(p, end, previous, index, value, reason);
      if (after == nullptr) return line_error(reason);
      // One entry stays free for the terminator.
      if (next_ + 1 >= capacity) return line_error("file changed while it was read");
      entries[next_].feature_index = index;
      entries[next_].feature_value = value;
      ++next_;
      previous = index;
      p = after;
    }
    // Indices ascend, so the last pair holds the line's largest index.
    if (previous > out_.max_index) out_.max_index = previous;
    if (next_ >= capacity) return line_error("file changed while it was read");
    entries[next_].feature_index = -1;
    entries[next_].feature_value = 0;
    ++next_;
    ++line_;
    ++physical_line_;
    return p + 1;
  }

  const std::string& path_;
  training_set& out_;
  std::string& error_;
  uint64_t line_ = 0;           // instances completed so far
  uint64_t physical_line_ = 0;  // lines completed so far, blank ones included
  uint64_t blank_lines_ = 0;    // blank lines since the last instance
  uint64_t first_blank_line_ = 0;
  size_t next_ = 0;  // next free entry
};

// Parse pass over the whole file in chunks; every chunk handed to the parser ends with a line
// feed (one is supplied after a last line that lacks it).
bool parse_file(std::FILE* f, std::vector<char>& buffer, line_parser& parser,
                const std::atomic<bool>* stop) {
  size_t filled = 0;
  for (;;) {
    if (stopped(stop)) return false;
    // One byte stays free for the line feed supplied at the end of the file.
    const size_t room = buffer.size() - 1 - filled;
    const size_t n = std::fread(buffer.data() + filled, 1, room, f);
    filled += n;
    const bool at_end = n < room;
    if (at_end && std::ferror(f)) return parser.fail("read error");

    size_t complete = filled;
    while (complete > 0 && buffer[complete - 1] != '\n') --complete;
    if (at_end && complete < filled) {
      buffer[filled] = '\n';
      ++filled;
      complete = filled;
    }
    if (!parser.parse_lines(buffer.data(), buffer.data() + complete)) return false;
    std::memmove(buffer.data(), buffer.data() + complete, filled - complete);
    filled -= complete;
    if (at_end) return true;
    if (filled == buffer.size() - 1) buffer.resize(2 * (buffer.size() - 1) + 1);
  }
}

}  // namespace

bool data_line_refused(std::string_view text, const std::string& name, std::string& error) {
  std::string line(text);
  line += '\n';
  training_set scratch;
  scratch.targets.resize(1);
  scratch.rows.resize(1);
  size_t colons = 0;
  for (char c : line) colons += c == ':';
  scratch.entries.resize(colons + 1);
  line_parser parser(name, scratch, error);
  return !parser.parse_lines(line.data(), line.data() + line.size());
}

namespace {

void set_problem(training_set& out) {
  out.prob.count = static_cast<int>(out.targets.size());
  out.prob.targets = out.targets.data();
  out.prob.rows = out.rows.data();
}

}  // namespace

bool read_problem_passes(data_pass start_pass, void* user, const std::string& name,
                         training_set& out, std::string& error, const std::atomic<bool>* stop) {
  out = training_set{};
  error.clear();
  std::vector<char> buffer(chunk_size + 1);
  file_counts counts;
  std::FILE* pass = start_pass(user);
  if (pass == nullptr || !count_file(pass, buffer, counts, stop)) {
    error = name + (stopped(stop) ? ": reading stopped" : ": read error");
    return false;
  }
  if (counts.bytes == 0) {
    error = name + ": the file is empty: no instance to read";
    return false;
  }
  const uint64_t lines = counts.line_feeds + (counts.open_last_line ? 1 : 0);
  if (lines > static_cast<uint64_t>(INT32_MAX)) {
    error = name + ": more than 2147483647 lines";
    return false;
  }

  out.targets.resize(lines);
  out.rows.resize(lines);
  out.entries.resize(counts.colons + lines);

  pass = start_pass(user);
  if (pass == nullptr) {
    error = name + ": read error";
    return false;
  }
  line_parser parser(name, out, error);
  if (!parse_file(pass, buffer, parser, stop)) {
    if (stopped(stop)) error = name + ": reading stopped";
    out = training_set{};
    return false;
  }
  // Every colon of an accepted file belongs to one pair, so any difference from the counts
  // means that the file changed between the two passes.
  const uint64_t blank = parser.trailing_blank_lines();
  if (parser.lines_read() + blank != lines || parser.entries_used() + blank != out.entries.size()) {
    error = name + ": file changed while it was read";
    out = training_set{};
    return false;
  }
  if (parser.lines_read() == 0) {
    error = name + ": no instance to read, only blank lines";
    out = training_set{};
    return false;
  }
  // Shrinking keeps the storage in place, so the rows' pointers stay valid.
  out.targets.resize(parser.lines_read());
  out.rows.resize(parser.lines_read());
  out.entries.resize(parser.entries_used());
  set_problem(out);
  return true;
}

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Passes over text in memory; fmemopen reads NUL bytes too.
struct text_passes {
  std::string_view text;
  file_ptr stream;

  static std::FILE* start(void* user) {
    auto& self = *static_cast<text_passes*>(user);
    self.stream.reset();
    // An empty stream would need fmemopen of size 0, which older C libraries refuse.
    static char nothing[1];
    char* data = self.text.empty() ? nothing : const_cast<char*>(self.text.data());
    self.stream.reset(::fmemopen(data, self.text.size(), "r"));
    return self.stream.get();
  }
};

// Passes over a regular file, rewound for each.
std::FILE* rewind_file(void* user) {
  std::FILE* f = static_cast<std::FILE*>(user);
  if (std::fseek(f, 0, SEEK_SET) != 0) return nullptr;
  std::clearerr(f);
  return f;
}

read_result read_text(std::string_view text, const std::string& name) {
  read_result result;
  text_passes passes{text, nullptr};
  read_problem_passes(&text_passes::start, &passes, name, result.data, result.error);
  return result;
}

}  // namespace

read_result read_problem_from_string(std::string_view text, const std::string& name) {
  try {
    return read_text(text, name);
  } catch (const std::bad_alloc&) {
    read_result result;
    result.error = name + ": not enough memory to hold the training set";
    return result;
  }
}

read_result read_problem(const std::string& path) {
  read_result result;
  const auto cannot_open = [&](int code) {
    result.error = "can't open input file " + path + ": " + std::strerror(code);
    return std::move(result);
  };
  file_ptr file(std::fopen(path.c_str(), "rb"));
  if (!file) return cannot_open(errno);
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) return cannot_open(errno);
  if (S_ISDIR(st.st_mode)) return cannot_open(EISDIR);
  try {
    if (S_ISREG(st.st_mode)) {
      read_problem_passes(&rewind_file, file.get(), path, result.data, result.error);
      return result;
    }
    // A pipe or a device can be read only once: both passes read a copy.
    std::string text;
    char chunk[1 << 16];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, n);
    if (std::ferror(file.get())) {
      result.error = path + ": read error";
      return result;
    }
    return read_text(text, path);
  } catch (const std::bad_alloc&) {
    result = read_result{};
    result.error = path + ": not enough memory to hold the training set";
    return result;
  }
}

const char* read_data_label(const char* p, const char* end, double& label, std::string& reason) {
  return data_format::read_label(p, end, label, reason);
}

const char* read_data_pair(const char* p, const char* end, int previous, int32_t& index,
                           double& value, std::string& reason) {
  return data_format::read_pair(p, end, previous, index, value, reason);
}

}  // namespace corvafit
