/*
 * Turns a command line into a grid_request, the request into axes of values, and an index into one
 * point of those axes. parse_grid_options applies the --name=value words itself, passes the other
 * words to parse_options and lets check_request judge the combination. build_axes works on a
 * request that passed, and point_at on the axes it filled. One function, range_count, sizes a
 * range when it is parsed, checked and filled, so the three steps agree on its length.
 */
#include "grid/grid_options.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/metrics.h"
#include "common/numbers.h"

namespace corvafit {

// Two defaults stated here are set in code below: -v 5 in parse_grid_options and the regression
// range of C in regression_c_range. A change there needs the same change in this text.
const char grid_usage_text[] =
    "Usage: corvafit-grid [grid options] [training options] training_set_file\n"
    "Cross-validates every point of a grid of C, gamma and neighbourhood ratio.\n"
    "grid options:\n"
    "--log2c=begin,end,step : exponents of C (default -5,15,2; regression: -5 to the first e\n"
    "  with 2^e >= 4 x the largest |target|, step 2)\n"
    "--log2g=begin,end,step : exponents of gamma (default 3,-15,-2)\n"
    "--ratios=r1,r2,... : neighbourhood ratios (default: the -f value)\n"
    "--out=FILE : results table, resumed when it already holds part of this grid\n"
    "--svg=FILE : heat map of the results\n"
    "--train=MODEL : train on the whole file with the best point and write the model\n"
    "--html=FILE : the results as one web page: heat maps, sortable table, best point\n"
    "--cv=global|local : one model per fold (default: what --train writes) or -v's local\n"
    "  models per held-out instance (what corvafit-local predicts)\n"
    "--metric=NAME : rank by this metric (a column of the table; see --help)\n"
    "--log2p=begin,end,step : exponents of epsilon, for epsilon-SVR (-s 3)\n"
    "--seed=N : the generator's start state for every point and --train (default 1)\n"
    "--stratified : classification folds with each class in proportion (as corvafit's)\n"
    "--help : this text; --version : the version\n"
    "training options: those of corvafit (-s -t -d -g -r -c -n -p -m -e -h -b -wi -v -f),\n"
    "with -v 5 by default; -c or -g fixes that axis.\n";

// Empty parts are kept: "1,,2" gives three parts and an empty text gives one, so callers notice a
// stray comma. The parts are views into text, which must outlive them. The separator must not be
// empty, or the loop would never advance.
std::vector<std::string_view> split_text(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    // With no separator left, at is npos and substr takes the whole rest, so the last part is
    // stored before the return.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

namespace {

// Measured in steps, not in units of the exponent, because it is compared with the quotient (end -
// begin) / step.
constexpr double axis_tolerance = 1e-9;

// Number of values begin, begin + step, ... that do not pass end; 0 when the step is refused.
long long range_count(const log2_range& r, std::string& error, const char* name) {
  // Refused even when begin equals end, where the division below would be 0 / 0.
  if (r.step == 0) {
    error = std::string(name) + ": the step is 0";
    return 0;
  }
  // The signs cancel for a falling axis: -5,15,2 gives 20 / 2 = 10 and so 11 values, 3,-15,-2
  // gives -18 / -2 = 9 and so 10 values.
  const double steps = (r.end - r.begin) / r.step;
  if (steps < -axis_tolerance) {
    error = std::string(name) + ": the step points away from the end";
    return 0;
  }
  // A quotient just below an integer is taken as that integer, so 0,1,0.1 ends at 1.
  const double whole = std::floor(steps + axis_tolerance);
  // The negated comparison also refuses a NaN, and it has to come before the cast, which is
  // undefined for a double that long long cannot hold.
  if (!(whole < static_cast<double>(max_grid_points))) {
    error = "more than " + std::to_string(max_grid_points) + " points in the grid";
    return 0;
  }
  return static_cast<long long>(whole) + 1;
}

// Leaves out alone when the three numbers cannot be read, but has already stored them when
// range_count refuses the step or the length.
bool parse_range(std::string_view name, std::string_view value, log2_range& out,
                 std::string& error) {
  const std::vector<std::string_view> parts = split_text(value, ",");
  double numbers[3];
  bool ok = parts.size() == 3;
  // Starting from the size check keeps parts[i] in bounds: with a wrong number of parts the loop
  // body is not entered.
  for (size_t i = 0; ok && i < 3; ++i) ok = read_real(parts[i], numbers[i]) == number_status::ok;
  if (!ok) {
    error = std::string(name) + ": expected begin,end,step (three numbers), got '" +
            std::string(value) + "'";
    return false;
  }
  out = {numbers[0], numbers[1], numbers[2]};
  // range_count needs a terminated string, and name is a view cut out of the whole word: its data
  // would run on into "=begin,end,step".
  std::string name_text(name);
  return range_count(out, error, name_text.c_str()) > 0;
}

// Clears out first, so a repeated --ratios replaces the earlier list instead of adding to it. The
// order given is kept and becomes the order of the ratio axis.
bool parse_ratios(std::string_view value, std::vector<double>& out, std::string& error) {
  out.clear();
  for (std::string_view part : split_text(value, ",")) {
    double r = 0;
    if (read_real(part, r) != number_status::ok) {
      error = "--ratios: '" + std::string(part) + "' is not a number";
      return false;
    }
    // Written as a negation so that a NaN, which fails both comparisons, is refused too.
    if (!(r > 0 && r <= 1)) {
      error = "--ratios: ratio " + std::string(part) + " is outside (0, 1]";
      return false;
    }
    for (double seen : out) {
      // Compares the parsed numbers rather than the words, so 0.5,0.50 counts as a duplicate.
      if (seen == r) {
        error = "--ratios: ratio " + std::string(part) + " is listed twice";
        return false;
      }
    }
    out.push_back(r);
  }
  return true;
}

}  // namespace

// Removes the --html= words from args in place, sliding the others down in their order; the last
// one given wins. It has to run before parse_grid_options, where --html is an unknown option, and
// its path must be in html_path by then for check_request to compare it. After a refusal args
// keeps its old length with some words possibly moved, so it should not be parsed further.
bool take_report_word(std::vector<const char*>& args, std::string& path, std::string& error) {
  constexpr std::string_view word_start = "--html=";
  // The program name in args[0] is kept without being examined.
  size_t kept = args.empty() ? 0 : 1;
  for (size_t i = kept; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word.substr(0, word_start.size()) != word_start) {
      args[kept++] = args[i];
      continue;
    }
    path = word.substr(word_start.size());
    if (path.empty()) {
      error = "--html: no file name";
      return false;
    }
  }
  args.resize(kept);
  return true;
}

namespace {

grid_parse_status apply_grid_option(std::string_view word, grid_request& out, bool& log2c_given,
                                    bool& log2g_given, std::string& error) {
  // Only the first '=' splits the word, so --out=a=b names the file "a=b".
  const size_t equals = word.find('=');
  const std::string_view name = word.substr(0, equals);
  if (equals == std::string_view::npos) {
    error = "unknown option " + std::string(word) + " (grid options are written --name=value)";
    return grid_parse_status::unknown_option;
  }
  const std::string_view value = word.substr(equals + 1);
  bool ok = true;
  if (name == "--log2c") {
    ok = parse_range(name, value, out.log2c, error);
    // The local flag lets check_request detect a clash with -c; the one in out stays with the
    // request after parsing.
    log2c_given = true;
    out.log2c_given = true;
  } else if (name == "--log2g") {
    ok = parse_range(name, value, out.log2g, error);
    log2g_given = true;
  } else if (name == "--ratios") {
    ok = parse_ratios(value, out.ratios, error);
  } else if (name == "--log2p") {
    ok = parse_range(name, value, out.log2p, error);
    out.p_searched = true;
  } else if (name == "--cv") {
    if (value != "global" && value != "local") {
      error = "--cv: global or local, not '" + std::string(value) + "'";
      return grid_parse_status::refused;
    }
    out.local_cv = value == "local";
  } else if (name == "--metric") {
    if (value.empty()) {
      error = "--metric: no metric named";
      return grid_parse_status::refused;
    }
    // Stored unchecked, because the checks depend on the SVM type and on -b, which may come later
    // on the command line; check_request makes them.
    out.metric = value;
  } else if (name == "--out" || name == "--svg" || name == "--train") {
    if (value.empty()) {
      error = std::string(name) + ": no file name";
      return grid_parse_status::refused;
    }
    (name == "--out" ? out.out_path : name == "--svg" ? out.svg_path : out.train_path) = value;
  } else {
    error = "unknown option " + std::string(name);
    return grid_parse_status::unknown_option;
  }
  return ok ? grid_parse_status::ok : grid_parse_status::refused;
}

// Settings that only make sense together, and the size of the whole grid.
grid_parse_status check_request(const grid_request& out, bool log2c_given, bool log2g_given,
                                bool ratio_given, bool p_given, std::string& error) {
  // These checks go by whether an option appeared, not by its value, so -c together with --log2c
  // is refused even if both name the same C.
  if (out.c_fixed && log2c_given) {
    error = "-c fixes C: give either -c or --log2c";
    return grid_parse_status::refused;
  }
  if (out.gamma_fixed && log2g_given) {
    error = "-g fixes gamma: give either -g or --log2g";
    return grid_parse_status::refused;
  }
  if (ratio_given && !out.ratios.empty()) {
    error = "give either -f or --ratios";
    return grid_parse_status::refused;
  }
  // One model per fold has no neighbourhood: every ratio would give the same figures.
  if (!out.local_cv && out.ratios.size() > 1) {
    error = "--ratios: several ratios need --cv=local (the global model has no neighbourhood)";
    return grid_parse_status::refused;
  }
  if (out.p_searched && out.training.params.svm_type != corvafit::epsilon_svr) {
    error = "--log2p searches the epsilon of epsilon-SVR (-s 3)";
    return grid_parse_status::refused;
  }
  if (out.p_searched && p_given) {
    error = "-p fixes epsilon: give either -p or --log2p";
    return grid_parse_status::refused;
  }
  if (!out.metric.empty()) {
    metric_choice choice;
    const int type = out.training.params.svm_type;
    if (!choose_metric(out.metric, type == corvafit::epsilon_svr || type == corvafit::nu_svr,
                       choice, error))
      return grid_parse_status::refused;
    // Without estimates every point's log loss is undefined, and nothing ranks.
    if (choice.name == "log_loss" && out.training.params.probability == 0) {
      error = "--metric=log_loss needs probability estimates (-b 1)";
      return grid_parse_status::refused;
    }
  }
  // Each pair is compared once, as written. An empty path means that output was not asked for, so
  // two empty ones do not clash.
  const std::string* paths[] = {&out.out_path, &out.svg_path, &out.train_path, &out.html_path};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (!paths[i]->empty() && *paths[i] == *paths[j]) {
        error = "one file named for two outputs: " + *paths[i];
        return grid_parse_status::refused;
      }
  std::string ignored;
  // The message is dropped because a range from the command line has already passed range_count in
  // parse_range. With 11 values of C, 10 of gamma, 3 ratios and one epsilon the grid has 330
  // points.
  const long long nc = out.c_fixed ? 1 : range_count(out.log2c, ignored, "--log2c");
  // A linear kernel does not use gamma, so its axis counts as one value. build_axes collapses
  // under the same condition, and the two must stay in step for this count to match the grid
  // built.
  const bool collapsed = out.training.params.kernel_type == corvafit::linear || out.gamma_fixed;
  const long long ng = collapsed ? 1 : range_count(out.log2g, ignored, "--log2g");
  const long long nr = out.ratios.empty() ? 1 : static_cast<long long>(out.ratios.size());
  const long long np = out.p_searched ? range_count(out.log2p, ignored, "--log2p") : 1;
  if (nc * ng > max_grid_points || nc * ng * nr > max_grid_points ||
      nc * ng * nr * np > max_grid_points) {
    error = "more than " + std::to_string(max_grid_points) + " points in the grid (" +
            std::to_string(nc * ng * nr * np) + ")";
    return grid_parse_status::refused;
  }
  return grid_parse_status::ok;
}

}  // namespace

// Reads options up to the first word without a dash, which is taken as the training file. "-s 3
// --log2p=-8,-1,1 data" hands parse_options the program name, -s, 3 and data. When the status is
// ok, out.training.params stays filled for the caller.
grid_parse_status parse_grid_options(int argc, const char* const* argv, grid_request& out,
                                     std::string& error) {
  // Grid options go their own way; everything else reaches the trainer's parser in its order.
  std::vector<const char*> training_args = {argc > 0 ? argv[0] : "corvafit-grid"};
  bool log2c_given = false, log2g_given = false, ratio_given = false, fold_given = false;
  bool p_given = false;
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    if (argv[i][1] == '-') {
      const grid_parse_status status =
          apply_grid_option(argv[i], out, log2c_given, log2g_given, error);
      if (status != grid_parse_status::ok) return status;
      ++i;
      continue;
    }
    const char letter = argv[i][1];
    // Only notes that the letter appeared; the value is left to parse_options. The |= keeps a flag
    // set once later options follow.
    out.c_fixed |= letter == 'c';
    out.gamma_fixed |= letter == 'g';
    ratio_given |= letter == 'f';
    p_given |= letter == 'p';
    fold_given |= letter == 'v';
    training_args.push_back(argv[i]);
    // The value is taken without a look at its first character, so a negative number is not
    // mistaken for an option. If the last word lacks its value, i ends past argc, the checks below
    // are skipped and parse_options receives the option alone.
    if (i + 1 < argc) training_args.push_back(argv[i + 1]);
    i += 2;
  }
  // Here i stands at the training file, so a word after it is an error. One with a dash and more
  // is reported as a misplaced option, a lone "-" as an unexpected argument.
  if (i + 1 < argc) {
    if (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0') {
      error = std::string("options go before the training file (") + argv[i + 1] + " comes after " +
              argv[i] + ")";
      return grid_parse_status::refused;
    }
    error = std::string("unexpected argument after the training file: ") + argv[i + 1];
    return grid_parse_status::unknown_option;
  }
  // Without a training file nothing is added, and parse_options has to judge the list as it is.
  if (i < argc) training_args.push_back(argv[i]);

