// What the programs refuse to write: files of another kind, settings and models that are not
// numbers, aliased outputs of the grid; and the reasons their messages give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;
using test_support::slurp;
using test_support::spill;

const std::string trainer = shell_quote(CORVAFIT_BIN);
const std::string grid = shell_quote(CORVAFIT_GRID_BIN);
const std::string predict = shell_quote(CORVAFIT_PREDICT_BIN);
const std::string scale = shell_quote(CORVAFIT_SCALE_BIN);
const std::string convert = shell_quote(CORVAFIT_CONVERT_BIN);
const std::string local = shell_quote(CORVAFIT_LOCAL_BIN);

// Two classes apart on the first feature, small enough for every formulation.
const std::string small_set =
    "1 1:0.5 2:-1\n-1 1:-0.5 2:1\n1 1:0.9 2:0.1\n-1 1:0.1 2:-0.3\n1 1:0.7 2:0.2\n"
    "-1 1:-0.2 2:0.4\n1 1:0.8 2:-0.6\n-1 1:-0.9 2:0.3\n1 1:0.4 2:0.9\n-1 1:-0.6 2:-0.8\n";

class output_guard : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    spill(dir_ / "train.txt", small_set);
  }
  test_support::shell_result run(const std::string& command) {
    return test_support::run_in(dir_, command);
  }
  test_support::temp_dir tmp_{"/tmp/corvafit-guard-"};
  const fs::path& dir_ = tmp_.path;
};

