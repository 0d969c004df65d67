// The results table of a parameter search: its settings line, rows, resume and best point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "grid/grid_options.h"

namespace corvafit {

// The figures of one point as the trainer's -v prints them, without line feeds: the accuracy,
// or the mean squared error and the squared correlation.
struct point_figures {
  std::string figure;
  std::string squared_correlation;  // regression only
  std::string metric;               // the --metric column, where there is one
};

struct grid_table {
  // What a table must have been written with to be resumed: the data (contents hash and
  // instance count), every option that can change a figure, and the grid. One line that starts
  // with "# corvafit-grid table".
  std::string settings;
  std::string header;  // the column names
  grid_axes axes;
  bool regression = false;
  bool local_cv = false;
  int fold_count = 0;
  bool has_metric = false;
  metric_choice metric;
  std::vector<std::optional<point_figures>> figures;  // by point index
};

// An axis exponent as the table, the compact matrix and the heat map show it.
std::string axis_label(double log2);

// 64-bit FNV-1a of the file's bytes; false with a message when it cannot be read.
bool hash_file(const std::string& path, uint64_t& hash, std::string& error);

grid_table make_table(const grid_request& request, const grid_axes& axes, uint64_t data_hash,
                      int instance_count);

// The row of point i, with its line feed; the point must have its figures.
std::string format_row(const grid_table& table, long long i);
// Settings line, header and every row that has figures, in grid order.
std::string format_table(const grid_table& table);

// Splits the trainer's report text into the figures of one point.
point_figures figures_from_report(const std::string& report);

enum class resume_status { fresh, resumed, refused };

// Takes the rows of the table at path into table.figures. fresh: no file there. refused: the
// file is not a table of these settings, or holds a row of another grid; error says why and
// the file is left as it is. A last line without its line feed (a row cut short) is dropped.
resume_status read_table(const std::string& path, grid_table& table, std::string& error);

// The point with the highest accuracy, or the lowest mean squared error, as printed (with a
// metric: its best value, the way the metric says); the earliest point in grid order wins a
// tie, and a figure that is not a number never beats one that is. Every point must have its
// figures.
long long best_point(const grid_table& table);
// "best: -c <C> -g <gamma> -f <ratio> <figure>\n" (no -f for global cross-validation, which has
// no neighbourhood), with " -p <epsilon>" before the figure when epsilon is searched and
// " <metric> <value>" after it when there is a metric.
std::string format_best(const grid_table& table, long long best);

// The figure that ranks a point: the metric's where there is one.
const std::string& ranked_figure(const grid_table& table, long long i);

// Per ratio (and epsilon), a matrix of the ranked figures in the heat map's orientation:
// gamma down (largest at the top), C across. For a terminal.
std::string format_compact(const grid_table& table, long long best);

}  // namespace corvafit
