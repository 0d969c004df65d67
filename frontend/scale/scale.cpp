/*
 * Rescales the features, and on request the targets, of a sparse data file linearly into given
 * bounds, in two passes over one input_file. scale_program checks the command, then find_ranges
 * makes the first pass: it measures each feature's minimum and maximum, or with -r checks the data
 * against restored ranges. The second pass writes the scaled text to standard output. Both passes
 * go through scan_data_file, which drives a data_scanner and hands labels and pairs to a visitor.
 * Ranges must stay in ascending index order, since lookups search them forward and the writer
 * merges them with each line.
 */
#include "scale/scale.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "common/data_format.h"
#include "common/help.h"
#include "common/input_file.h"
#include "common/numbers.h"
#include "common/output_file.h"
#include "common/program_failure.h"
#include "common/reader.h"

namespace corvafit {

namespace {

// Streams a data file one token at a time through a fixed buffer, so that memory does not grow
// with the file or with its longest line. Same rules as the training-file reader.
class data_scanner {
 public:
  explicit data_scanner(std::FILE* file) : file_(file), buffer_(1 << 16) {}

  // Starts the next instance; false at the end of the file or on a fault. Blank lines may end
  // the file; one followed by an instance is refused there.
  bool next_instance(double& label) {
    if (!reason_.empty()) return false;
    long long first_blank = 0;
    int c = EOF;
    for (;;) {
      ++line_;
      while (is_blank(static_cast<char>(peek()))) get();
      c = peek();
      if (c != '\n') break;
      get();
      if (first_blank == 0) first_blank = line_;
    }
    if (c == EOF) {
      // A last line of blanks without a line feed is a blank line too.
      --line_;
      return false;
    }
    if (first_blank != 0) {
      line_ = first_blank;
      return fail("empty line");
    }
    const std::string_view token = read_token();
    std::string reason;
    if (read_label(token.data(), token.data() + token.size(), label, reason) == nullptr)
      return fail(reason);
    // Without this reset, read_pair would be given the last index of the previous line as the one
    // before this line's first pair.
    previous_index_ = 0;
    in_line_ = true;
    return true;
  }

  // The next pair of the current instance; false at its end or on a fault.
  bool next_pair(int& index, double& value) {
    if (!in_line_ || !reason_.empty()) return false;
    while (is_blank(static_cast<char>(peek()))) get();
    const int c = peek();
    if (c == '\n' || c == EOF) {
      // Taking the line feed here leaves the scanner at the start of the next line, which
      // next_instance then counts. At the end of the file there is none to take.
      if (c == '\n') get();
      in_line_ = false;
      return false;
    }
    const std::string_view token = read_token();
    std::string reason;
    if (read_pair(token.data(), token.data() + token.size(), previous_index_, index, value,
                  reason) == nullptr)
      return fail(reason);
    previous_index_ = index;
    return true;
  }

  // Records a fault found by the scanner or by a visitor. The first reason stays, and clearing
  // in_line_ makes the following next_pair return false, so the scan loops wind down by
  // themselves. The constant false lets callers return the result directly.
  bool fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    in_line_ = false;
    return false;
  }

  const std::string& reason() const { return reason_; }
  long long line() const { return line_; }
  bool read_error() const { return std::ferror(file_) != 0; }

 private:
  int peek() {
    // A refill overwrites the buffer, which is why a view from read_token does not outlive the
    // next read.
    if (pos_ == len_) {
      len_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
      pos_ = 0;
      if (len_ == 0) return EOF;
    }
    // Going through unsigned char keeps a byte 0xFF at 255, distinct from the negative EOF.
    return static_cast<unsigned char>(buffer_[pos_]);
  }

  // Call it after a peek that did not return EOF: it neither refills nor checks the position.
  void get() { ++pos_; }

  static bool ends_token(int c) { return c == '\n' || is_blank(static_cast<char>(c)); }

