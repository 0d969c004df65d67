/*
 * Checks how training data written as "label index:value ..." lines is parsed, through three entry
 * points: read_problem for a path, read_problem_from_string for text in memory, and
 * read_training_file, which fills a set and an error string. The tests give the same bytes to more
 * than one of them and compare rows rendered by row_text, or the exact refusal text. Input files
 * go into a per-process directory that scratch_dir creates on demand and that is removed when the
 * process's static objects are destroyed. The closing tests hand parsed sets to default_gamma and
 * the parameter checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/reader.h"
#include "corvafit/svm.h"

namespace {

// The process id in the name keeps test processes running at the same time out of each other's
// files. Creating the directory again on a later call succeeds, because an existing one is not an
// error.
std::filesystem::path scratch_dir() {
  static const struct owned_dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("corvafit-data-reader-" + std::to_string(::getpid()));
    ~owned_dir() {
      // The error_code overload keeps a failed removal from throwing, since an exception leaving a
      // destructor would end the process.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  std::filesystem::create_directories(dir.path);
  return dir.path;
}

std::string write_file(const std::string& name, const std::string& content) {
  const std::string path = (scratch_dir() / name).string();
  // The stream is a temporary, closed at the end of this statement, so the content is written out
  // before a test opens the path.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A row as "label index:value ..." for comparisons.
std::string row_text(const corvafit::training_set& set, int i) {
  std::ostringstream out;
  // Seventeen significant digits tell any two different finite doubles apart, so equal text means
  // equal values.
  out.precision(17);
  out << set.prob.targets[i];
  for (const corvafit::sparse_entry* e = set.prob.rows[i]; e->feature_index != -1; ++e)
    out << ' ' << e->feature_index << ':' << e->feature_value;
  return out.str();
}

TEST(read_problem, a_string_and_a_file_read_as_the_programs_read_them) {
  const std::string text = "+1 1:0.7 3:1 7:-0.25\n-1 2:0.5 3:1\n+1\n\n";
  const corvafit::read_result from_text = corvafit::read_problem_from_string(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error;
  const corvafit::read_result from_file = corvafit::read_problem(write_file("a.txt", text));
  ASSERT_TRUE(from_file.ok()) << from_file.error;
  corvafit::training_set programs;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(write_file("a.txt", text), programs, error)) << error;

  for (const corvafit::training_set* set : {&from_text.data, &from_file.data}) {
    ASSERT_EQ(set->prob.count, 3);
    EXPECT_EQ(set->max_index, 7);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(row_text(*set, i), row_text(programs, i));
  }
  EXPECT_EQ(from_text.data.prob.rows[2]->feature_index, -1);  // a label alone: no features
}

TEST(read_problem, refusals_name_the_line_as_the_programs_do) {
  struct refusal_case {
    const char* text;
    const char* message;  // after "<name>:"
  };
  // A blank line is refused when a row follows it; the test above accepts one at the end. The
  // refusals of a whole text carry no line number, hence a space after the name's colon.
  const refusal_case cases[] = {
      {"1 1:2\n\n1 1:3\n", "2: empty line"},
      {"1 1:2\nx 1:3\n", "2: label \"x\" is not a number"},
      {"1 3:1 2:1\n", "1: feature index 2 is not greater than the previous one, 3"},
      {"1 1:2\n1 2:nan\n", "2: value \"nan\" is not finite"},
      {"1 0:1\n", "1: feature index \"0\" is below 1"},
      {"1 1.5\n", "1: pair \"1.5\" is not index:value"},
      {"", " the file is empty: no instance to read"},
      {"\n\n", " no instance to read, only blank lines"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: \"" << c.text << "\"");
    const corvafit::read_result r = corvafit::read_problem_from_string(c.text, "mem");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, std::string("mem:") + c.message);
    EXPECT_EQ(r.data.prob.count, 0);
    EXPECT_TRUE(r.data.entries.empty());
    // The programs' reader gives the same first line (a hint may follow it there).
    const std::string path = write_file("bad.txt", c.text);
    corvafit::training_set set;
    std::string error;
    EXPECT_FALSE(corvafit::read_training_file(path, set, error));
    EXPECT_EQ(error.substr(0, error.find('\n')), path + ":" + c.message);
  }
}

TEST(read_problem, the_default_name_stands_for_text) {
  EXPECT_EQ(corvafit::read_problem_from_string("1 1:a\n").error,
            "(data text):1: value \"a\" is not a number");
}

TEST(read_problem, files_that_cannot_be_read_are_named) {
  const std::string missing = (scratch_dir() / "missing.txt").string();
  EXPECT_EQ(corvafit::read_problem(missing).error,
            "can't open input file " + missing + ": No such file or directory");
  const std::string dir = scratch_dir().string();
  EXPECT_EQ(corvafit::read_problem(dir).error, "can't open input file " + dir + ": Is a directory");
}

TEST(read_problem, a_pipe_is_read_once_and_gives_the_same_set) {
  const std::string fifo = (scratch_dir() / "pipe").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = "2 1:1 4:0.5\n3 2:-1\n";
  // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own thread.
  // The join comes before the assertions that can return early, because destroying a joinable
  // thread ends the program.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  const corvafit::read_result r = corvafit::read_problem(fifo);
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error;
  const corvafit::read_result expected = corvafit::read_problem_from_string(text);
  ASSERT_EQ(r.data.prob.count, 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(row_text(r.data, i), row_text(expected.data, i));
}

TEST(read_problem, the_result_owns_its_rows_through_moves) {
  std::vector<corvafit::read_result> results;
  for (int k = 0; k < 8; ++k)  // growing the vector moves the earlier results
    results.push_back(
        corvafit::read_problem_from_string(std::to_string(k) + " 1:" + std::to_string(k) + "\n"));
  for (int k = 0; k < 8; ++k) {
    const corvafit::problem& prob = results[static_cast<size_t>(k)].data.prob;
    ASSERT_EQ(prob.count, 1);
    EXPECT_EQ(prob.targets[0], k);
    EXPECT_EQ(prob.rows[0][0].feature_value, k);
  }
}

TEST(default_gamma, is_one_over_the_largest_index_or_one_without_features) {
  // The pair 5:0 counts although its value is zero, so the largest index is 5 and gamma is 0.2.
  EXPECT_EQ(
      corvafit::default_gamma(corvafit::read_problem_from_string("1 2:1\n1 5:0\n1\n").data.prob),
      1.0 / 5);
  EXPECT_EQ(corvafit::default_gamma(corvafit::read_problem_from_string("1\n-1\n").data.prob), 1.0);
}

TEST(check_params, gamma_zero_is_refused_where_the_kernel_uses_gamma) {
  const corvafit::read_result r = corvafit::read_problem_from_string("1 1:1\n-1 1:-1\n");
  ASSERT_TRUE(r.ok());
  corvafit::train_params params = corvafit::default_params();
  ASSERT_EQ(params.gamma, 0);
  for (int kernel : {corvafit::polynomial, corvafit::rbf, corvafit::sigmoid}) {
    params.kernel_type = kernel;
    EXPECT_EQ(corvafit::check_params_code(r.data.prob, params), corvafit::check_code::gamma_zero)
        << "kernel " << kernel;
  }
  params.kernel_type = corvafit::linear;
  EXPECT_EQ(corvafit::check_params(r.data.prob, params), nullptr);
  params.kernel_type = corvafit::rbf;
  // The largest index here is 1, so the derived gamma is 1 and rbf passes.
  params.gamma = corvafit::default_gamma(r.data.prob);
  EXPECT_EQ(corvafit::check_params(r.data.prob, params), nullptr);
}

}  // namespace