// Feature values near the largest double overflow the kernel: the offsets come out infinite or
// not a number, and no model may be written from them.
TEST_F(output_guard, a_training_with_non_finite_results_writes_no_model) {
  spill(dir_ / "big.txt",
        "1 1:1e308 2:-1e308\n-1 1:-1e308 2:1e308\n1 1:9e307 2:1e308\n-1 1:1 2:-1e308\n");
  const std::string message =
      "Error: training produced non-finite values; the feature values are too large (scale the "
      "data with corvafit-scale)\n";
  for (const char* kernel : {"0", "1", "2"}) {
    SCOPED_TRACE(kernel);
    auto r = run(trainer + " -t " + kernel + " big.txt big.model");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_FALSE(fs::exists(dir_ / "big.model"));

    r = run(grid + " -t " + kernel + " -c 1 -g 1 -v 2 --train=best.model big.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "best.model"));
  }
}

// On data within [-1, 1] nothing overflows from the values: the message names the kernel and
// its settings instead of advising to scale.
TEST_F(output_guard, non_finite_results_on_scaled_data_name_the_kernel) {
  struct case_ {
    const char* options;
    std::string cause;
  };
  const case_ cases[] = {
      {"-t 1 -d 2.5",
       "the polynomial kernel with degree 2.5, gamma 0.5 and coef0 0 (C 1); a degree that is not "
       "a whole number has no value where gamma*u'*v + coef0 is negative"},
      {"-t 1 -g 1e200", "the polynomial kernel with degree 3, gamma 1e+200 and coef0 0 (C 1)"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string message =
        "Error: training produced non-finite values with every feature value within [-1, 1]: "
        "the cause is " +
        c.cause + " (give other settings or another kernel)\n";
    auto r = run(trainer + " " + c.options + " train.txt m.model");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_FALSE(fs::exists(dir_ / "m.model"));
    r = run(std::string(CORVAFIT_LOCAL_BIN) + " -b 1 " + c.options + " train.txt train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, message);
  }
}

// A class weight of 0 is a setting like any other, but the offsets of its pairs come out
// infinite: cross-validation predicts with them, training says why it writes no model.
TEST_F(output_guard, a_class_weight_of_zero_says_why_no_model_is_written) {
  EXPECT_EQ(run(trainer + " -w1 0 -v 2 train.txt").code, 0);
  const auto r = run(trainer + " -w1 0 train.txt m.model");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: training produced non-finite values: a class weight of 0 leaves the offset of "
            "that class's pairs infinite (leave the class out of the training file, or give it a "
            "small positive weight)\n");
  EXPECT_FALSE(fs::exists(dir_ / "m.model"));
}

// nu = 0 passes the parameter check, but no coefficient is left to carry the offset: the
// message names nu, not the feature values.
TEST_F(output_guard, nu_of_zero_says_why_no_model_is_written) {
  for (const char* type : {"1", "2", "4"}) {
    const auto r = run(trainer + " -s " + type + " -n 0 train.txt m.model");
    EXPECT_EQ(r.code, 1) << "-s " << type;
    EXPECT_EQ(r.err,
              "Error: training produced non-finite values: nu = 0 leaves every coefficient at 0 "
              "(give nu a value above 0)\n")
        << "-s " << type;
    EXPECT_FALSE(fs::exists(dir_ / "m.model")) << "-s " << type;
  }
}

TEST(model_is_finite, looks_at_offsets_coefficients_and_probability_parameters) {
  const double x[][2] = {{0.5, -1}, {-0.5, 1}, {0.9, 0.1}, {0.1, -0.3}, {0.7, 0.2}, {-0.2, 0.4}};
  std::vector<std::vector<corvafit::sparse_entry>> rows;
  std::vector<const corvafit::sparse_entry*> pointers;
  std::vector<double> targets;
  for (int i = 0; i < 6; ++i) {
    rows.push_back({{1, x[i][0]}, {2, x[i][1]}, {-1, 0}});
    targets.push_back(i % 2 == 0 ? 1 : -1);
  }
  for (const auto& r : rows) pointers.push_back(r.data());
  const corvafit::problem prob{6, targets.data(), pointers.data()};
  corvafit::train_params params = test_support::default_params();
  params.probability = 1;
  corvafit::model* m = corvafit::train_model(prob, params);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->probA, nullptr);
  EXPECT_TRUE(corvafit::model_is_finite(m));
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (const double v : bad) {
    for (double* slot : {&m->rho[0], &m->coef[0][m->total_sv - 1], &m->probA[0], &m->probB[0]}) {
      const double kept = *slot;
      *slot = v;
      EXPECT_FALSE(corvafit::model_is_finite(m));
      *slot = kept;
    }
  }
  EXPECT_TRUE(corvafit::model_is_finite(m));
  corvafit::destroy_model(m);
}

TEST_F(output_guard, a_failed_model_write_says_why) {
  auto r = run(trainer + " train.txt no-such-dir/m");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: can't write model file no-such-dir/m: No such file or directory\n");
  r = run(trainer + " train.txt /dev/full");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: can't write model file /dev/full: No space left on device\n");
}

// The "train then test" slip and its relatives: an output never replaces a file of another
// kind, and the refusal comes before any work. The same outputs replace a file of their own
// kind, or an empty one.
TEST_F(output_guard, an_output_never_replaces_a_file_of_another_kind) {
  ASSERT_EQ(run(trainer + " train.txt m.model").code, 0);
  ASSERT_EQ(run(predict + " train.txt m.model p.txt").code, 0);
  ASSERT_EQ(run(scale + " -s r.txt train.txt > scaled.txt").code, 0);
  ASSERT_EQ(run(grid + " --log2c=0,1,1 --log2g=0,0,1 -v 2 --out=t.tsv --svg=h.svg train.txt").code,
            0);
  spill(dir_ / "test.txt", small_set);
  spill(dir_ / "a.csv", "1,0.5,0.25\n-1,0.25,0.5\n");
  spill(dir_ / "notes.txt", "my notes\n");
  spill(dir_ / "data.gz", std::string("\x1f\x8b\x08\x00", 4));
  spill(dir_ / "empty.txt", "");
  // A first instance without features reads as a prediction; the lines after it tell, even
  // when the first with features lies beyond the first few hundred bytes.
  spill(dir_ / "bare.txt", "1\n-1 1:0.5 2:1\n1 1:0.2\n");
  std::string far;
  for (int i = 0; i < 400; ++i) far += i % 2 == 0 ? "1\n" : "-1\n";
  spill(dir_ / "far.txt", far + "1 2:0.5\n");
  const char* const files[] = {"train.txt",  "test.txt", "m.model", "p.txt",     "r.txt",
                               "t.tsv",      "h.svg",    "a.csv",   "notes.txt", "data.gz",
                               "scaled.txt", "bare.txt", "far.txt"};
  std::vector<std::string> before;
  for (const char* f : files) before.push_back(slurp(dir_ / f));

  struct kind_case {
    std::string command;  // writes to the file named target
    std::string own;      // a file it may replace
    std::string noun;     // how the refusal names the output's kind
  };
  const kind_case cases[] = {
      {trainer + " train.txt target", "m.model", "a model file"},
      {predict + " train.txt m.model target", "p.txt", "a predictions file"},
      {local + " train.txt train.txt target", "p.txt", "a predictions file"},
      {scale + " -s target train.txt", "r.txt", "a range file"},
      {convert + " a.csv target", "test.txt", "a data file"},
      {grid + " --log2c=0,1,1 --log2g=0,0,1 -v 2 --out=target train.txt", "t.tsv",
       "a corvafit-grid table"},
      {grid + " --log2c=0,1,1 --log2g=0,0,1 -v 2 --svg=target train.txt", "h.svg", "an SVG file"},
      {grid + " --log2c=0,1,1 --log2g=0,0,1 -v 2 --train=target train.txt", "m.model",
       "a model file"},
  };
  const std::pair<std::string, std::string> others[] = {
      {"test.txt", "a training file"},
      {"bare.txt", "a training file"},
      {"far.txt", "a training file"},
      {"m.model", "a model file"},
      {"p.txt", "a predictions file"},
      {"r.txt", "a range file"},
      {"t.tsv", "a corvafit-grid table"},
      {"h.svg", "an SVG file"},
      {"a.csv", "a CSV file"},
      {"notes.txt", "a file of another kind"},
      {"data.gz", "a compressed file"},
  };
  for (const kind_case& c : cases) {
    std::string own_words;
    for (const auto& [name, words] : others)
      if (name == c.own) own_words = words;
    for (const auto& [name, words] : others) {
      // An input named as the output is refused as the same file, before its kind is judged.
      if (words == own_words || c.command.find(" " + name + " ") != std::string::npos) continue;
      SCOPED_TRACE(c.command + " over " + name);
      std::string command = c.command;
      command.replace(command.find("target"), 6, name);
      const auto r = run(command + " > out.txt");
      EXPECT_EQ(r.code, 1);
      // Removing is advised only for the programs' own outputs, never for what may be data.
      const bool ours = words != "a training file" && words != "a CSV file" &&
                        words != "a file of another kind" && words != "a compressed file";
      EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                "Error: " + name + " exists and looks like " + words + ", not " + c.noun +
                    (ours ? "; give another name or remove it\n" : "; give another name\n"));
      EXPECT_EQ(slurp(dir_ / "out.txt"), "") << "nothing computed";
    }
    for (const std::string& own : {c.own, std::string("empty.txt")}) {
      SCOPED_TRACE(c.command + " over " + own);
      const fs::path copy = dir_ / "copy";
      fs::copy_file(dir_ / own, copy, fs::copy_options::overwrite_existing);
      std::string command = c.command;
      command.replace(command.find("target"), 6, "copy");
      const auto r = run(command + " > /dev/null");
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_FALSE(slurp(copy).empty());
      fs::remove(copy);
    }
  }
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(slurp(dir_ / files[i]), before[i]) << files[i] << " changed";
}