  // A view into the buffer, or into token_ when the token straddles a refill; valid until the
  // next read. The byte after the view ends the field (the fields' grammar reads it).
  std::string_view read_token() {
    const size_t start = pos_;
    size_t i = pos_;
    while (i < len_ && !ends_token(static_cast<unsigned char>(buffer_[i]))) ++i;
    if (i < len_) {
      pos_ = i;
      return {buffer_.data() + start, i - start};
    }
    // The token touches the end of the buffer and may go on in the next block, so its first part
    // is saved before peek refills. With "12:3" at the end of one block and ".5" at the start of
    // the next, token_ becomes "12:3.5".
    token_.assign(buffer_.data() + start, len_ - start);
    pos_ = len_;
    for (int c = peek(); c != EOF && !ends_token(c); c = peek()) {
      token_ += static_cast<char>(c);
      get();
    }
    // The added blank plays the part of the separator that follows a token inside the buffer: a
    // readable byte that ends the field. The view returned leaves it out.
    token_ += ' ';
    return std::string_view(token_).substr(0, token_.size() - 1);
  }

  std::FILE* file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string token_;
  std::string reason_;
  long long line_ = 0;
  int previous_index_ = 0;
  bool in_line_ = false;
};

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Runs visitor over every instance of the file: label(y), pair(index, value), end(). A visitor
// refuses a line by returning false with its reason in visitor.reason.
template <class visitor_type>
bool scan_data_file_unguarded(input_file& input, visitor_type& visitor, std::string& error);

// A field too long for memory ends the scan with the readers' message.
template <class visitor_type>
bool scan_data_file(input_file& input, visitor_type& visitor, std::string& error) {
  return read_within_memory(input.name(), "read the file", error,
                            [&] { return scan_data_file_unguarded(input, visitor, error); });
}

template <class visitor_type>
bool scan_data_file_unguarded(input_file& input, visitor_type& visitor, std::string& error) {
  std::FILE* file = input.start_pass();
  if (file == nullptr) {
    error = input.name() + ": read error";
    return false;
  }
  data_scanner scanner(file);
  long long instances = 0;
  double label = 0;
  while (scanner.next_instance(label)) {
    ++instances;
    // Passing a visitor's refusal through the scanner gives it the same line number and message
    // form as a format fault. next_pair then returns false at once, and the break below skips
    // end() for the refused line.
    if (!visitor.label(label)) scanner.fail(visitor.reason);
    int index = 0;
    double value = 0;
    while (scanner.next_pair(index, value)) {
      if (!visitor.pair(index, value, scanner.line())) scanner.fail(visitor.reason);
    }
    if (!scanner.reason().empty()) break;
    visitor.end();
  }
  if (!scanner.reason().empty()) {
    error = input.name() + ":" + std::to_string(scanner.line()) + ": " + scanner.reason();
    const std::string hint = refusal_hint(input);
    if (!hint.empty()) error += "\n" + hint;
    return false;
  }
  // To the scanner a failed read looks like the end of the file, so without this test a file cut
  // short by a device error would pass as complete.
  if (scanner.read_error()) {
    error = input.name() + ": read error";
    return false;
  }
  if (instances == 0) {
    error = input.name() + (scanner.line() > 0 ? ": no instance to read, only blank lines"
                                               : ": the file is empty: no instance to read");
    return false;
  }
  return true;
}

// While lines is 0, min and max hold no data; the first value must set both, or the initial 0
// would count as a value.
struct feature_stats {
  double min = 0;
  double max = 0;
  long long lines = 0;  // lines on which the feature appears
};

// Statistics by feature index: a flat table for the usual small indices, a map for the rare huge
// ones, so that one line with index 2000000000 does not cost gigabytes.
class stats_table {
 public:
  // Returns the entry for a non-negative index, creating a zeroed one at first use. The reference
  // is good until the next call, since a resize moves the flat table.
  feature_stats& at(int index) {
    if (index < flat_limit) {
      if (static_cast<size_t>(index) >= flat_.size()) {
        // Doubling keeps the cost of growing low when indices arrive one after another: size 8 and
        // index 8 give 16 entries, while index 100 goes straight to 101.
        flat_.resize(std::max(static_cast<size_t>(index) + 1, flat_.size() * 2));
      }
      return flat_[static_cast<size_t>(index)];
    }
    return far_[index];
  }

