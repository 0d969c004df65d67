#include "convert/convert.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/help.h"
#include "common/input_file.h"
#include "common/numbers.h"
#include "common/output_file.h"
#include "common/program_failure.h"
#include "common/reader.h"

namespace corvafit {

namespace {

const char usage_text[] =
    "Usage: corvafit-convert [options] csv_file [output_file]\n"
    "options:\n"
    "-l column : the column that holds the label, counted from 1 (default 1)\n"
    "-h header : 1 when the first line names the columns and is to be skipped, 0 or 1 "
    "(default 0)\n"
    "-d delimiter : the field separator, one character or \"tab\" (default: tab for a .tsv "
    "file, otherwise a comma)\n";

const char help_details[] =
    "Every other column becomes a feature, numbered from 1 in the order of the columns; zeros\n"
    "are left out. Every line must have as many fields as the first, and every field must be a\n"
    "finite number (surrounding double quotes and blanks are allowed); the first offending line\n"
    "is named and nothing is written. csv_file \"-\" is standard input; without output_file, or\n"
    "with \"-\", the result goes to standard output.\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

int usage() {
  std::fputs(usage_text, stdout);
  return 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view field, char delimiter) {
  const auto blank = [delimiter](char c) { return c != delimiter && is_blank(c); };
  while (!field.empty() && blank(field.front())) field.remove_prefix(1);
  while (!field.empty() && blank(field.back())) field.remove_suffix(1);
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
    field.remove_prefix(1);
    field.remove_suffix(1);
  }
  return field;
}

void split(std::string_view line, char delimiter, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(delimiter, start);
    fields.push_back(
        trimmed(line.substr(start, at == std::string_view::npos ? at : at - start), delimiter));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (!is_blank(c)) return false;
  return true;
}

bool starts_with_word(std::string_view field) {
  if (field.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(field[0]);
  return std::isalpha(c) || c == '_' || c == '"';
}

// For a first line read as one field: another separator that splits it, as the -d value.
std::string other_delimiter(std::string_view line, char delimiter) {
  for (const char c : {',', ';', '\t', '|', ' '}) {
    if (c == delimiter) continue;
    const size_t at = line.find(c);
    // Blanks around a single field do not separate anything.
    if (at == std::string_view::npos ||
        line.find_first_not_of(" \t\r", at) == std::string_view::npos)
      continue;
    if (c == ' ' && line.find_first_not_of(' ') > at) continue;
    if (c == '\t') return "tab";
    return c == ' ' ? "' '" : c == '|' || c == ';' ? std::string("'") + c + "'" : std::string(1, c);
  }
  return {};
}

bool looks_utf16(std::string_view text) {
  if (text.substr(0, 2) == "\xff\xfe" || text.substr(0, 2) == "\xfe\xff") return true;
  const std::string_view line = text.substr(0, text.find('\n'));
  return line.find('\0') != std::string_view::npos;
}

// The refusal of text (the whole file or its start) in another encoding, or false.
bool encoding_refused(const std::string& name, std::string_view text, std::string& error) {
  if (!looks_utf16(text)) return false;
  error = name +
          ": this file is UTF-16 text (or holds NUL bytes): convert it to UTF-8 first "
          "(iconv -f UTF-16 -t UTF-8 " +
          name + " > new_file)";
  return true;
}

// Characters a field's number may hold (1.5, -2, 1e+3, 0x1p4, inf, nan): as the delimiter they
// would cut numbers apart.
bool part_of_a_number(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '.' || c == '+' || c == '-';
}

}  // namespace

bool convert_text(const std::string& name, const std::string& text,
                  const convert_settings& settings, std::string& out, std::string& error) {
  out.clear();
  long long line_number = 0;
  long long first_blank = 0;
  size_t expected_fields = 0;
  std::vector<std::string_view> fields;
  const auto fail = [&](long long line, const std::string& reason) {
    error = name + ":" + std::to_string(line) + ": " + reason;
    return false;
  };
  const size_t label = static_cast<size_t>(settings.label_column - 1);
  if (encoding_refused(name, text, error)) return false;
  // A byte order mark marks the encoding; it is not part of the first field.
  const size_t first_byte = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
  for (size_t pos = first_byte; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank_line(line)) {
      if (first_blank == 0) first_blank = line_number;
      continue;
    }
    if (first_blank != 0) return fail(first_blank, "empty line");
    split(line, settings.delimiter, fields);
    if (expected_fields == 0) {
      expected_fields = fields.size();
      if (label >= expected_fields) {
        return fail(line_number, "no column " + std::to_string(settings.label_column) +
                                     " for the label (-l): the line has " +
                                     std::to_string(expected_fields) + " field" +
                                     (expected_fields == 1 ? "" : "s"));
      }
      if (settings.header) continue;
    } else if (fields.size() != expected_fields) {
      return fail(line_number, std::to_string(fields.size()) + " field" +
                                   (fields.size() == 1 ? "" : "s") + " where the first line has " +
                                   std::to_string(expected_fields));
    }
    double y = 0;
    std::string features;
    int index = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
      double v = 0;
      const number_status status = read_real(fields[f], v);
      if (status != number_status::ok) {
        std::string reason =
            "field " + std::to_string(f + 1) + " " + quote_field(fields[f]) +
            (status == number_status::not_finite ? " is not finite" : " is not a number");
        if (line_number == 1) {
          const std::string delimiter =
              fields.size() == 1 ? other_delimiter(line, settings.delimiter) : std::string();
          if (!delimiter.empty())
            reason += "\n  the fields seem to be separated otherwise: give -d " + delimiter;
          else if (!settings.header && starts_with_word(fields[f]))
            reason += "\n  if the first line names the columns, give -h 1";
        }
        return fail(line_number, reason);
      }
      if (f == label) {
        y = v;
        continue;
      }
      ++index;
      if (v == 0) continue;
      features += ' ';
      append_int(features, index);
      features += ':';
      append_real(features, v);
    }
    append_real(out, y);
    out += features;
    out += '\n';
  }
  if (out.empty()) {
    error = name + ": no data line to convert";
    return false;
  }
  return true;
}

