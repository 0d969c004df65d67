// corvafit-scale: linear scaling of each feature (and optionally the target) of a data file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace corvafit {

class input_file;

struct scale_bounds {
  double lower = -1;
  double upper = 1;
  bool scale_target = false;
  double target_lower = 0;
  double target_upper = 0;
};

// Over every line of the measured file; a feature that some line lacks has 0 in its range.
struct feature_range {
  int index;
  double min;
  double max;
};

// Everything a second file needs to be scaled exactly as the first: saved with -s, read with -r.
struct scale_ranges {
  scale_bounds bounds;
  double target_min = 0;  // target_min and target_max only when bounds.scale_target
  double target_max = 0;
  std::vector<feature_range> features;  // ascending index, every feature of the measured file
};

// The image of v when [min, max] maps linearly onto [lower, upper]; the ends map exactly onto the
// ends, and values outside [min, max] extrapolate. Needs min < max.
double scale_value(double v, double min, double max, double lower, double upper);

// First pass: checks the whole file as strictly as the training-file reader and measures the
// ranges for out.bounds (which the caller sets). Errors: "can't open input file <path>",
// "<path>:<line>: <reason>" or "<path>: <reason>".
bool measure_data_file(const std::string& path, scale_ranges& out, std::string& error);
bool measure_data_file(input_file& input, scale_ranges& out, std::string& error);

// First pass when the ranges are given: the same checks, and no scaled value may overflow.
bool check_data_file(const std::string& path, const scale_ranges& ranges, std::string& error);
bool check_data_file(input_file& input, const scale_ranges& ranges, std::string& error);

// Values left out because their feature is not in the ranges (a file scaled with restored ranges).
struct scale_report {
  long long unknown_values = 0;
  int first_unknown_index = 0;
  long long first_unknown_line = 0;
  long long values_read = 0;  // pairs of the input
  long long values_written = 0;
  long long lines = 0;
};

// The warning when the output is much denser than the input (0 does not map to 0, so every
// absent feature is written); empty otherwise.
std::string density_warning(const scale_ranges& ranges, const scale_report& report);

// Second pass: writes the scaled file to out. Zero results are left out, so that sparse data stays
// sparse; features whose range is a single value are left out too.
bool scale_data_file(const std::string& path, const scale_ranges& ranges, std::FILE* out,
                     scale_report& report, std::string& error);
bool scale_data_file(input_file& input, const scale_ranges& ranges, std::FILE* out,
                     scale_report& report, std::string& error);

std::string format_ranges(const scale_ranges& ranges);
// Errors: "<path>:<line>: <reason>".
bool parse_ranges(const std::string& path, const std::string& text, scale_ranges& out,
                  std::string& error);

// The whole program; returns the exit code.
int scale_program(int argc, char** argv);

}  // namespace corvafit