  // Every feature that appeared, in ascending index order.
  std::vector<std::pair<int, feature_stats>> seen() const {
    std::vector<std::pair<int, feature_stats>> all;
    // The flat table also holds entries for indices that were skipped while it grew; lines tells
    // them from real features.
    for (size_t i = 0; i < flat_.size(); ++i) {
      if (flat_[i].lines > 0) all.emplace_back(static_cast<int>(i), flat_[i]);
    }
    // The map has no order, so its part is sorted. Its indices all start at flat_limit, above
    // those of the flat table, so appending it keeps the whole list ascending.
    std::vector<std::pair<int, feature_stats>> rest(far_.begin(), far_.end());
    std::sort(rest.begin(), rest.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }

 private:
  static constexpr int flat_limit = 1 << 20;
  std::vector<feature_stats> flat_;
  std::unordered_map<int, feature_stats> far_;
};

// First-pass visitor that gathers the extremes of targets and features. It refuses nothing, and it
// sees only the values written in the file; measure_data_file accounts for the zeros that lines
// leave out.
struct measuring_visitor {
  stats_table stats;
  long long lines = 0;
  double target_min = 0;
  double target_max = 0;
  std::string reason;

  bool label(double y) {
    if (lines == 0 || y < target_min) target_min = y;
    if (lines == 0 || y > target_max) target_max = y;
    ++lines;
    return true;
  }

  bool pair(int index, double value, long long) {
    feature_stats& s = stats.at(index);
    if (s.lines == 0 || value < s.min) s.min = value;
    if (s.lines == 0 || value > s.max) s.max = value;
    ++s.lines;
    return true;
  }

  void end() {}
};

// The feature's range among ranges, searched from position from onward (the indices of a line
// ascend, so a line's searches only move forward); null when the feature is not there.
const feature_range* find_range(const std::vector<feature_range>& ranges, size_t& from, int index) {
  if (from < ranges.size() && ranges[from].index == index) return &ranges[from];
  // Leaves from on the match or on the first larger index. With ranges for 2, 5 and 9, a search
  // for 4 returns null and leaves from at 5, so a following search for 5 hits at once. A new line
  // must start again at 0.
  const auto it =
      std::lower_bound(ranges.begin() + static_cast<std::ptrdiff_t>(from), ranges.end(), index,
                       [](const feature_range& r, int i) { return r.index < i; });
  from = static_cast<size_t>(it - ranges.begin());
  return it != ranges.end() && it->index == index ? &*it : nullptr;
}

// Returns y unchanged when targets are not scaled or all had one value, since an empty range would
// mean dividing by zero.
double scale_target(const scale_ranges& ranges, double y) {
  if (!ranges.bounds.scale_target || !(ranges.target_min < ranges.target_max)) return y;
  return scale_value(y, ranges.target_min, ranges.target_max, ranges.bounds.target_lower,
                     ranges.bounds.target_upper);
}

// With restored ranges a value far outside its range can scale beyond the doubles; such a file
// is refused in the first pass, before anything is written.
struct checking_visitor {
  const scale_ranges& ranges;
  size_t cursor = 0;
  std::string reason;

  bool label(double y) {
    cursor = 0;
    if (!std::isfinite(scale_target(ranges, y))) {
      reason = "the scaled target overflows";
      return false;
    }
    return true;
  }

  bool pair(int index, double value, long long) {
    const feature_range* r = find_range(ranges.features, cursor, index);
    // The writing pass leaves out unknown and constant features, so their values cannot overflow
    // in the output.
    if (r == nullptr || !(r->min < r->max)) return true;
    // For example, with the range 0 to 1e-300 and bounds -1 and 1, the value 1e10 scales to about
    // 2e310, which is infinite as a double.
    if (!std::isfinite(
            scale_value(value, r->min, r->max, ranges.bounds.lower, ranges.bounds.upper))) {
      reason = "the scaled value of feature " + std::to_string(index) + " overflows";
      return false;
    }
    return true;
  }

  void end() {}
};

// A feature whose zero does not map to zero: every line lacking it gets it written.
struct filled_feature {
  int index;
  double zero_image;
};

// Second-pass visitor that builds the scaled lines in text and hands them to out in large blocks.
// For each line it merges two ascending sequences, the pairs read and the filled features, so the
// output indices ascend too. cursor and next_filled are positions within the current line.
struct writing_visitor {
  const scale_ranges& ranges;
  std::vector<filled_feature> filled;
  std::FILE* out;
  scale_report& report;
  std::string text;
  size_t cursor = 0;
  size_t next_filled = 0;
  bool write_failed = false;
  int write_error = 0;  // errno of the first failed write
  std::string reason;

