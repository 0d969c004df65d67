/*
 * Keeps the results of a grid search as tab-separated text that a later run can resume from.
 * make_table fixes the settings line and the header and leaves an empty slot for each point;
 * read_table fills slots from an earlier file, provided that both lines match exactly; format_row
 * and format_table turn filled slots back into text. Writing and reading both name a point through
 * row_key, so its spelling is part of the file format. best_point and format_compact dereference
 * every slot and so need a complete table.
 */
#include "grid_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "cv_report.h"
#include "numbers.h"

namespace corvafit {

namespace {

// Begins the settings line; read_table takes a file that starts otherwise for something that is
// not a table and refuses it.
constexpr std::string_view settings_mark = "# corvafit-grid table";

std::string real_text(double v) {
  std::string s;
  append_real(s, v);
  return s;
}

// C and gamma as the trainer reads them back to the same double.
std::string exact_text(double v) {
  // The longest text of a finite double, such as -2.2250738585072014e-308, has 24 characters, so
  // it fits with its NUL.
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

// A fixed axis is named by its value, a searched one by its range, where value is ignored: begin
// -5, end 15 and step 2 give "C log2 -5,15,2".
std::string axis_text(const char* name, bool fixed, const log2_range& range, double value) {
  std::string s = name;
  if (fixed) return s + " fixed " + exact_text(value);
  return s + " log2 " + real_text(range.begin) + "," + real_text(range.end) + "," +
         real_text(range.step);
}

// Every option that can change a figure, in one spelling; the cache size changes none.
std::string options_text(const options& o) {
  const svm::train_params& p = o.params;
  std::string s = "options -s " + std::to_string(p.svm_type) + " -t " +
                  std::to_string(p.kernel_type) + " -d " + real_text(p.degree) + " -r " +
                  real_text(p.coef0) + " -n " + real_text(p.nu) + " -p " + real_text(p.p) + " -e " +
                  real_text(p.eps) + " -h " + std::to_string(p.shrinking) + " -b " +
                  std::to_string(p.probability) + " -v " + std::to_string(o.fold_count);
  // The weights follow in the order of their array, so the same pairs in another order make a
  // different settings line.
  for (int i = 0; i < p.weight_count; ++i)
    s += " -w" + std::to_string(p.weight_labels[i]) + " " + real_text(p.weight[i]);
  return s;
}

// Spells the first five columns of a row. read_table joins the same five fields with tabs and
// looks the result up, so a change of order or precision here makes existing rows unknown.
std::string row_key(const grid_table& table, long long i) {
  const grid_point p = point_at(table.axes, i);
  return real_text(p.c.log2) + "\t" + real_text(p.gamma.log2) + "\t" + real_text(p.ratio) + "\t" +
         exact_text(p.c.value) + "\t" + exact_text(p.gamma.value);
}

// Which part of the settings differs, for the refusal message.
std::string settings_difference(std::string_view theirs, std::string_view ours) {
  // Compares the pieces position by position and names the first unequal one by its first word: "C
  // log2 -5,15,2" against "C fixed 1" gives "other C: 'C log2 -5,15,2', this run 'C fixed 1'".
  const std::vector<std::string_view> a = split_text(theirs, "; ");
  const std::vector<std::string_view> b = split_text(ours, "; ");
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      const std::string_view key = b[i].substr(0, b[i].find(' '));
      const std::string what = key == "data" ? "another data file" : "other " + std::string(key);
      return what + ": '" + std::string(a[i]) + "', this run '" + std::string(b[i]) + "'";
    }
  }
  // Reached when the pieces both lines have are equal and one line merely has more of them.
  return "other settings";
}

// Infinity and NaN pass as figures; text with anything left over after the number, such as "12x",
// does not. The value itself is dropped, since the table keeps figures as text.
bool is_number_text(std::string_view text) {
  double ignored = 0;
  const number_status status = read_real(text, ignored);
  return status == number_status::ok || status == number_status::not_finite || text == "nan" ||
         text == "-nan";
}

}  // namespace

// A 64-bit FNV-1a hash of the bytes, so the result does not depend on how fread divides the file.
// hash is set only on success.
bool hash_file(const std::string& path, uint64_t& hash, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "can't open input file " + path;
    return false;
  }
  uint64_t h = 0xcbf29ce484222325ULL;
  unsigned char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
    for (size_t i = 0; i < n; ++i) h = (h ^ buffer[i]) * 0x100000001b3ULL;
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before the stream is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = path + ": read error";
    return false;
  }
  hash = h;
  return true;
}

