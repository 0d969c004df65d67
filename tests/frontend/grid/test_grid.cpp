// corvafit-grid: its options, the table and its resume, and its figures against lone
// `corvafit -v` runs of the real binaries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/progress.h"
#include "grid/grid_options.h"
#include "grid/grid_table.h"
#include "grid/svg.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spill;

struct command_result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line in dir; standard error is collected separately.
command_result run_in(const fs::path& dir, const std::string& line) {
  command_result r;
  const fs::path err = dir / ".stderr";
  int status = -1;
  test_support::run_shell("cd '" + dir.string() + "' && " + line + " 2>'" + err.string() + "'",
                          r.out, status);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = slurp(err);
  fs::remove(err);
  return r;
}

// The tests below compare with lone `corvafit -v` runs: the local cross-validation.
const std::string grid_bin = std::string(CORVAFIT_GRID_BIN) + " --cv=local";
const std::string global_grid_bin = CORVAFIT_GRID_BIN;
const std::string trainer_bin = CORVAFIT_BIN;

// Three classes (or a smooth target for regression) in four features, from a fixed seed.
std::string make_set(int count, bool regression, uint64_t seed) {
  test_support::splitmix64 random(seed);
  std::ostringstream s;
  s.precision(6);
  for (int i = 0; i < count; ++i) {
    double x[4];
    for (double& v : x) v = random.uniform(-1, 1);
    if (regression) {
      s << x[0] * 2 - x[1] * x[2] + 0.1 * random.uniform(-1, 1);
    } else {
      s << (x[0] + 0.5 * x[1] > 0.3 ? 1 : x[2] - x[3] > 0 ? 2 : 3);
    }
    for (int k = 0; k < 4; ++k)
      if (k != 2 || i % 3 != 0) s << " " << k + 1 << ":" << x[k];
    s << "\n";
  }
  return s.str();
}

std::vector<std::vector<std::string>> rows_of(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("log2c", 0) == 0 || line.rfind("best", 0) == 0)
      continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

class grid_cli : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  test_support::temp_dir tmp_{"/tmp/corvafit-grid-"};
  const fs::path& dir_ = tmp_.path;
};

// Every row is what a lone `corvafit -v` prints for its C, gamma and ratio, whatever the
// formulation and however many threads run.
TEST_F(grid_cli, rows_equal_lone_cross_validations) {
  struct config {
    const char* options;
    bool regression;
    int count;
  };
  const config configs[] = {
      {"-s 0 -t 2", false, 90},
      {"-s 0 -t 2 -w1 2.5 -w3 0.5", false, 90},
      {"-s 1 -t 1 -d 2 -r 1 -n 0.3", false, 90},
      {"-s 2 -t 3 -r 0.5 -n 0.4", false, 60},
      {"-s 0 -t 0", false, 90},  // linear: one gamma column
      {"-s 0 -t 2 -b 1", false, 90},
      {"-s 3 -t 2 -p 0.05", true, 70},
      {"-s 4 -t 2 -h 0", true, 70},
      {"-s 3 -t 2 -b 1", true, 70},    // every local training draws for its own folds
      {"-s 0 -t 2 -v 4", false, 400},  // large enough folds to predict on many threads
  };
  for (const config& c : configs) {
    SCOPED_TRACE(c.options);
    spill(dir_ / "set", make_set(c.count, c.regression, c.count + 7));
    const std::string grid_args =
        std::string("--log2c=-1,3,4 --log2g=-2,0,2 --ratios=0.1,0.3 ") + c.options + " set";
    const command_result many = run_in(dir_, grid_bin + " " + grid_args);
    ASSERT_EQ(many.exit_code, 0) << many.err;
    const command_result one = run_in(dir_, "taskset -c 0 " + grid_bin + " " + grid_args);
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, many.out);

    const auto rows = rows_of(many.out);
    ASSERT_EQ(rows.size(), std::string(c.options).find("-t 0") != std::string::npos ? 4u : 8u);
    const std::string fold = std::string(c.options).find("-v") != std::string::npos ? "" : "-v 5 ";
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), c.regression ? 7u : 6u);
      const command_result lone =
          run_in(dir_, trainer_bin + " " + fold + c.options + " -c " + row[3] + " -g " + row[4] +
                           " -f " + row[2] + " set");
      ASSERT_EQ(lone.exit_code, 0) << lone.err;
      std::string expected = row[5] + "\n";
      if (c.regression) expected += row[6] + "\n";
      EXPECT_EQ(lone.out, expected) << "row " << row[0] << " " << row[1] << " " << row[2];
    }
  }
}

