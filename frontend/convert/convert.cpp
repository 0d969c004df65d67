/*
 * Turns delimited text into the sparse training format, and predicted class numbers back into
 * names. convert_program reads the command line, the label map if one is named, and the whole
 * input into memory. convert_text then parses the lines into parse_state, settles the labels in
 * number_labels and formats the rows, so a bad line is refused before any output is opened. Labels
 * wait for the end of parsing because a mix of names and numbers shows only once all rows are
 * known. Fields are views into the text; what must outlive a line is copied into parse_state.
 */
#include "convert/convert.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>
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
    "       corvafit-convert --labels=FILE --names predictions_file [output_file]\n"
    "options:\n"
    "-l column : the column that holds the label, counted from 1 (default 1), or its name in\n"
    "  the first line, which then names the columns\n"
    "-h header : 1 when the first line names the columns and is to be skipped, 0 or 1 "
    "(default 0)\n"
    "-d delimiter : the field separator, one character or \"tab\" (default: tab for a .tsv "
    "file, otherwise a comma)\n"
    "--labels=FILE : the numbers of class names, kept in FILE (read first when it exists)\n"
    "--names : with --labels, predictions of corvafit-predict back to the class names\n";

// The text states the limit of 32 distinct values that few_values sets below, so the two must
// change together.
const char help_details[] =
    "Every other column becomes a feature, numbered from 1 in the order of the columns; zeros\n"
    "are left out. Every line must have as many fields as the first, and every field must be a\n"
    "finite number (surrounding double quotes and blanks are allowed); the first offending line\n"
    "is named and nothing is written. csv_file \"-\" is standard input; without output_file, or\n"
    "with \"-\", the result goes to standard output.\n"
    "\n"
    "Class labels may be names on every line (\"setosa\", \"yes\"): they are numbered from 1 in\n"
    "order of appearance, and the numbers are written on standard error, or to FILE with\n"
    "--labels=FILE. An existing FILE numbers the names it holds as it says, and new names after\n"
    "them, so that a test file gets the training file's numbers; --names turns the numbers of\n"
    "predictions back into names. A label column of more than 32 distinct values is told (a\n"
    "classification would make a class of each), with the column that looks like the labels\n"
    "when -l was not given.\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

// The 1 is the exit code: parse_command passes it on, and convert_program ends with it.
int usage() {
  std::fputs(usage_text, stdout);
  return 1;
}

// The line feed is left out because lines are cut at it before this is asked.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Blanks go first, then one pair of double quotes, so blanks inside the quotes stay. The size
// check keeps a field that is a single quote character from counting as its own pair.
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

// n delimiters give n + 1 fields: "1,,3" gives three, the middle one empty, and an empty line
// gives one. The views point into line and last as long as its text does.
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

