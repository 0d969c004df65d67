#include "grid/grid_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "common/cv_report.h"
#include "common/input_file.h"
#include "common/numbers.h"
#include "common/reader.h"

namespace corvafit {

namespace {

constexpr std::string_view settings_mark = "# corvafit-grid table";

std::string real_text(double v) {
  std::string s;
  append_real(s, v);
  return s;
}

}  // namespace

std::string axis_label(double log2) {
  // A fixed gamma of 0 or less (-g -1) has no exponent.
  if (std::isnan(log2)) return "-";
  std::string s;
  append_real(s, log2);
  return s;
}

namespace {

// C and gamma as the trainer reads them back to the same double.
std::string exact_text(double v) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

std::string axis_text(const char* name, bool fixed, const log2_range& range, double value) {
  std::string s = name;
  if (fixed) return s + " fixed " + exact_text(value);
  return s + " log2 " + real_text(range.begin) + "," + real_text(range.end) + "," +
         real_text(range.step);
}

// Every option that can change a figure, in one spelling; the cache size changes none.
std::string options_text(const options& o) {
  const corvafit::train_params& p = o.params;
  std::string s = "options -s " + std::to_string(p.svm_type) + " -t " +
                  std::to_string(p.kernel_type) + " -d " + real_text(p.degree) + " -r " +
                  real_text(p.coef0) + " -n " + real_text(p.nu) + " -p " + real_text(p.p) + " -e " +
                  real_text(p.eps) + " -h " + std::to_string(p.shrinking) + " -b " +
                  std::to_string(p.probability) + " -v " + std::to_string(o.fold_count);
  for (int i = 0; i < p.weight_count; ++i)
    s += " -w" + std::to_string(p.weight_labels[i]) + " " + real_text(p.weight[i]);
  return s;
}

// One model per fold has no neighbourhood, so its rows carry no ratio.
std::string row_key(const grid_table& table, long long i) {
  const grid_point p = point_at(table.axes, i);
  std::string key = axis_label(p.c.log2) + "\t" + axis_label(p.gamma.log2) + "\t" +
                    (table.local_cv ? real_text(p.ratio) + "\t" : std::string()) +
                    exact_text(p.c.value) + "\t" + exact_text(p.gamma.value);
  if (table.axes.p_searched)
    key.append("\t").append(real_text(p.p.log2)).append("\t").append(exact_text(p.p.value));
  return key;
}

size_t key_fields(const grid_table& table) {
  return (table.axes.p_searched ? 7 : 5) - (table.local_cv ? 0 : 1);
}

// The header as tables of global cross-validation were written before their rows lost the ratio
// column; such a table is still resumed (and written anew without it).
std::string header_with_ratio(const grid_table& table) {
  std::string header = table.header;
  if (header.compare(0, 12, "log2c\tlog2g\t") == 0) header.insert(11, "\tratio");
  return header;
}

// Where a metric's values can lie; a resumed row outside is no row of this run's.
bool metric_in_range(const metric_choice& metric, double v) {
  const std::string base = metric.name.substr(0, metric.name.find(':'));
  // Errors and the clipped log loss are finite over finite predictions, as the figure columns'
  // mean squared error is; a run with other predictions has no row to resume.
  if (base == "mse" || base == "mae" || base == "log_loss") return std::isfinite(v) && v >= 0;
  if (std::isnan(v)) return true;
  if (base == "accuracy") return v >= 0 && v <= 100;
  if (base == "r2") return v <= 1;
  return v >= 0 && v <= 1;
}

// A piece of the settings line for a message, with carriage returns, tabs and other bytes that
// do not print escaped: a line end of "\r\n" must not look like the line this run writes.
std::string escaped(std::string_view text) {
  std::string s;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      s += "\\r";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\\') {
      s += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      s += hex;
    } else {
      s += ch;
    }
  }
  return s;
}

std::string_view part_key(std::string_view part) { return part.substr(0, part.find(' ')); }

// A part that one settings line leaves out, as the other would write it: no "cv" part is local
// cross-validation, no "seed" the default seed, and so on.
std::string absent_part(std::string_view key) {
  if (key == "cv") return "cv local";
  if (key == "seed") return "seed 1 (the default)";
  if (key == "stratified") return "not stratified";
  if (key == "metric") return "no metric";
  if (key == "epsilon") return "epsilon not searched";
  return "no " + std::string(key);
}