// One gamma and many C values: every local training of a held-out instance takes its kernel
// values from one table. Coordinates on a coarse lattice make equal distances and repeated
// vectors common, so neighbourhoods end inside ties.
TEST_F(grid_cli, one_gamma_many_c_on_tied_distances) {
  test_support::splitmix64 random(5);
  std::ostringstream set;
  for (int i = 0; i < 120; ++i) {
    double x[3];
    for (double& v : x) v = std::round(random.uniform(-2, 2)) / 2;
    const double target = x[0] - x[1] * x[2];
    set << (target > 0.2    ? 1
            : target < -0.4 ? 2
                            : 3)
        << " 1:" << x[0] << " 2:" << x[1] << " 3:" << x[2] << "\n";
  }
  spill(dir_ / "set", set.str());
  for (const char* options : {"-s 0 -t 2 -w1 2 -w2 0.5", "-s 1 -t 2 -n 0.3", "-s 2 -t 2 -n 0.3",
                              "-s 3 -t 2 -p 0.05", "-s 4 -t 1 -d 2 -r 1", "-s 0 -t 2 -b 1"}) {
    SCOPED_TRACE(options);
    const std::string grid_args = std::string("--log2c=-2,6,2 -g 0.5 -f 0.3 ") + options + " set";
    const command_result many = run_in(dir_, grid_bin + " " + grid_args);
    ASSERT_EQ(many.exit_code, 0) << many.err;
    const command_result one = run_in(dir_, "taskset -c 0 " + grid_bin + " " + grid_args);
    EXPECT_EQ(one.out, many.out);
    const bool regression = std::string(options).find("-s 3") != std::string::npos ||
                            std::string(options).find("-s 4") != std::string::npos;
    const auto rows = rows_of(many.out);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) {
      const command_result lone =
          run_in(dir_, trainer_bin + " -v 5 " + options + " -c " + row[3] + " -g 0.5 -f 0.3 set");
      ASSERT_EQ(lone.exit_code, 0) << lone.err;
      EXPECT_EQ(lone.out, row[5] + "\n" + (regression ? row[6] + "\n" : "")) << "C " << row[3];
    }
  }
}

// A long C axis runs in several batches; the rows stay those of lone runs, in grid order.
TEST_F(grid_cli, long_axis_in_batches) {
  spill(dir_ / "set", make_set(40, false, 21));
  const command_result r = run_in(dir_, grid_bin + " --log2c=-10,10,0.5 -g 0.5 -f 0.3 set");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = rows_of(r.out);
  ASSERT_EQ(rows.size(), 41u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::stod(rows[i][0]), -10 + 0.5 * static_cast<double>(i));
    const command_result lone =
        run_in(dir_, trainer_bin + " -v 5 -g 0.5 -f 0.3 -c " + rows[i][3] + " set");
    EXPECT_EQ(lone.out, rows[i][5] + "\n") << "C " << rows[i][3];
  }
}

// The best point is the highest accuracy (lowest error), and --train writes what a lone training
// with it writes, probability training (which draws) included.
TEST_F(grid_cli, best_point_and_trained_model) {
  struct config {
    const char* options;
    bool regression;
    size_t rows;
  };
  const config configs[] = {
      {"", false, 6}, {"-b 1", false, 6}, {"-s 3 -b 1", true, 6}, {"-t 0 -b 1", false, 3}};
  for (const config& c : configs) {
    SCOPED_TRACE(c.options);
    spill(dir_ / "set", make_set(90, c.regression, 3));
    const command_result r = run_in(dir_, grid_bin + " --log2c=-2,4,3 --log2g=-3,1,4 " + c.options +
                                              " --ratios=0.2 --train=best.model set");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), c.rows);
    size_t best = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      const double v = std::stod(rows[i][5]), b = std::stod(rows[best][5]);
      if (c.regression ? v < b : v > b) best = i;
    }
    const std::string last = r.out.substr(r.out.rfind("best: "));
    EXPECT_EQ(last, "best: -c " + rows[best][3] + " -g " + rows[best][4] + " -f 0.2 " +
                        rows[best][5] + "\n");
    const command_result lone =
        run_in(dir_, trainer_bin + " " + c.options + " -f 0.2 -c " + rows[best][3] + " -g " +
                         rows[best][4] + " set lone.model");
    ASSERT_EQ(lone.exit_code, 0) << lone.err;
    EXPECT_EQ(slurp(dir_ / "best.model"), slurp(dir_ / "lone.model"));
    EXPECT_FALSE(slurp(dir_ / "best.model").empty());
  }
}

// The trainings' warnings reach standard error as a lone run writes them, point by point.
TEST_F(grid_cli, warnings_as_lone_runs) {
  spill(dir_ / "set", make_set(60, false, 9));
  const command_result grid = run_in(dir_, grid_bin + " -w7 2 --log2c=0,1,1 -g 0.5 set");
  ASSERT_EQ(grid.exit_code, 0) << grid.err;
  std::string expected;
  for (const char* c : {"1", "2"}) {
    const command_result lone =
        run_in(dir_, trainer_bin + " -v 5 -w7 2 -g 0.5 -c " + std::string(c) + " set");
    ASSERT_EQ(lone.exit_code, 0);
    // The class weight's warning, from the local models, is said once for the whole run.
    std::istringstream lines(lone.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("specified in weight") != std::string::npos &&
          expected.find(line + "\n") != std::string::npos)
        continue;
      expected += line + "\n";
    }
  }
  EXPECT_NE(expected.find("class label 7"), std::string::npos);
  EXPECT_EQ(grid.err, expected);
}