// The cast is needed because isalpha is undefined for negative values, which bytes above 127 have
// where char is signed.
bool starts_with_word(std::string_view field) {
  if (field.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(field[0]);
  return std::isalpha(c) || c == '_' || c == '"';
}

// For a first line read as one field: another separator that splits it, as the -d value.
std::string other_delimiter(std::string_view line, char delimiter) {
  // The first candidate that fits is taken, so the order matters: the space, which may also stand
  // inside names, comes last. For "1;2;3" read with a comma the answer is a semicolon in single
  // quotes.
  for (const char c : {',', ';', '\t', '|', ' '}) {
    if (c == delimiter) continue;
    const size_t at = line.find(c);
    // Blanks around a single field do not separate anything.
    if (at == std::string_view::npos ||
        line.find_first_not_of(" \t\r", at) == std::string_view::npos)
      continue;
    // at is the first space; if the first other character comes after it, the line starts with a
    // blank, which is no separator.
    if (c == ' ' && line.find_first_not_of(' ') > at) continue;
    if (c == '\t') return "tab";
    // The space, the bar and the semicolon come back quoted because a shell would otherwise act on
    // them when the suggested -d value is typed.
    return c == ' ' ? "' '" : c == '|' || c == ';' ? std::string("'") + c + "'" : std::string(1, c);
  }
  return {};
}

bool looks_utf16(std::string_view text) {
  // The two byte order marks of UTF-16, little and big endian. Without a mark the NUL test below
  // decides, as plain ASCII characters have a zero byte in UTF-16.
  if (text.substr(0, 2) == "\xff\xfe" || text.substr(0, 2) == "\xfe\xff") return true;
  const std::string_view line = text.substr(0, text.find('\n'));
  return line.find('\0') != std::string_view::npos;
}

// The refusal of text (the whole file or its start) in another encoding, or false.
bool encoding_refused(const std::string& name, std::string_view text, std::string& error) {
  if (!looks_utf16(text)) return false;
  // The overload with an error code does not throw on a name that cannot be looked up. It then
  // answers false, and the advice is to convert within the pipe, since there is no file for iconv
  // to open.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(name, ignored)) {
    error = name +
            ": this file is UTF-16 text (or holds NUL bytes): convert it to UTF-8 first "
            "(iconv -f UTF-16 -t UTF-8 " +
            name + " > new_file)";
  } else {
    error = name +
            ": this input is UTF-16 text (or holds NUL bytes): convert it to UTF-8 on the way "
            "(pipe it through iconv -f UTF-16 -t UTF-8)";
  }
  return true;
}

// Characters a field's number may hold (1.5, -2, 1e+3, 0x1p4, inf, nan): as the delimiter they
// would cut numbers apart.
bool part_of_a_number(char c) {
  // All letters and digits count, not just those of the examples, so -d z is refused as well.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '.' || c == '+' || c == '-';
}

}  // namespace

namespace {

// A separator at the end leaves an empty last piece: "a,b," cut at commas gives "a", "b" and "".
// Of the line-wise callers, read_label_map skips it and name_predictions drops it.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Up to this many distinct values a column is told apart from a continuous one.
constexpr size_t few_values = 32;

// The distinct values of a column, counted up to few_values + 1.
struct column_count {
  std::vector<std::string> seen;
  bool many() const { return seen.size() > few_values; }
  void add(std::string_view value) {
    // Once a 33rd value is in, nothing more is added, so the linear search and the memory stay
    // small however long the file is. Values are compared as written: "1" and "1.0" count as two.
    if (many()) return;
    for (const std::string& s : seen)
      if (s == value) return;
    seen.emplace_back(value);
  }
};

// One data line, kept until number_labels has seen all labels. The line number lets its messages
// point back to the row, and features is the finished text after the label, with a blank before
// each pair, as in " 1:5 3:7".
struct parsed_row {
  long long line;
  std::string label;  // as written
  // False when read_real does not accept the label; value is then of no use until number_labels
  // puts the class number there.
  bool numeric;
  double value;
  std::string features;
};

// What parse_text gathers. columns has one entry for each field of the first line, the label's
// included, and label is an index from 0 where -l counts from 1.
struct parse_state {
  std::vector<parsed_row> rows;
  std::vector<column_count> columns;
  std::vector<std::string> header;  // the first line's fields, when it names the columns
  size_t label = 0;
};

// The column that -l NAME names in the header, or an error.
bool find_named_column(const std::string& name, const convert_settings& settings,
                       const std::vector<std::string_view>& fields, parse_state& state,
                       std::string& error) {
  // The first match wins when two columns share a name. The comparison is exact, but split has
  // already taken blanks and surrounding quotes off the header's fields.
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f] == settings.label_name) {
      state.label = f;
      return true;
    }
  }
  std::string names;
  // At most eight names are listed, so that a wide file does not flood the message.
  for (size_t f = 0; f < fields.size() && f < 8; ++f)
    names += (f ? ", " : "") + quote_field(fields[f]);
  if (fields.size() > 8) names += ", ...";
  error = name + ":1: no column named " + quote_field(settings.label_name) +
          " for the label (-l): the first line names " + names;
  return false;
}