  writing_visitor(const scale_ranges& r, std::FILE* o, scale_report& rep)
      : ranges(r), out(o), report(rep) {
    for (const feature_range& f : ranges.features) {
      // The image of zero is the same on every line, so it is computed once here. With bounds -1
      // and 1, the range 0 to 4 sends 0 to -1 and is filled; the range -2 to 2 sends 0 to 0 and is
      // not.
      if (!(f.min < f.max)) continue;
      const double zero = scale_value(0.0, f.min, f.max, ranges.bounds.lower, ranges.bounds.upper);
      if (zero != 0) filled.push_back({f.index, zero});
    }
    text.reserve(1 << 17);
  }

  void entry(int index, double value) {
    // Formatted on the stack and appended once: this is the inner loop of the second pass.
    char buffer[64];
    // 64 bytes are enough: a blank, an index of at most 11 characters, a colon and a double of at
    // most 24. The results of to_chars therefore need no error check.
    char* p = buffer;
    *p++ = ' ';
    p = std::to_chars(p, buffer + sizeof(buffer), index).ptr;
    *p++ = ':';
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    p = std::to_chars(p, buffer + sizeof(buffer), value).ptr;
    text.append(buffer, p);
    ++report.values_written;
  }

  bool label(double y) {
    cursor = 0;
    next_filled = 0;
    append_real(text, scale_target(ranges, y));
    return true;
  }

  bool pair(int index, double value, long long line) {
    ++report.values_read;
    // Features the line skipped come before the current pair. With filled features 1, 3 and 6 and
    // a line holding 3 and 7, the pair for 3 writes 1 first, and the pair for 7 writes 6 first.
    while (next_filled < filled.size() && filled[next_filled].index < index) {
      entry(filled[next_filled].index, filled[next_filled].zero_image);
      ++next_filled;
    }
    // The line has its own value for this feature, so the zero image is passed over; otherwise the
    // index would be written twice.
    if (next_filled < filled.size() && filled[next_filled].index == index) ++next_filled;
    const feature_range* r = find_range(ranges.features, cursor, index);
    if (r == nullptr) {
      // The first unknown value is kept with its line for the warning; later ones are just
      // counted.
      if (report.unknown_values == 0) {
        report.first_unknown_index = index;
        report.first_unknown_line = line;
      }
      ++report.unknown_values;
      return true;
    }
    if (!(r->min < r->max)) return true;
    const double scaled =
        scale_value(value, r->min, r->max, ranges.bounds.lower, ranges.bounds.upper);
    // A result of 0 is left out, as a missing feature already means 0 in this format. A feature
    // can thus be filled on lines lacking it and absent on a line whose value maps to 0.
    if (scaled != 0) entry(index, scaled);
    return true;
  }

  void end() {
    ++report.lines;
    // Filled features above the line's last index are still due, and on a line without pairs that
    // is all of them.
    for (; next_filled < filled.size(); ++next_filled) {
      entry(filled[next_filled].index, filled[next_filled].zero_image);
    }
    text += '\n';
    // Blocks of 64 KiB keep the number of writes low. The constructor reserves twice that, so a
    // line of usual length does not make the text grow.
    if (text.size() >= (1 << 16)) flush();
  }

  void flush() {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      // Later failures may set another errno, so the first one is kept for the message. The text
      // is cleared even after a failure, so the rest of the scan does not pile up in memory.
      if (!write_failed) write_error = errno;
      write_failed = true;
    }
    text.clear();
  }
};

// A data file whose first line is judged before it is read.
bool open_data_file(input_file& input, const std::string& path, std::string& error) {
  const std::string shown = path == "-" ? "standard input" : path;
  return input.open(path, dash_name::standard_stream, error,
                    [&](std::string_view start, bool whole, std::string& message) {
                      return data_start_passes(start, whole, shown, message);
                    });
}

// The difference must be finite because scale_value multiplies by it: -1e308 and 1e308 are in
// order but their difference overflows. Infinite bounds and NaN fail as well.
bool bounds_ok(double lower, double upper) { return lower < upper && std::isfinite(upper - lower); }

}  // namespace

// Maps min to lower and max to upper; the ends are returned directly so that rounding cannot shift
// them. With range 2 to 6 and bounds -1 and 1, 3 gives -1 + 2 * 1 / 4 = -0.5. Values outside are
// not clipped: 10 gives 3. Callers make sure that min is below max.
double scale_value(double v, double min, double max, double lower, double upper) {
  if (v == min) return lower;
  if (v == max) return upper;
  return lower + (upper - lower) * (v - min) / (max - min);
}