// A table with some of its rows, in any order, after a cut-short last row, is completed to the
// uninterrupted run's table; rows already there are taken as they are, not computed again.
TEST_F(grid_cli, resume_completes_the_table) {
  spill(dir_ / "set", make_set(80, true, 11));
  const std::string args = " --log2c=-1,2,1 --log2g=-1,0,1 -s 3 --out=t.tsv set";
  const command_result full = run_in(dir_, grid_bin + args);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  const std::string table = slurp(dir_ / "t.tsv");
  std::vector<std::string> lines;
  {
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line + "\n");
  }
  ASSERT_EQ(lines.size(), 2u + 8u);
  EXPECT_EQ(lines[0].rfind("# corvafit-grid table", 0), 0u);
  EXPECT_EQ(full.out.substr(0, full.out.rfind("best: ")), table.substr(lines[0].size()));

  struct cut {
    std::vector<int> kept;  // row numbers, in the order they stand in the file
    std::string tail;       // what a write cut short would leave
  };
  const cut cuts[] = {{{}, ""},
                      {{5}, ""},
                      {{7, 0, 3}, "2\t0\t0.05\t4\t1\t0.0"},
                      {{1, 2, 3, 4, 5, 6, 7}, "0\t-1"},
                      {{0, 1, 2, 3, 4, 5, 6, 7}, ""}};
  for (const cut& c : cuts) {
    std::string partial = lines[0] + lines[1];
    for (int k : c.kept) partial += lines[2 + k];
    spill(dir_ / "t.tsv", partial + c.tail);
    const command_result resumed = run_in(dir_, grid_bin + args);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(slurp(dir_ / "t.tsv"), table) << c.kept.size() << " rows kept";
    EXPECT_EQ(resumed.out, full.out);
    EXPECT_EQ(resumed.err, c.kept.empty() ? std::string()
                                          : "resuming: " + std::to_string(c.kept.size()) +
                                                " of 8 points already in t.tsv\n");
  }

  // A row already in the table is not computed again: a figure planted there stays.
  std::string planted = lines[0] + lines[1] + lines[2];
  const size_t figure = planted.rfind("\t", planted.rfind("\t") - 1);
  planted = planted.substr(0, figure) + "\t0.001\t0.5\n";
  spill(dir_ / "t.tsv", planted);
  const command_result resumed = run_in(dir_, grid_bin + args);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(slurp(dir_ / "t.tsv").find("\t0.001\t0.5\n"), std::string::npos);
  EXPECT_EQ(resumed.out.substr(resumed.out.rfind("best: ")), "best: -c 0.5 -g 0.5 -f 0.05 0.001\n");
}

// A table of global cross-validation written with the ratio column of before is resumed, and
// written anew without it.
TEST_F(grid_cli, resume_takes_a_global_table_with_its_old_ratio_column) {
  spill(dir_ / "set", make_set(60, false, 13));
  const std::string args = " --log2c=-1,2,1 -g 0.5 --out=t.tsv set";
  const command_result full = run_in(dir_, global_grid_bin + args);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  const std::string table = slurp(dir_ / "t.tsv");
  std::istringstream in(table);
  std::string settings, header, row;
  std::getline(in, settings);
  std::getline(in, header);
  ASSERT_EQ(header, "log2c\tlog2g\tC\tgamma\taccuracy");
  std::string old = settings + "\nlog2c\tlog2g\tratio\tC\tgamma\taccuracy\n";
  for (int k = 0; k < 2 && std::getline(in, row); ++k) {
    const size_t second_tab = row.find('\t', row.find('\t') + 1);
    old += row.substr(0, second_tab) + "\t0.05" + row.substr(second_tab) + "\n";
  }
  spill(dir_ / "t.tsv", old);
  const command_result resumed = run_in(dir_, global_grid_bin + args);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "resuming: 2 of 4 points already in t.tsv\n");
  EXPECT_EQ(slurp(dir_ / "t.tsv"), table);
  EXPECT_EQ(resumed.out, full.out);
}

// A run killed at some moment leaves only whole rows, and the next run ends with the table of an
// uninterrupted one.
TEST_F(grid_cli, resume_after_kill) {
  spill(dir_ / "set", make_set(300, false, 5));
  const std::string args = " --log2c=-2,5,1 --log2g=-3,0,1 -f 0.2 set";
  const auto start = std::chrono::steady_clock::now();
  const command_result full = run_in(dir_, grid_bin + " --out=full.tsv" + args);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Half the run's time, less where the machine ran faster this time.
  char limit[32];
  command_result killed;
  for (double share = 0.5; share > 0.01; share /= 3) {
    std::snprintf(limit, sizeof(limit), "%.3f", std::max(0.02, seconds * share));
    fs::remove(dir_ / "t.tsv");
    killed = run_in(
        dir_, std::string("timeout -s KILL ") + limit + " " + grid_bin + " --out=t.tsv" + args);
    if (killed.exit_code != 0) break;
  }
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  const std::string left = slurp(dir_ / "t.tsv");
  if (!left.empty()) {
    EXPECT_EQ(left.back(), '\n');
  }
  for (const auto& row : rows_of(left)) EXPECT_EQ(row.size(), 6u);

  const command_result resumed = run_in(dir_, grid_bin + " --out=t.tsv" + args);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(slurp(dir_ / "t.tsv"), slurp(dir_ / "full.tsv"))
      << "killed with " << killed.exit_code << " after " << limit << " s";
  EXPECT_EQ(resumed.out, full.out);
}

TEST_F(grid_cli, refusals) {
  spill(dir_ / "set", make_set(60, false, 1));
  spill(dir_ / "other", make_set(60, false, 2));
  ASSERT_EQ(run_in(dir_, grid_bin + " --log2c=0,1,1 --log2g=0,1,1 --out=t.tsv set").exit_code, 0);
  const std::string table = slurp(dir_ / "t.tsv");
  spill(dir_ / "notes.txt", "my notes\n");
  std::string foreign_row = table + "9\t9\t0.05\t512\t512\t50\n";
  spill(dir_ / "foreign.tsv", foreign_row);

  struct refusal {
    std::string args;
    std::string message;
  };
  const refusal cases[] = {
      {"--log2c=1,5,0 set", "--log2c: the step is 0"},
      {"--log2c=5,1,1 set", "--log2c: the step points away from the end"},
      {"--log2g=-5,5,-1 set", "--log2g: the step points away from the end"},
      {"--log2c=1,5 set", "--log2c: expected begin,end,step"},
      {"--log2c=a,5,1 set", "--log2c: expected begin,end,step"},
      {"--log2c=0,200,0.01 --log2g=0,1,1 set", "more than 10000 points"},
      {"--log2c=0,99,1 --log2g=0,99,1 --ratios=0.1,0.2 set", "more than 10000 points"},
      {"--ratios=0.1,0 set", "--ratios: ratio 0 is outside (0, 1]"},
      {"--ratios=1.5 set", "--ratios: ratio 1.5 is outside (0, 1]"},
      {"--ratios=0.1,x set", "--ratios: 'x' is not a number"},
      {"--ratios=0.1,0.1 set", "listed twice"},
      {"-f 0.2 --ratios=0.1 set", "give either -f or --ratios"},
      {"-f 1.5 set", "neighbourhood ratio (-f)"},
      {"-c 2 --log2c=0,1,1 set", "give either -c or --log2c"},
      {"--log2c=2000,2000,1 set", "--log2c: 2^2000 is not a usable C"},
      {"--log2g=-1100,-1100,1 set", "--log2g: 2^-1100 is not a usable gamma"},
      {"--bogus=1 set", "unknown option --bogus"},
      {"--out=a --svg=a set", "one file named for two outputs: a"},
      {"--out=a --html=a set", "one file named for two outputs: a"},
      {"--html= set", "--html: no file name"},
      {"--html=set set", "set"},
      {"--log2c=0,1,1 --log2g=0,1,1 --html=notes.txt set",
       "notes.txt exists and looks like a file of another kind, not a web page"},
      {"--log2c=0,1,1 --log2g=0,1,1 --html=t.tsv set",
       "t.tsv exists and looks like a corvafit-grid table, not a web page"},
      {"set extra", "unexpected argument after the training file: extra"},
      {"set -c 8", "options go before the training file (-c comes after set)"},
      {"-t rbff set", "-t rbff: not a kernel"},
      {"-wi 2 set", "-wi: the class label goes in place of i"},
      {"-v 1 set", "n-fold cross validation (-v n) needs n >= 2"},
      {"missing", "missing"},
      {"--log2c=0,1,1 --log2g=0,1,1 --out=t.tsv other", "another data file"},
      {"--log2c=0,1,1 --log2g=0,1,1 -t 1 --out=t.tsv set", "other options"},
      {"--log2c=0,2,1 --log2g=0,1,1 --out=t.tsv set", "other C"},
      {"--log2c=0,1,1 --log2g=0,1,1 --ratios=0.1 --out=t.tsv set", "other ratios"},
      // A setting left out where it has its default is still named.
      {"--cv=global --log2c=0,1,1 --log2g=0,1,1 --out=t.tsv set",
       "t.tsv holds a table written with other cv: 'cv local', this run 'cv global'"},
      {"--seed=7 --log2c=0,1,1 --log2g=0,1,1 --out=t.tsv set",
       "other seed: 'seed 1 (the default)', this run 'seed 7'"},
      {"--log2c=0,1,1 --log2g=0,1,1 --out=notes.txt set",
       "notes.txt exists and looks like a file of another kind, not a corvafit-grid table"},
      {"--log2c=0,1,1 --log2g=0,1,1 --out=foreign.tsv set", "foreign.tsv:7: a row of no point"},
      {"--out=set set", "set"},
      // Metrics that no point can give: refused before any cross-validation.
      {"--metric=log_loss set", "--metric=log_loss needs probability estimates (-b 1)"},
      {"--metric=precision:7 set", "--metric=precision:7: no instance of set has the label 7"},
      {"--metric=f1:0.5 -b 1 set", "--metric=f1:0.5: no instance of set has the label 0.5"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.args);
    const command_result r = run_in(dir_, grid_bin + " " + c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("best:"), std::string::npos);
  }
  // Refused tables and files are left exactly as they were.
  EXPECT_EQ(slurp(dir_ / "t.tsv"), table);
  EXPECT_EQ(slurp(dir_ / "notes.txt"), "my notes\n");
  EXPECT_EQ(slurp(dir_ / "foreign.tsv"), foreign_row);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(grid_cli, help_version_and_usage) {
  const command_result help = run_in(dir_, grid_bin + " -c 2 --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: corvafit-grid", 0), 0u);
  EXPECT_NE(help.out.find("--log2c=begin,end,step"), std::string::npos);
  EXPECT_NE(help.out.find("\ntraining options:\n-s svm_type"), std::string::npos);
  const command_result version = run_in(dir_, grid_bin + " --version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("corvafit-grid ", 0), 0u);
  for (const char* args : {"", "-c 2", "-x 1 set"}) {
    const command_result usage = run_in(dir_, grid_bin + " " + args);
    EXPECT_EQ(usage.exit_code, 1) << args;
    EXPECT_EQ(usage.out.rfind("Usage: corvafit-grid", 0), 0u) << args;
  }
  EXPECT_NE(run_in(dir_, grid_bin + " -x 1 set").err.find("unknown option\n  option word: -x"),
            std::string::npos);
}

TEST(grid_options, axes_and_point_order) {
  struct axes_case {
    std::vector<const char*> args;
    size_t c, gamma, ratios;
    double first_log2c, first_log2g, last_log2g;
  };
  const axes_case cases[] = {
      {{"x", "set"}, 11, 10, 1, -5, 3, -15},
      {{"x", "-t", "0", "set"}, 11, 1, 1, -5, -1, -1},
      {{"x", "-g", "0.25", "--cv=local", "--ratios=0.1,0.2", "set"}, 11, 1, 2, -5, -2, -2},
      {{"x", "-g", "0.25", "--ratios=0.1,0.2", "set"}, 0, 0, 0, 0, 0, 0},  // refused: global
      {{"x", "--log2c=0,1,0.1", "-c", "8", "set"}, 0, 0, 0, 0, 0, 0},      // refused
      {{"x", "-cost", "8", "--log2g=1,2,0.5", "set"}, 1, 3, 1, 3, 1, 2},
      {{"x", "--log2c=0,1,0.1", "--log2g=0,-0.3,-0.1", "set"}, 11, 4, 1, 0, 0, -0.3},
  };
  for (const axes_case& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    corvafit::grid_request request;
    std::string error;
    const auto status = corvafit::parse_grid_options(static_cast<int>(c.args.size()), c.args.data(),
                                                     request, error);
    if (c.c == 0) {
      EXPECT_EQ(status, corvafit::grid_parse_status::refused);
      continue;
    }
    ASSERT_EQ(status, corvafit::grid_parse_status::ok) << error;
    EXPECT_EQ(request.training.fold_count, 5);
    if (request.training.params.gamma == 0) request.training.params.gamma = 0.5;
    corvafit::grid_axes axes;
    ASSERT_TRUE(corvafit::build_axes(request, axes, error)) << error;
    EXPECT_EQ(axes.c.size(), c.c);
    EXPECT_EQ(axes.gamma.size(), c.gamma);
    EXPECT_EQ(axes.ratios.size(), c.ratios);
    EXPECT_EQ(axes.c.front().log2, c.first_log2c);
    EXPECT_DOUBLE_EQ(axes.gamma.front().log2, c.first_log2g);
    EXPECT_DOUBLE_EQ(axes.gamma.back().log2, c.last_log2g);
    for (const auto& v : axes.c) EXPECT_EQ(v.value, request.c_fixed ? 8 : std::exp2(v.log2));
    // Order: ratio, then C, then gamma.
    const long long n = axes.point_count();
    const corvafit::grid_point second = corvafit::point_at(axes, 1);
    if (axes.gamma.size() > 1) {
      EXPECT_EQ(second.gamma.log2, axes.gamma[1].log2);
    }
    const corvafit::grid_point last = corvafit::point_at(axes, n - 1);
    EXPECT_EQ(last.ratio, axes.ratios.back());
    EXPECT_EQ(last.c.log2, axes.c.back().log2);
    corvafit::destroy_params(&request.training.params);
  }
}

TEST(grid_table, best_point_rules) {
  struct best_case {
    bool regression;
    std::vector<std::string> figures;
    long long best;
  };
  const best_case cases[] = {
      {false, {"50", "75", "75", "60"}, 1},   // a tie goes to the earlier point
      {false, {"nan", "10", "nan", "9"}, 1},  // not-a-number never wins
      {false, {"nan", "nan", "nan", "nan"}, 0},
      {true, {"0.5", "0.25", "0.25", "1"}, 1},  // lowest error
      {true, {"-nan", "3", "2", "inf"}, 2},
  };
  for (const best_case& c : cases) {
    corvafit::grid_table t;
    t.regression = c.regression;
    t.axes.c = {{0, 1}, {1, 2}};
    t.axes.gamma = {{0, 1}, {1, 2}};
    t.axes.ratios = {0.05};
    for (const std::string& f : c.figures) t.figures.push_back(corvafit::point_figures{f, "0", ""});
    EXPECT_EQ(corvafit::best_point(t), c.best) << c.figures[0] << " " << c.figures[1];
  }
}

// By default every row is what a lone `corvafit --global -v` prints: one model per fold.
TEST_F(grid_cli, global_rows_equal_lone_global_cross_validations) {
  struct config {
    const char* options;
    bool regression;
  };
  const config configs[] = {
      {"-s 0 -t 2", false},
      {"-s 1 -n 0.3", false},
      {"-s 0 -b 1", false},
      {"-s 3 -p 0.05", true},
      {"-s 4 -b 1", true},
      {"-s 0 -t 0", false},
      {"-s 0 -t 0 --solver=linear", false},
      {"-s 3 -t 2 --landmarks=20", true},
      {"-s 0 --landmarks=30 -b 1", false},
  };
  for (const config& c : configs) {
    SCOPED_TRACE(c.options);
    spill(dir_ / "set", make_set(90, c.regression, 53));
    const std::string args = std::string(" --log2c=-1,3,4 --log2g=-2,0,2 --metric=") +
                             (c.regression ? "mae " : "macro_f1 ") + c.options + " --train=m set";
    const command_result many = run_in(dir_, global_grid_bin + args);
    ASSERT_EQ(many.exit_code, 0) << many.err;
    EXPECT_EQ(many.err.find("corvafit-local"), std::string::npos) << many.err;
    const command_result one = run_in(dir_, "taskset -c 0 " + global_grid_bin + args);
    EXPECT_EQ(one.out, many.out);
    const auto rows = rows_of(many.out);
    ASSERT_FALSE(rows.empty());
    // One model per fold has no neighbourhood: no ratio column, and no -f in the best line.
    EXPECT_EQ(many.out.rfind("log2c\tlog2g\tC\tgamma\t", 0), 0u) << many.out;
    EXPECT_EQ(many.out.find(" -f "), std::string::npos) << many.out;
    for (const auto& row : rows) {
      const command_result lone =
          run_in(dir_, trainer_bin + " --metrics --global -v 5 " + c.options + " -c " + row[2] +
                           " -g " + row[3] + " set");
      ASSERT_EQ(lone.exit_code, 0) << lone.err;
      std::string expected = row[4] + "\n";
      if (c.regression) expected += row[5] + "\n";
      EXPECT_EQ(lone.out, expected) << "row " << row[0] << " " << row[1];
      const std::string label = c.regression ? "mean absolute error: " : "macro F1: ";
      const size_t at = lone.err.find(label);
      ASSERT_NE(at, std::string::npos) << lone.err;
      EXPECT_EQ(lone.err.substr(at + label.size(), lone.err.find('\n', at) - at - label.size()),
                row.back());
    }
  }
  // Local figures with --train: said to estimate the local predictor, not the model.
  const command_result local = run_in(dir_, grid_bin + " --log2c=0,1,1 -g 1 --train=m set");
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_NE(local.err.find("corvafit-local"), std::string::npos) << local.err;
  // The global model has no neighbourhood to vary.
  EXPECT_EQ(run_in(dir_, global_grid_bin + " --ratios=0.1,0.2 set").exit_code, 1);
  EXPECT_EQ(run_in(dir_, global_grid_bin + " --cv=neither set").exit_code, 1);
}

// A metric column ranks the way its metric says, not the way the table's figure does.
TEST(grid_table, best_point_by_metric) {
  struct metric_case {
    const char* metric;
    bool regression;
    std::vector<std::string> values;
    long long best;
  };
  const metric_case cases[] = {
      {"macro_f1", false, {"0.5", "0.9", "0.7", "nan"}, 1},
      {"log_loss", false, {"0.5", "0.9", "0.2", "nan"}, 2},
      {"recall:2", false, {"nan", "0.1", "0.1", "0.3"}, 3},
      {"mae", true, {"3", "2", "2", "4"}, 1},
      {"r2", true, {"-1", "0.5", "0.75", "0.7"}, 2},
  };
  for (const metric_case& c : cases) {
    SCOPED_TRACE(c.metric);
    corvafit::grid_table t;
    t.regression = c.regression;
    std::string error;
    t.has_metric = corvafit::choose_metric(c.metric, c.regression, t.metric, error);
    ASSERT_TRUE(t.has_metric) << error;
    t.axes.c = {{0, 1}, {1, 2}};
    t.axes.gamma = {{0, 1}, {1, 2}};
    t.axes.ratios = {0.05};
    // The table's own figure would pick point 0.
    for (size_t k = 0; k < c.values.size(); ++k)
      t.figures.push_back(corvafit::point_figures{k == 0 ? "99" : "1", "0", c.values[k]});
    EXPECT_EQ(corvafit::best_point(t), c.best);
  }
}

// The metric column of every row is what a lone `corvafit --metrics -v` prints for that point.
TEST_F(grid_cli, metric_column_equals_lone_runs) {
  struct config {
    const char* metric;
    const char* label;  // in the lone run's metrics
    const char* options;
    bool regression;
  };
  const config configs[] = {
      {"macro_f1", "macro F1", "-s 0", false},
      {"balanced_accuracy", "balanced accuracy", "-s 1 -n 0.3", false},
      {"log_loss", "log loss", "-s 0 -b 1", false},
      {"mae", "mean absolute error", "-s 3", true},
      {"r2", "R^2", "-s 4", true},
  };
  for (const config& c : configs) {
    SCOPED_TRACE(c.metric);
    spill(dir_ / "set", make_set(80, c.regression, 23));
    const command_result r =
        run_in(dir_, grid_bin + " --log2c=-1,3,4 --log2g=-2,0,2 --metric=" + c.metric +
                         " --out=t.tsv " + c.options + " set");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 4u);
    size_t best = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
      const auto& row = rows[k];
      const command_result lone =
          run_in(dir_, trainer_bin + " --metrics -v 5 " + c.options + " -c " + row[3] + " -g " +
                           row[4] + " -f " + row[2] + " set");
      ASSERT_EQ(lone.exit_code, 0) << lone.err;
      const std::string label = std::string(c.label) + ": ";
      const size_t at = lone.err.find(label);
      ASSERT_NE(at, std::string::npos) << lone.err;
      const std::string value =
          lone.err.substr(at + label.size(), lone.err.find('\n', at) - at - label.size());
      EXPECT_EQ(row.back(), value) << "row " << k;
      const double v = std::stod(row.back()), b = std::stod(rows[best].back());
      const bool lower = std::string(c.metric) == "log_loss" || std::string(c.metric) == "mae";
      if (lower ? v < b : v > b) best = k;
    }
    EXPECT_NE(r.out.find("best: -c " + rows[best][3] + " -g " + rows[best][4]), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string(" ") + c.metric + " " + rows[best].back() + "\n"),
              std::string::npos);
    // The table resumes as it is; a metric value no run gives is refused.
    const command_result again =
        run_in(dir_, grid_bin + " --log2c=-1,3,4 --log2g=-2,0,2 --metric=" + c.metric +
                         " --out=t.tsv " + c.options + " set");
    EXPECT_EQ(again.out, r.out);
    std::string table = slurp(dir_ / "t.tsv");
    const size_t last_tab = table.rfind('\t');
    spill(dir_ / "t.tsv", table.substr(0, last_tab) + "\t-7\n");
    const command_result refused =
        run_in(dir_, grid_bin + " --log2c=-1,3,4 --log2g=-2,0,2 --metric=" + c.metric +
                         " --out=t.tsv " + c.options + " set");
    if (std::string(c.metric) == "r2") {
      EXPECT_EQ(refused.exit_code, 0) << refused.err;  // R^2 has no lower bound
    } else {
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_NE(refused.err.find("which no run gives"), std::string::npos) << refused.err;
    }
    // Errors and the log loss are finite: a row of inf or nan would move the best point.
    const bool error_metric = std::string(c.metric) == "log_loss" || std::string(c.metric) == "mae";
    for (const char* value : {"inf", "nan"}) {
      if (!error_metric) break;
      SCOPED_TRACE(value);
      const std::string hostile = table.substr(0, last_tab) + "\t" + value + "\n";
      spill(dir_ / "t.tsv", hostile);
      const command_result not_finite =
          run_in(dir_, grid_bin + " --log2c=-1,3,4 --log2g=-2,0,2 --metric=" + c.metric +
                           " --out=t.tsv --train=m " + c.options + " set");
      EXPECT_EQ(not_finite.exit_code, 1) << not_finite.out;
      EXPECT_NE(not_finite.err.find("which no run gives"), std::string::npos) << not_finite.err;
      EXPECT_EQ(slurp(dir_ / "t.tsv"), hostile);
      EXPECT_FALSE(fs::exists(dir_ / "m"));
    }
    fs::remove(dir_ / "t.tsv");
  }
}

// Regression's C axis follows the targets' scale unless given: up to the first 2^e at or
// above 4 x the largest |target|.
TEST_F(grid_cli, regression_c_range_follows_the_targets) {
  struct range_case {
    double scale;      // of the targets
    const char* last;  // log2c of the last row
  };
  for (const range_case& c : {range_case{1, "5"}, range_case{10, "7"}, range_case{0.01, "-1"}}) {
    SCOPED_TRACE(c.scale);
    std::string data;
    for (int i = 0; i < 30; ++i)
      data += std::to_string(c.scale * (i % 7 - 3)) + " 1:" + std::to_string(i * 0.03) + "\n";
    spill(dir_ / "set", data);
    const command_result r = run_in(dir_, global_grid_bin + " -s 3 -g 0.5 set");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = rows_of(r.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()[0], "-5");
    EXPECT_EQ(rows.back()[0], c.last);
  }
  // Classification keeps -5..15, and --log2c always wins.
  spill(dir_ / "set", make_set(40, false, 3));
  EXPECT_EQ(rows_of(run_in(dir_, global_grid_bin + " -g 0.5 set").out).back()[0], "15");
  spill(dir_ / "set", make_set(40, true, 3));
  EXPECT_EQ(rows_of(run_in(dir_, global_grid_bin + " -s 3 -g 0.5 --log2c=0,1,1 set").out).size(),
            2u);
}

// Epsilon-SVR searches epsilon too: every row is a lone run at its -p.
TEST_F(grid_cli, epsilon_axis_rows_equal_lone_runs) {
  spill(dir_ / "set", make_set(70, true, 31));
  const command_result r =
      run_in(dir_, grid_bin + " -s 3 --log2c=0,2,2 -g 0.5 --log2p=-4,-1,1.5 set");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = rows_of(r.out);
  ASSERT_EQ(rows.size(), 2u * 3u);
  double best_mse = INFINITY;
  std::string best_line;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 9u);
    const command_result lone = run_in(
        dir_, trainer_bin + " -s 3 -v 5 -c " + row[3] + " -g " + row[4] + " -p " + row[6] + " set");
    ASSERT_EQ(lone.exit_code, 0) << lone.err;
    EXPECT_EQ(lone.out, row[7] + "\n" + row[8] + "\n") << "log2p " << row[5];
    if (std::stod(row[7]) < best_mse) {
      best_mse = std::stod(row[7]);
      best_line = "best: -c " + row[3] + " -g " + row[4] + " -f 0.05 -p " + row[6] + " " + row[7];
    }
  }
  EXPECT_EQ(r.out.substr(r.out.rfind("best: ")), best_line + "\n");
  const std::string header = "log2c\tlog2g\tratio\tC\tgamma\tlog2p\tp\tmean_squared_error";
  EXPECT_NE(r.out.find(header), std::string::npos) << r.out;
  // Refused where it has no meaning, or twice given.
  EXPECT_EQ(run_in(dir_, grid_bin + " -s 4 --log2p=-4,-1,1 set").exit_code, 1);
  EXPECT_EQ(run_in(dir_, grid_bin + " -s 3 -p 0.1 --log2p=-4,-1,1 set").exit_code, 1);
  EXPECT_EQ(run_in(dir_, grid_bin + " -s 3 --metric=accuracy set").exit_code, 1);
  EXPECT_EQ(run_in(dir_, grid_bin + " -s 0 --metric=nonsense set").exit_code, 1);
}

