// corvafit-convert: CSV or TSV with a label column into the training-file format.
#pragma once

#include <string>
#include <vector>

namespace corvafit {

struct convert_settings {
  int label_column = 1;      // counted from 1
  bool label_given = false;  // -l given: no guess about which column the label is
  std::string label_name;    // -l NAME: the column of that name in the first line, then a header
  bool header = false;       // the first line names the columns and is skipped
  char delimiter = ',';
};

// Class names as numbers: class k + 1 is names[k], in order of appearance.
struct label_map {
  std::vector<std::string> names;
};

struct convert_outcome {
  std::string text;
  std::vector<std::string> warnings;  // lines for standard error, without line feeds
  bool named = false;                 // the labels were names, numbered through the map
  size_t known_names = 0;             // names the map held before this conversion
};

// Converts the whole text; every line must have the fields of the first, each a finite number
// but the label, which may be a name on every line (numbered from 1 in order of appearance,
// continuing map). Features are the other columns numbered from 1 in order; zeros are left out.
// Blank lines may end the text. On failure returns false with "<name>:<line>: <reason>" (and
// maybe a hint line).
bool convert_text(const std::string& name, const std::string& text,
                  const convert_settings& settings, label_map& map, convert_outcome& out,
                  std::string& error);
bool convert_text(const std::string& name, const std::string& text,
                  const convert_settings& settings, std::string& out, std::string& error);

// The map as its file holds it: "<number> <name>" a line. False with a message on a line of
// another form.
bool read_label_map(const std::string& name, const std::string& text, label_map& map,
                    std::string& error);
std::string format_label_map(const label_map& map);

// Predictions of corvafit-predict (a label a line, or with -b 1 a "labels ..." line and a label
// and probabilities a line) with every label replaced by its name in map.
bool name_predictions(const std::string& name, const std::string& text, const label_map& map,
                      std::string& out, std::string& error);

// The whole program; returns the exit code.
int convert_program(int argc, char** argv);

}  // namespace corvafit