int convert_program(int argc, char** argv) {
  const int answered =
      answer_help_or_version(argc, argv, {"corvafit-convert", usage_text, help_details});
  if (answered >= 0) return answered;

  convert_settings settings;
  bool delimiter_given = false;
  int i = 1;
  // "-" alone is standard input or output, not an option.
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    if (i + 1 >= argc) return usage();
    const std::string value = argv[i + 1];
    int number = 0;
    switch (argv[i][1]) {
      case 'l':
        if (read_int(value, number) != number_status::ok || number < 1) {
          std::fprintf(stderr, "Error: -l takes a column number from 1, not \"%s\"\n",
                       value.c_str());
          return usage();
        }
        settings.label_column = number;
        break;
      case 'h':
        if (value != "0" && value != "1") {
          std::fprintf(stderr, "Error: -h takes 0 or 1, not \"%s\"\n", value.c_str());
          return usage();
        }
        settings.header = value == "1";
        break;
      case 'd':
        if (value == "tab" || value == "\\t") {
          settings.delimiter = '\t';
        } else if (value.size() == 1 && part_of_a_number(value[0])) {
          std::fprintf(stderr,
                       "Error: -d \"%s\" can be part of a number (as in 1.5, -2, 1e-3, inf); give "
                       "the character between the fields\n",
                       value.c_str());
          return usage();
        } else if (value.size() == 1 && value[0] != '\n' && value[0] != '"') {
          settings.delimiter = value[0];
        } else {
          std::fprintf(stderr, "Error: -d takes one character or \"tab\", not \"%s\"\n",
                       value.c_str());
          return usage();
        }
        delimiter_given = true;
        break;
      default:
        std::fprintf(stderr, "unknown option\n  option word: %s\n", argv[i]);
        return usage();
    }
    i += 2;
  }
  if (argc - i != 1 && argc - i != 2) return usage();
  const std::string input_path = argv[i];
  const output_name output{argc - i == 2 ? argv[i + 1] : "-", dash_name::standard_stream,
                           file_kind::data};
  if (!delimiter_given && input_path.size() >= 4 &&
      input_path.compare(input_path.size() - 4, 4, ".tsv") == 0) {
    settings.delimiter = '\t';
  }

  std::string error;
  if (!check_outputs({{input_path, dash_name::standard_stream}}, {output}, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  input_file input;
  // Another encoding shows in the first line: a file of NUL bytes is refused from there, not
  // once it is all in memory.
  const auto first_bytes = [&input](std::string_view start, bool, std::string& message) {
    return !encoding_refused(input.name(), start, message);
  };
  if (!input.open(input_path, dash_name::standard_stream, error, first_bytes)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const program_step converting("converting", input.name());
  std::string text;
  if (std::FILE* f = input.start_pass()) {
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    if (std::ferror(f)) {
      std::fprintf(stderr, "%s: read error\n", input.name().c_str());
      return 1;
    }
  }
  std::string converted;
  if (!convert_text(input.name(), text, settings, converted, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!write_output(output, converted, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvafit
