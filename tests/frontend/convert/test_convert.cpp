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

TEST(convert_text, columns_become_features_and_zeros_are_left_out) {
  struct case_ {
    std::string text;
    corvafit::convert_settings settings;
    std::string expected;
  };
  const auto with = [](int label, bool header, char delimiter) {
    corvafit::convert_settings s;
    s.label_column = label;
    s.header = header;
    s.delimiter = delimiter;
    return s;
  };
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
       "d.csv:1: field 1 \"a\" is not a number\n  if the first line names the columns, give -h 1"},
      {"1,2\n3\n", 1, false, "d.csv:2: 1 field where the first line has 2"},
      {"1,2\n3,4,5\n", 1, false, "d.csv:2: 3 fields where the first line has 2"},
      {"1,2\n3,x\n", 1, false, "d.csv:2: field 2 \"x\" is not a number"},
      {"1,2\n3,\n", 1, false, "d.csv:2: field 2 \"\" is not a number"},
      {"1,2\n3,inf\n", 1, false, "d.csv:2: field 2 \"inf\" is not finite"},
      {"1,2\n\n3,4\n", 1, false, "d.csv:2: empty line"},
      {"1,2\n", 3, false, "d.csv:1: no column 3 for the label (-l): the line has 2 fields"},
      {"a,b\n", 1, true, "d.csv: no data line to convert"},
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
  EXPECT_TRUE(corvafit::read_training_file((tmp.path / "iris.txt").string(), set, error)) << error;
  EXPECT_EQ(set.prob.count, 4);

  EXPECT_EQ(run("cat iris.csv | " + bin + " -h 1 -l 3 -", out), 0);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(run(bin + " iris.csv iris.csv", out), 1);
  EXPECT_EQ(out,
            "Error: the output iris.csv is the same file as the input iris.csv; refusing to "
            "overwrite it\n");
  EXPECT_EQ(test_support::slurp(tmp.path / "iris.csv"), csv);
  EXPECT_EQ(run(bin + " iris.csv bad.txt", out), 1);
  EXPECT_EQ(out,
            "iris.csv:1: field 1 \"sepal\" is not a number\n  if the first line names the "
            "columns, give -h 1\n");
  EXPECT_FALSE(fs::exists(tmp.path / "bad.txt"));
  EXPECT_EQ(run(bin + " -d ab iris.csv", out), 1);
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
  for (const char* d : {";", "|", ":", "/"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(run(bin + " -d '" + d + "' dots.csv", out), 0);
    EXPECT_EQ(out, "1.5\n-2.25\n");
  }
}

}  // namespace