// One data line into state; false with error set.
// The refusal of field shown, with a hint on the first line: another separator, or a header.
std::string field_refusal(size_t shown, number_status status, long long line_number,
                          std::string_view line, const std::vector<std::string_view>& fields,
                          const convert_settings& settings, size_t label) {
  std::string reason =
      "field " + std::to_string(shown + 1) + " " + quote_field(fields[shown]) +
      (status == number_status::not_finite ? " is not finite" : " is not a number");
  // The hints are for a file read wrongly as a whole, which shows on its first line; a bad field
  // further down gets the plain reason.
  if (line_number != 1) return reason;
  // A single field means that the delimiter does not occur in the line. This hint goes before the
  // one about a header, since column names cannot be told apart until the line is cut rightly.
  const std::string delimiter =
      fields.size() == 1 ? other_delimiter(line, settings.delimiter) : std::string();
  if (!delimiter.empty())
    return reason + "\n  the fields seem to be separated otherwise: give -d " + delimiter;
  if (!settings.header && starts_with_word(fields[shown]))
    reason += "\n  if the first line names the columns, give -h 1" +
              (starts_with_word(fields[label]) ? " (or -l " + std::string(fields[label]) + ")"
                                               : std::string());
  return reason;
}

// One data line into state; false with error set.
bool parse_fields(const std::string& name, long long line_number, std::string_view line,
                  const std::vector<std::string_view>& fields, const convert_settings& settings,
                  parse_state& state, std::string& error) {
  // Indexing by state.label relies on parse_text, which has checked it against the first line's
  // field count and this line's count against that one.
  parsed_row row{line_number, std::string(fields[state.label]), false, 0, {}};
  const number_status label_status = read_real(fields[state.label], row.value);
  // A label that is no finite number is taken for a name here and not yet refused; number_labels
  // decides when it knows all rows.
  row.numeric = label_status == number_status::ok;
  const auto refuse = [&](size_t shown, number_status status) {
    error = name + ":" + std::to_string(line_number) + ": " +
            field_refusal(shown, status, line_number, line, fields, settings, state.label);
    return false;
  };
  // An empty name would also make a label map line that read_label_map refuses to read back.
  if (row.label.empty()) {
    error = name + ":" + std::to_string(line_number) + ": field " +
            std::to_string(state.label + 1) + ", the label, is empty";
    return false;
  }
  // A line of one field has no feature to go with a name: more likely another separator.
  if (!row.numeric && fields.size() == 1) return refuse(state.label, label_status);
  int index = 0;
  for (size_t f = 0; f < fields.size(); ++f) {
    // Counted before the label is skipped, since column_warnings needs the label's count as well
    // as the others'.
    state.columns[f].add(fields[f]);
    if (f == state.label) continue;
    double v = 0;
    const number_status status = read_real(fields[f], v);
    if (status != number_status::ok) {
      // A first line of names: the label's is named first, as the line reads.
      if (line_number == 1 && !row.numeric && state.label < f)
        return refuse(state.label, label_status);
      return refuse(f, status);
    }
    // Zeros are not written but still advance the index, so a column has the same feature number
    // on every line: with the label in column 2, the fields 5, 1, 0, 7 give label 1 and features
    // 1:5 and 3:7.
    ++index;
    if (v == 0) continue;
    row.features += ' ';
    append_int(row.features, index);
    row.features += ':';
    append_real(row.features, v);
  }
  state.rows.push_back(std::move(row));
  return true;
}