// The heat map's colours follow the log of the distance from the ideal: cells near the top are
// told apart even when the worst lie far below.
TEST(grid_svg, brightness_near_the_top) {
  corvafit::heat_map map;
  map.ideal = 100;
  const std::vector<double> accuracy = {85.5, 99.5, 99.6, 99.7, NAN};
  const std::vector<double> t = corvafit::heat_map_brightness(map, accuracy);
  EXPECT_DOUBLE_EQ(t[0], 0);
  EXPECT_DOUBLE_EQ(t[3], 1);
  EXPECT_GT(t[3] - t[2], 0.05);
  EXPECT_GT(t[2] - t[1], 0.03);
  EXPECT_TRUE(std::isnan(t[4]));
  // An error of 0 counts as half the nearest other one, not as minus infinity.
  map.ideal = 0;
  map.higher_is_better = false;
  const std::vector<double> errors = {0, 0.5, 4};
  const std::vector<double> e = corvafit::heat_map_brightness(map, errors);
  EXPECT_DOUBLE_EQ(e[0], 1);
  EXPECT_GT(e[1], 0.2);
  EXPECT_DOUBLE_EQ(e[2], 0);
  EXPECT_EQ(corvafit::short_figure(97.33333), "97.33");
  EXPECT_EQ(corvafit::short_figure(0.0012346), "0.001235");
}