grid_table make_table(const grid_request& request, const grid_axes& axes, uint64_t data_hash,
                      int instance_count) {
  grid_table t;
  t.axes = axes;
  t.regression = is_regression(request.training.params.svm_type);
  // At most 5 + 16 + 1 + 11 + 10 = 43 characters, with a 32-bit count.
  char data[80];
  std::snprintf(data, sizeof(data), "data %016llx %d instances",
                static_cast<unsigned long long>(data_hash), instance_count);
  std::string ratios = "ratios ";
  for (size_t i = 0; i < axes.ratios.size(); ++i)
    ratios.append(i ? "," : "").append(real_text(axes.ratios[i]));
  const svm::train_params& p = request.training.params;
  // settings_difference splits this line at "; ", so no piece may contain that separator. A
  // collapsed gamma axis is written as a fixed one, with the gamma of the parameters.
  t.settings =
      std::string(settings_mark) + "; " + data + "; " + options_text(request.training) + "; " +
      axis_text("C", request.c_fixed, request.log2c, p.C) + "; " +
      axis_text("gamma", request.gamma_fixed || axes.gamma_collapsed, request.log2g, p.gamma) +
      "; " + ratios;
  t.header = t.regression ? "log2c\tlog2g\tratio\tC\tgamma\tmean_squared_error\tsquared_correlation"
                          : "log2c\tlog2g\tratio\tC\tgamma\taccuracy";
  // An empty slot means that the point has no figures yet.
  t.figures.assign(static_cast<size_t>(axes.point_count()), std::nullopt);
  return t;
}

// The slot of point i must be filled: it is dereferenced without a test. The row has six fields,
// or seven for regression, the count read_table insists on.
std::string format_row(const grid_table& table, long long i) {
  const point_figures& f = *table.figures[static_cast<size_t>(i)];
  std::string row = row_key(table, i) + "\t" + f.figure;
  if (table.regression) row += "\t" + f.squared_correlation;
  return row + "\n";
}

// Points without figures are left out, so the text of an unfinished table is itself one that can
// be resumed.
std::string format_table(const grid_table& table) {
  std::string text = table.settings + "\n" + table.header + "\n";
  for (size_t i = 0; i < table.figures.size(); ++i)
    if (table.figures[i]) text += format_row(table, static_cast<long long>(i));
  return text;
}

// The first line of the report is the figure and the second, if there is one, the squared
// correlation. Both are copied out of the views and stay text, so a resumed table repeats them
// digit for digit.
point_figures figures_from_report(const std::string& report) {
  const std::vector<std::string_view> lines = split_text(report, "\n");
  point_figures f;
  f.figure = std::string(lines.empty() ? std::string_view() : lines[0]);
  if (lines.size() > 1) f.squared_correlation = std::string(lines[1]);
  return f;
}

// A fresh result leaves the table as make_table built it. A refusal can come after earlier rows
// have already filled their slots, so the table is not to be used then.
resume_status read_table(const std::string& path, grid_table& table, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that does not exist is a new start; one that exists but cannot be opened is refused.
    if (errno == ENOENT) return resume_status::fresh;
    error = "can't read " + path + ": " + std::strerror(errno);
    return resume_status::refused;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (in.bad()) {
    error = "can't read " + path;
    return resume_status::refused;
  }
  // What a kill between creating the table and writing its first line leaves.
  if (text.empty()) return resume_status::fresh;

  // A last row without its line feed may hold a shortened figure that still parses, such as 97
  // from 97.5. It is dropped and its slot stays empty.
  std::vector<std::string_view> lines = split_text(text, "\n");
  // The piece after the last line feed: empty, or a row cut short.
  lines.pop_back();
  // Text without a single line feed has no complete line left here and is refused too.
  if (lines.empty() || lines[0].substr(0, settings_mark.size()) != settings_mark) {
    error = path + " is not a corvafit-grid table; it is left as it is";
    return resume_status::refused;
  }
  // The whole line is compared, so figures from other data, options or axes cannot mix with those
  // of this run.
  if (lines[0] != table.settings) {
    error = path + " holds a table written with " + settings_difference(lines[0], table.settings) +
            "; it is left as it is";
    return resume_status::refused;
  }
  if (lines.size() < 2 || lines[1] != table.header) {
    error = path + ":2: not the header of this table; the file is left as it is";
    return resume_status::refused;
  }

  // Maps the key each point would be written with to its index; should two points share a key,
  // emplace keeps the lower index.
  std::unordered_map<std::string, long long> index;
  for (long long i = 0; i < static_cast<long long>(table.figures.size()); ++i)
    index.emplace(row_key(table, i), i);
  const size_t figure_count = table.regression ? 2 : 1;
  for (size_t n = 2; n < lines.size(); ++n) {
    const std::string where = path + ":" + std::to_string(n + 1) + ": ";
    const std::vector<std::string_view> fields = split_text(lines[n], "\t");
    if (fields.size() != 5 + figure_count) {
      error = where + "not a row of this table";
      return resume_status::refused;
    }
    // The match is by text, not by value: "1.0" finds nothing where row_key writes "1".
    std::string key(fields[0]);
    for (size_t k = 1; k < 5; ++k) key.append("\t").append(fields[k]);
    const auto found = index.find(key);
    if (found == index.end()) {
      error = where + "a row of no point of this grid";
      return resume_status::refused;
    }
    point_figures f{std::string(fields[5]), figure_count == 2 ? std::string(fields[6]) : ""};
    if (!is_number_text(f.figure) ||
        (figure_count == 2 && !is_number_text(f.squared_correlation))) {
      error = where + "a figure that is not a number";
      return resume_status::refused;
    }
    std::optional<point_figures>& slot = table.figures[static_cast<size_t>(found->second)];
    // A repeated row is accepted when its figures have the same text; otherwise there is no
    // telling which one holds.
    if (slot && (slot->figure != f.figure || slot->squared_correlation != f.squared_correlation)) {
      error = where + "a second row for one point, with other figures";
      return resume_status::refused;
    }
    slot = std::move(f);
  }
  return resume_status::resumed;
}