// Line numbers count the header and blank lines too, so that they match what an editor shows.
// Parsing stops at the first refused line and leaves state half filled; convert_text then drops
// it.
bool parse_text(const std::string& name, const std::string& text, const convert_settings& settings,
                parse_state& state, std::string& error) {
  long long line_number = 0;
  // The line of the first blank line, or 0 while there is none. Blank lines at the end are
  // accepted, so the refusal waits for a line with content after them, and then names the blank
  // one.
  long long first_blank = 0;
  // 0 means that no line with content was met yet, as split gives at least one field.
  size_t expected_fields = 0;
  std::vector<std::string_view> fields;
  // Naming the label's column implies a header, even without -h 1.
  const bool header = settings.header || !settings.label_name.empty();
  // parse_command lets no column number below 1 through, so the subtraction does not wrap. With a
  // column name, find_named_column replaces this value.
  state.label = static_cast<size_t>(settings.label_column - 1);
  const auto fail = [&](long long line, const std::string& reason) {
    error = name + ":" + std::to_string(line) + ": " + reason;
    return false;
  };
  // A byte order mark marks the encoding; it is not part of the first field.
  const size_t first_byte = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
  // A line feed at the very end starts no further line, and a last line without one is still read.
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
      state.columns.assign(expected_fields, {});
      if (!settings.label_name.empty() && !find_named_column(name, settings, fields, state, error))
        return false;
      // This concerns a column given by number; one given by name has just been found in this
      // line.
      if (state.label >= expected_fields) {
        return fail(line_number, "no column " + std::to_string(settings.label_column) +
                                     " for the label (-l): the line has " +
                                     std::to_string(expected_fields) + " field" +
                                     (expected_fields == 1 ? "" : "s"));
      }
      if (header) {
        // The header yields no row, but it has already set the field count that the data lines
        // must match.
        state.header.assign(fields.begin(), fields.end());
        continue;
      }
    } else if (fields.size() != expected_fields) {
      return fail(line_number, std::to_string(fields.size()) + " field" +
                                   (fields.size() == 1 ? "" : "s") + " where the first line has " +
                                   std::to_string(expected_fields));
    }
    if (!parse_fields(name, line_number, line, fields, settings, state, error)) return false;
  }
  return true;
}

// Labels all numbers stay numbers; labels all names become the numbers of map, new names
// numbered on in order of appearance. A mix is refused: a name among numbers is a typo more
// often than a class.
bool number_labels(const std::string& name, parse_state& state, label_map& map,
                   convert_outcome& out, std::string& error) {
  // The first row of either kind is enough: when both exist, the labels are a mix.
  const parsed_row* number = nullptr;
  const parsed_row* word = nullptr;
  for (const parsed_row& row : state.rows) {
    if (row.numeric && number == nullptr) number = &row;
    if (!row.numeric && word == nullptr) word = &row;
  }
  // Set before the early return and before names are added; convert_program takes the names from
  // this position on as new.
  out.known_names = map.names.size();
  if (word == nullptr) return true;
  if (number != nullptr) {
    const parsed_row& later = number->line > word->line ? *number : *word;
    const parsed_row& earlier = number->line > word->line ? *word : *number;
    error = name + ":" + std::to_string(later.line) + ": the label " + quote_field(later.label) +
            (later.numeric ? " is a number" : " is a name") + " where line " +
            std::to_string(earlier.line) + "'s, " + quote_field(earlier.label) + ", is " +
            (earlier.numeric ? "a number" : "a name") +
            ": give class labels all as numbers or all as names";
    return false;
  }
  out.named = true;
  std::unordered_map<std::string, size_t> number_of;
  // A name's position k stands for class number k + 1. If the map holds a name twice, emplace
  // keeps the first number.
  for (size_t k = 0; k < map.names.size(); ++k) number_of.emplace(map.names[k], k + 1);
  for (parsed_row& row : state.rows) {
    auto found = number_of.find(row.label);
    if (found == number_of.end()) {
      // The name is pushed first, so the map's new size is the number it gets: after two known
      // names the next is 3.
      map.names.push_back(row.label);
      found = number_of.emplace(row.label, map.names.size()).first;
    }
    row.value = static_cast<double>(found->second);
  }
  return true;
}

// A label column of many distinct values trains a class for each: say so, and where another
// column looks like the labels, which one.
void column_warnings(const convert_settings& settings, const parse_state& state,
                     convert_outcome& out) {
  const column_count& label = state.columns[state.label];
  // Labels that are names can only be classes, so a large count of them is no sign of a wrong
  // column.
  if (!label.many() || out.named) return;
  const auto column_name = [&](size_t c) {
    std::string text = std::to_string(c + 1);
    if (c < state.header.size()) text += " (" + quote_field(state.header[c]) + ")";
    return text;
  };
  // The last column first: labels stand first or last.
  size_t other = state.columns.size();
  // The decrement inside the condition lets the unsigned index reach 0 and stop there. If no
  // column fits, other keeps the value columns.size(), which the test below reads as none.
  for (size_t c = state.columns.size(); c-- > 0;) {
    // A column with a single value cannot tell classes apart, so it is passed over like one with
    // too many.
    if (c == state.label || state.columns[c].many() || state.columns[c].seen.size() < 2) continue;
    other = c;
    break;
  }
  const std::string many = "more than " + std::to_string(few_values) + " distinct values";
  // Another column is suggested when the label's was the default. After an explicit -l the choice
  // stands, and the warning further down just says what it means for training.
  if (!settings.label_given && other < state.columns.size()) {
    out.warnings.push_back(
        "warning: column " + column_name(state.label) + ", the label by default (-l 1), has " +
        many + ", column " + column_name(other) + " has " +
        std::to_string(state.columns[other].seen.size()) + ": if that is the label, give -l " +
        (other < state.header.size() ? state.header[other] : std::to_string(other + 1)));
    return;
  }
  out.warnings.push_back("warning: the label column " + column_name(state.label) + " has " + many +
                         ": right for regression (corvafit -s 3), but a classification makes "
                         "each value a class");
}

}  // namespace

// The encoding is checked first, as UTF-16 text would otherwise fail with a misleading message
// about a field. The caller's map is replaced as the last step, so a refusal leaves it as it was;
// out is cleared at the start and may be partly filled on failure.
bool convert_text(const std::string& name, const std::string& text,
                  const convert_settings& settings, label_map& map, convert_outcome& out,
                  std::string& error) {
  out = {};
  if (encoding_refused(name, text, error)) return false;
  parse_state state;
  if (!parse_text(name, text, settings, state, error)) return false;
  // A header alone, or nothing but blank lines, parses without error and is refused here.
  // column_warnings depends on this check: it indexes state.columns, which is empty until a line
  // with content is read.
  if (state.rows.empty()) {
    error = name + ": no data line to convert";
    return false;
  }
  label_map updated = map;
  if (!number_labels(name, state, updated, out, error)) return false;
  for (const parsed_row& row : state.rows) {
    append_real(out.text, row.value);
    out.text += row.features;
    out.text += '\n';
  }
  column_warnings(settings, state, out);
  map = std::move(updated);
  return true;
}

// For callers without a label map: names are numbered from 1 starting with an empty map, and the
// map and the warnings are dropped. out is assigned on success alone.
bool convert_text(const std::string& name, const std::string& text,
                  const convert_settings& settings, std::string& out, std::string& error) {
  label_map map;
  convert_outcome outcome;
  if (!convert_text(name, text, settings, map, outcome, error)) return false;
  out = std::move(outcome.text);
  return true;
}

// The numbers must run 1, 2, 3 without a gap, because a name's position in map.names is its
// number. The cut is at the first space, so "3 Iris virginica" keeps the space in its name. Empty
// lines are skipped but counted, and after a failure map holds the names read so far.
bool read_label_map(const std::string& name, const std::string& text, label_map& map,
                    std::string& error) {
  map.names.clear();
  long long line_number = 0;
  for (std::string_view line : pieces(text, '\n')) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    int number = 0;
    if (space == std::string_view::npos ||
        read_int(line.substr(0, space), number) != number_status::ok ||
        number != static_cast<int>(map.names.size()) + 1 || space + 1 >= line.size()) {
      error = name + ":" + std::to_string(line_number) + ": not a line of a label map (\"" +
              std::to_string(map.names.size() + 1) + " <name>\" expected)";
      return false;
    }
    map.names.emplace_back(line.substr(space + 1));
  }
  return true;
}