TEST_F(output_guard, standard_output_onto_the_input_says_the_shell_emptied_it) {
  spill(dir_ / "x", small_set);
  auto r = run(scale + " x > x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: standard output is the input x, which the shell emptied before the program "
            "started (\"> file\" empties the file first); write the output to another name\n");
  // Appending leaves the file as it was: that is the other refusal.
  spill(dir_ / "x", small_set);
  r = run(scale + " x >> x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: the output (standard output) is the same file as the input x; refusing to "
            "overwrite it\n");
  EXPECT_EQ(slurp(dir_ / "x"), small_set);
}

// Settings that are not finite numbers (and negative class weights) would reach the model as
// infinities or NaN: refused after the usual checks, naming the option, with no model written.
TEST_F(output_guard, settings_that_are_not_finite_numbers_are_refused) {
  struct setting_case {
    std::string options;
    std::string refusal;
  };
  const setting_case cases[] = {
      {"-g nan", "Error: gamma is not a finite number\n  from: -g nan\n"},
      {"-g inf", "Error: gamma is not a finite number\n  from: -g inf\n"},
      {"-c inf", "Error: C is not a finite number\n  from: -c inf\n"},
      {"-c 1e999", "Error: C is not a finite number\n  from: -c 1e999\n"},
      {"-r nan", "Error: coef0 is not a finite number\n  from: -r nan\n"},
      {"-d nan", "Error: degree is not a finite number\n  from: -d nan\n"},
      {"-t 1 -d inf", "Error: degree is not a finite number\n  from: -d inf\n"},
      {"-n nan", "Error: nu is not a finite number\n  from: -n nan\n"},
      {"-p nan", "Error: p is not a finite number\n  from: -p nan\n"},
      {"-m inf", "Error: cache_size is not a finite number\n  from: -m inf\n"},
      {"-e inf", "Error: eps is not a finite number\n  from: -e inf\n"},
      {"-w1 nan",
       "Error: a class weight (-wi) must be a finite number of 0 or more\n"
       "  from: -w1 nan\n"},
      {"-w1 2 -w-1 -1 -w1 3",
       "Error: a class weight (-wi) must be a finite number of 0 or more\n  from: -w-1 -1\n"},
      {"-w1 inf",
       "Error: a class weight (-wi) must be a finite number of 0 or more\n"
       "  from: -w1 inf\n"},
      // The usual checks come first.
      {"-e nan", "Error: eps <= 0\n  from: -e nan\n"},
      {"-s 3 -p nan", "Error: p < 0\n  from: -p nan\n"},
      {"-c 1e999x",
       "Error: C is not a finite number\n  from: -c 1e999x (the value used is 1e999; the rest "
       "(\"x\") is ignored)\n"},
  };
  for (const setting_case& c : cases) {
    SCOPED_TRACE(c.options);
    auto r = run(trainer + " " + c.options + " train.txt m.model");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_FALSE(fs::exists(dir_ / "m.model"));
    r = run(trainer + " " + c.options + " -v 2 train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.refusal);
    r = run(grid + " -v 2 " + c.options + " --out=t.tsv train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_FALSE(fs::exists(dir_ / "t.tsv"));
  }
  // The values that stay allowed.
  for (const char* allowed : {"-w1 0", "-g 0", "-w1 1e300"}) {
    SCOPED_TRACE(allowed);
    const auto r = run(trainer + " " + allowed + " -v 2 train.txt");
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A grid of two C values on one gamma, with 2-fold cross-validation: fast on the small set.
// Local rows, as written when the grid had no other kind: their figures are lone -v runs.
const std::string small_grid = " --cv=local --log2c=0,1,1 --log2g=0,0,1 -v 2 ";

// Two data sets of one size whose figures differ, so that a table of one resumed for the other
// would show wrong figures.
std::string two_class_set(int flip) {
  std::string s;
  test_support::splitmix64 random(static_cast<uint64_t>(flip) + 7);
  for (int i = 0; i < 40; ++i) {
    const double x = random.uniform(-1, 1), y = random.uniform(-1, 1);
    const bool positive = flip == 0 ? x + 0.3 * y > 0 : x * y > 0;
    char line[64];
    std::snprintf(line, sizeof(line), "%d 1:%.3f 2:%.3f\n", positive ? 1 : -1, x, y);
    s += line;
  }
  return s;
}

// A pipe is hashed from what the reader took from it, not from what is left in it afterwards.
TEST_F(output_guard, a_piped_training_file_is_known_by_what_was_read) {
  spill(dir_ / "a.txt", two_class_set(0));
  spill(dir_ / "b.txt", two_class_set(1));
  auto r = run("cat a.txt | " + grid + small_grid + "--out=t.tsv /dev/stdin");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string table = slurp(dir_ / "t.tsv");
  // The regular file resumes the piped table: one data set, one hash.
  r = run(grid + small_grid + "--out=t.tsv a.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "t.tsv"), table);
  r = run("cat b.txt | " + grid + small_grid + "--out=t.tsv /dev/stdin");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another data file"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir_ / "t.tsv"), table);
  // And a fresh piped table holds the second file's own figures.
  r = run("cat b.txt | " + grid + small_grid + "--out=u.tsv /dev/stdin");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* c : {"1", "2"}) {
    const auto lone = run(trainer + " -v 2 -g 1 -c " + c + " b.txt");
    ASSERT_EQ(lone.code, 0);
    EXPECT_NE(r.out.find("\t" + std::string(c) + "\t1\t" + lone.out), std::string::npos)
        << r.out << lone.out;
  }
}

TEST_F(output_guard, grid_outputs_that_are_one_file_are_refused_with_the_table_intact) {
  ASSERT_EQ(run(grid + small_grid + "--out=t.tsv train.txt").code, 0);
  const std::string table = slurp(dir_ / "t.tsv");
  fs::create_symlink("t.tsv", dir_ / "link");
  const std::pair<std::string, std::string> cases[] = {
      {"--out=t.tsv --svg=./t.tsv", "the outputs t.tsv and ./t.tsv are the same file"},
      {"--out=t.tsv --train=link", "the outputs t.tsv and link are the same file"},
      {"--svg=link --train=t.tsv", "the outputs link and t.tsv are the same file"},
      {"--out=new.tsv --svg=./new.tsv", "the outputs new.tsv and ./new.tsv are the same file"},
  };
  for (const auto& [outputs, message] : cases) {
    SCOPED_TRACE(outputs);
    const auto r = run(grid + small_grid + outputs + " train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: " + message + "; give each output its own name\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir_ / "t.tsv"), table);
    EXPECT_FALSE(fs::exists(dir_ / "new.tsv"));
  }
}

// A resumed figure is one the program could have written: a finite number in its metric's
// range, in the program's own spelling.
TEST_F(output_guard, grid_resume_refuses_tampered_figures) {
  ASSERT_EQ(run(grid + small_grid + "--out=t.tsv train.txt").code, 0);
  const std::string table = slurp(dir_ / "t.tsv");
  const size_t row = table.find("\n0\t0\t");
  ASSERT_NE(row, std::string::npos);
  const size_t figure = table.rfind('\t', table.find('\n', row + 1)) + 1;
  const size_t end = table.find('\n', figure);
  const std::string long_digits(100000, '9');
  for (const std::string& bad : {std::string("nan"), std::string("inf"), std::string("1e999"),
                                 std::string("-1"), std::string("1000"), std::string("0x1p6"),
                                 std::string("50.0"), std::string(" 50"), long_digits}) {
    SCOPED_TRACE(bad.substr(0, 10));
    const std::string tampered = table.substr(0, figure) + bad + table.substr(end);
    spill(dir_ / "t.tsv", tampered);
    const auto r = run(grid + small_grid + "--out=t.tsv train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("t.tsv:3: a figure that this program does not write"), std::string::npos)
        << r.err.substr(0, 200);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir_ / "t.tsv"), tampered);
  }
  // A figure in the program's spelling is taken as it stands.
  spill(dir_ / "t.tsv", table.substr(0, figure) + "12.5" + table.substr(end));
  const auto r = run(grid + small_grid + "--out=t.tsv train.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\t12.5\n"), std::string::npos) << r.out;

  // Regression: the mean squared error is not negative, the squared correlation at most 1.
  ASSERT_EQ(run(grid + small_grid + "-s 3 --out=r.tsv train.txt").code, 0);
  const std::string regression = slurp(dir_ / "r.tsv");
  const size_t last_row = regression.rfind('\n', regression.size() - 2) + 1;
  std::vector<std::string> fields;
  for (size_t at = last_row; at < regression.size();) {
    const size_t tab = std::min(regression.find_first_of("\t\n", at), regression.size());
    fields.push_back(regression.substr(at, tab - at));
    at = tab + 1;
  }
  ASSERT_EQ(fields.size(), 7u);
  for (const auto& [mse, correlation] : {std::pair<std::string, std::string>{"-1", fields[6]},
                                         {fields[5], "1.5"},
                                         {fields[5], "inf"}}) {
    SCOPED_TRACE(mse + " " + correlation);
    std::string row = fields[0];
    for (size_t k = 1; k < 5; ++k) row += "\t" + fields[k];
    const std::string tampered =
        regression.substr(0, last_row) + row + "\t" + mse + "\t" + correlation + "\n";
    spill(dir_ / "r.tsv", tampered);
    const auto rr = run(grid + small_grid + "-s 3 --out=r.tsv train.txt");
    EXPECT_EQ(rr.code, 1);
    EXPECT_NE(rr.err.find("a figure that this program does not write"), std::string::npos);
    EXPECT_EQ(slurp(dir_ / "r.tsv"), tampered);
  }
}

TEST_F(output_guard, a_refused_table_shows_line_ends_and_blanks) {
  ASSERT_EQ(run(grid + small_grid + "--out=t.tsv train.txt").code, 0);
  const std::string table = slurp(dir_ / "t.tsv");
  const size_t first_end = table.find('\n');
  for (const auto& [added, shown] :
       {std::pair<std::string, std::string>{"\r", "'ratios 0.05\\r'"}, {" ", "'ratios 0.05 '"}}) {
    SCOPED_TRACE(shown);
    spill(dir_ / "t.tsv", table.substr(0, first_end) + added + table.substr(first_end));
    const auto r = run(grid + small_grid + "--out=t.tsv train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("with other ratios: " + shown + ", this run 'ratios 0.05'"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(output_guard, grid_with_standard_output_closed_writes_nothing) {
  ASSERT_EQ(run(grid + small_grid + "--out=t.tsv train.txt").code, 0);
  const std::string table = slurp(dir_ / "t.tsv");
  spill(dir_ / "t.tsv", table.substr(0, table.rfind('\n', table.size() - 2) + 1));
  const std::string cut = slurp(dir_ / "t.tsv");
  const auto r = run(grid + small_grid + "--out=t.tsv train.txt >&-");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: standard output is closed", 0), 0u) << r.err;
  EXPECT_EQ(slurp(dir_ / "t.tsv"), cut);
}

TEST_F(output_guard, grid_with_a_negative_gamma_shows_no_exponent_and_warns) {
  const auto lone = run(trainer + " -v 2 -g -1 train.txt");
  ASSERT_EQ(lone.code, 0);
  const auto r = run(grid + " --cv=local --log2c=0,0,1 -v 2 -g -1 --out=t.tsv train.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, lone.err);
  EXPECT_NE(r.err.find("gamma -1 is negative"), std::string::npos);
  EXPECT_NE(r.out.find("0\t-\t0.05\t1\t-1\t" + lone.out), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dir_ / "t.tsv").find("nan"), std::string::npos);
  // And the table resumes.
  const std::string table = slurp(dir_ / "t.tsv");
  EXPECT_EQ(run(grid + " --cv=local --log2c=0,0,1 -v 2 -g -1 --out=t.tsv train.txt").code, 0);
  EXPECT_EQ(slurp(dir_ / "t.tsv"), table);
}

// Outputs are checked before any work; one that fails at the end still leaves the results on
// standard output.
TEST_F(output_guard, grid_outputs_are_checked_first_and_results_survive_a_late_failure) {
  for (const char* output : {"--svg=no/dir/h.svg", "--train=no/dir/m.model", "--out=no/dir/t"}) {
    SCOPED_TRACE(output);
    const auto r = run(grid + small_grid + "--out=t.tsv " + output + " train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("can't write output file no/dir/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "t.tsv"));
  }
  const auto whole = run(grid + small_grid + "train.txt");
  ASSERT_EQ(whole.code, 0);
  for (const char* output : {"--svg=/dev/full", "--train=/dev/full"}) {
    SCOPED_TRACE(output);
    const auto r = run(grid + small_grid + output + " train.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/dev/full: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, whole.out);
  }
}

}  // namespace