// Which part of the settings differs, for the refusal message: parts are matched by their
// first word, since the optional ones are left out where they have their default.
std::string settings_difference(std::string_view theirs, std::string_view ours) {
  const std::vector<std::string_view> a = split_text(theirs, "; ");
  const std::vector<std::string_view> b = split_text(ours, "; ");
  const auto find = [](const std::vector<std::string_view>& parts, std::string_view key) {
    for (std::string_view part : parts)
      if (part_key(part) == key) return std::optional<std::string_view>(part);
    return std::optional<std::string_view>();
  };
  const auto describe = [](std::string_view key, const std::string& their_text,
                           const std::string& our_text) {
    const std::string what = key == "data" ? "another data file" : "other " + std::string(key);
    return what + ": '" + escaped(their_text) + "', this run '" + escaped(our_text) + "'";
  };
  for (std::string_view part : b) {
    const std::string_view key = part_key(part);
    const std::optional<std::string_view> other = find(a, key);
    if (!other) return describe(key, absent_part(key), std::string(part));
    if (*other != part) return describe(key, std::string(*other), std::string(part));
  }
  for (std::string_view part : a) {
    const std::string_view key = part_key(part);
    if (!find(b, key)) return describe(key, std::string(part), absent_part(key));
  }
  return "other settings";
}

bool accuracy_in_range(double v) { return v >= 0 && v <= 100; }
bool mean_squared_error_in_range(double v) { return std::isfinite(v) && v >= 0; }
// No correlation at all (constant predictions or targets) is written as nan.
bool squared_correlation_in_range(double v) { return std::isnan(v) || (v >= 0 && v <= 1); }

struct metric_range {
  std::string_view column;  // as in the table's header
  bool (*in_range)(double);
};

constexpr metric_range metric_ranges[] = {
    {"accuracy", accuracy_in_range},
    {"mean_squared_error", mean_squared_error_in_range},
    {"squared_correlation", squared_correlation_in_range},
};

// Text that "%g" writes, read into v: no other spelling of the value (0x1p6, 50.0, 1e999, a long
// string of digits) could have come from a run.
bool written_by_g(std::string_view text, double& v) {
  if (text.empty() || text.size() > 24) return false;
  const std::string copy(text);
  if (parse_real_number(copy.data(), copy.data() + copy.size(), v) != copy.data() + copy.size())
    return false;
  char written[32];
  std::snprintf(written, sizeof(written), "%g", v);
  return copy == written;
}

// A figure as the program writes it, in its column's range, so that a resumed table gives the
// figures and the best point that a fresh run gives.
bool figure_accepted(std::string_view column, std::string_view text) {
  const metric_range* metric = nullptr;
  for (const metric_range& m : metric_ranges)
    if (m.column == column) metric = &m;
  double v = 0;
  return metric != nullptr && written_by_g(text, v) && metric->in_range(v);
}

}  // namespace

bool hash_file(const std::string& path, uint64_t& hash, std::string& error) {
  input_file input;
  if (!input.open(path, dash_name::file, error)) return false;
  if (!input.hash(hash)) {
    error = path + ": read error";
    return false;
  }
  return true;
}

grid_table make_table(const grid_request& request, const grid_axes& axes, uint64_t data_hash,
                      int instance_count) {
  grid_table t;
  t.axes = axes;
  t.regression = is_regression(request.training.params.svm_type);
  char data[80];
  std::snprintf(data, sizeof(data), "data %016llx %d instances",
                static_cast<unsigned long long>(data_hash), instance_count);
  std::string ratios = "ratios ";
  for (size_t i = 0; i < axes.ratios.size(); ++i)
    ratios.append(i ? "," : "").append(real_text(axes.ratios[i]));
  const corvafit::train_params& p = request.training.params;
  t.settings =
      std::string(settings_mark) + "; " + data + "; " + options_text(request.training) + "; " +
      axis_text("C", request.c_fixed, request.log2c, p.C) + "; " +
      axis_text("gamma", request.gamma_fixed || axes.gamma_collapsed, request.log2g, p.gamma) +
      "; " + ratios;
  t.local_cv = request.local_cv;
  t.fold_count = request.training.fold_count;
  if (!request.metric.empty()) {
    std::string ignored;
    t.has_metric = choose_metric(request.metric, t.regression, t.metric, ignored);
  }
  // Only where they differ from the tables of before, so that those stay resumable.
  if (!request.local_cv) t.settings += "; cv global";
  if (request.p_searched) t.settings += "; " + axis_text("epsilon", false, request.log2p, p.p);
  if (t.has_metric) t.settings += "; metric " + t.metric.name;
  const estimate_words& words = request.training.estimate;
  if (words.seeded) t.settings += "; seed " + std::to_string(words.seed);
  if (words.stratified) t.settings += "; stratified";
  // A table of another solver's figures is no table to resume.
  if (p.solver == corvafit::linear_solver) t.settings += "; solver linear";
  if (p.landmarks > 0) t.settings += "; landmarks " + std::to_string(p.landmarks);
  t.header =
      std::string(request.local_cv ? "log2c\tlog2g\tratio\tC\tgamma" : "log2c\tlog2g\tC\tgamma") +
      (request.p_searched ? "\tlog2p\tp" : "") +
      (t.regression ? "\tmean_squared_error\tsquared_correlation" : "\taccuracy") +
      (t.has_metric ? "\t" + t.metric.name : "");
  t.figures.assign(static_cast<size_t>(axes.point_count()), std::nullopt);
  return t;
}

std::string format_row(const grid_table& table, long long i) {
  const point_figures& f = *table.figures[static_cast<size_t>(i)];
  std::string row = row_key(table, i) + "\t" + f.figure;
  if (table.regression) row += "\t" + f.squared_correlation;
  if (table.has_metric) row += "\t" + f.metric;
  return row + "\n";
}

std::string format_table(const grid_table& table) {
  std::string text = table.settings + "\n" + table.header + "\n";
  for (size_t i = 0; i < table.figures.size(); ++i)
    if (table.figures[i]) text += format_row(table, static_cast<long long>(i));
  return text;
}

point_figures figures_from_report(const std::string& report) {
  const std::vector<std::string_view> lines = split_text(report, "\n");
  point_figures f;
  f.figure = std::string(lines.empty() ? std::string_view() : lines[0]);
  if (lines.size() > 1) f.squared_correlation = std::string(lines[1]);
  return f;
}

resume_status read_table(const std::string& path, grid_table& table, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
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

  std::vector<std::string_view> lines = split_text(text, "\n");
  // The piece after the last line feed: empty, or a row cut short.
  lines.pop_back();
  if (lines.empty() || lines[0].substr(0, settings_mark.size()) != settings_mark) {
    error = path + " is not a corvafit-grid table; it is left as it is";
    return resume_status::refused;
  }
  if (lines[0] != table.settings) {
    error = path + " holds a table written with " + settings_difference(lines[0], table.settings) +
            "; it is left as it is";
    return resume_status::refused;
  }
  const bool with_ratio =
      !table.local_cv && lines.size() >= 2 && lines[1] == header_with_ratio(table);
  if (lines.size() < 2 || (lines[1] != table.header && !with_ratio)) {
    error = path + ":2: not the header of this table; the file is left as it is";
    return resume_status::refused;
  }

  std::unordered_map<std::string, long long> index;
  for (long long i = 0; i < static_cast<long long>(table.figures.size()); ++i)
    index.emplace(row_key(table, i), i);
  const size_t figure_count = table.regression ? 2 : 1;
  const size_t keys = key_fields(table);
  const size_t metric_field = keys + figure_count;
  for (size_t n = 2; n < lines.size(); ++n) {
    const std::string where = path + ":" + std::to_string(n + 1) + ": ";
    std::vector<std::string_view> fields = split_text(lines[n], "\t");
    if (with_ratio && fields.size() > 2) fields.erase(fields.begin() + 2);
    if (fields.size() != metric_field + (table.has_metric ? 1 : 0)) {
      error = where + "not a row of this table";
      return resume_status::refused;
    }
    std::string key(fields[0]);
    for (size_t k = 1; k < keys; ++k) key.append("\t").append(fields[k]);
    const auto found = index.find(key);
    if (found == index.end()) {
      error = where + "a row of no point of this grid";
      return resume_status::refused;
    }
    point_figures f{std::string(fields[keys]),
                    figure_count == 2 ? std::string(fields[keys + 1]) : "",
                    table.has_metric ? std::string(fields[metric_field]) : ""};
    const std::vector<std::string_view> columns = split_text(table.header, "\t");
    for (size_t k = 0; k < figure_count; ++k) {
      if (keys + k < columns.size() && !figure_accepted(columns[keys + k], fields[keys + k])) {
        error = where +
                "a figure that this program does not write: " + quote_field(fields[keys + k]) +
                "; the file is left as it is";
        return resume_status::refused;
      }
    }
    double metric_value_read = 0;
    if (table.has_metric && f.metric != "nan" && !written_by_g(f.metric, metric_value_read)) {
      error = where + "a figure that this program does not write: " + quote_field(f.metric) +
              "; the file is left as it is";
      return resume_status::refused;
    }
    if (table.has_metric &&
        !metric_in_range(table.metric, std::strtod(f.metric.c_str(), nullptr))) {
      error = where + "a " + table.metric.name + " of " + f.metric + ", which no run gives";
      return resume_status::refused;
    }
    std::optional<point_figures>& slot = table.figures[static_cast<size_t>(found->second)];
    if (slot && (slot->figure != f.figure || slot->squared_correlation != f.squared_correlation ||
                 slot->metric != f.metric)) {
      error = where + "a second row for one point, with other figures";
      return resume_status::refused;
    }
    slot = std::move(f);
  }
  return resume_status::resumed;
}

