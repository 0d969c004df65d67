// The training-file reader against a plain reference built on the C library's strtod and strtol:
// both must accept the same files, agree on the first bad line, and give the same bits.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/reader.h"
#include "fuzz_common.h"

namespace {

// Reads the same bytes twice, once with read_training_file and once with a slow, simple parser,
// and requires the two results to match. The reference splits the text into lines, lines into
// tokens, and tokens into a label and index:value pairs, stopping at the first bad line. Its
// reference_set then decides which of three outcomes is checked: nothing to train on, an error at
// a known line, or a full comparison of the data. A line feed is not a blank here because
// reference_read has already cut the text at it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The whole token must be the number, as "%lf" reads it; infinities and NaN are refused.
bool reference_real(const std::string& token, double& out) {
  if (token.empty()) return false;
  const char* text = token.c_str();
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  // Comparing with the token's full size also refuses a NUL byte inside it, where strtod stops
  // early. An overflow such as 1e999 becomes infinite and is refused, while an underflow is
  // accepted.
  return end == text + token.size() && std::isfinite(out);
}

bool reference_index(const std::string& token, int& out) {
  if (token.empty()) return false;
  const char* text = token.c_str();
  // strtol skips leading white space, which cannot occur inside a token.
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end != text + token.size() || errno == ERANGE) return false;
  // A value such as 3000000000 fits long long but not int, so ERANGE alone would let it through to
  // the cast.
  if (value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

struct reference_set {
  std::vector<double> targets;
  std::vector<std::vector<corvafit::sparse_entry>> rows;
  int max_index = 0;
  long long bad_line = 0;  // 1-based; 0 when the file is accepted
};

// Appends to out only after the whole line has passed, so a bad line leaves targets, rows and
// max_index as they were.
bool reference_line(const std::string& line, reference_set& out) {
  std::vector<std::string> tokens;
  for (size_t p = 0; p < line.size();) {
    while (p < line.size() && is_blank(line[p])) ++p;
    const size_t first = p;
    while (p < line.size() && !is_blank(line[p])) ++p;
    if (p > first) tokens.push_back(line.substr(first, p - first));
  }
  if (tokens.empty()) return false;
  double label = 0;
  if (!reference_real(tokens[0], label)) return false;
  std::vector<corvafit::sparse_entry> row;
  int previous = 0;
  for (size_t t = 1; t < tokens.size(); ++t) {
    // Splits at the first colon, so 3:4:5 gives the index 3 and the value 4:5, which
    // reference_real refuses.
    const size_t colon = tokens[t].find(':');
    if (colon == std::string::npos) return false;
    int index = 0;
    double value = 0;
    if (!reference_index(tokens[t].substr(0, colon), index)) return false;
    if (!reference_real(tokens[t].substr(colon + 1), value)) return false;
    // Indices must rise strictly: 2:1 2:5 is refused as a duplicate. This order also makes the
    // last index the row's largest, which the max_index update relies on.
    if (index < 1 || index <= previous) return false;
    row.push_back({index, value});
    previous = index;
  }
  if (previous > out.max_index) out.max_index = previous;
  out.targets.push_back(label);
  out.rows.push_back(std::move(row));
  return true;
}

bool is_blank_line(const std::string& line) {
  for (char c : line)
    if (!is_blank(c)) return false;
  return true;
}

// Blank lines may end the file; a blank line followed by an instance is the bad line.
reference_set reference_read(const std::string& text) {
  reference_set out;
  size_t start = 0;
  long long line_number = 0;
  long long first_blank = 0;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    ++line_number;
    const std::string line = text.substr(start, stop - start);
    // Steps over the line feed. A final one leaves start at the end of the text, so it adds no
    // blank line.
    start = stop + 1;
    if (is_blank_line(line)) {
      if (first_blank == 0) first_blank = line_number;
      continue;
    }
    if (first_blank != 0) {
      out.bad_line = first_blank;
      return out;
    }
    if (!reference_line(line, out)) {
      out.bad_line = line_number;
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("train");
  fuzz::write_file(path, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  corvafit::training_set set;
  std::string error;
  const bool accepted = corvafit::read_training_file(path, set, error);
  const reference_set expected = reference_read(text);

  // Empty or all-blank input has no line to blame, so only a refusal with a one-line message is
  // required.
  if (size == 0 || (expected.bad_line == 0 && expected.targets.empty())) {
    FUZZ_REQUIRE(!accepted);
    FUZZ_REQUIRE(error.find('\n') == std::string::npos);
    return 0;
  }
  if (expected.bad_line != 0) {
    FUZZ_REQUIRE(!accepted);
    const std::string prefix = path + ":" + std::to_string(expected.bad_line) + ": ";
    FUZZ_REQUIRE(error.compare(0, prefix.size(), prefix) == 0);
    // At most one more line: a hint, indented.
    const size_t feed = error.find('\n');
    FUZZ_REQUIRE(feed == std::string::npos || (error.compare(feed, 3, "\n  ") == 0 &&
                                               error.find('\n', feed + 1) == std::string::npos));
    return 0;
  }

  FUZZ_REQUIRE(accepted);
  FUZZ_REQUIRE(error.empty());
  const int count = static_cast<int>(expected.targets.size());
  FUZZ_REQUIRE(set.prob.count == count);
  FUZZ_REQUIRE(set.prob.targets == set.targets.data());
  FUZZ_REQUIRE(set.prob.rows == set.rows.data());
  FUZZ_REQUIRE(set.max_index == expected.max_index);

  // One block: every row starts right after the previous row's terminator.
  const corvafit::sparse_entry* next = set.entries.data();
  const corvafit::sparse_entry* const block_end = set.entries.data() + set.entries.size();
  for (int i = 0; i < count; ++i) {
    // Comparing bits tells -0 from 0, which == would not.
    FUZZ_REQUIRE(fuzz::same_bits(set.prob.targets[i], expected.targets[i]));
    FUZZ_REQUIRE(set.prob.rows[i] == next);
    const std::vector<corvafit::sparse_entry>& row = expected.rows[i];
    for (const corvafit::sparse_entry& e : row) {
      FUZZ_REQUIRE(next < block_end);
      FUZZ_REQUIRE(next->feature_index == e.feature_index);
      FUZZ_REQUIRE(fuzz::same_bits(next->feature_value, e.feature_value));
      ++next;
    }
    FUZZ_REQUIRE(next < block_end);
    FUZZ_REQUIRE(next->feature_index == -1);
    ++next;
  }
  // Nothing may follow the last terminator: rows with two features and none take 3 + 1 = 4 entries
  // in all.
  FUZZ_REQUIRE(next == block_end);
  return 0;
}