  switch (
      parse_options(static_cast<int>(training_args.size()), training_args.data(), out.training)) {
    case parse_status::ok:
      break;
    case parse_status::usage:
      return grid_parse_status::usage;
    case parse_status::unknown_option:
      error = "unknown option\n  option word: " + out.training.stopped_at;
      return grid_parse_status::unknown_option;
    case parse_status::no_memory:
      return grid_parse_status::no_memory;
    case parse_status::refused:
      error = out.training.value_error;
      return grid_parse_status::refused;
  }
  // Set after parse_options has filled out.training, so a grid run cross-validates whether or not
  // -v was given; the fold count is replaced only when it was not.
  out.training.validation_mode = true;
  if (!fold_given) out.training.fold_count = 5;
  const grid_parse_status status =
      check_request(out, log2c_given, log2g_given, ratio_given, p_given, error);
  // parse_options has succeeded by now, so the parameters it filled are released before the
  // refusal goes back.
  if (status != grid_parse_status::ok) corvafit::destroy_params(&out.training.params);
  return status;
}

namespace {

// exp2 gives infinity for an exponent of 1024 and 0 for one of -1080; both fail here, as would a
// NaN.
bool usable(double v) { return std::isfinite(v) && v > 0; }

// Touches out only once the range is accepted. If a later exponent is unusable, out holds the
// values before it, so its content counts only after a true return.
bool fill_axis(const log2_range& r, const char* name, const char* what,
               std::vector<axis_value>& out, std::string& error) {
  const long long n = range_count(r, error, name);
  if (n == 0) return false;
  out.clear();
  for (long long k = 0; k < n; ++k) {
    // Computed from k instead of adding the step repeatedly, so rounding errors do not pile up
    // along the axis. For -5,15,2, k = 3 gives exponent 1 and value 2.
    const double e = r.begin + static_cast<double>(k) * r.step;
    const double value = std::exp2(e);
    // 2^e past the double range would reach the trainer as infinity or 0, and -g 0 means the
    // default gamma there: such a point could not be pasted back.
    if (!usable(value)) {
      std::string text;
      append_real(text, e);
      error = std::string(name) + ": 2^" + text + " is not a usable " + what;
      return false;
    }
    out.push_back({e, value});
  }
  return true;
}

}  // namespace

