// corvafit-convert: CSV and TSV into the training-file format, strictly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "common/reader.h"
#include "convert/convert.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Features are numbered from 1 over the columns left once the label is taken out, so with the
// label in column 1, "0,3,4.5" gives "0 1:3 2:4.5". A zero label is still written; a zero feature
// is dropped without renumbering those after it.
TEST(convert_text, columns_become_features_and_zeros_are_left_out) {
  struct case_ {
    std::string text;
    corvafit::convert_settings settings;
    std::string expected;
  };
  // Builds the settings of one case; label counts columns from 1, as -l does on the command line.
  const auto with = [](int label, bool header, char delimiter) {
    corvafit::convert_settings s;
    s.label_column = label;
    s.header = header;
    s.delimiter = delimiter;
    return s;
  };
  // Beyond plain rows, the cases hold a CRLF line end, quotes and blanks around fields, a row with
  // a label and no features, and blank lines at the end. Those trailing blanks are accepted, while
  // the next test has a blank line refused because data follows it.
  const case_ cases[] = {
      {"1,2,0\n0,3,4.5\n", with(1, false, ','), "1 1:2\n0 1:3 2:4.5\n"},
      {"a,b,label\n0.5,0,2\n-1,1e-3,1\n", with(3, true, ','), "2 1:0.5\n1 1:-1 2:0.001\n"},
      {"1\t2\r\n3\t4\r\n", with(2, false, '\t'), "2 1:1\n4 1:3\n"},
      {" \"1\" ; 2 \n", with(1, false, ';'), "1 1:2\n"},
      {"7\n", with(1, false, ','), "7\n"},
      // Exact numbers: the shortest text that reads back as the same double.
      {"0.1,0.30000000000000004,1e300\n", with(1, false, ','),
       "0.1 1:0.30000000000000004 2:1e+300\n"},
      {"1,2\n\n \n", with(1, false, ','), "1 1:2\n"},
  };
  for (const case_& c : cases) {
    std::string out;
    std::string error;
    // This call without a map or outcome returns just the text; "d.csv" is the name that error
    // messages carry, and no such file has to exist.
    EXPECT_TRUE(corvafit::convert_text("d.csv", c.text, c.settings, out, error)) << error;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(convert_text, malformed_lines_are_refused_with_their_number) {
  struct case_ {
    std::string text;
    int label;
    bool header;
    std::string expected;
  };
  const case_ cases[] = {
      {"a,b\n1,2\n", 1, false,
       "d.csv:1: field 1 \"a\" is not a number\n  if the first line names the columns, give -h 1 "
       "(or -l a)"},
      {"1,2\n3\n", 1, false, "d.csv:2: 1 field where the first line has 2"},
      {"1,2\n3,4,5\n", 1, false, "d.csv:2: 3 fields where the first line has 2"},
      {"1,2\n3,x\n", 1, false, "d.csv:2: field 2 \"x\" is not a number"},
      {"1,2\n3,\n", 1, false, "d.csv:2: field 2 \"\" is not a number"},
      {"1,2\n3,inf\n", 1, false, "d.csv:2: field 2 \"inf\" is not finite"},
      {"1,2\n\n3,4\n", 1, false, "d.csv:2: empty line"},
      {"1,2\n", 3, false, "d.csv:1: no column 3 for the label (-l): the line has 2 fields"},
      {"a,b\n", 1, true, "d.csv: no data line to convert"},
      // Names and numbers mixed in the label column: most likely a typo.
      {"1,2\n2,3\nl,4\n", 1, false,
       "d.csv:3: the label \"l\" is a name where line 1's, \"1\", is a number: give class labels "
       "all as numbers or all as names"},
      {"yes,2\n,3\n", 1, false, "d.csv:2: field 1, the label, is empty"},
      {"", 1, false, "d.csv: no data line to convert"},
  };
  for (const case_& c : cases) {
    corvafit::convert_settings s;
    s.label_column = c.label;
    s.header = c.header;
    std::string out;
    std::string error;
    EXPECT_FALSE(corvafit::convert_text("d.csv", c.text, s, out, error)) << c.text;
    EXPECT_EQ(error, c.expected) << c.text;
  }
}

// Class names become numbers in order of appearance, continuing a map that is given; the label
// column is found by its name, which makes the first line a header.
TEST(convert_text, names_are_numbered_and_columns_found_by_name) {
  corvafit::convert_settings by_name;
  by_name.label_name = "species";
  corvafit::label_map map;
  corvafit::convert_outcome out;
  std::string error;
  // The map starts empty, so b becomes 1, a becomes 2, and the second b takes 1 again. The same
  // map goes on into the calls below, which depend on these numbers.
  ASSERT_TRUE(
      corvafit::convert_text("d.csv", "w,species\n1,b\n2,a\n3,b\n", by_name, map, out, error))
      << error;
  EXPECT_EQ(out.text, "1 1:1\n2 1:2\n1 1:3\n");
  EXPECT_TRUE(out.named);
  // A name's place in the vector is its class number less one.
  EXPECT_EQ(map.names, (std::vector<std::string>{"b", "a"}));
  // A test file: the map's numbers, a new name after them.
  ASSERT_TRUE(corvafit::convert_text("t.csv", "w,species\n4,a\n5,c\n", by_name, map, out, error));
  EXPECT_EQ(out.text, "2 1:4\n3 1:5\n");
  // Two names, b and a, were in the map before this call; c, added by it, is not counted.
  EXPECT_EQ(out.known_names, 2u);
  EXPECT_EQ(map.names, (std::vector<std::string>{"b", "a", "c"}));
  // The map file and predictions named back, with and without probabilities.
  corvafit::label_map read;
  ASSERT_TRUE(corvafit::read_label_map("m", corvafit::format_label_map(map), read, error));
  EXPECT_EQ(read.names, map.names);
  EXPECT_FALSE(corvafit::read_label_map("m", "1 b\n3 a\n", read, error));
  EXPECT_EQ(error, "m:2: not a line of a label map (\"2 <name>\" expected)");
  std::string named;
  ASSERT_TRUE(corvafit::name_predictions("p", "2\n3\n", map, named, error));
  EXPECT_EQ(named, "a\nc\n");
  // With probabilities, the header's class numbers and the first field of each row are replaced by
  // names, while the probability columns pass through as they stand.
  ASSERT_TRUE(corvafit::name_predictions("p", "labels 1 3\n3 0.2 0.8\n", map, named, error));
  EXPECT_EQ(named, "labels b c\nc 0.2 0.8\n");
  EXPECT_FALSE(corvafit::name_predictions("p", "1\n4\n", map, named, error));
  EXPECT_EQ(error, "p:2: \"4\" is no class of the label map");
  by_name.label_name = "kind";
  EXPECT_FALSE(corvafit::convert_text("d.csv", "w,species\n1,b\n", by_name, map, out, error));
  EXPECT_EQ(error,
            "d.csv:1: no column named \"kind\" for the label (-l): the first line names \"w\", "
            "\"species\"");
}

// A label column of many values trains a class for each: said, with the column that looks like
// the labels when -l was not given.
TEST(convert_text, a_label_column_of_many_values_is_told) {
  std::string text = "pixel,other,label\n";
  // Columns 1 and 2 get 40 distinct values each, above the limit of 32, and column 3 gets three.
  // In column 1 the products wrap at 251 from i = 36, giving 1, 8, 15 and 22, which no earlier row
  // has.
  for (int i = 0; i < 40; ++i)
    text += std::to_string(i * 7 % 251) + "," + std::to_string(i * 0.5) + "," +
            std::to_string(i % 3) + "\n";
  struct warn_case {
    bool label_given;
    int column;
    std::string warning;
  };
  // The same wide kind of column is reported differently: a defaulted label leads to a suggestion
  // of column 3, a label given explicitly does not. The third case, with few values, must stay
  // silent.
  const warn_case cases[] = {
      {false, 1,
       "warning: column 1 (\"pixel\"), the label by default (-l 1), has more than 32 distinct "
       "values, column 3 (\"label\") has 3: if that is the label, give -l label"},
      {true, 2,
       "warning: the label column 2 (\"other\") has more than 32 distinct values: right for "
       "regression (corvafit -s 3), but a classification makes each value a class"},
      {true, 3, ""},
  };
  for (const warn_case& c : cases) {
    corvafit::convert_settings s;
    s.header = true;
    s.label_given = c.label_given;
    s.label_column = c.column;
    corvafit::label_map map;
    corvafit::convert_outcome out;
    std::string error;
    // A warning does not fail the conversion: the call still returns true.
    ASSERT_TRUE(corvafit::convert_text("d.csv", text, s, map, out, error)) << error;
    EXPECT_EQ(out.warnings.size(), c.warning.empty() ? 0u : 1u) << c.column;
    // EXPECT_EQ lets the test go on after a wrong count, so the index needs its own guard.
    if (!out.warnings.empty()) {
      EXPECT_EQ(out.warnings[0], c.warning);
    }
  }
}

// What a new user meets: names in the CSV, a model trained on the numbers, predictions named
// back; the trainer's hint for the CSV is the command that converts it.
TEST(convert_program, class_names_round_trip_through_training_and_prediction) {
  test_support::temp_dir tmp("/tmp/corvafit-convert-");
  // Stops here because every command below changes into this directory, and "cd" with an empty
  // path could run them elsewhere.
  ASSERT_FALSE(tmp.path.empty());
  std::string csv = "size,weight,class\n";
  const char* kinds[] = {"small", "large", "medium"};
  // Row 4, for instance, is "1.4,2,large". The weight is 0, 2 or 4 by class, so the classes
  // separate cleanly and the trained model can be expected to return every training label.
  for (int i = 0; i < 30; ++i)
    csv += std::to_string(i % 3) + "." + std::to_string(i % 7) + "," + std::to_string(i % 3 * 2) +
           "," + kinds[i % 3] + "\n";
  test_support::spill(tmp.path / "things.csv", csv);
  const std::string dir = tmp.path.string();
  // Folds standard error into out, so an expected empty string means silence on both streams. A
  // command ended by a signal gives -1, which matches no expected exit code.
  const auto run = [&](const std::string& command, std::string& out) {
    out.clear();
    int status = 0;
    test_support::run_shell("cd " + dir + " && " + command + " 2>&1", out, status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string convert = CORVAFIT_CONVERT_BIN, train = CORVAFIT_BIN;
  const std::string predict = CORVAFIT_PREDICT_BIN;
  std::string out;
  EXPECT_EQ(run(train + " things.csv", out), 1);
  const std::string hint = "convert it with corvafit-convert -l class things.csv things.txt\n";
  // Must be an ASSERT: with a shorter output the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(out.size(), hint.size());
  EXPECT_EQ(out.substr(out.size() - hint.size()), hint) << out;
  // Without --labels the numbers are said on standard error.
  EXPECT_EQ(run(convert + " -l class things.csv things.txt", out), 0);
  EXPECT_EQ(out,
            "class labels, numbered in order of appearance (--labels=FILE keeps them):\n"
            "  1 small\n  2 large\n  3 medium\n");
  EXPECT_EQ(run(convert + " -l class --labels=kinds.map things.csv things.txt", out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(test_support::slurp(tmp.path / "kinds.map"), "1 small\n2 large\n3 medium\n");
  // From here each step reads files left by the one before, hence ASSERT: a failure would make the
  // later comparisons meaningless.
  ASSERT_EQ(run(train + " -c 100 things.txt m.model", out), 0) << out;
  ASSERT_EQ(run(predict + " -b 0 things.txt m.model p.txt", out), 0) << out;
  ASSERT_EQ(run(convert + " --labels=kinds.map --names p.txt named.txt", out), 0) << out;
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += std::string(kinds[i % 3]) + "\n";
  EXPECT_EQ(test_support::slurp(tmp.path / "named.txt"), expected);
  // The converted file's own labels read back as the names too.
  ASSERT_EQ(run(convert + " --labels=kinds.map --names things.txt -", out), 0) << out;
  // The nested find cuts out the first two lines. Row 0 has both features zero, so its line is the
  // name alone; row 1 is "1.1,2,large".
  EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1), "small\nlarge 1:1.1 2:2\n");
  // Refusals that name the fix.
  EXPECT_EQ(run(convert + " -h 0 -l class things.csv x.txt", out), 1);
  EXPECT_EQ(out, "Error: -l class names a column of the first line, which -h 0 says names none\n");
  EXPECT_EQ(run(convert + " --names p.txt", out), 1);
  EXPECT_EQ(out, "Error: --names needs the label map: --labels=FILE\n");
  EXPECT_FALSE(fs::exists(tmp.path / "x.txt"));
  // A map that cannot be written leaves no output whose numbers it would explain.
  EXPECT_EQ(run(convert + " -l class --labels=no/kinds.map things.csv y.txt", out), 1);
  EXPECT_EQ(out, "can't write output file no/kinds.map: No such file or directory\n");
  EXPECT_FALSE(fs::exists(tmp.path / "y.txt"));
}

// The program end to end: its output trains, standard input works, the output guard holds.
TEST(convert_program, output_reads_as_training_data_and_the_input_is_never_replaced) {
  test_support::temp_dir tmp("/tmp/corvafit-convert-");
  ASSERT_FALSE(tmp.path.empty());
  const std::string csv = "sepal,petal,class\n5.1,1.4,1\n7,4.7,2\n6.3,6,3\n4.9,1.5,1\n";
  test_support::spill(tmp.path / "iris.csv", csv);
  const std::string dir = tmp.path.string();
  const std::string bin = CORVAFIT_CONVERT_BIN;
  const auto run = [&](const std::string& command, std::string& out) {
    out.clear();
    int status = 0;
    test_support::run_shell("cd " + dir + " && " + command + " 2>&1", out, status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(run(bin + " -h 1 -l 3 iris.csv iris.txt", out), 0) << out;
  const std::string expected = "1 1:5.1 2:1.4\n2 1:7 2:4.7\n3 1:6.3 2:6\n1 1:4.9 2:1.5\n";
  EXPECT_EQ(test_support::slurp(tmp.path / "iris.txt"), expected);
  corvafit::training_set set;
  std::string error;
  // Reads the result with the library's own training-file reader, so the check does not rest on
  // the expected text alone; the count of 4 leaves the header out.
  EXPECT_TRUE(corvafit::read_training_file((tmp.path / "iris.txt").string(), set, error)) << error;
  EXPECT_EQ(set.prob.count, 4);

  // Here "-" stands for the input, and with no output named the result goes to standard output.
  EXPECT_EQ(run("cat iris.csv | " + bin + " -h 1 -l 3 -", out), 0);
  EXPECT_EQ(out, expected);
  // Without -h 1 this file would also be refused for its header, as the run into bad.txt shows;
  // getting the same-file message proves that the guard comes first.
  EXPECT_EQ(run(bin + " iris.csv iris.csv", out), 1);
  EXPECT_EQ(out,
            "Error: the output iris.csv is the same file as the input iris.csv; refusing to "
            "overwrite it\n");
  EXPECT_EQ(test_support::slurp(tmp.path / "iris.csv"), csv);
  EXPECT_EQ(run(bin + " iris.csv bad.txt", out), 1);
  EXPECT_EQ(out,
            "iris.csv:1: field 1 \"sepal\" is not a number\n  if the first line names the "
            "columns, give -h 1 (or -l sepal)\n");
  EXPECT_FALSE(fs::exists(tmp.path / "bad.txt"));
  EXPECT_EQ(run(bin + " -d ab iris.csv", out), 1);
  // rfind with position 0 tests for a prefix, which leaves the wording of the usage text free to
  // change.
  EXPECT_EQ(out.rfind("Error: -d takes one character or \"tab\", not \"ab\"\nUsage: ", 0), 0u);
  // A delimiter that numbers hold would cut them apart: "-d ." read 1.5 as label 1, feature 5.
  test_support::spill(tmp.path / "dots.csv", "1.5\n-2.25\n");
  for (const char* d : {".", "-", "+", "e", "E", "5", "x", "n"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(run(bin + " -d '" + d + "' dots.csv", out), 1);
    EXPECT_EQ(out.rfind(std::string("Error: -d \"") + d +
                            "\" can be part of a number (as in 1.5, -2, 1e-3, inf); give the "
                            "character between the fields\nUsage: ",
                        0),
              0u)
        << out;
  }
  // None of these occurs in dots.csv, so each line is a single field, the label, and comes out
  // unchanged. The quotes around the delimiter keep the shell from acting on ";" and "|".
  for (const char* d : {";", "|", ":", "/"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(run(bin + " -d '" + d + "' dots.csv", out), 0);
    EXPECT_EQ(out, "1.5\n-2.25\n");
  }
}

}  // namespace
