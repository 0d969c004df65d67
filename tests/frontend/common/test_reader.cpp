/*
 * Checks how training text becomes a training_set, and which message a malformed text gets. The
 * fixture writes each content to a temporary file and passes it to read_training_file; one helper
 * expects success, the other returns the refusal. Accepted sets are turned back into text by
 * rows_of, which also checks that the rows lie end to end in one entry block, so that two layouts
 * or two sources can be compared as lists of strings. Number parsing is held against strtod bit by
 * bit, and pipes are held against files with the same content.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/reader.h"
#include "test_support.h"

namespace {

class reader_test : public testing::Test {
 protected:
  // The path is empty if the temporary directory could not be made. Stopping here keeps the tests
  // from writing elsewhere.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Replaces a file of the same name, so a test can call it in a loop. The stream is a temporary
  // that closes at the end of its statement, so the content is complete before a reader opens the
  // path.
  std::string write(const std::string& content, const std::string& name = "train.txt") {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads content; fails the test on a refusal.
  void read_ok(const std::string& content, corvafit::training_set& set) {
    const std::string path = write(content);
    std::string error;
    // A fatal assertion leaves only this helper. The calling test goes on, with whatever the set
    // then holds.
    ASSERT_TRUE(corvafit::read_training_file(path, set, error)) << error;
    EXPECT_EQ(error, "");
  }

  // The message of a refusal, with the directory left out.
  std::string refusal(const std::string& content) {
    const std::string path = write(content);
    corvafit::training_set set;
    std::string error;
    // This text equals no expected message, so content that is wrongly accepted shows up as a
    // plain mismatch.
    if (corvafit::read_training_file(path, set, error)) return "(accepted)";
    const std::string prefix = dir_.string() + "/";
    // Repeats until no occurrence is left, because a hint can name the file again, even twice in
    // one command.
    for (size_t at = error.find(prefix); at != std::string::npos; at = error.find(prefix))
      error.erase(at, prefix.size());
    return error;
  }

  test_support::temp_dir tmp_{"/tmp/corvafit-reader-"};
  // Refers to the path inside tmp_, so the two must stay in the same object.
  const std::filesystem::path& dir_ = tmp_.path;
};

// Each row as text, "label i:v i:v", from the entry block; also checks the block's layout.
std::vector<std::string> rows_of(const corvafit::training_set& set) {
  std::vector<std::string> out;
  // Where the next row has to start. The first starts at the block's beginning, and each later one
  // right after the -1 entry that ends the row before.
  const corvafit::sparse_entry* expected_start = set.entries.data();
  for (int i = 0; i < set.prob.count; ++i) {
    EXPECT_EQ(set.prob.rows[i], expected_start) << "row " << i << " is not where it should be";
    char text[64];
    std::snprintf(text, sizeof(text), "%.17g", set.prob.targets[i]);
    std::string row = text;
    const corvafit::sparse_entry* e = set.prob.rows[i];
    for (; e->feature_index != -1; ++e) {
      std::snprintf(text, sizeof(text), " %d:%.17g", e->feature_index, e->feature_value);
      row += text;
    }
    expected_start = e + 1;
    out.push_back(row);
  }
  // After the last row this must be the end of the block, so unused entries at the end fail here.
  EXPECT_EQ(expected_start, set.entries.data() + set.entries.size())
      << "the block must be sized exactly";
  return out;
}

TEST_F(reader_test, reads_lines_into_one_block) {
  corvafit::training_set set;
  read_ok("+1 1:0.7 3:1 7:-0.25\n-1 2:0.5 3:1\n+1\n", set);
  ASSERT_EQ(set.prob.count, 3);
  // The problem owns nothing: its pointers lead into the set's own vectors.
  EXPECT_EQ(set.prob.targets, set.targets.data());
  EXPECT_EQ(set.prob.rows, set.rows.data());
  EXPECT_EQ(rows_of(set),
            (std::vector<std::string>{"1 1:0.69999999999999996 3:1 7:-0.25", "-1 2:0.5 3:1", "1"}));
  // Five pairs and one end entry for each of the three rows make 8. The last row has no pairs and
  // is just its end entry.
  EXPECT_EQ(set.entries.size(), 5u + 3u);
  EXPECT_EQ(set.max_index, 7);
}

TEST_F(reader_test, layouts_that_give_the_same_set) {
  struct layout_case {
    const char* name;
    std::string content;
  };
  // The reference that each layout below must reproduce. In the last one "01" and "+4" are read as
  // the indices 1 and 4, "+2." as 2 and "0.3e1" as 3.
  const std::string plain = "+1 1:0.5 4:2\n-1 2:-1\n3\n";
  const layout_case cases[] = {
      {"carriage returns", "+1 1:0.5 4:2\r\n-1 2:-1\r\n3\r\n"},
      {"tabs and runs of spaces", "+1\t1:0.5   4:2 \t\n  -1 2:-1\t\n3 \n"},
      {"no final line feed", "+1 1:0.5 4:2\n-1 2:-1\n3"},
      {"no final line feed, trailing blank", "+1 1:0.5 4:2\n-1 2:-1\n3 \t"},
      {"other notations", "1.0 01:5e-1 +4:+2.\n-1e0 2:-1\n0.3e1\n"},
  };
  corvafit::training_set expected;
  read_ok(plain, expected);
  for (const layout_case& c : cases) {
    corvafit::training_set set;
    read_ok(c.content, set);
    EXPECT_EQ(rows_of(set), rows_of(expected)) << c.name;
    EXPECT_EQ(set.max_index, 4) << c.name;
  }
}

TEST_F(reader_test, largest_index_and_extremes) {
  struct index_case {
    std::string content;
    int count;
    int max_index;
  };
  // The largest index may come from any line, including a last one without a line feed. It is 0
  // when no line has a pair, and it may reach 2147483647, the top of a 32-bit int.
  const index_case cases[] = {
      {"1 13:1\n2 2:1 5:1\n", 2, 13},      {"1\n2\n", 2, 0},
      {"1 2147483647:1\n", 1, 2147483647}, {"1 1:1\n2 3:1\n3", 3, 3},
      {"1 1:1\n2 3:1\n3 9:2", 3, 9},
  };
  for (const index_case& c : cases) {
    corvafit::training_set set;
    read_ok(c.content, set);
    EXPECT_EQ(set.prob.count, c.count) << "input: " << c.content;
    EXPECT_EQ(set.max_index, c.max_index) << "input: " << c.content;
  }
}

// Every value must be the double that strtod (and so "%lf") gives, bit for bit.
TEST_F(reader_test, numbers_are_read_exactly) {
  // The list aims at rounding and range. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even 9007199254740992. The last entry is likewise halfway and goes to
  // -1. 1e22 is exact as a double, 1e23 is not. 1e-400 underflows to zero and is accepted, whereas
  // an overflow such as 1e400 is refused in a later test.
  const char* const texts[] = {
      "0",
      "-0",
      "+0.5",
      ".5",
      "5.",
      "-.25e+2",
      "1e-5",
      "1E5",
      "0.1",
      "0.3",
      "123456789",
      "9007199254740993",
      "9007199254740992",
      "12345678901234567890",
      "1.2345678901234567890123",
      "0.000000000000000000000001",
      "1e22",
      "1e23",
      "123456789e-22",
      "4.9e-324",
      "2.2250738585072014e-308",
      "1.7976931348623157e308",
      "1e-400",
      "0x1p3",
      "-0x1.8p1",
      "+0x10",
      "3.14159265358979323846",
      "-1.00000000000000011102230246251565404236316680908203125",
  };
  std::string content;
  // Each text stands as a label and as a value, so both places are checked with the same numbers.
  for (const char* t : texts) content += std::string(t) + " 1:" + t + "\n";
  corvafit::training_set set;
  read_ok(content, set);
  ASSERT_EQ(set.prob.count, static_cast<int>(std::size(texts)));
  for (int i = 0; i < set.prob.count; ++i) {
    const double expected = std::strtod(texts[i], nullptr);
    // Comparing bytes tells -0 from 0, which == would treat as equal.
    EXPECT_EQ(std::memcmp(&set.prob.targets[i], &expected, sizeof(double)), 0)
        << "label: " << texts[i];
    EXPECT_EQ(std::memcmp(&set.prob.rows[i][0].feature_value, &expected, sizeof(double)), 0)
        << "value: " << texts[i];
  }
}

TEST_F(reader_test, random_decimals_match_strtod) {
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  // A xorshift generator with a fixed start, so each run tests the same texts. The state must not
  // be zero, since it would then stay zero.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string t = next() % 2 ? "-" : "";
    // Up to 11 digits before the point and 13 after it, so 24 in all, more than a 64-bit integer
    // can hold.
    const int int_digits = static_cast<int>(next() % 12);
    const int frac_digits = static_cast<int>(next() % 14);
    for (int d = 0; d < int_digits; ++d) t += static_cast<char>('0' + next() % 10);
    // Without integer digits a point is required. If no fraction digits come either, a 7 is added,
    // so the shortest form is ".7" and never a lone point.
    if (int_digits == 0 || next() % 2) {
      t += '.';
      for (int d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + next() % 10);
      if (int_digits == 0 && frac_digits == 0) t += '7';
    }
    if (next() % 3 == 0) {
      t += 'e';
      // The remainder 0 to 60 becomes an exponent from -30 to 30.
      t += std::to_string(static_cast<int>(next() % 61) - 30);
    }
    texts.push_back(t);
  }
  std::string content;
  for (const std::string& t : texts) content += "1 1:" + t + "\n";
  corvafit::training_set set;
  read_ok(content, set);
  ASSERT_EQ(set.prob.count, static_cast<int>(texts.size()));
  int mismatches = 0;
  // Stops after ten mismatches, so a general fault doesn't print thousands of failures.
  for (int i = 0; i < set.prob.count && mismatches < 10; ++i) {
    const double expected = std::strtod(texts[i].c_str(), nullptr);
    const double got = set.prob.rows[i][0].feature_value;
    if (std::memcmp(&got, &expected, sizeof(double)) != 0) {
      ++mismatches;
      ADD_FAILURE() << "value: " << texts[i];
    }
  }
}

TEST_F(reader_test, malformed_lines_are_refused) {
  struct refusal_case {
    std::string content;
    std::string expected;
  };
  // The length is given because the text contains a NUL, where the constructor from a plain
  // literal would stop: 6 bytes for the first line and 6 for the second, NUL included.
  const std::string nul_line = std::string("1 1:1\n1 2:\0\n", 12);
  const refusal_case cases[] = {
      {"\n", "train.txt: no instance to read, only blank lines"},
      {" \n\n", "train.txt: no instance to read, only blank lines"},
      // Blank lines may end the file, but not stand between instances.
      {"1 1:1\n\n2 1:1\n", "train.txt:2: empty line"},
      {"1 1:1\n\n \n2 1:1\n", "train.txt:2: empty line"},
      {"1 1:1\n \t \n2 1:1", "train.txt:2: empty line"},
      {"1 1:1\n\r\n2 1:1\n", "train.txt:2: empty line"},
      {"abc 1:1\n",
       "train.txt:1: label \"abc\" is not a number\n"
       "  the first line looks like a header: remove it (tail -n +2 train.txt > new_file)"},
      {"1x 1:1\n", "train.txt:1: label \"1x\" is not a number"},
      {"++1 1:1\n", "train.txt:1: label \"++1\" is not a number"},
      {"+-1 1:1\n", "train.txt:1: label \"+-1\" is not a number"},
      {"- 1:1\n", "train.txt:1: label \"-\" is not a number"},
      {"1:1\n", "train.txt:1: label \"1:1\" is not a number"},
      {"1,5 1:1\n", "train.txt:1: label \"1,5\" is not a number"},
      {"nan 1:1\n", "train.txt:1: label \"nan\" is not finite"},
      {"-inf\n", "train.txt:1: label \"-inf\" is not finite"},
      {"1e400 1:1\n", "train.txt:1: label \"1e400\" is not finite"},
      {"1 1\n", "train.txt:1: pair \"1\" is not index:value"},
      {"1 :1\n", "train.txt:1: pair \":1\" is not index:value"},
      {"1 1 :2\n", "train.txt:1: pair \"1\" is not index:value"},
      {"1 1.5:2\n", "train.txt:1: pair \"1.5:2\" is not index:value"},
      {"1 a:2\n", "train.txt:1: pair \"a:2\" is not index:value"},
      {"1 ++1:2\n", "train.txt:1: pair \"++1:2\" is not index:value"},
      {"1 1:1 # note\n", "train.txt:1: pair \"#\" is not index:value"},
      {"1 1:\n", "train.txt:1: value \"\" is not a number"},
      {"1 1: 2\n", "train.txt:1: value \"\" is not a number"},
      {"1 1:x\n", "train.txt:1: value \"x\" is not a number"},
      {"1 1:1:2\n", "train.txt:1: value \"1:2\" is not a number"},
      {"1 1:2x\n", "train.txt:1: value \"2x\" is not a number"},
      {"1 1:1,5\n", "train.txt:1: value \"1,5\" is not a number"},
      {"1 1:nan\n", "train.txt:1: value \"nan\" is not finite"},
      {"1 1:-inf\n", "train.txt:1: value \"-inf\" is not finite"},
      {"1 1:1e309\n", "train.txt:1: value \"1e309\" is not finite"},
      {"1 0:1\n", "train.txt:1: feature index \"0\" is below 1"},
      {"1 -2:1\n", "train.txt:1: feature index \"-2\" is below 1"},
      {"1 2147483648:1\n", "train.txt:1: feature index \"2147483648\" is outside the int range"},
      {"1 -99999999999:1\n",
       "train.txt:1: feature index \"-99999999999\" is outside the int range"},
      {"1 3:1 2:1\n", "train.txt:1: feature index 2 is not greater than the previous one, 3"},
      {"1 3:1 3:2\n", "train.txt:1: feature index 3 is not greater than the previous one, 3"},
      {"1 1:1\n2 2:2\n3 x\n", "train.txt:3: pair \"x\" is not index:value"},
      {"1 1:1\n2 2:2\n3 5:1 4:1",
       "train.txt:3: feature index 4 is not greater than the previous one, 5"},
      {nul_line, "train.txt:2: value \"\\x00\" is not a number"},
      {"", "train.txt: the file is empty: no instance to read"},
      // Long or unprintable text is shortened and escaped.
      {"1 1:" + std::string(50, '7') + "x\n",
       "train.txt:1: value \"" + std::string(40, '7') + "...\" is not a number"},
      {"1 1:\x01\"\n", "train.txt:1: value \"\\x01\\x22\" is not a number"},
      // A second line when the first looks like CSV, a header or a model file.
      {"sepal_length,sepal_width,label\n1,2,3\n",
       "train.txt:1: label \"sepal_length,sepal_width,label\" is not a number\n"
       "  this looks like CSV, not index:value pairs: convert it with corvafit-convert -l label "
       "train.txt train.txt.converted.txt"},
      {"1.5,2,3\n",
       "train.txt:1: label \"1.5,2,3\" is not a number\n"
       "  this looks like CSV, not index:value pairs: convert it with corvafit-convert -l N "
       "train.txt train.txt.converted.txt (N: the label's column, counted from 1)"},
      {"1\t2\t3\n",
       "train.txt:1: pair \"2\" is not index:value\n"
       "  this looks like CSV, not index:value pairs: convert it with corvafit-convert -l N -d tab "
       "train.txt train.txt.converted.txt (N: the label's column, counted from 1)"},
      {"pixel0;pixel1;digit\n1;2;3\n",
       "train.txt:1: label \"pixel0;pixel1;digit\" is not a number\n"
       "  this looks like CSV, not index:value pairs: convert it with corvafit-convert -l NAME -d "
       "';' train.txt train.txt.converted.txt (NAME: the label's column in the first line, such "
       "as \"pixel0\" or \"digit\")"},
      {"svm_type c_svc\nkernel_type rbf\n",
       "train.txt:1: label \"svm_type\" is not a number\n"
       "  this is a model file, not data: check the order of the file names (see --help)"},
      {"1 1:1\n-1 2:x\n", "train.txt:2: value \"x\" is not a number"},
  };
  for (const refusal_case& c : cases)
    EXPECT_EQ(refusal(c.content), c.expected) << "input: " << c.content;
}

TEST_F(reader_test, blank_lines_at_the_end_are_not_instances) {
  // The trailing blank part may hold spaces, tabs, a carriage return or several lines, and may
  // lack its own line feed. The last text has no blank part and serves as the plain case.
  const char* const contents[] = {"1 1:1\n\n", "1 1:1\n \t \n",  "1 1:1\n\r\n",
                                  "1 1:1\n  ", "1 1:1\n\n\n \n", "1 1:1"};
  for (const char* content : contents) {
    corvafit::training_set set;
    read_ok(content, set);
    EXPECT_EQ(set.prob.count, 1) << content;
    EXPECT_EQ(rows_of(set), std::vector<std::string>{"1 1:1"}) << content;
    EXPECT_EQ(set.max_index, 1);
  }
}

TEST_F(reader_test, files_that_cannot_be_read) {
  corvafit::training_set set;
  std::string error;
  const std::string missing = (dir_ / "missing.txt").string();
  EXPECT_FALSE(corvafit::read_training_file(missing, set, error));
  EXPECT_EQ(error, "can't open input file " + missing + ": No such file or directory");
  // A directory is refused with the same wording as a missing file, followed by the system's own
  // reason.
  EXPECT_FALSE(corvafit::read_training_file(dir_.string(), set, error));
  EXPECT_EQ(error, "can't open input file " + dir_.string() + ": Is a directory");
}

// The content as a pipe gives: a writer thread feeds it while the reader reads /dev/fd/N.
bool read_through_pipe(const std::string& content, corvafit::training_set& set, std::string& error,
                       std::string& pipe_path) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // A pipe holds only a limited amount, so writing large content on this thread would block before
  // the reader had started. The content is captured by reference, which is sound because the
  // thread is joined before the function returns.
  std::thread writer([&content, fd = fds[1]] {
    size_t done = 0;
    while (done < content.size()) {
      // A write may take only part of the data, so the loop goes on from the bytes already
      // written.
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The reader sees the end of the content only when the write end is closed.
    close(fd);
  });
  pipe_path = "/dev/fd/" + std::to_string(fds[0]);
  const bool accepted = corvafit::read_training_file(pipe_path, set, error);
  // The read end is still open here, so the writer can't be stopped by a broken pipe. For content
  // larger than the pipe's buffer, the join therefore ends only if the reader took in enough of
  // it, even for a line it refuses.
  writer.join();
  close(fds[0]);
  return accepted;
}

// A pipe is read once into memory: the same sets, the same refusals, the same messages.
TEST_F(reader_test, pipes_read_like_files) {
  std::string large;
  for (int i = 0; i < 100000; ++i)
    large += std::to_string(i % 3) + " 1:" + std::to_string(i) + " 7:0.125 30:-2\n";
  // Makes sure that the large text passes 2 MiB, so it can't fit in a few small reads.
  ASSERT_GT(large.size(), size_t{2} << 20);
  const std::string contents[] = {
      "1 1:1\n",
      "+1 1:0.7 3:1 7:-0.25\n-1 2:0.5 3:1\n+1\n",
      "1 1:1\r\n2 2:2",
      large,
      large + "1 x\n",
      "",
      "1 1:1\n\n2 1:1\n",
      "1 2:1 1:1\n",
      std::string("1 1:\0\n", 6),
  };
  for (const std::string& content : contents) {
    // Failure messages show only the first 40 characters, not megabytes of text.
    const std::string head = content.substr(0, 40);
    corvafit::training_set from_file;
    corvafit::training_set from_pipe;
    std::string file_error;
    std::string pipe_error;
    std::string pipe_path;
    const std::string path = write(content);
    const bool file_ok = corvafit::read_training_file(path, from_file, file_error);
    const bool pipe_ok = read_through_pipe(content, from_pipe, pipe_error, pipe_path);
    EXPECT_EQ(pipe_ok, file_ok) << head;
    // The two sources have different names, so the file's path at the start of its message is
    // replaced by the pipe's before comparing.
    if (file_error.compare(0, path.size(), path) == 0)
      file_error.replace(0, path.size(), pipe_path);
    EXPECT_EQ(pipe_error, file_error) << head;
    // After a refusal there are no rows to compare.
    if (!file_ok || !pipe_ok) continue;
    EXPECT_EQ(from_pipe.max_index, from_file.max_index) << head;
    EXPECT_EQ(rows_of(from_pipe), rows_of(from_file)) << head;
  }
}

TEST_F(reader_test, a_refusal_after_a_success_leaves_an_empty_set) {
  corvafit::training_set set;
  read_ok("1 1:1\n2 2:2\n", set);
  std::string error;
  // The same set is used again on purpose: the two instances read before must be gone, and so must
  // the good first line of the refused file.
  EXPECT_FALSE(corvafit::read_training_file(write("1 1:1\nx\n", "bad.txt"), set, error));
  EXPECT_NE(error.find("bad.txt:2: "), std::string::npos) << error;
  EXPECT_EQ(set.prob.count, 0);
}

// Lines and tokens that straddle the reader's chunks, and a line longer than a chunk.
TEST_F(reader_test, large_files_read_like_small_ones) {
  uint64_t state = 12345;
  // A linear congruential generator with a fixed start. The upper 31 bits are returned, because
  // the low bits of such a generator repeat after short periods.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::string content;
  std::vector<std::string> expected;
  // Adds one line to the content and the row that rows_of should give for it, so the expected
  // result is built without the reader.
  auto add_line = [&](int pairs) {
    char text[64];
    // A whole number from -3 to 3, which prints the same in the short and the 17-digit format.
    const double label = static_cast<double>(next() % 7) - 3;
    std::snprintf(text, sizeof(text), "%g", label);
    std::string line = text;
    std::snprintf(text, sizeof(text), "%.17g", label);
    std::string row = text;
    int index = 0;
    for (int j = 0; j < pairs; ++j) {
      // Steps of 1 to 3 keep the indices rising, as the reader demands.
      index += 1 + static_cast<int>(next() % 3);
      // Dividing by 1024, a power of two, is exact in binary, and 17 digits bring back the same
      // double when read.
      const double value = static_cast<double>(next() % 100000) / 1024.0;
      std::snprintf(text, sizeof(text), " %d:%.17g", index, value);
      line += text;
      std::snprintf(text, sizeof(text), " %d:%.17g", index, value);
      row += text;
    }
    content += line + "\n";
    expected.push_back(row);
  };
  for (int i = 0; i < 8000; ++i) add_line(static_cast<int>(next() % 20));
  // Ordinary lines follow the long one, so the test also shows that reading goes on correctly
  // after it.
  add_line(100000);  // about 2 MB on one line
  for (int i = 0; i < 1000; ++i) add_line(static_cast<int>(next() % 20));
  ASSERT_GT(content.size(), size_t{3} << 20);

  corvafit::training_set set;
  read_ok(content, set);
  EXPECT_EQ(set.prob.count, static_cast<int>(expected.size()));
  const std::vector<std::string> rows = rows_of(set);
  ASSERT_EQ(rows.size(), expected.size());
  // Stops at the first differing row, since one slip could make thousands of later rows differ
  // too.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], expected[i]) << "line " << i + 1;
}

}  // namespace
