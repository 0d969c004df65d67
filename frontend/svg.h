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
};

struct heat_map {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::string value_label;
  bool higher_is_better = true;  // the better end of the scale is the brighter one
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

std::string render_heat_map(const heat_map& map);

}  // namespace corvafit
