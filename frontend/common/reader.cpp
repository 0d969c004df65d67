#include "common/reader.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/data_format.h"
#include "common/input_file.h"
#include "common/numbers.h"
#include "common/program_failure.h"

namespace corvafit {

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

bool starts_with_letter(std::string_view field) {
  if (field.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(field[0]);
  if (!std::isalpha(c) && c != '_' && c != '"') return false;
  // Words that "%lf" reads as numbers.
  for (const char* word : {"nan", "inf", "infinity"}) {
    if (field.size() >= std::strlen(word) &&
        strncasecmp(field.data(), word, std::strlen(word)) == 0)
      return false;
  }
  return true;
}

}  // namespace

std::string quote_field(std::string_view text) { return quote_text(text.data(), text.size()); }

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Compressed files by their magic bytes, with the program that decompresses each to a pipe.
const char* decompressor_of(std::string_view start) {
  struct magic {
    std::string_view bytes;
    const char* program;
  };
  static const magic magics[] = {
      {std::string_view("\x1f\x8b", 2), "zcat"},
      {std::string_view("BZh", 3), "bzcat"},
      {std::string_view("\xfd"
                        "7zXZ\0",
                        6),
       "xzcat"},
      {std::string_view("\x28\xb5\x2f\xfd", 4), "zstdcat"},
      {std::string_view("PK\x03\x04", 4), "unzip -p"},
  };
  for (const magic& m : magics)
    if (starts_with(start, m.bytes)) return m.program;
  return nullptr;
}

bool looks_utf16(std::string_view start) {
  if (starts_with(start, "\xff\xfe") || starts_with(start, "\xfe\xff")) return true;
  // Text without a byte order mark: every other byte of the first characters is NUL.
  const std::string_view line = first_line(start).substr(0, 64);
  if (line.size() < 4) return false;
  size_t odd_nul = 0;
  size_t even_nul = 0;
  for (size_t i = 0; i < line.size(); ++i) (i % 2 ? odd_nul : even_nul) += line[i] == '\0';
  return (odd_nul == line.size() / 2 && even_nul == 0) ||
         (even_nul == (line.size() + 1) / 2 && odd_nul == 0);
}

// Line ends of a lone carriage return: no line feed where a carriage return precedes more text.
bool carriage_returns_only(std::string_view start) {
  if (start.find('\n') != std::string_view::npos) return false;
  const size_t cr = start.find('\r');
  return cr != std::string_view::npos &&
         start.find_first_not_of(" \t\r\v\f", cr) != std::string_view::npos;
}

// Column names that usually hold the label.
bool label_like(std::string_view field) {
  std::string lower;
  for (const char c : field)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"label", "labels", "class", "target", "y", "species", "outcome",
                           "diagnosis", "quality", "rings", "category"})
    if (lower == word) return true;
  return false;
}

// The corvafit-convert command for a CSV file whose first line is line: its separator, and the
// label's column by name where the first line names one that looks like it; otherwise the
// part a reader must fill in is said. The output is a file of its own, never the input.
std::string csv_command(std::string_view line, const std::string& name, bool header) {
  const bool tsv = name.size() >= 4 && name.compare(name.size() - 4, 4, ".tsv") == 0;
  char delimiter = ',';
  std::string option;
  if (line.find(',') == std::string_view::npos) {
    if (line.find(';') != std::string_view::npos) {
      delimiter = ';';
      option = " -d ';'";
    } else if (line.find('\t') != std::string_view::npos) {
      delimiter = '\t';
      if (!tsv) option = " -d tab";
    }
  }
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    const size_t end = line.find(delimiter, at);
    std::string_view field = line.substr(at, end == std::string_view::npos ? end : end - at);
    while (!field.empty() && (is_blank(field.front()) || field.front() == '"'))
      field.remove_prefix(1);
    while (!field.empty() &&
           (is_blank(field.back()) || field.back() == '"' || field.back() == '\r'))
      field.remove_suffix(1);
    fields.emplace_back(field);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  std::string output =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? name.substr(0, dot)
                                                                               : name) +
      ".txt";
  if (output == name) output = name + ".converted.txt";
  const auto plain = [](const std::string& text) {
    return !text.empty() && text.find_first_of(" \t'\"\\$`!*?;&|<>()") == std::string::npos;
  };
  const auto quoted = [&](const std::string& text) {
    return plain(text) ? text : "'" + text + "'";
  };
  std::string label;
  std::string note;
  if (header) {
    for (const std::string& field : fields)
      if (label.empty() && label_like(field) && plain(field)) label = field;
    if (label.empty()) {
      label = "NAME";
      note = " (NAME: the label's column in the first line, such as " +
             quote_field(fields.front()) +
             (fields.size() > 1 ? " or " + quote_field(fields.back()) : std::string()) + ")";
    }
  } else {
    label = "N";
    note = " (N: the label's column, counted from 1)";
  }
  return "corvafit-convert -l " + label + option + " " + quoted(name) + " " + quoted(output) + note;
}

}  // namespace