// Each axis gets at least one entry, which point_at relies on when it divides by the axis sizes.
// Axes are filled in turn, so after a false return some may be set and others not.
bool build_axes(const grid_request& request, grid_axes& axes, std::string& error) {
  const corvafit::train_params& p = request.training.params;
  if (request.c_fixed) {
    // The exponent is derived from the value here, the reverse of fill_axis: -c 8 gives the pair
    // 3, 8. The value is stored as given, not recomputed from its rounded logarithm.
    axes.c = {{std::log2(p.C), p.C}};
  } else if (!fill_axis(request.log2c, "--log2c", "C", axes.c, error)) {
    return false;
  }
  // True for a linear kernel only: a gamma fixed with -g also makes an axis of one value, but does
  // not set this flag.
  axes.gamma_collapsed = p.kernel_type == corvafit::linear;
  if (request.gamma_fixed || axes.gamma_collapsed) {
    axes.gamma = {{std::log2(p.gamma), p.gamma}};
  } else if (!fill_axis(request.log2g, "--log2g", "gamma", axes.gamma, error)) {
    return false;
  }
  axes.ratios = request.ratios.empty() ? std::vector<double>{p.ratio} : request.ratios;
  axes.p_searched = request.p_searched;
  if (!request.p_searched) {
    axes.p = {{std::log2(p.p), p.p}};
  } else if (!fill_axis(request.log2p, "--log2p", "epsilon", axes.p, error)) {
    return false;
  }
  return true;
}