// Writes the form that read_label_map reads, with the number taken from the position.
std::string format_label_map(const label_map& map) {
  std::string text;
  for (size_t k = 0; k < map.names.size(); ++k)
    text += std::to_string(k + 1) + " " + map.names[k] + "\n";
  return text;
}

// With a map of setosa and versicolor, the line "2 0.1 0.9" becomes "versicolor 0.1 0.9". On
// failure out holds the lines done so far.
bool name_predictions(const std::string& name, const std::string& text, const label_map& map,
                      std::string& out, std::string& error) {
  out.clear();
  long long line_number = 0;
  const auto name_of = [&](std::string_view word, std::string& into) {
    int number = 0;
    // The range check guards the index into map.names below: class numbers start at 1, positions
    // at 0.
    if (read_int(word, number) != number_status::ok || number < 1 ||
        static_cast<size_t>(number) > map.names.size()) {
      error = name + ":" + std::to_string(line_number) + ": " + quote_field(word) +
              " is no class of the label map";
      return false;
    }
    into += map.names[static_cast<size_t>(number - 1)];
    return true;
  };
  std::vector<std::string_view> lines = pieces(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    ++line_number;
    // The words after "labels " are class numbers too, so they go through name_of like a
    // prediction, and an unknown one is refused alike.
    if (line_number == 1 && line.substr(0, 7) == "labels ") {
      out += "labels";
      for (std::string_view word : pieces(line.substr(7), ' ')) {
        out += ' ';
        if (!name_of(word, out)) return false;
      }
      out += '\n';
      continue;
    }
    const size_t space = line.find(' ');
    if (!name_of(line.substr(0, space), out)) return false;
    // What follows the class number is copied as it stands, its leading space included.
    if (space != std::string_view::npos) out.append(line.substr(space));
    out += '\n';
  }
  return true;
}

