#include "common/reader.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/data_format.h"
#include "common/input_file.h"
#include "common/program_failure.h"
#include "corvafit/support.h"

namespace corvafit {

namespace {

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
  // A pipe or standard input cannot be edited in place: the hint then says what to pipe it
  // through.
  std::error_code ignored;
  const bool file = std::filesystem::is_regular_file(name, ignored);
  // tool's command that writes the repaired file, or the tool to pipe the input through.
  auto repair = [&](const std::string& tool, bool redirected) {
    return file ? tool + (redirected ? " < " : " ") + name + " > new_file"
                : "pipe it through " + tool;
  };
  if (const char* program = decompressor_of(start)) {
    if (!file)
      return std::string("  this input is compressed: decompress it on the way (pipe it through ") +
             program + ")";
    return std::string(
               "  this file is compressed: decompress it first, or read it through a pipe: <(") +
           program + " " + name + ")";
  }
  if (looks_utf16(start)) {
    return std::string(file ? "  this file is UTF-16 text: convert it first ("
                            : "  this input is UTF-16 text: convert it on the way (") +
           repair("iconv -f UTF-16 -t UTF-8", false) + ")";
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
    return "  the " + std::string(file ? "file" : "input") +
           " starts with a byte order mark: remove it (" +
           repair("sed '1s/^\\xEF\\xBB\\xBF//'", false) + ")";
  }
  if (carriage_returns_only(start)) {
    return "  the lines end with a carriage return alone: make them line feeds (" +
           repair("tr '\\r' '\\n'", true) + ")";
  }
  if (header) {
    return "  the first line looks like a header: remove it (" + repair("tail -n +2", false) + ")";
  }
  return {};
}

std::string refusal_hint(input_file& input) {
  return refusal_hint_for(input.start(), input.name());
}

namespace {

// The first line judged before the counting pass, so that a file wrong from its first bytes is
// refused without reading it all: the same message as the whole reading would give, or none.
bool first_line_check(std::string_view start, bool whole, const std::string& name,
                      std::string& error) {
  // A small file is read whole at once anyway.
  if (whole) return true;
  bool refused = false;
  if (!start.empty() && start.back() == '\n') {
    refused = data_line_refused(start.substr(0, start.size() - 1), name, error);
  } else {
    // The first line goes on beyond the start: judge its fields up to the last blank, which
    // are complete, and the cut field only when it holds a NUL byte, which no field may hold.
    size_t cut = start.size();
    while (cut > 0 && !is_blank(start[cut - 1])) --cut;
    refused = cut > 0 && data_line_refused(start.substr(0, cut), name, error);
    if (!refused && start.find('\0', cut) != std::string_view::npos)
      refused = data_line_refused(start, name, error);
  }
  if (!refused) return true;
  const std::string hint = refusal_hint_for(start, name);
  if (!hint.empty()) error += "\n" + hint;
  return false;
}

// A refusal of one line ("<name>:<line>: ..."), which a hint about what the file is may follow;
// the file as a whole ("<name>: ...") gets none.
bool names_a_line(const std::string& error, const std::string& name) {
  return error.size() > name.size() + 1 && error.compare(0, name.size(), name) == 0 &&
         error[name.size()] == ':' &&
         std::isdigit(static_cast<unsigned char>(error[name.size() + 1]));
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

  const auto start_pass = [](void* file) { return static_cast<input_file*>(file)->start_pass(); };
  const bool read = read_within_memory(name, "hold the training set", error, [&] {
    if (read_problem_passes(start_pass, &input, name, out, error, stop)) return true;
    if (names_a_line(error, name)) {
      const std::string hint = refusal_hint(input);
      if (!hint.empty()) error += "\n" + hint;
    }
    return false;
  });
  if (!read) {
    out = training_set{};
    return false;
  }

  if (text_hash != nullptr && !input.hash(*text_hash)) {
    error = name + ": read error";
    return false;
  }
  return true;
}

}  // namespace corvafit