bool measure_data_file(const std::string& path, scale_ranges& out, std::string& error) {
  input_file input;
  return open_data_file(input, path, error) && measure_data_file(input, out, error);
}

// Fills in the features and target range of out. The caller sets out.bounds first, as scale_target
// decides whether the width of the target range matters. On failure out may be partly changed.
bool measure_data_file(input_file& input, scale_ranges& out, std::string& error) {
  const std::string& path = input.name();
  measuring_visitor visitor;
  if (!scan_data_file(input, visitor, error)) return false;
  out.features.clear();
  for (const auto& [index, s] : visitor.stats.seen()) {
    feature_range r{index, s.min, s.max};
    // Lines without the feature hold a 0 for it.
    if (s.lines < visitor.lines) {
      // A feature with values 3 to 7 on 5 of 10 lines gets the range 0 to 7. Without this, the
      // zeros written for the other lines would fall outside the bounds.
      r.min = std::min(r.min, 0.0);
      r.max = std::max(r.max, 0.0);
    }
    // Both ends can be finite and their difference still overflow; scale_value would then divide
    // by infinity.
    if (!std::isfinite(r.max - r.min)) {
      error = path + ": feature " + std::to_string(index) + " spans a range too wide to scale";
      return false;
    }
    // Features with a single value are kept, although they are not scaled, so that a later run
    // with saved ranges still knows them and does not report them as unknown.
    out.features.push_back(r);
  }
  out.target_min = visitor.target_min;
  out.target_max = visitor.target_max;
  if (out.bounds.scale_target && !std::isfinite(out.target_max - out.target_min)) {
    error = path + ": the targets span a range too wide to scale";
    return false;
  }
  return true;
}

bool check_data_file(input_file& input, const scale_ranges& ranges, std::string& error) {
  checking_visitor visitor{ranges, 0, {}};
  return scan_data_file(input, visitor, error);
}

bool check_data_file(const std::string& path, const scale_ranges& ranges, std::string& error) {
  input_file input;
  return open_data_file(input, path, error) && check_data_file(input, ranges, error);
}

bool scale_data_file(const std::string& path, const scale_ranges& ranges, std::FILE* out,
                     scale_report& report, std::string& error) {
  input_file input;
  return open_data_file(input, path, error) && scale_data_file(input, ranges, out, report, error);
}

