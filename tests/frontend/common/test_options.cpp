/*
 * Checks how the trainer's command line becomes an options object, and the two checks that follow
 * parsing. Most tests hand a table of argument lists to a small wrapper that calls the parser,
 * then compare the status, the fields and the file names, or the message. Parsing itself accepts
 * some values that make no sense for a run, such as zero folds; check_run judges those later, once
 * the number of instances is known, and check_after_training_file looks for options placed too
 * late. The parser may allocate weight arrays, which the wrapper releases with destroy_params.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "common/options.h"

namespace {

using corvafit::options;
using corvafit::parse_status;

// Runs the parser over "corvafit" followed by args.
struct parsed {
  parse_status status;
  options opts;

  // Builds an argv like the one main receives: the program name first and a null pointer last,
  // with the null left out of the count. The strings live only until the constructor returns, so
  // nothing that opts keeps may point into them.
  explicit parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "corvafit");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    status = corvafit::parse_options(static_cast<int>(args.size()), argv.data(), opts);
  }
  // Runs after failed parses too, so the parser has to leave the weight pointers in a state that
  // can be released.
  ~parsed() { corvafit::destroy_params(&opts.params); }
};

// Brackets around each argument make empty ones and embedded spaces visible in a failure message.
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

// Pins the defaults twice: against literal values, and against default_params, so that neither
// side can change alone.
TEST(parse_options, defaults_without_options) {
  parsed p({"train.txt"});
  ASSERT_EQ(p.status, parse_status::ok);
  const corvafit::train_params& q = p.opts.params;
  EXPECT_EQ(q.svm_type, corvafit::c_svc);
  EXPECT_EQ(q.kernel_type, corvafit::rbf);
  EXPECT_EQ(q.degree, 3);
  EXPECT_EQ(q.gamma, 0);
  EXPECT_EQ(q.coef0, 0);
  EXPECT_EQ(q.C, 1);
  EXPECT_EQ(q.nu, 0.5);
  EXPECT_EQ(q.p, 0.1);
  EXPECT_EQ(q.cache_size, 40);
  EXPECT_EQ(q.eps, 0.001);
  EXPECT_EQ(q.shrinking, 1);
  EXPECT_EQ(q.probability, 0);
  EXPECT_EQ(q.ratio, 0.05);
  EXPECT_EQ(q.weight_count, 0);
  EXPECT_EQ(q.weight_labels, nullptr);
  EXPECT_EQ(q.weight, nullptr);
  EXPECT_FALSE(p.opts.validation_mode);
  EXPECT_EQ(p.opts.fold_count, 0);

  // The command line starts from the library's defaults, which the Python package shares.
  const corvafit::train_params d = corvafit::default_params();
  // Both arrays list the fields in the same order, converted to double so that one loop can
  // compare them. A new parameter has to be added to both at the same position. The index printed
  // on failure tells which field differs.
  const double library[] = {double(d.svm_type),
                            double(d.kernel_type),
                            d.degree,
                            d.gamma,
                            d.coef0,
                            d.C,
                            d.nu,
                            d.p,
                            d.cache_size,
                            d.eps,
                            double(d.shrinking),
                            double(d.probability),
                            d.ratio,
                            double(d.weight_count)};
  const double command_line[] = {double(q.svm_type),
                                 double(q.kernel_type),
                                 q.degree,
                                 q.gamma,
                                 q.coef0,
                                 q.C,
                                 q.nu,
                                 q.p,
                                 q.cache_size,
                                 q.eps,
                                 double(q.shrinking),
                                 double(q.probability),
                                 q.ratio,
                                 double(q.weight_count)};
  for (size_t i = 0; i < std::size(library); ++i) EXPECT_EQ(library[i], command_line[i]) << i;
  // The weight pointers do not fit into the arrays of doubles and are checked on their own.
  EXPECT_EQ(d.weight_labels, nullptr);
  EXPECT_EQ(d.weight, nullptr);
}

TEST(parse_options, each_option_sets_its_field) {
  struct field_case {
    std::vector<std::string> args;
    // A plain function pointer is enough because the lambdas capture nothing. Its return type must
    // match exactly, so lambdas that read an integer field state -> double.
    double (*get)(const options&);
    double expected;
  };
  const auto svm_type = [](const options& o) -> double { return o.params.svm_type; };
  const auto shrinking = [](const options& o) -> double { return o.params.shrinking; };
  const auto cost = [](const options& o) { return o.params.C; };
  const auto folds = [](const options& o) -> double { return o.fold_count; };
  const auto kernel = [](const options& o) -> double { return o.params.kernel_type; };
  const field_case cases[] = {
      {{"-s", "3"}, svm_type, 3},
      {{"-t", "0"}, kernel, 0},
      {{"-d", "2.5"}, [](const options& o) { return o.params.degree; }, 2.5},
      {{"-g", "0.25"}, [](const options& o) { return o.params.gamma; }, 0.25},
      {{"-r", "-1"}, [](const options& o) { return o.params.coef0; }, -1},
      {{"-c", "10"}, cost, 10},
      {{"-n", "0.2"}, [](const options& o) { return o.params.nu; }, 0.2},
      {{"-p", "0.5"}, [](const options& o) { return o.params.p; }, 0.5},
      {{"-m", "100"}, [](const options& o) { return o.params.cache_size; }, 100},
      {{"-e", "1e-5"}, [](const options& o) { return o.params.eps; }, 1e-5},
      {{"-h", "0"}, shrinking, 0},
      {{"-b", "1"}, [](const options& o) -> double { return o.params.probability; }, 1},
      {{"-f", "0.1"}, [](const options& o) { return o.params.ratio; }, 0.1},
      {{"-v", "5"}, folds, 5},
      // Only the second character selects the option.
      {{"-cost", "10"}, cost, 10},
      {{"-heuristics", "0"}, shrinking, 0},
      {{"-svm", "2"}, svm_type, 2},
      // The last value wins.
      {{"-c", "1", "-c", "2"}, cost, 2},
      // atoi and atof: leading space, the longest numeric prefix, 0 for text.
      {{"-s", "  3abc"}, svm_type, 3},
      // Formulations and kernels by name, as the model file and the usage text write them.
      {{"-s", "nu_svc"}, svm_type, 1},
      {{"-s", "one-class"}, svm_type, 2},
      {{"-s", "epsilon-SVR"}, svm_type, 3},
      {{"-s", "nu_svr"}, svm_type, 4},
      {{"-s", "C-SVC"}, svm_type, 0},
      {{"-t", "linear"}, kernel, 0},
      {{"-t", "poly"}, kernel, 1},
      {{"-t", "polynomial"}, kernel, 1},
      {{"-t", "RBF"}, kernel, 2},
      {{"-t", "sigmoid"}, kernel, 3},
      {{"-t", "rbf", "-t", "1"}, kernel, 1},
      {{"-v", "2.9"}, folds, 2},
      {{"-c", "0x10"}, cost, 16},
      {{"-c", "1e1000"}, cost, HUGE_VAL},
      {{"-c", "12e"}, cost, 12},
      // Beyond the int range an integer saturates instead of wrapping into an accepted value.
      {{"-h", "4294967297"}, shrinking, INT_MAX},
      {{"-s", "-99999999999"}, svm_type, INT_MIN},
  };
  // Each case gets a training file appended, since options alone are a usage error. The value
  // 4294967297 shows why large integers matter: it is 2^32 + 1 and would wrap to 1, a valid
  // setting for -h, whereas the saturated INT_MAX can still be told apart.
  for (const field_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("data");
    parsed p(args);
    ASSERT_EQ(p.status, parse_status::ok) << "input: " << join(args);
    // Exact equality is intended: the parsed text and the literal in the table have to give the
    // same double.
    EXPECT_EQ(c.get(p.opts), c.expected) << "input: " << join(args);
    EXPECT_EQ(p.opts.input_file_name, "data") << "input: " << join(args);
  }
}

// A fold count of 0 is also the default, so the count cannot tell whether -v was given; the
// separate flag does. The parser accepts 0 here and leaves the refusal to check_run.
TEST(parse_options, v_turns_on_validation_mode) {
  parsed p({"-v", "0", "data"});
  ASSERT_EQ(p.status, parse_status::ok);
  EXPECT_TRUE(p.opts.validation_mode);
  EXPECT_EQ(p.opts.fold_count, 0);
}

// Labels and weights are two parallel arrays in command-line order. A repeated label is kept as a
// second entry and not merged, other options may stand in between, and a label is read up to its
// first non-digit, so -w7x means class 7.
TEST(parse_options, weights_append_in_order) {
  struct weight_case {
    std::vector<std::string> args;
    std::vector<int> labels;
    std::vector<double> weights;
  };
  const weight_case cases[] = {
      {{"-w1", "5", "-w-1", "0.5"}, {1, -1}, {5, 0.5}},
      {{"-w3", "1", "-w3", "2"}, {3, 3}, {1, 2}},
      {{"-w7x", "2"}, {7}, {2}},
      {{"-w2", "1", "-c", "4", "-w5", "3", "-w9", "0.25"}, {2, 5, 9}, {1, 3, 0.25}},
  };
  for (const weight_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("data");
    parsed p(args);
    ASSERT_EQ(p.status, parse_status::ok) << "input: " << join(args);
    const corvafit::train_params& q = p.opts.params;
    // The count has to be right before it is used to build vectors from the raw arrays below, or
    // they would be read past their end.
    ASSERT_EQ(q.weight_count, static_cast<int>(c.labels.size())) << "input: " << join(args);
    EXPECT_EQ(std::vector<int>(q.weight_labels, q.weight_labels + q.weight_count), c.labels)
        << "input: " << join(args);
    EXPECT_EQ(std::vector<double>(q.weight, q.weight + q.weight_count), c.weights)
        << "input: " << join(args);
  }
}

TEST(parse_options, file_names) {
  // A path of 8001 characters, far longer than a typical fixed buffer, must come through uncut in
  // both the input name and the derived model name.
  const std::string long_name = std::string(3000, 'd') + "/" + std::string(5000, 'n');
  struct name_case {
    std::vector<std::string> args;
    std::string input;
    std::string model;
  };
  // Without a second name the model file is the last path component of the training file plus
  // .model, so it lands in the current directory and not beside the data. For dir/ that component
  // is empty, which leaves just .model.
  const name_case cases[] = {
      {{"train.txt"}, "train.txt", "train.txt.model"},
      {{"dir/sub/train.txt"}, "dir/sub/train.txt", "train.txt.model"},
      {{"/abs/train"}, "/abs/train", "train.model"},
      {{"train.txt", "out.mdl", "extra"}, "train.txt", "out.mdl"},
      // Only '/' separates path components.
      {{"a\\b\\c.txt"}, "a\\b\\c.txt", "a\\b\\c.txt.model"},
      {{"dir/"}, "dir/", ".model"},
      // Options after the training file are names, not options.
      {{"data", "-c", "10"}, "data", "-c"},
      {{"-c", "2", "data", "-c"}, "data", "-c"},
      {{long_name}, long_name, std::string(5000, 'n') + ".model"},
  };
  for (const name_case& c : cases) {
    parsed p(c.args);
    // The message is cut to 80 characters because of the case with the very long name.
    ASSERT_EQ(p.status, parse_status::ok) << "input: " << join(c.args).substr(0, 80);
    EXPECT_EQ(p.opts.input_file_name, c.input) << "input: " << join(c.args).substr(0, 80);
    EXPECT_EQ(p.opts.model_file_name, c.model) << "input: " << join(c.args).substr(0, 80);
  }
}

TEST(parse_options, usage_errors) {
  struct error_case {
    std::vector<std::string> args;
    parse_status expected;
  };
  // The parser stops at the first word that is not an option. That is why data x -c is fine,
  // although a trailing -c before any file name is an error. Option letters are case-sensitive, so
  // -C is unknown.
  const error_case cases[] = {
      {{}, parse_status::usage},
      {{"-c", "10"}, parse_status::usage},
      // An option as the last argument has no value word.
      {{"-c"}, parse_status::usage},
      {{"data", "x", "-c"}, parse_status::ok},
      {{"-c", "10", "-x", "1", "data"}, parse_status::unknown_option},
      {{"-", "1", "data"}, parse_status::unknown_option},
      {{"-a", "1", "data"}, parse_status::unknown_option},
      {{"-C", "1", "data"}, parse_status::unknown_option},
      // The letter is judged before the missing value.
      {{"-x"}, parse_status::unknown_option},
      // A weight already stored is released on the way out.
      {{"-w1", "2", "-w2", "3", "-c"}, parse_status::usage},
      {{"-w1", "2", "-q", "3", "data"}, parse_status::unknown_option},
  };
  for (const error_case& c : cases) {
    parsed p(c.args);
    EXPECT_EQ(p.status, c.expected) << "input: " << join(c.args);
    if (p.status != parse_status::ok) {
      // A failed parse must leave no weights behind. The pointers have to be null as well as the
      // count 0, since the wrapper's destructor still passes them to destroy_params.
      EXPECT_EQ(p.opts.params.weight_count, 0) << "input: " << join(c.args);
      EXPECT_EQ(p.opts.params.weight_labels, nullptr) << "input: " << join(c.args);
      EXPECT_EQ(p.opts.params.weight, nullptr) << "input: " << join(c.args);
    }
  }
}

// Values whose reading (0, or the part before a comma) no one can have meant are refused with
// what to write instead; nothing stays allocated.
TEST(parse_options, values_no_one_means_are_refused) {
  struct refused_case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message repeats the option and the value as typed and then says how to write it. For a
  // decimal comma it builds the corrected number: 0,5 is read as 0 and the suggestion is 0.5.
  const refused_case cases[] = {
      {{"-t", "rbff"},
       "-t rbff: not a kernel: give linear, polynomial (poly), rbf, sigmoid or 0 to 3"},
      {{"-s", "svr"},
       "-s svr: not a formulation: give c_svc, nu_svc, one_class, epsilon_svr, nu_svr or 0 to 4"},
      {{"-c", "abc"}, "-c abc: not a number (read as a number it would be 0)"},
      {{"-r", ""}, "-r : not a number (read as a number it would be 0)"},
      {{"-v", "five"}, "-v five: not a number (read as a number it would be 0)"},
      {{"-g", "0,5"},
       "-g 0,5: read only up to the comma, as 0; write the number with a decimal point (0.5)"},
      {{"-c", "1,5"},
       "-c 1,5: read only up to the comma, as 1; write the number with a decimal point (1.5)"},
      // The usage text writes -wi: the i stands for the label.
      {{"-w1", "2", "-wi", "2"},
       "-wi: the class label goes in place of i (-w1 2 weights class 1 by 2)"},
      {{"-w", "2"}, "-w: the class label goes in place of i (-w1 2 weights class 1 by 2)"},
      {{"-w1", "x"}, "-w1 x: not a number (read as a number it would be 0)"},
  };
  for (const refused_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("data");
    parsed p(args);
    EXPECT_EQ(p.status, parse_status::refused) << "input: " << join(args);
    EXPECT_EQ(p.opts.value_error, c.message) << "input: " << join(args);
    // The case -w1 2 -wi 2 has stored one weight before the refusal, so this shows that it is
    // released again.
    EXPECT_EQ(p.opts.params.weight_count, 0) << "input: " << join(args);
    EXPECT_EQ(p.opts.params.weight, nullptr) << "input: " << join(args);
  }
  // A number with more after it keeps its reading, with a warning.
  parsed kept({"-c", "10x", "-t", "2.5", "-g", "1,", "data"});
  ASSERT_EQ(kept.status, parse_status::ok);
  EXPECT_EQ(kept.opts.params.C, 10);
  EXPECT_EQ(kept.opts.params.kernel_type, 2);
  EXPECT_EQ(kept.opts.params.gamma, 1);
  // One warning for each of the three values: 10x is read as 10, 2.5 as kernel 2, and "1," as 1.
  // The last is not taken for a decimal comma, because no digit follows it.
  EXPECT_EQ(kept.opts.warnings.size(), 3u);
}

// Options after the training file are parsed as names without an error, so a separate check has to
// catch them. A lone - and a name such as ./-c are accepted. The hint about ./-c appears when the
// option stands where the model file would and a further word follows it.
TEST(check_after_training_file, options_there_are_refused) {
  struct after_case {
    std::vector<std::string> args;
    std::string error;  // empty: no refusal
  };
  const after_case cases[] = {
      {{"data"}, ""},
      {{"data", "m.model", "extra"}, ""},
      {{"data", "./-c", "10"}, ""},
      {{"data", "-"}, ""},
      {{"data", "-c", "10"},
       "Error: options go before the training file (-c 10 comes after data; write ./-c for a model "
       "file of that name)"},
      {{"data", "m.model", "-c", "8"},
       "Error: options go before the training file (-c 8 comes after data)"},
      {{"-v", "5", "data", "-c"},
       "Error: options go before the training file (-c comes after data)"},
  };
  for (const after_case& c : cases) {
    parsed p(c.args);
    ASSERT_EQ(p.status, parse_status::ok) << "input: " << join(c.args);
    EXPECT_EQ(corvafit::check_after_training_file(p.opts), c.error) << "input: " << join(c.args);
  }
}

// Reuses one options object to show that nothing survives from the first parse: the cost, the
// weights, the validation flag and the model name must all be set anew.
TEST(parse_options, parsing_twice_starts_from_the_defaults) {
  options opts;
  // This array has no null at its end, so the parser has to go by the count of 9.
  const char* first[] = {"corvafit", "-c", "9", "-w1", "2", "-v", "3", "a", "b"};
  ASSERT_EQ(corvafit::parse_options(9, first, opts), parse_status::ok);
  // The weight from -w1 has to be released before the object is parsed into again, because the
  // second parse starts from empty weights.
  corvafit::destroy_params(&opts.params);
  const char* second[] = {"corvafit", "c"};
  ASSERT_EQ(corvafit::parse_options(2, second, opts), parse_status::ok);
  EXPECT_EQ(opts.params.C, 1);
  EXPECT_EQ(opts.params.weight_count, 0);
  EXPECT_FALSE(opts.validation_mode);
  EXPECT_EQ(opts.model_file_name, "c.model");
  corvafit::destroy_params(&opts.params);
}

TEST(usage_text, lines_are_complete) {
  const std::string text = corvafit::usage_text;
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // Takes one line per line feed and moves start behind it. When no line feed is left, start
  // equals the size of the text only if nothing follows the last one, which is what the check
  // after the loop relies on.
  for (std::string::size_type nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the last line must end with a line feed";
  // Has to stop the test on failure, as lines up to index 25 are read below.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "Usage: corvafit [options] training_set_file [model_file]");
  EXPECT_EQ(lines[3], "\t0 -- C-SVC");
  EXPECT_EQ(lines[22],
            "-b probability_estimates: whether to train a SVC or SVR model for probability "
            "estimates, 0 or 1 (default 0)");
  EXPECT_EQ(lines[25], "-f ratio");
}

// The ratio must be greater than 0 and at most 1, so 1e-300 and 1 pass while 0, 1.0000001, nan and
// inf do not. Validation needs at least 2 folds and more than one instance; 1x is read as 1 and
// refused for that reason. Without -v a single instance is enough.
TEST(check_run, settings_left_to_the_front_end) {
  struct run_case {
    std::vector<std::string> args;
    int count;
    bool refused;
  };
  const run_case cases[] = {
      {{}, 1, false},
      {{"-f", "1"}, 5, false},
      {{"-f", "1e-300"}, 5, false},
      {{"-f", "0"}, 5, true},
      {{"-f", "-0.1"}, 5, true},
      {{"-f", "1.0000001"}, 5, true},
      {{"-f", "nan"}, 5, true},
      {{"-f", "inf"}, 5, true},
      {{"-v", "2"}, 2, false},
      {{"-v", "1"}, 100, true},
      {{"-v", "0"}, 100, true},
      {{"-v", "-3"}, 100, true},
      {{"-v", "1x"}, 100, true},
      {{"-v", "5"}, 1, true},
      // More folds than instances leaves folds empty, which is allowed.
      {{"-v", "10"}, 3, false},
  };
  for (const run_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("data");
    parsed p(args);
    ASSERT_EQ(p.status, parse_status::ok) << "input: " << join(args);
    // A null message means that the run may go ahead. The object returned by check_run is gone
    // after this statement, so the message has to point to text that outlives it.
    const char* message = corvafit::check_run(p.opts, c.count).message;
    EXPECT_EQ(message != nullptr, c.refused)
        << "input: " << join(args) << " count " << c.count
        << (message != nullptr ? std::string(" -> ") + message : std::string());
  }
}

}  // namespace
