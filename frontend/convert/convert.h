// corvafit-convert: CSV or TSV with a label column into the training-file format.
#pragma once

#include <string>

namespace corvafit {

struct convert_settings {
  int label_column = 1;  // counted from 1
  bool header = false;   // the first line names the columns and is skipped
  char delimiter = ',';
};

// Converts the whole text; every line must have the fields of the first, each a finite number.
// Features are the other columns numbered from 1 in order; zeros are left out. Blank lines may end
// the text. On failure returns false with "<name>:<line>: <reason>" (and maybe a hint line).
bool convert_text(const std::string& name, const std::string& text,
                  const convert_settings& settings, std::string& out, std::string& error);

// The whole program; returns the exit code.
int convert_program(int argc, char** argv);

}  // namespace corvafit