// Takes the lowest error for regression and the highest accuracy otherwise. NaN figures are passed
// over and a tie keeps the earlier point: 90, nan, 95, 95 gives index 2. When every figure is NaN
// the result is 0.
long long best_point(const grid_table& table) {
  long long best = 0;
  double best_value = NAN;
  for (size_t i = 0; i < table.figures.size(); ++i) {
    const double v = std::strtod(table.figures[i]->figure.c_str(), nullptr);
    if (std::isnan(v)) continue;
    const bool better =
        std::isnan(best_value) || (table.regression ? v < best_value : v > best_value);
    if (better) {
      best = static_cast<long long>(i);
      best_value = v;
    }
  }
  return best;
}

// C and gamma carry 17 digits, so that pasting them into a training command gives the very values
// of the point.
std::string format_best(const grid_table& table, long long best) {
  const grid_point p = point_at(table.axes, best);
  return "best: -c " + exact_text(p.c.value) + " -g " + exact_text(p.gamma.value) + " -f " +
         real_text(p.ratio) + " " + table.figures[static_cast<size_t>(best)]->figure + "\n";
}

std::string format_compact(const grid_table& table, long long best) {
  const grid_axes& a = table.axes;
  // One width serves all panels: the longest figure or log2g label, but at least 6.
  size_t width = 6;
  for (const auto& f : table.figures) width = std::max(width, f->figure.size());
  for (const auto& g : a.gamma) width = std::max(width, real_text(g.log2).size());
  std::string s;
  const auto pad = [&](const std::string& text, size_t w) {
    // Aligns to the right and never cuts. The test comes first because the unsigned subtraction
    // would wrap for a text longer than w.
    return std::string(w > text.size() ? w - text.size() : 0, ' ') + text;
  };
  const size_t nc = a.c.size(), ng = a.gamma.size();
  for (size_t r = 0; r < a.ratios.size(); ++r) {
    s += (table.regression ? "mean squared error, ratio " : "accuracy, ratio ") +
         real_text(a.ratios[r]) + " (log2c down, log2g across)\n";
    s += pad("", 7);
    // The space after each label stands over the place of the "*" in the rows below.
    for (const auto& g : a.gamma) s.append(" ").append(pad(real_text(g.log2), width)).append(" ");
    s += "\n";
    for (size_t c = 0; c < nc; ++c) {
      s += pad(real_text(a.c[c].log2), 7);
      for (size_t g = 0; g < ng; ++g) {
        // The ratio varies slowest and gamma fastest, which must agree with the order of point_at.
        // With 3 values of C and 4 of gamma, r = 1, c = 2, g = 1 is (1 * 3 + 2) * 4 + 1 = 21.
        const size_t i = (r * nc + c) * ng + g;
        s.append(" ").append(pad(table.figures[i]->figure, width));
        s.append(static_cast<long long>(i) == best ? "*" : " ");
      }
      s += "\n";
    }
  }
  return s;
}

}  // namespace corvafit
