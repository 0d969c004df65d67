// Command line of the parameter search: the trainer's options plus long grid options, and the
// grid of points they describe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"

namespace corvafit {

extern const char grid_usage_text[];

// begin, end and step of a log2 axis, as given.
struct log2_range {
  double begin;
  double end;
  double step;
};

struct grid_request {
  options training;          // the trainer's options; -v defaults to 5 here
  bool c_fixed = false;      // -c given: no search over C
  bool gamma_fixed = false;  // -g given: no search over gamma
  log2_range log2c{-5, 15, 2};
  bool log2c_given = false;  // --log2c given; otherwise regression's C range follows the data
  log2_range log2g{3, -15, -2};
  std::vector<double> ratios;  // empty: the -f value
  bool p_searched = false;     // --log2p given (epsilon-SVR)
  log2_range log2p{-8, -1, 1};
  bool local_cv = false;  // --cv=local: -v's local models; otherwise one model per fold
  std::string metric;     // --metric=NAME: ranks the points and adds a column; empty: none
  std::string out_path;
  std::string svg_path;
  std::string train_path;
  std::string html_path;             // --html=FILE, taken before the options are parsed
  std::vector<std::string> command;  // the words of the run, for the page's commands
};

enum class grid_parse_status {
  ok,
  usage,           // print the usage text, exit code 1
  unknown_option,  // message in error, then as usage
  refused,         // a value is refused: "Error: " + error, exit code 1
  no_memory,       // a -w weight could not be stored
};

// Fills out from the command line (--help and --version are answered before); grid options
// (words beginning with "--") may stand anywhere before the training file. On any status but ok
// nothing stays allocated in out.training.params. Never prints and never exits.
grid_parse_status parse_grid_options(int argc, const char* const* argv, grid_request& out,
                                     std::string& error);

// Takes --html=FILE out of args (a whole word, as --seed=N) into path. False with a message
// (without a line feed) when it names no file.
bool take_report_word(std::vector<const char*>& args, std::string& path, std::string& error);

// One value of an axis: the exponent shown in the table and the parameter it gives.
struct axis_value {
  double log2;
  double value;
};

// The grid once the training file is known (the default gamma depends on it). Points run in
// the order ratio, C, gamma; point i is (ratio i / (nc * ng), C (i / ng) % nc, gamma i % ng).
// An epsilon axis comes between ratio and C: (ratio, epsilon, C, gamma).
struct grid_axes {
  std::vector<axis_value> c;
  std::vector<axis_value> gamma;
  std::vector<double> ratios;
  std::vector<axis_value> p;  // one value, the -p setting, unless p_searched
  bool p_searched = false;
  bool gamma_collapsed = false;  // kernel without gamma

  // An axis without epsilon values counts as one: the -p setting.
  size_t p_count() const { return p.empty() ? 1 : p.size(); }

  long long point_count() const {
    return static_cast<long long>(c.size()) * static_cast<long long>(gamma.size()) *
           static_cast<long long>(ratios.size()) * static_cast<long long>(p_count());
  }
};

struct grid_point {
  axis_value c;
  axis_value gamma;
  double ratio;
  axis_value p;
};

inline constexpr long long max_grid_points = 10000;

// The pieces of text between separators (one piece when there is none).
std::vector<std::string_view> split_text(std::string_view text, std::string_view separator);

// The axes for request, whose params.gamma already holds the file's default where none was
// given. False with a message in error when a range is refused.
bool build_axes(const grid_request& request, grid_axes& axes, std::string& error);

grid_point point_at(const grid_axes& axes, long long index);

// The C range of a regression grid without --log2c: from 2^-5 in steps of 2 up to the first
// exponent with 2^e >= 4 x the largest |target| (at least 2^-1). The solution of a target
// scaled by s is the one of C scaled by s, and larger C only costs time (on data like abalone,
// rings up to 29, 2^15 takes hours where 2^7 ends in a minute).
log2_range regression_c_range(const corvafit::problem& prob);

}  // namespace corvafit