// Writes the scaled data to out and counts in report, which is cleared first. A refusal in
// mid-file does not take back blocks already written, so scale_program makes a full first pass
// over the same input before it calls this.
bool scale_data_file(input_file& input, const scale_ranges& ranges, std::FILE* out,
                     scale_report& report, std::string& error) {
  report = scale_report{};
  writing_visitor visitor(ranges, out, report);
  const bool ok = scan_data_file(input, visitor, error);
  // The last lines are usually still in text, since end() writes only at the block size.
  visitor.flush();
  if (ok && visitor.write_failed) {
    error = std::string("can't write the scaled data: ") +
            std::strerror(visitor.write_error != 0 ? visitor.write_error : EIO);
    return false;
  }
  // The stream has a buffer of its own, so a full disk may show up only at fflush. Clearing errno
  // keeps a stale code out of the message; when none is set, EIO stands in.
  errno = 0;
  if (ok && (std::fflush(out) != 0 || std::ferror(out) != 0)) {
    error = std::string("can't write the scaled data: ") + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return ok;
}

std::string density_warning(const scale_ranges& ranges, const scale_report& report) {
  long long scaled_features = 0;
  for (const feature_range& f : ranges.features) scaled_features += f.min < f.max ? 1 : 0;
  // The number of values a dense output would hold. 100 lines and 10 scaled features make 1000
  // cells; 200 values in and 1000 out pass all three tests and give the warning. With no scaled
  // feature the count is 0 and there is none.
  const double cells = static_cast<double>(report.lines) * static_cast<double>(scaled_features);
  // Sparse in, at least twice as many values out.
  if (!(static_cast<double>(report.values_read) < 0.5 * cells) ||
      report.values_written < 2 * report.values_read || report.values_written < 100) {
    return {};
  }
  std::string text = "warning: the scaled data is dense: 0 does not map to 0 under [";
  append_real(text, ranges.bounds.lower);
  text += ", ";
  append_real(text, ranges.bounds.upper);
  text += "], so every feature a line leaves out is written (" +
          std::to_string(report.values_read) + " values in, " +
          std::to_string(report.values_written) +
          " out); for non-negative sparse data, -l 0 keeps it sparse";
  return text;
}

// Writes the layout that parse_ranges reads: the bounds, then the target line if targets are
// scaled, then one line per feature. Both must change together.
std::string format_ranges(const scale_ranges& ranges) {
  std::string text = "bounds ";
  append_real(text, ranges.bounds.lower);
  text += ' ';
  append_real(text, ranges.bounds.upper);
  text += '\n';
  if (ranges.bounds.scale_target) {
    text += "target ";
    append_real(text, ranges.bounds.target_lower);
    text += ' ';
    append_real(text, ranges.bounds.target_upper);
    text += ' ';
    append_real(text, ranges.target_min);
    text += ' ';
    append_real(text, ranges.target_max);
    text += '\n';
  }
  for (const feature_range& f : ranges.features) {
    append_int(text, f.index);
    text += ' ';
    append_real(text, f.min);
    text += ' ';
    append_real(text, f.max);
    text += '\n';
  }
  return text;
}

bool parse_ranges(const std::string& path, const std::string& text, scale_ranges& out,
                  std::string& error) {
  // Filled in separately and moved to out at the end, so a refused file leaves the caller's ranges
  // as they were.
  scale_ranges parsed;
  long long line_number = 0;
  const auto fail = [&](const std::string& reason) {
    error = path + ":" + std::to_string(line_number) + ": " + reason;
    return false;
  };
  size_t pos = 0;
  bool have_bounds = false;
  while (pos < text.size()) {
    ++line_number;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    // A line feed at the end of the text puts pos at its size and stops the loop, so it does not
    // count as an extra empty line.
    pos = end + 1;

    std::vector<std::string_view> words;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && is_blank(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !is_blank(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) return fail("empty line");
    // Word w goes to numbers[w - 1], because word 0 is the keyword or the index. The empty-line
    // test above keeps the size from wrapping around.
    std::vector<double> numbers(words.size() - 1);
    const auto read_numbers = [&](size_t from) {
      for (size_t w = from; w < words.size(); ++w) {
        if (read_real(words[w], numbers[w - 1]) != number_status::ok) return false;
      }
      return true;
    };

    if (!have_bounds) {
      if (words[0] != "bounds" || words.size() != 3 || !read_numbers(1)) {
        return fail("expected \"bounds <lower> <upper>\"");
      }
      if (!bounds_ok(numbers[0], numbers[1])) return fail("the lower bound is not below the upper");
      parsed.bounds.lower = numbers[0];
      parsed.bounds.upper = numbers[1];
      have_bounds = true;
      continue;
    }
    if (words[0] == "target") {
      if (line_number != 2 || words.size() != 5 || !read_numbers(1)) {
        return fail("expected \"target <lower> <upper> <min> <max>\" on the second line");
      }
      if (!bounds_ok(numbers[0], numbers[1])) return fail("the lower bound is not below the upper");
      if (!(numbers[2] <= numbers[3]) || !std::isfinite(numbers[3] - numbers[2])) {
        return fail("not a range of targets");
      }
      parsed.bounds.scale_target = true;
      parsed.bounds.target_lower = numbers[0];
      parsed.bounds.target_upper = numbers[1];
      parsed.target_min = numbers[2];
      parsed.target_max = numbers[3];
      continue;
    }
    int index = 0;
    if (words.size() != 3 || read_int(words[0], index) != number_status::ok || !read_numbers(1)) {
      return fail("expected \"<index> <min> <max>\"");
    }
    if (index < 1) return fail("feature index below 1");
    // find_range uses a binary search and the writer merges by index, so both would miss features
    // in an unordered or repeated list.
    if (!parsed.features.empty() && index <= parsed.features.back().index) {
      return fail("feature indices not in ascending order");
    }
    // Equal ends are accepted, because measure_data_file records features with a single value. The
    // comparison is written so that NaN fails it.
    if (!(numbers[0] <= numbers[1]) || !std::isfinite(numbers[1] - numbers[0])) {
      return fail("not a range of values");
    }
    parsed.features.push_back({index, numbers[0], numbers[1]});
  }
  if (!have_bounds) {
    error = path + ": no ranges in the file";
    return false;
  }
  out = std::move(parsed);
  return true;
}

namespace {

const char usage_text[] =
    "Usage: corvafit-scale [options] data_file\n"
    "options:\n"
    "-l lower : lower end of the scaled features (default -1)\n"
    "-u upper : upper end of the scaled features (default 1)\n"
    "-y y_lower y_upper : scale the target too, to [y_lower, y_upper] (default: not scaled)\n"
    "-s save_file : save the ranges used to save_file\n"
    "-r restore_file : scale with the ranges saved in restore_file\n";

const char help_details[] =
    "The scaled data goes to standard output; data_file \"-\" is standard input. Zero results\n"
    "are left out, so that sparse data stays sparse when 0 maps to 0 (-l 0 on non-negative\n"
    "data). Scale test data with the training data's ranges: -s on the training file, -r on\n"
    "the test file.\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

int usage() {
  std::fputs(usage_text, stdout);
  return 1;
}

// Reads a ranges file whole; its first line is judged first, so that a file that holds no ranges
// from its first bytes (a device of zeros) is refused at once.
bool read_ranges_file(const std::string& path, std::string& text, std::string& error) {
  input_file input;
  const auto check = [&](std::string_view start, bool, std::string& message) {
    size_t first = 0;
    while (first < start.size() && is_blank(static_cast<unsigned char>(start[first]))) ++first;
    const std::string_view word = start.substr(first, 7);
    // Too few bytes to judge, a blank line or the right keyword are let through, and the full
    // parse decides later.
    if (word.size() < 7 || word[0] == '\n' || (word.substr(0, 6) == "bounds" && is_blank(word[6])))
      return true;
    // Parsing the first line alone gives the message the full parse would give, without reading
    // the rest.
    scale_ranges ignored;
    return parse_ranges(path, std::string(first_line(start)), ignored, message);
  };
  // The prefix has 22 characters. It and the path are replaced, and the text after the path, which
  // tells why, is kept.
  if (!input.open(path, dash_name::file, error, check)) {
    // The range file's own message for a file that cannot be opened, and then why.
    if (error.rfind("can't open input file ", 0) == 0)
      error = "can't open range file " + path + error.substr(22 + path.size());
    return false;
  }
  std::FILE* f = input.start_pass();
  if (f == nullptr) {
    error = path + ": read error";
    return false;
  }
  return read_within_memory(path, "hold the file", error, [&] {
    char buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    if (std::ferror(f) == 0) return true;
    error = path + ": read error";
    return false;
  });
}

}  // namespace

namespace {

struct scale_command {
  scale_bounds bounds;
  // Set by -l, -u and -y even when they repeat the defaults, so that check_command can refuse them
  // together with -r.
  bool bounds_given = false;
  std::string data_path;
  std::string save_path;
  std::string restore_path;
  bool saving = false;
  bool restoring = false;
};

// The options and the data file's name; -1 when they make a command, else the exit code.
int read_command(int argc, char** argv, scale_command& command) {
  scale_bounds& bounds = command.bounds;
  const auto number = [&](const char* option, const char* text, double& value) {
    if (read_real(text, value) == number_status::ok) return true;
    std::fprintf(stderr, "Error: %s takes a number, not \"%s\"\n", option, text);
    return false;
  };

  int i = 1;
  // "-" alone is standard input, not an option.
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    const int values = argv[i][1] == 'y' ? 2 : 1;
    // The option's last value must exist before the switch reads it. Values are skipped without
    // being looked at as options, so in "-l -2" the -2 is a number.
    if (i + values >= argc) return usage();
    switch (argv[i][1]) {
      case 'l':
        if (!number("-l", argv[i + 1], bounds.lower)) return usage();
        command.bounds_given = true;
        break;
      case 'u':
        if (!number("-u", argv[i + 1], bounds.upper)) return usage();
        command.bounds_given = true;
        break;
      case 'y':
        if (!number("-y", argv[i + 1], bounds.target_lower) ||
            !number("-y", argv[i + 2], bounds.target_upper)) {
          return usage();
        }
        bounds.scale_target = true;
        command.bounds_given = true;
        break;
      case 's':
        command.save_path = argv[i + 1];
        command.saving = true;
        break;
      case 'r':
        command.restore_path = argv[i + 1];
        command.restoring = true;
        break;
      default:
        std::fprintf(stderr, "unknown option\n  option word: %s\n", argv[i]);
        return usage();
    }
    i += 1 + values;
  }
  // Exactly one word must remain. "-l 0" alone passes the test for values but leaves no data file,
  // so it ends here.
  if (argc - i != 1) return usage();
  command.data_path = argv[i];
  return -1;
}

// Refuses a command that contradicts itself or would overwrite what it reads; -1 when it may
// run, else the exit code.
int check_command(const scale_command& command) {
  const scale_bounds& bounds = command.bounds;
  if (command.restoring && command.bounds_given) {
    std::fputs(
        "Error: -r takes the bounds from the saved ranges; -l, -u and -y cannot be given "
        "with it\n",
        stderr);
    return usage();
  }
  // With -r these are still the defaults; the restored bounds get the same test in parse_ranges.
  if (!bounds_ok(bounds.lower, bounds.upper)) {
    std::fputs("Error: the lower bound (-l) must be below the upper bound (-u)\n", stderr);
    return 1;
  }
  if (bounds.scale_target && !bounds_ok(bounds.target_lower, bounds.target_upper)) {
    std::fputs("Error: y_lower must be below y_upper\n", stderr);
    return 1;
  }

  if (command.saving && command.save_path == "-") {
    std::fputs("Error: standard output carries the scaled data; -s needs a file name\n", stderr);
    return 1;
  }

  // The scaled data goes to standard output, so that is an output too.
  std::string error;
  // Naming inputs and outputs together lets check_outputs compare them before a file is opened for
  // writing, when nothing has been lost yet.
  std::vector<input_name> inputs = {{command.data_path, dash_name::standard_stream}};
  if (command.restoring) inputs.push_back({command.restore_path});
  std::vector<output_name> outputs = {{"-", dash_name::standard_stream}};
  if (command.saving) outputs.push_back({command.save_path, dash_name::file, file_kind::ranges});
  if (!check_outputs(inputs, outputs, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return -1;
}

// Opens the data and finds the ranges to scale with: restored, or measured on the data.
bool find_ranges(const scale_command& command, input_file& data, scale_ranges& ranges,
                 std::string& error) {
  // The ranges file is read and parsed before the data is opened, so a bad one is reported without
  // touching the data. check_data_file then takes the place of measuring as the first pass.
  if (command.restoring) {
    std::string text;
    return read_ranges_file(command.restore_path, text, error) &&
           parse_ranges(command.restore_path, text, ranges, error) &&
           open_data_file(data, command.data_path, error) && check_data_file(data, ranges, error);
  }
  // The bounds go in first, because measure_data_file looks at scale_target.
  ranges.bounds = command.bounds;
  return open_data_file(data, command.data_path, error) && measure_data_file(data, ranges, error);
}

void warn_about_the_output(const scale_command& command, const scale_ranges& ranges,
                           const scale_report& report) {
  if (const std::string dense = density_warning(ranges, report); !dense.empty())
    std::fprintf(stderr, "%s\n", dense.c_str());
  // Measured ranges cover each feature of the data, so unknown values arise only with -r, and
  // restore_path is then set.
  if (report.unknown_values > 0) {
    std::fprintf(stderr,
                 "warning: left out %lld value%s of features not in %s (the first: feature %d on "
                 "line %lld)\n",
                 report.unknown_values, report.unknown_values == 1 ? "" : "s",
                 command.restore_path.c_str(), report.first_unknown_index,
                 report.first_unknown_line);
  }
}

}  // namespace

int scale_program(int argc, char** argv) {
  const int answered =
      answer_help_or_version(argc, argv, {"corvafit-scale", usage_text, help_details});
  if (answered >= 0) return answered;

  scale_command command;
  // Both helpers return -1 to go on; an exit code is 0 or more.
  if (const int code = read_command(argc, argv, command); code >= 0) return code;
  if (const int code = check_command(command); code >= 0) return code;

  const program_step scaling("scaling", command.data_path);
  std::string error;
  scale_ranges ranges;
  // A pipe is read into memory once; both passes read the copy.
  input_file data;
  // The whole input is checked here before any output, so a malformed line leaves neither a ranges
  // file nor half of the scaled data.
  if (!find_ranges(command, data, ranges, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The ranges are saved before scaling starts, so if they cannot be written, standard output
  // stays empty.
  if (command.saving && !write_output({command.save_path}, format_ranges(ranges), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  scale_report report;
  if (!scale_data_file(data, ranges, stdout, report, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Warnings need the final counts and go to standard error, which keeps them out of the data.
  // They do not change the exit code.
  warn_about_the_output(command, ranges, report);
  return 0;
}

}  // namespace corvafit