namespace {

// The two flags tell an option given from a default: -h 0 contradicts a column name where a
// missing -h does not, and a .tsv name sets the tab when there is no -d.
struct convert_command {
  convert_settings settings;
  bool header_given = false;
  bool delimiter_given = false;
  std::string labels_path;  // --labels=FILE
  bool names = false;       // --names: predictions back to class names
  std::string input_path;
  output_name output;
};

// The words --labels=FILE and --names, anywhere; then the options and the file names. Returns
// -1 when the command line is usable, else the exit code after its message.
int parse_command(int argc, char** argv, convert_command& c) {
  // Taking the two long words out first lets the option loop step in pairs of option and value.
  // The program's name stays at index 0, so options start at 1.
  std::vector<char*> args;
  constexpr std::string_view labels_word = "--labels=";
  for (int k = 0; k < argc; ++k) {
    const std::string_view word = argv[k];
    if (k > 0 && word.substr(0, labels_word.size()) == labels_word) {
      c.labels_path = std::string(word.substr(labels_word.size()));
      if (c.labels_path.empty()) {
        std::fputs("Error: --labels= needs a file name\n", stderr);
        return 1;
      }
    } else if (k > 0 && word == "--names") {
      c.names = true;
    } else {
      args.push_back(argv[k]);
    }
  }
  const int count = static_cast<int>(args.size());
  int i = 1;
  // "-" alone is standard input or output, not an option.
  while (i < count && args[i][0] == '-' && args[i][1] != '\0') {
    // All options left here take a value; this test also keeps args[i + 1] within range.
    if (i + 1 >= count) return usage();
    const std::string value = args[i + 1];
    int number = 0;
    switch (args[i][1]) {
      case 'l':
        c.settings.label_given = true;
        if (read_int(value, number) == number_status::ok) {
          if (number < 1) {
            std::fprintf(stderr,
                         "Error: -l takes a column number from 1 or a column's name, not \"%s\"\n",
                         value.c_str());
            return usage();
          }
          c.settings.label_column = number;
          // The last -l counts. A number must clear an earlier name, which would otherwise win in
          // parse_text.
          c.settings.label_name.clear();
        } else if (value.empty()) {
          std::fputs("Error: -l takes a column number from 1 or a column's name\n", stderr);
          return usage();
        } else {
          c.settings.label_name = value;
        }
        break;
      case 'h':
        if (value != "0" && value != "1") {
          std::fprintf(stderr, "Error: -h takes 0 or 1, not \"%s\"\n", value.c_str());
          return usage();
        }
        c.settings.header = value == "1";
        c.header_given = true;
        break;
      case 'd':
        // Both spellings stand for the tab, which is hard to type in a shell. A line feed and a
        // double quote are refused below, since one ends lines and the other surrounds fields.
        if (value == "tab" || value == "\\t") {
          c.settings.delimiter = '\t';
        } else if (value.size() == 1 && part_of_a_number(value[0])) {
          std::fprintf(stderr,
                       "Error: -d \"%s\" can be part of a number (as in 1.5, -2, 1e-3, inf); give "
                       "the character between the fields\n",
                       value.c_str());
          return usage();
        } else if (value.size() == 1 && value[0] != '\n' && value[0] != '"') {
          c.settings.delimiter = value[0];
        } else {
          std::fprintf(stderr, "Error: -d takes one character or \"tab\", not \"%s\"\n",
                       value.c_str());
          return usage();
        }
        c.delimiter_given = true;
        break;
      default:
        std::fprintf(stderr, "unknown option\n  option word: %s\n", args[i]);
        return usage();
    }
    i += 2;
  }
  if (count - i != 1 && count - i != 2) return usage();
  // Checked after the loop, so that the order of -l and -h on the command line does not matter.
  if (!c.settings.label_name.empty() && c.header_given && !c.settings.header) {
    std::fprintf(stderr,
                 "Error: -l %s names a column of the first line, which -h 0 says names none\n",
                 c.settings.label_name.c_str());
    return 1;
  }
  if (c.names && c.labels_path.empty()) {
    std::fputs("Error: --names needs the label map: --labels=FILE\n", stderr);
    return 1;
  }
  c.input_path = args[i];
  c.output = {count - i == 2 ? args[i + 1] : "-", dash_name::standard_stream,
              c.names ? file_kind::predictions : file_kind::data};
  // An explicit -d wins over the file name's ending. The comparison is case-sensitive, so a name
  // in .TSV keeps the default.
  if (!c.delimiter_given && c.input_path.size() >= 4 &&
      c.input_path.compare(c.input_path.size() - 4, 4, ".tsv") == 0)
    c.settings.delimiter = '\t';
  return -1;
}

bool read_whole(const std::string& path, std::string& name, std::string& text, std::string& error) {
  input_file input;
  // Another encoding shows in the first line: a file of NUL bytes is refused from there, not
  // once it is all in memory.
  const auto first_bytes = [&input](std::string_view start, bool, std::string& message) {
    return !encoding_refused(input.name(), start, message);
  };
  if (!input.open(path, dash_name::standard_stream, error, first_bytes)) return false;
  name = input.name();
  text.clear();
  if (std::FILE* f = input.start_pass()) {
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    // fread returns 0 at the end and on an error alike. Without this test, input cut short by a
    // read error would be converted as if it were complete.
    if (std::ferror(f)) {
      error = name + ": read error";
      return false;
    }
  }
  return true;
}

// The label map of --labels=FILE, or none when the file does not exist yet.
bool load_label_map(const std::string& path, label_map& map, bool& existed, std::string& error) {
  struct stat st {};
  // A missing file counts as success with the map left as it was. The caller needs existed:
  // --names cannot go on without the file, while a conversion may create it.
  existed = ::stat(path.c_str(), &st) == 0;
  if (!existed) return true;
  std::string name;
  std::string text;
  return read_whole(path, name, text, error) && read_label_map(name, text, map, error);
}

int fail_with(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}

}  // namespace

