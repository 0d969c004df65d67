// A heat map as a self-contained SVG document: no script, no external font or image.
#pragma once

#include <string>
#include <vector>

namespace corvafit {

// Cells row by row: values[row * column_labels.size() + column].
struct heat_map_panel {
  std::string title;
  std::vector<std::string> column_labels;
  std::vector<std::string> row_labels;
  std::vector<double> values;
  std::vector<std::string> texts;  // printed in the cells
  // Optional, for a page that shows each cell's point: the point's index in the grid and its
  // settings and figures. A cell then carries data-point and a title (a tooltip on hover).
  std::vector<long long> points;
  std::vector<std::string> details;
};

struct heat_map {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::string value_label;
  bool higher_is_better = true;  // the better end of the scale is the brighter one
  // The value no point can beat (100 for accuracy in percent, 1 for a fraction, 0 for an
  // error): colours follow the log of each value's distance from it, so that the cells near
  // the best are told apart however far the worst lie.
  double ideal = 100;
  std::vector<heat_map_panel> panels;
  int best_panel = -1;  // the marked cell
  int best_row = -1;
  int best_column = -1;
};

struct rgb {
  unsigned char r, g, b;
};

// The colour scale, t from 0 (dark) to 1 (bright): lightness rises evenly in the OKLab space
// while the hue turns from violet through blue and green to yellow.
rgb scale_colour(double t);

// Brightness from 0 (worst) to 1 (best) of every value, as the map colours them: the log of
// the distance from the ideal, between the best and the worst finite values; a best value at
// the ideal itself counts as half the nearest other distance. Not-a-number where v is.
std::vector<double> heat_map_brightness(const heat_map& map, const std::vector<double>& values);

// A value in at most 4 significant digits, as the cells show it.
std::string short_figure(double v);

std::string render_heat_map(const heat_map& map);

// The same picture without the XML declaration, to sit inside an HTML page.
std::string render_inline_heat_map(const heat_map& map);

}  // namespace corvafit