const std::string& ranked_figure(const grid_table& table, long long i) {
  const point_figures& f = *table.figures[static_cast<size_t>(i)];
  return table.has_metric ? f.metric : f.figure;
}

long long best_point(const grid_table& table) {
  long long best = 0;
  double best_value = NAN;
  const bool higher = table.has_metric ? table.metric.higher_is_better : !table.regression;
  for (size_t i = 0; i < table.figures.size(); ++i) {
    const double v = std::strtod(ranked_figure(table, static_cast<long long>(i)).c_str(), nullptr);
    if (std::isnan(v)) continue;
    const bool better = std::isnan(best_value) || (higher ? v > best_value : v < best_value);
    if (better) {
      best = static_cast<long long>(i);
      best_value = v;
    }
  }
  return best;
}

std::string format_best(const grid_table& table, long long best) {
  const grid_point p = point_at(table.axes, best);
  const point_figures& f = *table.figures[static_cast<size_t>(best)];
  std::string line = "best: -c " + exact_text(p.c.value) + " -g " + exact_text(p.gamma.value);
  if (table.local_cv) line += " -f " + real_text(p.ratio);
  if (table.axes.p_searched) line += " -p " + exact_text(p.p.value);
  line += " " + f.figure;
  if (table.has_metric) line += " " + table.metric.name + " " + f.metric;
  return line + "\n";
}

std::string format_compact(const grid_table& table, long long best) {
  const grid_axes& a = table.axes;
  const size_t nc = a.c.size(), ng = a.gamma.size(), np = a.p_count();
  size_t width = 6;
  for (long long i = 0; i < a.point_count(); ++i)
    width = std::max(width, ranked_figure(table, i).size());
  for (const auto& c : a.c) width = std::max(width, axis_label(c.log2).size());
  std::string s;
  const auto pad = [&](const std::string& text, size_t w) {
    return std::string(w > text.size() ? w - text.size() : 0, ' ') + text;
  };
  const std::string what = table.has_metric   ? table.metric.name
                           : table.regression ? "mean squared error"
                                              : "accuracy";
  // As the heat map: the largest gamma at the top.
  const bool ascending = ng > 1 && a.gamma.front().log2 < a.gamma.back().log2;
  for (size_t r = 0; r < a.ratios.size(); ++r) {
    for (size_t e = 0; e < np; ++e) {
      s += what;
      if (table.local_cv) s += ", ratio " + real_text(a.ratios[r]);
      if (a.p_searched) s += ", log2p " + real_text(a.p[e].log2);
      s += " (log2g down, log2c across)\n";
      s += pad("", 7);
      for (const auto& c : a.c) s.append(" ").append(pad(axis_label(c.log2), width)).append(" ");
      s += "\n";
      for (size_t row = 0; row < ng; ++row) {
        const size_t g = ascending ? ng - 1 - row : row;
        s += pad(axis_label(a.gamma[g].log2), 7);
        for (size_t c = 0; c < nc; ++c) {
          const auto i = static_cast<long long>(((r * np + e) * nc + c) * ng + g);
          s.append(" ").append(pad(ranked_figure(table, i), width));
          s.append(i == best ? "*" : " ");
        }
        s += "\n";
      }
    }
  }
  return s;
}

}  // namespace corvafit