int convert_program(int argc, char** argv) {
  const int answered =
      answer_help_or_version(argc, argv, {"corvafit-convert", usage_text, help_details});
  // A negative answer means that neither help nor the version was asked for, and the run goes on.
  if (answered >= 0) return answered;

  convert_command c;
  if (const int code = parse_command(argc, argv, c); code >= 0) return code;
  // With --names the label map is read and not written, so it is not among the outputs to check.
  std::vector<output_name> outputs = {c.output};
  if (!c.names && !c.labels_path.empty())
    outputs.push_back({c.labels_path, dash_name::file, file_kind::any});
  std::string error;
  if (!check_outputs({{c.input_path, dash_name::standard_stream}}, outputs, error))
    return fail_with(error);
  label_map map;
  bool map_existed = false;
  if (!c.labels_path.empty() && !load_label_map(c.labels_path, map, map_existed, error))
    return fail_with(error);
  if (c.names && !map_existed) return fail_with("Error: can't open the label map " + c.labels_path);

  std::string name;
  std::string text;
  if (!read_whole(c.input_path, name, text, error)) return fail_with(error);
  const program_step converting("converting", name);
  if (c.names) {
    std::string named;
    if (!name_predictions(name, text, map, named, error)) return fail_with(error);
    return write_output(c.output, named, error) ? 0 : fail_with(error);
  }
  convert_outcome outcome;
  if (!convert_text(name, text, c.settings, map, outcome, error)) return fail_with(error);
  for (const std::string& warning : outcome.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  // The label map is written whole before the output is committed: a map that cannot be written
  // leaves no converted file whose numbers no map explains.
  const bool write_map = outcome.named && !c.labels_path.empty() &&
                         (map.names.size() > outcome.known_names || !map_existed);
  // Both files are opened before either is committed, so failing to open one ends the program with
  // neither result committed.
  output_file map_file;
  output_file converted;
  if (write_map && !map_file.open({c.labels_path, dash_name::file, file_kind::any}, error))
    return fail_with(error);
  if (!converted.open(c.output, error)) return fail_with(error);
  converted.write(outcome.text);
  if (write_map) {
    map_file.write(format_label_map(map));
    if (!map_file.commit(error)) return fail_with(error);
  }
  if (!converted.commit(error)) return fail_with(error);
  // Numbers need no map, and an existing one stays untouched, as write_map is false here.
  if (!outcome.named) {
    if (!c.labels_path.empty())
      std::fprintf(stderr, "warning: the labels are numbers: no label map is written to %s\n",
                   c.labels_path.c_str());
    return 0;
  }
  if (c.labels_path.empty()) {
    // Without a file the map is said here, once, so that the numbers can be read back.
    std::string said = "class labels, numbered in order of appearance (--labels=FILE keeps them):";
    for (size_t k = 0; k < map.names.size(); ++k)
      said += "\n  " + std::to_string(k + 1) + " " + map.names[k];
    std::fprintf(stderr, "%s\n", said.c_str());
    return 0;
  }
  if (write_map) {
    // A map written for the first time holds nothing but new names, so the notes are for one that
    // has grown: with three known names the first note is for number 4.
    if (map_existed)
      for (size_t k = outcome.known_names; k < map.names.size(); ++k)
        std::fprintf(stderr, "note: class %s is new to %s: number %zu\n",
                     quote_field(map.names[k]).c_str(), c.labels_path.c_str(), k + 1);
  }
  return 0;
}

}  // namespace corvafit