std::string refusal_hint_for(std::string_view start, const std::string& name) {
  if (const char* program = decompressor_of(start)) {
    return std::string(
               "  this file is compressed: decompress it first, or read it through a pipe: <(") +
           program + " " + name + ")";
  }
  if (looks_utf16(start)) {
    return "  this file is UTF-16 text: convert it first (iconv -f UTF-16 -t UTF-8 " + name +
           " > new_file)";
  }
  const bool byte_order_mark = starts_with(start, "\xef\xbb\xbf");
  const std::string_view line = first_line(byte_order_mark ? start.substr(3) : start);
  size_t first = 0;
  while (first < line.size() && is_blank(line[first])) ++first;
  const std::string_view rest = line.substr(first);
  const std::string_view first_word = rest.substr(0, rest.find_first_of(" \t\r,;"));
  if (first_word == "svm_type") {
    return "  this is a model file, not data: check the order of the file names (see --help)";
  }
  const bool header = starts_with_letter(first_word);
  const bool pairs = rest.find(':') != std::string_view::npos;
  const bool separated = rest.find_first_of(",;\t") != std::string_view::npos;
  if (!pairs && separated) {
    return "  this looks like CSV, not index:value pairs: convert it with " +
           csv_command(rest, name, header);
  }
  if (byte_order_mark) {
    return "  the file starts with a byte order mark: remove it (sed '1s/^\\xEF\\xBB\\xBF//' " +
           name + " > new_file)";
  }
  if (carriage_returns_only(start)) {
    return "  the lines end with a carriage return alone: make them line feeds (tr '\\r' '\\n' < " +
           name + " > new_file)";
  }
  if (header) {
    return "  the first line looks like a header: remove it (tail -n +2 " + name + " > new_file)";
  }
  return {};
}

std::string refusal_hint(input_file& input) {
  return refusal_hint_for(input.start(), input.name());
}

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
    const char* after = read_label(p, end, label, reason);
    if (after == nullptr) return line_error(reason);
    out_.targets[line_] = label;
    p = after;

    int previous = 0;
    for (;;) {
      while (is_blank(*p)) ++p;
      if (*p == '\n') break;
      int32_t index = 0;
      double value = 0;
      after = read_pair(p, end, previous, index, value, reason);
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

// Parses the complete fields of one line; false with the parser's message for a bad field.
bool line_is_refused(std::string_view text, const std::string& name, std::string& error) {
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

// The first line judged before the counting pass, so that a file wrong from its first bytes is
// refused without reading it all: the same message as the whole reading would give, or none.
bool first_line_check(std::string_view start, bool whole, const std::string& name,
                      std::string& error) {
  // A small file is read whole at once anyway.
  if (whole) return true;
  bool refused = false;
  if (!start.empty() && start.back() == '\n') {
    refused = line_is_refused(start.substr(0, start.size() - 1), name, error);
  } else {
    // The first line goes on beyond the start: judge its fields up to the last blank, which
    // are complete, and the cut field only when it holds a NUL byte, which no field may hold.
    size_t cut = start.size();
    while (cut > 0 && !is_blank(start[cut - 1])) --cut;
    refused = cut > 0 && line_is_refused(start.substr(0, cut), name, error);
    if (!refused && start.find('\0', cut) != std::string_view::npos)
      refused = line_is_refused(start, name, error);
  }
  if (!refused) return true;
  const std::string hint = refusal_hint_for(start, name);
  if (!hint.empty()) error += "\n" + hint;
  return false;
}

}  // namespace

bool data_start_passes(std::string_view start, bool whole, const std::string& name,
                       std::string& error) {
  return first_line_check(start, whole, name, error);
}

bool read_training_file(const std::string& path, training_set& out, std::string& error,
                        uint64_t* text_hash, const std::atomic<bool>* stop) {
  out = training_set{};
  error.clear();
  input_file input;
  const std::string shown = path == "-" ? "standard input" : path;
  const auto check = [&](std::string_view start, bool whole, std::string& message) {
    return data_start_passes(start, whole, shown, message);
  };
  if (!input.open(path, dash_name::standard_stream, error, check)) return false;
  const std::string& name = input.name();

  const bool read = read_within_memory(name, "hold the training set", error, [&] {
    std::vector<char> buffer(chunk_size + 1);
    file_counts counts;
    std::FILE* pass = input.start_pass();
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

    pass = input.start_pass();
    if (pass == nullptr) {
      error = name + ": read error";
      return false;
    }
    line_parser parser(name, out, error);
    if (!parse_file(pass, buffer, parser, stop)) {
      if (stopped(stop)) {
        error = name + ": reading stopped";
        return false;
      }
      const std::string hint = refusal_hint(input);
      if (!hint.empty()) error += "\n" + hint;
      return false;
    }
    // Every colon of an accepted file belongs to one pair, so any difference from the counts
    // means that the file changed between the two passes.
    const uint64_t blank = parser.trailing_blank_lines();
    if (parser.lines_read() + blank != lines ||
        parser.entries_used() + blank != out.entries.size()) {
      error = name + ": file changed while it was read";
      return false;
    }
    if (parser.lines_read() == 0) {
      error = name + ": no instance to read, only blank lines";
      return false;
    }
    // Shrinking keeps the storage in place, so the rows' pointers stay valid.
    out.targets.resize(parser.lines_read());
    out.rows.resize(parser.lines_read());
    out.entries.resize(parser.entries_used());
    return true;
  });
  if (!read) {
    out = training_set{};
    return false;
  }

  out.prob.count = static_cast<int>(out.targets.size());
  out.prob.targets = out.targets.data();
  out.prob.rows = out.rows.data();
  if (text_hash != nullptr && !input.hash(*text_hash)) {
    error = name + ": read error";
    return false;
  }
  return true;
}

}  // namespace corvafit