// The grid's progress line: time elapsed, and time left from the pace since the first update,
// so that points resumed from a table do not make the estimate optimistic.
TEST(grid_progress, times_from_the_first_update) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  corvafit::progress_options options;
  options.stream = stream;
  options.force = true;
  options.delay = std::chrono::milliseconds(0);
  options.interval = std::chrono::milliseconds(0);
  options.show_times = true;
  {
    corvafit::progress_meter meter("grid", options);
    meter.update(40, 100);
    meter.update(70, 100);
  }
  std::rewind(stream);
  char buffer[512] = {};
  const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, stream);
  std::fclose(stream);
  const std::string text(buffer, n);
  EXPECT_EQ(text.substr(0, text.find('\r', 1)), "\rgrid: 40/100 (40%), 0:00 elapsed");
  EXPECT_NE(text.find("\rgrid: 70/100 (70%), 0:00 elapsed, about 0:00 left"), std::string::npos)
      << text;
}

TEST(grid_svg, scale_brightens_evenly) {
  // Relative luminance rises with t across the scale, so brighter always means better.
  const auto luminance = [](corvafit::rgb c) {
    const auto lin = [](double v) {
      v /= 255;
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  };
  double previous = -1;
  for (int i = 0; i <= 32; ++i) {
    const double y = luminance(corvafit::scale_colour(i / 32.0));
    EXPECT_GT(y, previous) << "t = " << i / 32.0;
    previous = y;
  }
}

}  // namespace
