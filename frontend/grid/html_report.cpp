/*
 * Builds a web page about a finished parameter search as one string, and the shell command that
 * recomputes a single point. render_report gives the heat map its tooltip texts, then appends map,
 * best point, estimate, points table and script. Table cells and tooltips both split format_row's
 * tab-separated text, so they agree with the text table. The point index joins the parts: it is
 * written as data-point on map cells and table rows, and the script matches the two by it. Command
 * words are quoted for the shell first and escaped for HTML afterwards.
 */
#include "grid/html_report.h"

#include <cmath>

#include "common/cv_report.h"
#include "common/numbers.h"

namespace corvafit {

namespace {

// Escapes text for element content and quoted attributes. One pass over the bytes means the
// ampersand of an inserted entity is not escaped again. The cast to unsigned char in the default
// branch matters for UTF-8: where char is signed, bytes from 0x80 up are negative and would be
// dropped as control characters.
std::string html(std::string_view text) {
  std::string s;
  for (const char c : text) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      case '\'':
        s += "&#39;";
        break;
      default:
        // A file name may hold any byte; control characters would make the page invalid.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') s += c;
    }
  }
  return s;
}

std::string real_text(double v) {
  std::string s;
  append_real(s, v);
  return s;
}

// C and gamma as the trainer reads them back to the same double.
std::string exact_text(double v) {
  // Seventeen significant digits identify a double, so 0.1 is written as 0.10000000000000001. The
  // longest such text has 24 characters, sign and three-digit exponent included, which the buffer
  // holds.
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

// The cells of point i in column order; the point must have its figures, as format_row requires.
// The fields are copied into strings because the row they are cut from ends with this function.
std::vector<std::string> row_fields(const grid_table& table, long long i) {
  std::string row = format_row(table, i);
  // The row ends with a line feed, which would otherwise stay on the last field.
  row.pop_back();
  std::vector<std::string> fields;
  for (const std::string_view field : split_text(row, "\t")) fields.emplace_back(field);
  return fields;
}

std::vector<std::string> columns_of(const grid_table& table) {
  std::vector<std::string> columns;
  for (const std::string_view name : split_text(table.header, "\t")) columns.emplace_back(name);
  return columns;
}

// The part after the last slash: data/train.txt gives train.txt. A path without a slash comes back
// whole, one that ends in a slash gives an empty string.
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every setting beside the searched ones that differs from a plain run's.
std::string differing_options(const options& o) {
  const corvafit::train_params d = corvafit::default_params();
  const corvafit::train_params& p = o.params;
  std::string s;
  // Each option brings its own leading space, so the result can follow other words directly and is
  // empty when nothing differs.
  const auto add = [&s](const char* flag, const std::string& value) {
    s.append(" ").append(flag).append(" ").append(shell_word(value));
  };
  if (p.svm_type != d.svm_type) add("-s", std::to_string(p.svm_type));
  if (p.kernel_type != d.kernel_type) add("-t", std::to_string(p.kernel_type));
  if (p.degree != d.degree) add("-d", real_text(p.degree));
  if (p.coef0 != d.coef0) add("-r", real_text(p.coef0));
  if (p.nu != d.nu) add("-n", real_text(p.nu));
  if (p.eps != d.eps) add("-e", real_text(p.eps));
  if (p.shrinking != d.shrinking) add("-h", std::to_string(p.shrinking));
  if (p.probability != d.probability) add("-b", std::to_string(p.probability));
  // Class weights are written without a comparison; label 3 with weight 2.5 gives -w3 2.5. The
  // temporary string behind c_str() lives until add returns, and add copies the flag.
  for (int k = 0; k < p.weight_count; ++k)
    add(("-w" + std::to_string(p.weight_labels[k])).c_str(), real_text(p.weight[k]));
  return s;
}

std::string estimate_section(const grid_table& table, const grid_request& request) {
  const estimate_words& words = request.training.estimate;
  std::string ratios;
  for (size_t k = 0; k < table.axes.ratios.size(); ++k)
    ratios.append(k ? ", " : "").append(real_text(table.axes.ratios[k]));
  std::string s = "<section id=\"estimate\">\n<h2>Estimate</h2>\n<dl>\n";
  // Escapes the value but not the name, so names have to be literals free of markup characters.
  const auto item = [&s](const char* name, const std::string& value) {
    s.append("<dt>").append(name).append("</dt><dd>").append(html(value)).append("</dd>\n");
  };
  item("kind", table.local_cv ? "local: each held-out instance by a model trained on its nearest "
                                "neighbours in the fold's training part"
                              : "global: each fold by one model trained on the other folds");
  item("folds", std::to_string(table.fold_count) +
                    (words.stratified ? ", stratified by class" : ", drawn at random"));
  if (table.local_cv) item(table.axes.ratios.size() > 1 ? "ratios" : "ratio", ratios);
  item("seed", std::to_string(words.seed));
  const std::string& data = request.training.input_file_name;
  item("data", base_name(data));
  // Written without item, which would escape the code element around the settings as well.
  s += "<dt>table settings</dt><dd><code>" + html(table.settings) + "</code></dd>\n";
  return s + "</dl>\n</section>\n";
}

std::string best_section(const grid_table& table, const grid_request& request, long long best,
                         const std::vector<std::string>& command) {
  const std::vector<std::string> columns = columns_of(table);
  const std::vector<std::string> fields = row_fields(table, best);
  std::string s = "<section id=\"summary\">\n<h2>Best point</h2>\n";
  std::string line = format_best(table, best);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  s += "<p><code id=\"best-line\">" + html(line) +
       "</code></p>\n<dl id=\"best-point\" data-point=\"" + std::to_string(best) + "\">\n";
  for (size_t k = 0; k < columns.size() && k < fields.size(); ++k)
    s += "<dt>" + html(columns[k]) + "</dt><dd>" + html(fields[k]) + "</dd>\n";
  s += "</dl>\n<p>Its figure alone:</p>\n<pre><code id=\"best-command\">" +
       html(point_command(table, request, best)) + "</code></pre>\n";
  // The fixed name replaces word 0, the program name, so the loop starts at 1.
  std::string run = "corvafit-grid";
  for (size_t k = 1; k < command.size(); ++k) run.append(" ").append(shell_word(command[k]));
  s += "<p>This report:</p>\n<pre><code id=\"grid-command\">" + html(run) + "</code></pre>\n";
  return s + "</section>\n";
}

// One line per column, name and value with a space between, and no line feed at the end. The text
// stays unescaped because the SVG writer escapes details when it draws the cell; doing it here as
// well would show entities in the tooltip.
std::string cell_details(const std::vector<std::string>& columns,
                         const std::vector<std::string>& fields) {
  std::string text;
  for (size_t k = 0; k < columns.size() && k < fields.size(); ++k)
    text.append(k ? "\n" : "").append(columns[k]).append(" ").append(fields[k]);
  return text;
}

std::string table_section(const grid_table& table, long long best) {
  const std::vector<std::string> columns = columns_of(table);
  std::string s =
      "<section id=\"table\">\n<h2>Points</h2>\n<p>A column's heading sorts the table by it; "
      "again, the other way round.</p>\n<table id=\"points\">\n<thead><tr>";
  for (const std::string& name : columns)
    s += "<th scope=\"col\" tabindex=\"0\">" + html(name) + "</th>";
  s += "</tr></thead>\n<tbody>\n";
  // Rows go out in grid order with the point index as data-point. The script sorts ties back into
  // this order and looks rows up by the index. row_fields needs figures, so the table must be
  // complete.
  for (long long i = 0; i < table.axes.point_count(); ++i) {
    s +=
        "<tr data-point=\"" + std::to_string(i) + "\"" + (i == best ? " class=\"best\"" : "") + ">";
    for (const std::string& field : row_fields(table, i)) s += "<td>" + html(field) + "</td>";
    s += "</tr>\n";
  }
  return s + "</tbody>\n</table>\n</section>\n";
}

// The figures printed over the map cells ignore the pointer; otherwise moving onto a figure would
// leave its cell and end the hover. The lit rule stands after the best rule with equal weight, so
// a best row that is hovered turns blue and keeps its bold type. The script sets the lit class and
// the aria-sort values that draw the arrows.
constexpr const char* page_style = R"(body{font-family:sans-serif;margin:16px;color:#111}
h1{font-size:19px;margin:0 0 12px}h2{font-size:16px;margin:18px 0 6px}
dl{display:grid;grid-template-columns:max-content auto;gap:2px 12px;margin:0}dt{font-weight:bold}
dd{margin:0}pre{background:#f3f3f3;padding:6px 8px;overflow-x:auto;margin:4px 0}
#maps svg{display:block;max-width:none}#maps svg text{pointer-events:none}
#maps rect[data-point]{cursor:pointer}
#detail{min-height:1.4em;margin:6px 0;padding:4px 8px;background:#f3f3f3;white-space:pre-wrap}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
th,td{border:1px solid #ccc;padding:2px 8px;text-align:right}
th{background:#eee;cursor:pointer;user-select:none}
th[aria-sort=ascending]::after{content:" \25B2"}th[aria-sort=descending]::after{content:" \25BC"}
tr.best td{font-weight:bold;background:#fff3c4}tr.lit td{background:#cfe3ff}
)";

// Sorting keeps the points of equal values in grid order; values that are not numbers (nan, an
// axis without exponent) go last whichever way the column sorts.
constexpr const char* page_script = R"("use strict";
(function () {
  var table = document.getElementById("points");
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var rows = Array.prototype.slice.call(body.rows);
  var byPoint = {};
  rows.forEach(function (row) { byPoint[row.getAttribute("data-point")] = row; });
  function number(row, k) {
    var text = row.cells[k].textContent.trim();
    var v = text === "" ? NaN : Number(text);
    return isNaN(v) ? null : v;
  }
  function order(row) { return Number(row.getAttribute("data-point")); }
  var sortedBy = -1, ascending = true;
  function sortBy(k) {
    ascending = sortedBy === k ? !ascending : true;
    sortedBy = k;
    var sorted = rows.slice().sort(function (a, b) {
      var x = number(a, k), y = number(b, k);
      var c = 0;
      if (x === null || y === null) {
        c = (x === null ? 1 : 0) - (y === null ? 1 : 0);
        if (c === 0) {
          var s = a.cells[k].textContent, t = b.cells[k].textContent;
          c = s < t ? -1 : s > t ? 1 : 0;
        }
      } else {
        c = ascending ? x - y : y - x;
      }
      return c !== 0 ? c : order(a) - order(b);
    });
    sorted.forEach(function (row) { body.appendChild(row); });
    for (var j = 0; j < heads.length; ++j) heads[j].removeAttribute("aria-sort");
    heads[k].setAttribute("aria-sort", ascending ? "ascending" : "descending");
  }
  Array.prototype.forEach.call(heads, function (head, k) {
    head.addEventListener("click", function () { sortBy(k); });
    head.addEventListener("keydown", function (e) {
      if (e.key === "Enter" || e.key === " ") { e.preventDefault(); sortBy(k); }
    });
  });
  var detail = document.getElementById("detail");
  var resting = detail.textContent;
  var lit = null;
  function show(point) {
    if (lit) lit.classList.remove("lit");
    lit = byPoint[point] || null;
    if (!lit) { detail.textContent = resting; return; }
    lit.classList.add("lit");
    var parts = [];
    for (var k = 0; k < heads.length; ++k)
      parts.push(heads[k].textContent + " " + lit.cells[k].textContent);
    detail.textContent = parts.join(", ");
  }
  var cells = document.querySelectorAll("#maps rect[data-point]");
  Array.prototype.forEach.call(cells, function (cell) {
    var point = cell.getAttribute("data-point");
    cell.addEventListener("mouseenter", function () { show(point); });
    cell.addEventListener("mouseleave", function () { show(null); });
    cell.addEventListener("click", function () {
      if (byPoint[point]) byPoint[point].scrollIntoView({block: "center"});
    });
  });
}());
)";

}  // namespace

std::string shell_word(std::string_view word) {
  // An empty word needs quotes, or the shell would drop the argument.
  bool plain = !word.empty();
  for (const char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(word);
  std::string s = "'";
  // A single quote cannot stand inside single quotes: the quoting is closed, an escaped quote
  // added and the quoting opened again, so it's becomes 'it'\''s'.
  for (const char c : word) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

std::string point_command(const grid_table& table, const grid_request& request, long long i) {
  const grid_point p = point_at(table.axes, i);
  const estimate_words& words = request.training.estimate;
  std::string s = "corvafit";
  if (!table.local_cv) s += " --global";
  if (words.stratified) s += " --stratified";
  if (words.seeded) s += " --seed=" + std::to_string(words.seed);
  s += differing_options(request.training);
  // A C of 2 to the 0.5, for example, is written 1.4142135623730951; a shorter text could train
  // with a slightly different value.
  s += " -v " + std::to_string(table.fold_count) + " -c " + exact_text(p.c.value);
  if (!table.axes.gamma_collapsed) s += " -g " + exact_text(p.gamma.value);
  if (table.local_cv) s += " -f " + real_text(p.ratio);
  const int type = request.training.params.svm_type;
  // Epsilon is written for epsilon-SVR alone. A searched one appears even when it equals the
  // default, a fixed one when it differs from it.
  if (type == corvafit::epsilon_svr &&
      (table.axes.p_searched || p.p.value != corvafit::default_params().p))
    s += " -p " + exact_text(p.p.value);
  return s + " " + shell_word(request.training.input_file_name);
}

std::string render_report(const grid_table& table, const grid_request& request, heat_map map,
                          long long best, const std::vector<std::string>& command) {
  const std::vector<std::string> columns = columns_of(table);
  // map is this function's own copy, so the caller's map keeps its details.
  for (heat_map_panel& panel : map.panels) {
    // Details left from before would shift the new ones, and draw_panel pairs details[n] with
    // points[n].
    panel.details.clear();
    for (const long long i : panel.points)
      panel.details.push_back(cell_details(columns, row_fields(table, i)));
  }
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Nothing outside the page may load, whatever a file name in it says.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>corvafit-grid: " +
      html(map.title) + "</title>\n<style>\n" + page_style + "</style>\n</head>\n<body>\n<h1>" +
      html(map.title) + "</h1>\n";
  // The script reads this paragraph's text when it starts and puts it back when the pointer leaves
  // a cell.
  s += "<section id=\"maps\">\n<h2>Heat map</h2>\n<p id=\"detail\">A cell's point and figures "
       "show here on hover; a click finds its row in the table. The red frame marks the best "
       "point.</p>\n";
  s += render_inline_heat_map(map);
  s += "</section>\n";
  s += best_section(table, request, best, command);
  s += estimate_section(table, request);
  s += table_section(table, best);
  // The script looks up the table and the map cells as soon as it is parsed, so it has to come
  // after them. The std::string is needed because two C strings cannot be joined with a plus.
  s += "<script>\n" + std::string(page_script) + "</script>\n</body>\n</html>\n";
  return s;
}

}  // namespace corvafit