// With a largest |target| of 10 the bound is 40: end climbs -1, 1, 3, 5, 7 and stops, since 2^5 =
// 32 is too small and 2^7 = 128 is enough. Targets that are not finite are skipped, and if all are
// 0 the range is -5 to -1.
log2_range regression_c_range(const corvafit::problem& prob) {
  double largest = 0;
  for (int i = 0; i < prob.count; ++i)
    if (std::isfinite(prob.targets[i])) largest = std::max(largest, std::fabs(prob.targets[i]));
  double end = -1;
  // Bounded so that the axis stays far inside what the trainer takes.
  while (std::exp2(end) < 4 * largest && end < 99) end += 2;
  // end is odd throughout, so steps of 2 from -5 land on it exactly; at the cap of 99 the axis has
  // 53 values.
  return {-5, end, 2};
}

// Gamma varies fastest, then C, then epsilon, and the ratio slowest. With 10 gammas, 11 values of
// C and one epsilon, index 123 is gamma 3, C 12 % 11 = 1 and ratio 123 / 110 = 1, all counted from
// 0. The index must lie within the product of the axis sizes, as the ratio lookup has no modulo to
// bring it back in range.
grid_point point_at(const grid_axes& axes, long long index) {
  const auto ng = static_cast<long long>(axes.gamma.size());
  const auto nc = static_cast<long long>(axes.c.size());
  const auto np = static_cast<long long>(axes.p_count());
  const axis_value p =
      axes.p.empty() ? axis_value{0, 0} : axes.p[static_cast<size_t>((index / (ng * nc)) % np)];
  return {axes.c[static_cast<size_t>((index / ng) % nc)],
          axes.gamma[static_cast<size_t>(index % ng)],
          axes.ratios[static_cast<size_t>(index / (ng * nc * np))], p};
}

}  // namespace corvafit
