// corvafit-predict, corvafit-scale and the progress line: the programs end to end, and the pieces
// whose faults the programs would hide.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "numbers.h"
#include "predict_tool.h"
#include "progress.h"
#include "reader.h"
#include "scale.h"
#include "svm.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using portable_random = test_support::splitmix64;

// Returns the file's bytes unchanged, thanks to binary mode. A file that cannot be opened gives
// the text "<missing>" instead of "", so a comparison with an empty expected output still fails
// when the program wrote no file at all.
std::string read_file(const std::string& path) {
  std::string text;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return "<missing>";
  char buffer[1 << 14];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f.get())) > 0) text.append(buffer, n);
  return text;
}

// Replaces whatever the file held before. The assertions end this function alone: the caller goes
// on after a failed write, though the test is already marked as failed.
void write_file(const std::string& path, const std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  ASSERT_TRUE(f) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f.get()), text.size());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Makes one shell word of any text. Between single quotes the shell takes everything literally
// except the quote itself, so that one is written as: close the quotes, an escaped quote, open
// them again. The text it's becomes 'it'\''s'. Quoting an already quoted command is fine too,
// which the "/bin/sh -c" tests rely on.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string data_file(const char* name) { return std::string(CORVAFIT_DATA_DIR) + "/" + name; }

struct run_result {
  int code = -1;
  std::string out;
  std::string err;
};

// Lists hidden files as well, leaving out just the directory itself and its parent. readdir gives
// no fixed order, so the names are sorted to let two listings be compared with ==. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> directory_listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets a directory of its own for its fixtures and outputs.
class tools_test : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no fixture path is ever built
  // from an empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the text and hands back the path for use in a command. A name used again overwrites the
  // earlier fixture, as the loops over cases do with "data.txt" or "ranges".
  std::string fixture(const std::string& name, const std::string& text) const {
    write_file(path(name), text);
    return path(name);
  }

  // args are shell words, already quoted where needed.
  run_result run(const std::string& program, const std::string& args) const {
    // Both captures sit in the test's own directory and are deleted once read. The tests that
    // compare directory listings before and after a run depend on that: a capture left behind
    // would look like a stray file of the program.
    const std::string out = path(".stdout");
    const std::string err = path(".stderr");
    // Standard input comes from /dev/null, so a program that reads it meets the end of input at
    // once instead of waiting for a terminal. A pipe inside a "/bin/sh -c" command still takes
    // precedence for the program behind it.
    const std::string command =
        quote(program) + " " + args + " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int status = std::system(command.c_str());
    run_result r;
    // When the shell itself ends by a signal there is no exit status to read. The -1 stored then
    // matches neither the 0 nor the 1 that the tests expect.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return r;
  }

  run_result scale(const std::string& args) const { return run(CORVAFIT_SCALE_BIN, args); }
  run_result predict(const std::string& args) const { return run(CORVAFIT_PREDICT_BIN, args); }

  // Returns void because ASSERT_ macros need that, so a failure here does not stop the calling
  // test by itself. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to avoid going on without a
  // model.
  void train(const std::string& options, const std::string& data, const std::string& model) const {
    const run_result r = run(CORVAFIT_BIN, options + " " + quote(data) + " " + quote(model));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(exists(model)) << "the trainer wrote no model";
  }

  // Has to stay declared before dir_: members are initialized in order of declaration, and dir_
  // copies its path.
  test_support::temp_dir tmp_{::testing::TempDir() + "corvafit_tools_"};
  const std::string dir_ = tmp_.path.string();
};

// Classes as blobs whose features differ in scale by orders of magnitude (what scaling is for);
// about a fifth of the values are 0 and so absent.
std::string blobs(int count, int classes, int features, uint64_t seed) {
  portable_random random{seed};
  std::string text;
  char item[64];
  for (int i = 0; i < count; ++i) {
    // Classes are 0 to classes - 1 here and written as labels from 1 up. The same seed gives the
    // same text, and a different seed gives other instances around the same centres, which is how
    // the tests obtain matching training and test files.
    const int c = static_cast<int>(random.next() % static_cast<uint64_t>(classes));
    text += std::to_string(c + 1);
    for (int f = 1; f <= features; ++f) {
      if (random.uniform() < 0.2) continue;
      // Centres of neighbouring classes lie 1 apart and the noise reaches 0.6 to either side, so
      // classes overlap a little. With 3 classes, class 0 and feature 1, the centre is 1 - 1.5 =
      // -0.5, the noisy value lies between -1.1 and 0.1, and the factor 10 stretches that to
      // between -11 and 1. The factor runs through 10, 100, 1000 and 1 as f goes from 1 to 4, then
      // repeats.
      const double centre = ((c + f) % classes) - 0.5 * classes;
      const double v = (centre + 1.2 * (random.uniform() - 0.5)) * std::pow(10.0, f % 4);
      std::snprintf(item, sizeof(item), " %d:%.6g", f, v);
      text += item;
    }
    text += '\n';
  }
  return text;
}

// Regression data with two features between -2 and 2 and the target sin(a) + b / 2, disturbed by
// at most 0.025. The relation is smooth and nearly free of noise, and both features are written on
// every line, even when one rounds to 0.
std::string smooth_targets(int count, uint64_t seed) {
  portable_random random{seed};
  std::string text;
  char line[160];
  for (int i = 0; i < count; ++i) {
    const double a = 4 * random.uniform() - 2;
    const double b = 4 * random.uniform() - 2;
    const double y = std::sin(a) + 0.5 * b + 0.05 * (random.uniform() - 0.5);
    std::snprintf(line, sizeof(line), "%.6g 1:%.6g 2:%.6g\n", y, a, b);
    text += line;
  }
  return text;
}

// Lets unique_ptr release a loaded model through the library's own destroy_model instead of
// delete, also when an assertion leaves the function early.
struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
using model_handle = std::unique_ptr<corvafit::model, model_deleter>;

// Splits at LF without keeping it. A final LF adds no empty line, while an empty line in the
// middle counts: "a\n\nb\n" gives "a", "" and "b". This lets the number of lines be compared
// directly with the number of instances.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<double> numbers_of(const std::string& line) {
  std::vector<double> values;
  const char* p = line.c_str();
  char* end = nullptr;
  // strtod skips leading blanks and leaves end at p when it finds no number, which ends the loop
  // at the end of the line or at the first word that is not a number. Callers check how many
  // values came back, so a line cut short by a bad word is noticed.
  for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
    values.push_back(v);
    p = end;
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(numbers, read_real_follows_the_readers_rules) {
  struct case_ {
    const char* text;
    corvafit::number_status status;
    double value;
  };
  using corvafit::number_status;
  // The accepted rows include a single sign, a missing integer part and hexadecimal: "0x1p3" is 1
  // times 2 to the 3rd, so 8. Underflow and overflow are treated differently: 1e-400 is accepted
  // as 0 while 1e400 is refused. The smallest subnormal, 4.9e-324, must survive rather than become
  // 0.
  const case_ cases[] = {
      {"+1", number_status::ok, 1},
      {"-0.25", number_status::ok, -0.25},
      {"1.5e-3", number_status::ok, 1.5e-3},
      {".5", number_status::ok, 0.5},
      {"0x1p3", number_status::ok, 8},
      {"-0x1p-1", number_status::ok, -0.5},
      {"1e-400", number_status::ok, 0},  // underflow reads as 0, as "%lf" reads it
      {"4.9e-324", number_status::ok, 4.9e-324},
      {"1e400", number_status::not_finite, 0},
      {"inf", number_status::not_finite, 0},
      {"-nan", number_status::not_finite, 0},
      {"", number_status::not_a_number, 0},
      {"+", number_status::not_a_number, 0},
      {"+-1", number_status::not_a_number, 0},
      {"1.5x", number_status::not_a_number, 0},
      {"0x", number_status::not_a_number, 0},
      {"1,5", number_status::not_a_number, 0},
  };
  for (const case_& c : cases) {
    // No row expects -7, so a call that reports ok without storing a result fails the comparison
    // below.
    double value = -7;
    EXPECT_EQ(corvafit::read_real(c.text, value), c.status) << "input: " << c.text;
    // After a refusal the content of value is left open: the table fixes the status alone.
    if (c.status == number_status::ok) {
      EXPECT_EQ(value, c.value) << "input: " << c.text;
    }
  }
}

TEST(numbers, read_int_refuses_beyond_the_int_range) {
  struct case_ {
    const char* text;
    corvafit::number_status status;
    int value;
  };
  using corvafit::number_status;
  // The refused numbers lie just one step beyond a 32-bit int, on either side. They must report
  // out_of_range and not not_a_number, because the two lead to different messages for a feature
  // index.
  const case_ cases[] = {
      {"+5", number_status::ok, 5},
      {"-5", number_status::ok, -5},
      {"2147483647", number_status::ok, 2147483647},
      {"2147483648", number_status::out_of_range, 0},
      {"-2147483649", number_status::out_of_range, 0},
      {"5x", number_status::not_a_number, 0},
      {"+-5", number_status::not_a_number, 0},
      {"", number_status::not_a_number, 0},
  };
  for (const case_& c : cases) {
    int value = -7;
    EXPECT_EQ(corvafit::read_int(c.text, value), c.status) << "input: " << c.text;
    if (c.status == number_status::ok) {
      EXPECT_EQ(value, c.value) << "input: " << c.text;
    }
  }
}

TEST(numbers, written_reals_read_back_to_the_same_bits) {
  portable_random random{42};
  int checked = 0;
  while (checked < 20000) {
    // Random bit patterns reach every exponent, subnormals and both signs, which random decimal
    // values would hardly do. Patterns that are infinite or NaN are skipped without being counted,
    // so 20000 finite values are really checked.
    uint64_t bits = random.next();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    if (!std::isfinite(v)) continue;
    std::string text;
    corvafit::append_real(text, v);
    double back = 0;
    ASSERT_EQ(corvafit::read_real(text, back), corvafit::number_status::ok) << text;
    // Compares bytes instead of using ==, which would take -0.0 and 0.0 as equal and so miss a
    // lost sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << text;
    ++checked;
  }
}

TEST(numbers, short_decimals_read_as_strtod_reads_them) {
  // Mantissas and exponents on both sides of the limits of the exact one-operation path.
  portable_random random{9};
  char text[64];
  for (int i = 0; i < 50000; ++i) {
    // One to 20 digits with exponents from -30 to 30. Integers are exact in a double up to 2^53, a
    // number of 16 digits, and powers of ten up to 10^22, so the samples fall on both sides of
    // each limit.
    const int digits = 1 + static_cast<int>(random.next() % 20);
    // Ranges from 0 to digits. Both ends give a number without a decimal point, since the loop
    // below writes the point only in front of a digit that is not the first.
    const int point = static_cast<int>(random.next() % (digits + 1));
    const int exponent = static_cast<int>(random.next() % 61) - 30;
    char* p = text;
    if (random.next() % 2) *p++ = '-';
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) *p++ = '.';
      *p++ = static_cast<char>('0' + random.next() % 10);
    }
    // Also terminates the string. The longest text is a sign, 20 digits, a point and "e-30", 26
    // characters in all, well within the buffer.
    std::snprintf(p, sizeof(text) - static_cast<size_t>(p - text), "e%d", exponent);
    double ours = 0;
    ASSERT_EQ(corvafit::read_real(text, ours), corvafit::number_status::ok) << text;
    const double theirs = std::strtod(text, nullptr);
    // The byte comparison also holds the sign of zero to what strtod gives, for a text such as
    // "-0e5".
    ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof(ours)), 0) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// corvafit-scale

TEST(scale_value, maps_the_ends_exactly_and_extrapolates_beyond_them) {
  struct case_ {
    double v, min, max, lower, upper, expected;
  };
  // The image is lower + (upper - lower) * (v - min) / (max - min), without clamping. For 6 in [0,
  // 4] onto [-1, 1] that is -1 + 2 * 6 / 4 = 2, and -4 onto [0, 1] gives -1.
  const case_ cases[] = {
      {0.1, 0.1, 0.7, -1, 1, -1},  // the ends land on the bounds even where rounding would not
      {0.7, 0.1, 0.7, -1, 1, 1},  {0.3, 0.1, 0.7, 0.1, 0.7, 0.3}, {2, 0, 4, -1, 1, 0},
      {6, 0, 4, -1, 1, 2},        {-4, 0, 4, 0, 1, -1},
  };
  for (const case_& c : cases) {
    // Exact equality is intended: a zero result is left out of the scaled file, so an image that
    // is off by a rounding error could add an entry that should be absent.
    EXPECT_EQ(corvafit::scale_value(c.v, c.min, c.max, c.lower, c.upper), c.expected)
        << "input: " << c.v << " in [" << c.min << ", " << c.max << "] onto [" << c.lower << ", "
        << c.upper << "]";
  }
}

// Runs the scaler without a range file, so it measures the data and scales it in one call. An
// absent feature counts as 0 both for the range and for the output.
TEST_F(tools_test, scale_writes_the_linear_image_and_leaves_zero_results_out) {
  // Feature 1 spans [0, 4] (line 3 lacks it), feature 2 [-1, 1], feature 3 [0, 10].
  const std::string three_lines = "1 1:2 3:5\n-1 1:4 2:1\n+1 2:-1 3:10\n";
  // Feature 1 is 7 on every line; feature 2 has an explicit 0; CR LF line ends; no final LF.
  const std::string constant_and_crlf = "3 1:7 2:0 3:1\r\n5 1:7 3:2\r\n4 1:7 2:4";
  struct case_ {
    const char* name;
    // Refers to one of the two strings above, which outlive the table.
    const std::string& data;
    const char* options;
    const char* expected;
  };
  const case_ cases[] = {
      {"default bounds fill in absent features", three_lines, "",
       "1\n-1 1:1 2:1 3:-1\n1 1:-1 2:-1 3:1\n"},
      {"lower 0 keeps zeros absent", three_lines, "-l 0",
       "1 1:0.5 2:0.5 3:0.5\n-1 1:1 2:1\n1 3:1\n"},
      {"other bounds", three_lines, "-l 0 -u 10", "1 1:5 2:5 3:5\n-1 1:10 2:10\n1 3:10\n"},
      {"target too", three_lines, "-y 0 1", "1\n0 1:1 2:1 3:-1\n1 1:-1 2:-1 3:1\n"},
      {"constant feature left out, explicit zero as absent", constant_and_crlf, "",
       "3 2:-1\n5 2:-1 3:1\n4 2:1 3:-1\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = fixture("data.txt", c.data);
    const run_result r = scale(std::string(c.options) + " " + quote(data));
    EXPECT_EQ(r.code, 0);
    // Dropping a constant feature of the file being measured is no cause for a warning.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST_F(tools_test, scale_saves_ranges_and_restores_them_onto_other_files) {
  const std::string train = fixture("train.txt", "1 1:2 3:5\n-1 1:4 2:1\n+1 2:-1 3:10\n");
  const std::string ranges = path("ranges");
  const run_result saved = scale("-l 0 -y -1 1 -s " + quote(ranges) + " " + quote(train));
  ASSERT_EQ(saved.code, 0) << saved.err;
  // The layout that -r reads back: the bounds, then the target's bounds with its measured range,
  // then one line per feature with index, minimum and maximum. Feature 1 starts at 0, not at 2,
  // because the third line lacks it.
  EXPECT_EQ(read_file(ranges), "bounds 0 1\ntarget -1 1 -1 1\n1 0 4\n2 -1 1\n3 0 10\n");

  struct case_ {
    const char* name;
    const char* data;
    const char* expected_out;
    const char* expected_warning;  // after the path of the range file
  };
  // The second row goes through the saved ranges with bounds 0 and 1: -4 in [0, 4] gives -1, 0.5
  // in [-1, 1] gives 0.75, and 20 in [0, 10] gives 2. The target 3 keeps its value because [-1, 1]
  // maps onto itself. In the last row features 4, 9 and 5 are unknown, which makes the 3 values of
  // the warning.
  const case_ cases[] = {
      {"the training file again", "1 1:2 3:5\n-1 1:4 2:1\n+1 2:-1 3:10\n",
       "1 1:0.5 2:0.5 3:0.5\n-1 1:1 2:1\n1 3:1\n", nullptr},
      {"values beyond the ranges extrapolate", "-1 1:-4 2:0.5 3:20\n3 1:6\n",
       "-1 1:-1 2:0.75 3:2\n3 1:1.5 2:0.5\n", nullptr},
      {"unseen features are left out with a warning", "1 2:1 4:3 9:1\n1 1:4 5:2\n",
       "1 2:1\n1 1:1 2:0.5\n", " (the first: feature 4 on line 1)\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = fixture("test.txt", c.data);
    // Neither -l nor -y is repeated here: bounds and target scaling come from the range file.
    const run_result r = scale("-r " + quote(ranges) + " " + quote(data));
    // Values left out cause a warning on standard error but no failing exit code.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.expected_out);
    if (c.expected_warning == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err,
                "Warning: left out 3 values of features not in " + ranges + c.expected_warning);
    }
  }
}

TEST_F(tools_test, scale_refuses_bad_data_with_the_readers_messages_and_writes_nothing) {
  struct case_ {
    const char* data;
    const char* reason;  // after "<path>:"
  };
  // Lines count from 1, and blank lines keep their number. A line of spaces, tabs and CR is as
  // empty as a bare LF, and the first such line is the one reported. A file with nothing but blank
  // lines gets a message without a line number, as does an empty file, though the two are worded
  // differently.
  const case_ cases[] = {
      {"1 1:1\n\n2 1:1\n", "2: empty line"},
      {"1 1:1\n \t\r\n\n2 1:1", "2: empty line"},
      {"\n \n", " no instance to read, only blank lines"},
      {"abc 1:1\n",
       "1: label \"abc\" is not a number\n  the first line looks like a header: remove it (tail -n "
       "+2 @ > new_file)"},
      {"+-1 1:1\n", "1: label \"+-1\" is not a number"},
      {"1:2 3:4\n", "1: label \"1:2\" is not a number"},
      {"inf 1:1\n", "1: label \"inf\" is not finite"},
      {"1e400\n", "1: label \"1e400\" is not finite"},
      {"1 3\n", "1: pair \"3\" is not index:value"},
      {"1 a:1\n", "1: pair \"a:1\" is not index:value"},
      {"1 :1\n", "1: pair \":1\" is not index:value"},
      {"1 1 :2\n", "1: pair \"1\" is not index:value"},
      {"1 1:\n", "1: value \"\" is not a number"},
      {"1 1:2:3\n", "1: value \"2:3\" is not a number"},
      {"1 1:0x\n", "1: value \"0x\" is not a number"},
      {"1 1:x\n", "1: value \"x\" is not a number"},
      {"1 1:0x1p+-3\n", "1: value \"0x1p+-3\" is not a number"},
      {"0x1p+-3 1:1\n", "1: label \"0x1p+-3\" is not a number"},
      {"1 1:nan\n", "1: value \"nan\" is not finite"},
      {"1 1:-1e999\n", "1: value \"-1e999\" is not finite"},
      {"1 0:1\n", "1: feature index \"0\" is below 1"},
      {"1 -3:1\n", "1: feature index \"-3\" is below 1"},
      {"1 2147483648:1\n", "1: feature index \"2147483648\" is outside the int range"},
      {"1 99999999999999999999:1\n",
       "1: feature index \"99999999999999999999\" is outside the int range"},
      {"1 2:1 2:1\n", "1: feature index 2 is not greater than the previous one, 2"},
      {"1 1:1\n2 3:1 2:1\n", "2: feature index 2 is not greater than the previous one, 3"},
      {"a,b\n1,2\n",
       "1: label \"a,b\" is not a number\n  this looks like CSV, not index:value pairs: convert it "
       "with corvafit-convert -h 1 (the first line is a header)"},
      {"", " the file is empty: no instance to read"},
  };
  for (const case_& c : cases) {
    const std::string data = fixture("bad.txt", c.data);
    SCOPED_TRACE(std::string("input: ") + c.data);
    std::string expected = data + ":" + c.reason;
    // The hint about a header line contains the path of the data file, which is known only at run
    // time. The table holds '@' in its place.
    if (const size_t at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, data);

    // The training-file reader and the scaler must refuse alike.
    corvafit::training_set set;
    std::string reader_error;
    // Called in this process, without the scaler, so the expected text is checked first against
    // the reader and then against the program's standard error.
    EXPECT_FALSE(corvafit::read_training_file(data, set, reader_error));
    EXPECT_EQ(reader_error, expected);

    for (const char* options : {"", "-r " /* restored ranges take the other first pass */}) {
      // An empty option lets the scaler measure the data itself. "-r " is completed with the path
      // of a small valid range file, so the data is the one thing left to refuse.
      std::string args = options;
      if (!args.empty()) {
        const std::string ranges = fixture("ranges", "bounds -1 1\n1 0 1\n");
        args += quote(ranges);
      }
      const run_result r = scale(args + " " + quote(data));
      EXPECT_EQ(r.code, 1) << "options: " << options;
      // Several cases have a good first line and a bad second one. Empty output there shows that
      // the whole file is checked before the first scaled line is written.
      EXPECT_EQ(r.out, "") << "options: " << options;
      EXPECT_EQ(r.err, expected + "\n") << "options: " << options;
    }
  }
}

TEST_F(tools_test, scale_reads_what_the_reader_reads) {
  // The same ranges from the scaler's own streaming parse and from the training-file reader, on
  // odd but valid lines and on a file long enough to cross the scaler's read buffer many times.
  const std::string odd = "+1 +2:+3 5:0x1p-2\n  -1\t1:1e-400 2:-7 \r\n2.5 1:1 3:4";
  // Covers explicit plus signs on label, index and value, a hexadecimal value, leading blanks, a
  // tab, an underflowing value, a CR before the LF and a last line without LF.
  std::string long_lines;
  portable_random random{7};
  for (int i = 0; i < 3000; ++i) {
    long_lines += std::to_string(static_cast<int>(random.next() % 5));
    for (int f = 1; f <= 40; ++f) {
      if (random.uniform() < 0.5) continue;
      long_lines += ' ';
      long_lines += std::to_string(f);
      long_lines += ':';
      // append_real writes enough digits to read back the same bits, so the minima and maxima
      // below can be compared exactly.
      corvafit::append_real(long_lines, (random.uniform() - 0.3) * 1e3);
    }
    long_lines += "\n";
  }
  // The cast gives both pointers the same type. One string is const and the other is not, and a
  // braced list in a range-based for needs a single element type.
  for (const std::string* text : {&odd, static_cast<const std::string*>(&long_lines)}) {
    const std::string data = fixture("data.txt", *text);
    corvafit::training_set set;
    std::string error;
    ASSERT_TRUE(corvafit::read_training_file(data, set, error)) << error;
    std::map<int, std::pair<double, double>> expected;
    std::map<int, int> lines_with;
    for (int i = 0; i < set.prob.count; ++i) {
      // A row has no stored length: it ends at the entry with index -1.
      for (const corvafit::sparse_entry* e = set.prob.rows[i]; e->feature_index != -1; ++e) {
        // Starts the range at the first value seen. For a feature already present try_emplace
        // changes nothing, and the two lines below widen the stored pair.
        auto [it, fresh] =
            expected.try_emplace(e->feature_index, e->feature_value, e->feature_value);
        it->second.first = std::min(it->second.first, e->feature_value);
        it->second.second = std::max(it->second.second, e->feature_value);
        // The reader refuses repeated indices within a line, so this counts lines and not just
        // entries.
        ++lines_with[e->feature_index];
      }
    }
    corvafit::scale_ranges ranges;
    ASSERT_TRUE(corvafit::measure_data_file(data, ranges, error)) << error;
    ASSERT_EQ(ranges.features.size(), expected.size());
    for (const corvafit::feature_range& f : ranges.features) {
      // Binds to a copy of the pair, so widening it below leaves the map as it was. at() throws
      // for a feature that the reader did not see, and together with the equal sizes this checks
      // that both sides know the same features.
      auto [min, max] = expected.at(f.index);
      // A feature missing from some line has 0 among its values. In the odd lines, feature 3
      // occurs once with value 4, so its range is [0, 4]; feature 2 has 3 and -7 and is absent
      // once, which leaves [-7, 3] unchanged.
      if (lines_with[f.index] < set.prob.count) {
        min = std::min(min, 0.0);
        max = std::max(max, 0.0);
      }
      EXPECT_EQ(f.min, min) << "feature " << f.index;
      EXPECT_EQ(f.max, max) << "feature " << f.index;
    }
    // Every line has a target, so no implied 0 enters this range.
    EXPECT_EQ(ranges.target_min, *std::min_element(set.targets.begin(), set.targets.end()));
    EXPECT_EQ(ranges.target_max, *std::max_element(set.targets.begin(), set.targets.end()));
  }
}

TEST_F(tools_test, scale_output_holds_every_nonzero_image_and_nothing_else) {
  // Random sparse data and restored ranges narrower than the data, read back with the reader.
  std::string text;
  portable_random random{11};
  for (int i = 0; i < 2000; ++i) {
    text += "1";
    for (int f = 1; f <= 30; ++f) {
      if (random.uniform() < 0.6) continue;
      text += ' ';
      text += std::to_string(f);
      text += ':';
      // Whole numbers from -2 to 5. They include explicit zeros, the exact ends of both ranges
      // used below and values beyond those ends.
      corvafit::append_real(text, std::floor(random.uniform() * 8) - 2);
    }
    text += "\n";
  }
  const std::string data = fixture("data.txt", text);
  // Features 1-10 map 0 to 0, 11-20 do not, 21-25 have a single value, 26-30 are unknown.
  std::string range_text = "bounds 0 2\n";
  for (int f = 1; f <= 25; ++f) {
    // Onto [0, 2], the range [0, 4] sends 0 to 0, so absent stays absent. The range [-1, 3] sends
    // 0 to 0.5, so absent entries have to be filled in, while -1 becomes 0 and drops out. A range
    // from 2 to 2 has no width to scale by.
    const char* range = f <= 10 ? " 0 4\n" : f <= 20 ? " -1 3\n" : " 2 2\n";
    range_text += std::to_string(f) + range;
  }
  const std::string ranges = fixture("ranges", range_text);
  const run_result r = scale("-r " + quote(ranges) + " " + quote(data));
  // Standard error is not compared, since features 26 to 30 are missing from the range file and
  // cause the warning about values left out.
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string scaled = fixture("scaled.txt", r.out);

  corvafit::training_set in, out;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(data, in, error)) << error;
  ASSERT_TRUE(corvafit::read_training_file(scaled, out, error)) << error;
  // Instances whose entries all vanish must still appear as a line with a label, or the line
  // numbers of the two files would drift apart.
  ASSERT_EQ(in.prob.count, out.prob.count);
  for (int i = 0; i < in.prob.count; ++i) {
    // Indexed by feature number, with element 0 unused. Absent features keep the initial 0, just
    // as the scaler treats them.
    double given[31] = {};
    for (const corvafit::sparse_entry* e = in.prob.rows[i]; e->feature_index != -1; ++e) {
      given[e->feature_index] = e->feature_value;
    }
    // Features 21 to 30 stay at 0, meaning that nothing may be written for them.
    double expected[31] = {};
    for (int f = 1; f <= 20; ++f) {
      expected[f] = f <= 10 ? corvafit::scale_value(given[f], 0, 4, 0, 2)
                            : corvafit::scale_value(given[f], -1, 3, 0, 2);
    }
    double written[31] = {};
    for (const corvafit::sparse_entry* e = out.prob.rows[i]; e->feature_index != -1; ++e) {
      ASSERT_LE(e->feature_index, 20) << "line " << i + 1;
      // The comparison of the arrays cannot tell a written 0 from an absent entry, so explicit
      // zeros are caught here.
      ASSERT_NE(e->feature_value, 0) << "line " << i + 1 << ": a zero result written";
      written[e->feature_index] = e->feature_value;
    }
    for (int f = 1; f <= 30; ++f) {
      ASSERT_EQ(written[f], expected[f]) << "line " << i + 1 << ", feature " << f;
    }
  }
}

TEST_F(tools_test, scale_refuses_bad_range_files) {
  // A valid data file, so the refusals below can come only from the range file.
  const std::string data = fixture("data.txt", "1 1:0.5\n");
  struct case_ {
    const char* ranges;
    const char* reason;  // after "<path>"
  };
  // A range needs a finite width as well as the right order: 1e308 - (-1e308) is 2e308, above the
  // largest double of about 1.8e308. Equal ends are not in this table because they are valid and
  // mark a constant feature. Line numbers count from 1, with the bounds on the first line.
  const case_ cases[] = {
      {"", ": no ranges in the file"},
      {"bounds -1\n", ":1: expected \"bounds <lower> <upper>\""},
      {"1 0 1\n", ":1: expected \"bounds <lower> <upper>\""},
      {"bounds 1 -1\n", ":1: the lower bound is not below the upper"},
      {"bounds -1 1\n\n1 0 1\n", ":2: empty line"},
      {"bounds -1 1\n1 0 x\n", ":2: expected \"<index> <min> <max>\""},
      {"bounds -1 1\n0 0 1\n", ":2: feature index below 1"},
      {"bounds -1 1\n2 0 1\n1 0 1\n", ":3: feature indices not in ascending order"},
      {"bounds -1 1\n1 2 1\n", ":2: not a range of values"},
      {"bounds -1 1\n1 -1e308 1e308\n", ":2: not a range of values"},
      {"bounds -1 1\n1 0 1\ntarget 0 1 0 1\n",
       ":3: expected \"target <lower> <upper> <min> <max>\" on the second line"},
      {"bounds -1 1\ntarget 0 1 5 4\n", ":2: not a range of targets"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(std::string("range file: ") + c.ranges);
    const std::string ranges = fixture("ranges", c.ranges);
    const run_result r = scale("-r " + quote(ranges) + " " + quote(data));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ranges + c.reason + "\n");
  }
  const run_result missing = scale("-r " + quote(path("none")) + " " + quote(data));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "can't open range file " + path("none") + ": No such file or directory\n");

  // A restored range that the data overshoots past the doubles: refused before any output.
  const std::string wide = fixture("wide", "bounds -1 1\n1 0 1e-300\n");
  const std::string huge = fixture("huge.txt", "1 1:0.5\n2 1:1e300\n");
  const run_result overflow = scale("-r " + quote(wide) + " " + quote(huge));
  EXPECT_EQ(overflow.code, 1);
  EXPECT_EQ(overflow.out, "");
  EXPECT_EQ(overflow.err, huge + ":2: the scaled value of feature 1 overflows\n");
}

TEST_F(tools_test, scale_command_line_errors) {
  const std::string data = fixture("data.txt", "1 1:0.5\n2 1:1\n");
  struct case_ {
    std::string args;
    const char* err;  // standard error; nullptr: not checked
    bool usage;
  };
  // In "-l 0" the number belongs to the option, so no data file remains. The pair -1e308 and 1e308
  // is in the right order, yet it is refused with the same message because the width between them
  // overflows. Mistakes in the form of the command print the usage text; bounds that merely
  // contradict each other do not.
  const case_ cases[] = {
      {"", "", true},
      {"-x 1 " + quote(data), "unknown option\n  option word: -x\n", true},
      // "-" alone is standard input, so this is a second data file.
      {"- 1 " + quote(data), "", true},
      {"-l", "", true},
      {"-l 0", "", true},
      {"-y 0 " + quote(data), nullptr, true},
      {quote(data) + " " + quote(data), "", true},
      {"-l abc " + quote(data), "Error: -l takes a number, not \"abc\"\n", true},
      {"-y 0 inf " + quote(data), "Error: -y takes a number, not \"inf\"\n", true},
      {"-l 1 -u 1 " + quote(data),
       "Error: the lower bound (-l) must be below the upper bound (-u)\n", false},
      {"-l -1e308 -u 1e308 " + quote(data),
       "Error: the lower bound (-l) must be below the upper bound (-u)\n", false},
      {"-y 2 1 " + quote(data), "Error: y_lower must be below y_upper\n", false},
      {"-r r -l 0 " + quote(data), nullptr, true},
      {quote(path("none")), nullptr, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE("arguments: " + c.args);
    const run_result r = scale(c.args);
    EXPECT_EQ(r.code, 1);
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.usage) {
      // rfind with position 0 can match at the start alone, so this tests a prefix. The usage text
      // goes to standard output, the error itself to standard error.
      EXPECT_EQ(r.out.rfind("Usage: corvafit-scale [options] data_file\noptions:\n", 0), 0u)
          << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(scale(quote(path("none"))).err,
            "can't open input file " + path("none") + ": No such file or directory\n");

  // A pipe, as a path or as "-", is read once and scaled like the file itself; a range file
  // that would replace the data is refused.
  const run_result direct = scale("-s " + quote(path("r1")) + " " + quote(data));
  for (const std::string& source : {std::string(" /dev/stdin"), std::string(" -")}) {
    // The inner commands are quoted once as words and then again as a whole, because two shells
    // read them: the one started by run() and the /bin/sh named here. The exit status is that of
    // the scaler, the last command of the pipe.
    const run_result piped =
        run("/bin/sh", "-c " + quote("cat " + quote(data) + " | " + quote(CORVAFIT_SCALE_BIN) +
                                     " -s " + quote(path("r2")) + source));
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, direct.out);
    // A pipe cannot be read twice, yet measuring and scaling both need all the data. Equal range
    // files show that the ranges were measured on the complete input.
    EXPECT_EQ(read_file(path("r2")), read_file(path("r1")));
  }
  // The shell receives a backslash and an n, which printf turns into line ends. Messages about
  // piped data name "standard input" where a path would stand.
  const run_result bad_pipe = run(
      "/bin/sh", "-c " + quote("printf '1 1:1\\n2 x\\n' | " + quote(CORVAFIT_SCALE_BIN) + " -"));
  EXPECT_EQ(bad_pipe.code, 1);
  EXPECT_EQ(bad_pipe.out, "");
  EXPECT_EQ(bad_pipe.err, "standard input:2: pair \"x\" is not index:value\n");
  const run_result self = scale("-s " + quote(data) + " " + quote(data));
  EXPECT_EQ(self.code, 1);
  EXPECT_EQ(self.err, "Error: the output " + data + " is the same file as the input " + data +
                          "; refusing to overwrite it\n");
  // The data must be intact, not merely the message right: opening the range file for writing
  // first would already have emptied it.
  EXPECT_EQ(read_file(data), "1 1:0.5\n2 1:1\n");

  // A range file that cannot be written: nothing scaled, nothing half-written.
  const run_result unwritable =
      scale("-s " + quote(path("no/such/dir/ranges")) + " " + quote(data));
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_EQ(unwritable.out, "");
  // Checks the message up to the system's reason, which is not compared.
  EXPECT_EQ(unwritable.err.rfind("can't write output file " + path("no/such/dir/ranges") + ": ", 0),
            0u)
      << unwritable.err;
}

// ---------------------------------------------------------------------------------------------
// corvafit-scale on real data

TEST_F(tools_test, scale_matches_the_shared_scaled_files) {
  // These shared files were scaled by an independent converter to [-1, 1] with absent entries as
  // 0 and written with 8 significant digits; none of them has a constant feature to drop.
  struct case_ {
    const char* raw;
    const char* scaled;
    // Not passed to the program. Any text here means that the ranges are first saved from
    // pendigits.txt and then restored onto the raw file.
    const char* options;
  };
  const case_ cases[] = {
      {"iris.txt", "iris.scaled.txt", ""},
      {"housing.txt", "housing.scaled.txt", ""},
      {"banknote.txt", "banknote.scaled.txt", ""},
      {"pendigits.txt", "pendigits.scaled.txt", ""},
      // The test part scaled with the training part's ranges.
      {"pendigits.t.txt", "pendigits.t.scaled.txt", "restore pendigits.txt"},
  };
  int compared = 0;
  for (const case_& c : cases) {
    SCOPED_TRACE(c.raw);
    // Shared data may be absent. Missing pairs are passed over, and the test counts as skipped
    // only if none was compared.
    if (!exists(data_file(c.raw)) || !exists(data_file(c.scaled))) continue;
    std::string args = quote(data_file(c.raw));
    if (std::strcmp(c.options, "") != 0) {
      const std::string ranges = path("ranges");
      ASSERT_EQ(scale("-s " + quote(ranges) + " " + quote(data_file("pendigits.txt"))).code, 0);
      args = "-r " + quote(ranges) + " " + args;
    }
    const run_result r = scale(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string ours = fixture("ours.txt", r.out);
    corvafit::training_set mine, theirs;
    std::string error;
    ASSERT_TRUE(corvafit::read_training_file(ours, mine, error)) << error;
    ASSERT_TRUE(corvafit::read_training_file(data_file(c.scaled), theirs, error)) << error;
    ASSERT_EQ(mine.prob.count, theirs.prob.count);
    for (int i = 0; i < mine.prob.count; ++i) {
      // No -y is given, so the targets must come through unscaled and exactly equal.
      ASSERT_EQ(mine.targets[i], theirs.targets[i]) << "line " << i + 1;
      // Keyed by feature, because one file may write a 0 that the other leaves out. Comparing
      // entry by entry would then go out of step.
      std::map<int, double> a, b;
      for (const corvafit::sparse_entry* e = mine.prob.rows[i]; e->feature_index != -1; ++e) {
        a[e->feature_index] = e->feature_value;
      }
      for (const corvafit::sparse_entry* e = theirs.prob.rows[i]; e->feature_index != -1; ++e) {
        b[e->feature_index] = e->feature_value;
      }
      // Runs to the highest feature on either side, so an extra entry at the end of one line is
      // compared with 0 instead of being overlooked.
      for (int f = 1;
           f <= std::max(a.empty() ? 0 : a.rbegin()->first, b.empty() ? 0 : b.rbegin()->first);
           ++f) {
        const double x = a.count(f) ? a[f] : 0.0;
        const double y = b.count(f) ? b[f] : 0.0;
        // A value between 0.1 and 1 written with 8 significant digits is off by at most 5e-9, half
        // of this tolerance.
        ASSERT_NEAR(x, y, 1e-8) << "line " << i + 1 << ", feature " << f;
      }
    }
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no shared data in " << CORVAFIT_DATA_DIR;
}

TEST_F(tools_test, scale_then_restore_gives_identical_bytes) {
  struct case_ {
    const char* name;
    const char* options;
  };
  const case_ cases[] = {
      {"satimage.txt", ""},
      {"abalone.txt", "-l 0 -u 1 -y -1 1"},
      {"smsspam.tfidf.txt", "-l 0"},  // sparse, with lines that hold only a label
  };
  int compared = 0;
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    if (!exists(data_file(c.name))) continue;
    const std::string ranges = path("ranges");
    // This run scales with ranges still in memory, the next one with ranges read back from text.
    // The outputs agree byte for byte only if the range file keeps every bound and limit exactly.
    const run_result saved =
        scale(std::string(c.options) + " -s " + quote(ranges) + " " + quote(data_file(c.name)));
    ASSERT_EQ(saved.code, 0) << saved.err;
    // The case's options are left out on purpose, since the range file carries them and -l
    // together with -r is an error.
    const run_result restored = scale("-r " + quote(ranges) + " " + quote(data_file(c.name)));
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    // EXPECT_EQ would print both outputs in full on a mismatch; comparing inside EXPECT_TRUE keeps
    // the report short.
    EXPECT_TRUE(saved.out == restored.out) << "the restored scaling differs";
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no shared data in " << CORVAFIT_DATA_DIR;
}

// ---------------------------------------------------------------------------------------------
// corvafit-predict

// Checks output and summary against predict / predict_probability called here on the same model.
void expect_predictions_match_library(const std::string& test_path, const std::string& model_path,
                                      const run_result& r, const std::string& output,
                                      bool probability) {
  // These assertions leave the helper but not the calling test, whose loop then goes on to its
  // next case.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  model_handle m(corvafit::load_model(model_path.c_str()));
  ASSERT_TRUE(m);
  corvafit::training_set test;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(test_path, test, error)) << error;

  // A one-class model is neither classifier nor regression. It gets one value per line and falls
  // into the accuracy branch at the end.
  const bool classifier = m->params.svm_type == corvafit::c_svc || m->params.svm_type == corvafit::nu_svc;
  const bool regression =
      m->params.svm_type == corvafit::epsilon_svr || m->params.svm_type == corvafit::nu_svr;
  // With -b 1 a classifier adds a column per class and a header. A regression model keeps its
  // single column and adds a line to the summary instead.
  const bool estimates = probability && classifier;
  std::vector<std::string> lines = lines_of(read_file(output));
  if (estimates) {
    ASSERT_FALSE(lines.empty());
    std::string header = "labels";
    // Follows the order in which the model stores its labels, which is also the order of the
    // probability columns, and need not be ascending.
    for (int c = 0; c < m->nr_class; ++c) header += " " + std::to_string(m->label[c]);
    EXPECT_EQ(lines.front(), header);
    // With the header gone, line i belongs to instance i.
    lines.erase(lines.begin());
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(test.prob.count));

  int correct = 0;
  double squared_error = 0;
  std::vector<double> p(static_cast<size_t>(m->nr_class));
  for (int i = 0; i < test.prob.count; ++i) {
    // predict_probability fills p as well as returning the label, so p is valid for the
    // comparisons below only when estimates is true.
    const double expected = estimates
                                ? corvafit::predict_probability(m.get(), test.prob.rows[i], p.data())
                                : corvafit::predict(m.get(), test.prob.rows[i]);
    const std::vector<double> written = numbers_of(lines[static_cast<size_t>(i)]);
    // The predicted value comes first, followed by one probability per class if estimates were
    // requested.
    ASSERT_EQ(written.size(), estimates ? p.size() + 1 : 1u) << "line " << i + 1;
    // Exact equality holds because the program is expected to write reals that read back to the
    // same bits.
    ASSERT_EQ(written[0], expected) << "line " << i + 1;
    for (size_t c = 1; c < written.size(); ++c) {
      ASSERT_EQ(written[c], p[c - 1]) << "line " << i + 1 << ", class " << c;
    }
    correct += expected == test.targets[i];
    squared_error += (expected - test.targets[i]) * (expected - test.targets[i]);
  }
  if (regression) {
    char line[80];
    // Formatted like the summary, with 6 significant digits, and then searched for as text. The
    // sum of squares is built in the order of the lines so that rounding follows the same path.
    std::snprintf(line, sizeof(line), "mean squared error: %g\n", squared_error / test.prob.count);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("squared correlation coefficient: "), std::string::npos) << r.out;
    const bool sigma_line = r.out.rfind("Laplace scale of the residuals: ", 0) == 0;
    // Checks both directions: the line opens the summary when -b 1 was given and is absent
    // otherwise.
    EXPECT_EQ(sigma_line, probability) << r.out;
  } else {
    const std::string counts =
        "(" + std::to_string(correct) + " of " + std::to_string(test.prob.count) + " correct)\n";
    EXPECT_EQ(r.out.rfind("accuracy: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
  }
}

TEST_F(tools_test, predict_agrees_with_the_library_for_every_formulation) {
  // Training and test files use different seeds, so predictions are made on instances the model
  // has not seen.
  const std::string classes = fixture("classes.txt", blobs(160, 3, 5, 1));
  const std::string classes_test = fixture("classes.t.txt", blobs(90, 3, 5, 2));
  const std::string targets = fixture("targets.txt", smooth_targets(150, 3));
  const std::string targets_test = fixture("targets.t.txt", smooth_targets(60, 4));
  struct case_ {
    const char* name;
    const char* train_options;
    bool regression;
    bool probability;
  };
  // The third case trains with -b 1 but predicts without it. A model that carries probability
  // information must then still give the plain decision and no header.
  const case_ cases[] = {
      {"c_svc rbf", "-s 0 -c 10", false, false},
      {"c_svc probabilities", "-s 0 -b 1", false, true},
      {"c_svc probability model, plain prediction", "-s 0 -b 1", false, false},
      {"nu_svc linear", "-s 1 -t 0", false, false},
      {"nu_svc polynomial probabilities", "-s 1 -t 1 -b 1", false, true},
      {"one_class", "-s 2 -n 0.3", false, false},
      {"epsilon_svr", "-s 3 -c 5", true, false},
      {"epsilon_svr Laplace scale", "-s 3 -b 1", true, true},
      {"nu_svr sigmoid", "-s 4 -t 3 -g 0.1", true, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& train_file = c.regression ? targets : classes;
    const std::string& test_file = c.regression ? targets_test : classes_test;
    const std::string model = path("model");
    // The model path is the same for all cases. Stopping here on failure keeps a model of the
    // previous case from being used by mistake.
    ASSERT_NO_FATAL_FAILURE(train(c.train_options, train_file, model));
    const std::string output = path("predictions");
    const run_result r = predict(std::string(c.probability ? "-b 1 " : "") + quote(test_file) +
                                 " " + quote(model) + " " + quote(output));
    expect_predictions_match_library(test_file, model, r, output, c.probability);
  }
}

TEST_F(tools_test, predict_output_does_not_depend_on_the_thread_count) {
  const std::string train_file = fixture("train.txt", blobs(300, 4, 6, 5));
  const std::string model_path = path("model");
  ASSERT_NO_FATAL_FAILURE(train("-b 1", train_file, model_path));
  const std::string test_file = fixture("test.txt", blobs(3000, 4, 6, 6));  // a dozen chunks
  model_handle m(corvafit::load_model(model_path.c_str()));
  ASSERT_TRUE(m);
  corvafit::training_set test;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(test_file, test, error)) << error;

  // The thread count is shared by the whole process, so it is saved here and put back after the
  // two runs to leave later tests unaffected.
  const int threads = corvafit::thread_count();
  for (auto kind : {corvafit::prediction_kind::plain, corvafit::prediction_kind::probability}) {
    corvafit::set_thread_count(1);
    const corvafit::prediction_result one =
        corvafit::predict_instances(*m, test.prob, kind, nullptr);
    // 3000 instances do not divide evenly by 7, so the threads cannot all receive equal shares.
    corvafit::set_thread_count(7);
    const corvafit::prediction_result many =
        corvafit::predict_instances(*m, test.prob, kind, nullptr);
    corvafit::set_thread_count(threads);
    EXPECT_TRUE(one.text == many.text) << "the text depends on the thread count";
    EXPECT_EQ(one.predicted, many.predicted);
    // One line per instance, plus the header of labels for probabilities.
    EXPECT_EQ(lines_of(one.text).size(),
              static_cast<size_t>(test.prob.count) +
                  (kind == corvafit::prediction_kind::probability ? 1 : 0));
  }
}

TEST_F(tools_test, predict_errors_leave_no_output_behind) {
  const std::string train_file = fixture("train.txt", blobs(60, 2, 3, 8));
  const std::string test_file = fixture("test.txt", blobs(20, 2, 3, 9));
  const std::string plain = path("plain.model");
  // All three models come from the same labelled file. Regression simply takes the labels as
  // numeric targets, so no extra data is needed.
  ASSERT_NO_FATAL_FAILURE(train("", train_file, plain));
  const std::string one_class = path("one.model");
  ASSERT_NO_FATAL_FAILURE(train("-s 2", train_file, one_class));
  const std::string regression = path("svr.model");
  ASSERT_NO_FATAL_FAILURE(train("-s 3", train_file, regression));
  const std::string garbage = fixture("garbage.model", "this is not a model\n");
  // The first line is valid, so the failure comes after some input has already been accepted.
  const std::string bad_test = fixture("bad.txt", "1 1:1\n1 2:1 1:2\n");
  const std::string missing = path("missing");

  struct case_ {
    const char* name;
    std::string test, model, options;
    std::string err;  // the last line of standard error (the library may name a reason first)
  };
  const case_ cases[] = {
      {"no test file", missing, plain, "", "can't open input file " + missing + ": No such file or directory"},
      {"bad test file", bad_test, plain, "",
       bad_test + ":2: feature index 1 is not greater than the previous one, 2"},
      {"no model file", test_file, missing, "", "can't open model file " + missing + ": No such file or directory"},
      {"not a model", test_file, garbage, "", garbage + ": not a valid model file"},
      {"probabilities from a plain classifier", test_file, plain, "-b 1",
       "Error: the model in " + plain + " carries no probability information (train it with -b 1)"},
      {"probabilities from a plain regression", test_file, regression, "-b 1",
       "Error: the model in " + regression +
           " carries no probability information (train it with -b 1)"},
      {"probabilities from one-class", test_file, one_class, "-b 1",
       "Error: one-class models give no probability estimates"},
  };
  const std::string output = path("out.txt");
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a known earlier result in place before each run. A failed run must leave it exactly as
    // it is, neither emptied nor removed.
    write_file(output, "1\n-1\n");
    // Taken after all fixtures and the output exist, so any difference afterwards is the program's
    // doing.
    const std::vector<std::string> before = directory_listing(dir_);
    const run_result r =
        predict(c.options + " " + quote(c.test) + " " + quote(c.model) + " " + quote(output));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Starts the search before the final LF to find the one that ends the line before the last.
    // For "a\nb\n" it starts at index 2, finds index 1 and the substring is "b\n". With a single
    // line nothing is found and the whole text is compared.
    const size_t last_line = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    EXPECT_EQ(r.err.substr(last_line == std::string::npos ? 0 : last_line + 1), c.err + "\n")
        << r.err;
    EXPECT_EQ(read_file(output), "1\n-1\n");
    EXPECT_EQ(directory_listing(dir_), before) << "a temporary file was left behind";
  }

  // Unwritable targets: a missing directory and a directory in the way.
  for (const std::string& target : {path("no/such/dir/out.txt"), dir_}) {
    SCOPED_TRACE(target);
    const std::vector<std::string> before = directory_listing(dir_);
    const run_result r = predict(quote(test_file) + " " + quote(plain) + " " + quote(target));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("can't write output file " + target + ": ", 0), 0u) << r.err;
    EXPECT_EQ(directory_listing(dir_), before) << "a temporary file was left behind";
  }

  // A successful run replaces the earlier file whole.
  std::string earlier;
  // 100000 bytes, far longer than 20 predictions. Writing over the old file without shortening it
  // would leave thousands of old lines for the count below to find.
  for (int i = 0; i < 50000; ++i) earlier += "1\n";
  write_file(output, earlier);
  const run_result ok = predict(quote(test_file) + " " + quote(plain) + " " + quote(output));
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(lines_of(read_file(output)).size(), 20u);
}

TEST_F(tools_test, predict_command_line_errors) {
  // No such file is created. The expected messages speak of the arguments alone, so the command
  // line has to be judged before any file is opened.
  const std::string f = quote(path("a"));
  struct case_ {
    std::string args;
    const char* err;
  };
  // Exactly three paths are required: two and four are both refused, with the usage text and no
  // further message. A missing value for -b is treated the same way, while a wrong value or an
  // unknown option also gets a line of its own.
  const case_ cases[] = {
      {"", ""},
      {f + " " + f, ""},
      {f + " " + f + " " + f + " " + f, ""},
      {"-b", ""},
      {"-b 1", ""},
      {"-b 2 " + f + " " + f + " " + f, "Error: -b takes 0 or 1, not \"2\"\n"},
      {"-b yes " + f + " " + f + " " + f, "Error: -b takes 0 or 1, not \"yes\"\n"},
      {"-q 1 " + f + " " + f + " " + f, "unknown option\n  option word: -q\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE("arguments: " + c.args);
    const run_result r = predict(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind("Usage: corvafit-predict [options] test_file model_file output_file\n"
                          "options:\n-b ",
                          0),
              0u)
        << r.out;
  }
}

TEST_F(tools_test, scale_train_predict_on_real_data) {
  const std::string raw_train = data_file("pendigits.txt");
  const std::string raw_test = data_file("pendigits.t.txt");
  if (!exists(raw_train) || !exists(raw_test)) {
    GTEST_SKIP() << "pendigits is not in " << CORVAFIT_DATA_DIR;
  }
  const std::string ranges = path("ranges");
  const run_result train_scaled = scale("-s " + quote(ranges) + " " + quote(raw_train));
  ASSERT_EQ(train_scaled.code, 0) << train_scaled.err;
  // The test data goes through the ranges of the training data. Measuring it separately would map
  // equal raw values to different scaled ones and make the model's view of the two files disagree.
  const run_result test_scaled = scale("-r " + quote(ranges) + " " + quote(raw_test));
  ASSERT_EQ(test_scaled.code, 0) << test_scaled.err;
  const std::string train_file = fixture("train.txt", train_scaled.out);
  const std::string test_file = fixture("test.txt", test_scaled.out);
  const std::string model = path("model");
  ASSERT_NO_FATAL_FAILURE(train("-c 4", train_file, model));
  const std::string output = path("predictions");
  const run_result r = predict(quote(test_file) + " " + quote(model) + " " + quote(output));
  expect_predictions_match_library(test_file, model, r, output, false);
  // A sanity floor for a well-known easy set, not a tuned figure.
  const double accuracy = std::strtod(r.out.c_str() + std::strlen("accuracy: "), nullptr);
  EXPECT_GT(accuracy, 95.0) << r.out;
}

// ---------------------------------------------------------------------------------------------
// Progress line

using test_support::captured_stream;

TEST(progress_meter, draws_nothing_on_a_pipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The stream takes over the write end, and fclose closes it later. That must happen before the
  // read below, which would otherwise wait for data that does not come.
  std::FILE* writer = ::fdopen(fds[1], "w");
  ASSERT_NE(writer, nullptr);
  {
    corvafit::progress_options options;
    options.stream = writer;
    // Without delay and interval, timing cannot be the reason for silence. The pipe alone must be.
    options.delay = 0ms;
    options.interval = 0ms;
    corvafit::progress_meter meter("work", options);
    EXPECT_FALSE(meter.enabled());
    for (int i = 1; i <= 100; ++i) meter.update(i, 100);
  }
  std::fclose(writer);
  char buffer[64];
  // A result of 0 is the end of the pipe with no byte waiting in it.
  EXPECT_EQ(::read(fds[0], buffer, sizeof(buffer)), 0) << "the meter wrote to a pipe";
  ::close(fds[0]);
}

TEST(progress_meter, redraws_in_place_rate_limited_and_erases_at_the_end) {
  struct update {
    long long done, total;
  };
  struct case_ {
    const char* name;
    std::chrono::milliseconds delay, interval;
    std::vector<update> updates;
    std::string expected;
  };
  // "work: 1/4 (25%)" has 15 characters. Erasing goes back to the start of the line, covers them
  // with blanks and goes back again.
  const std::string erase15 = "\r" + std::string(15, ' ') + "\r";
  // Drawing needs a count above the last one drawn, so 3, 2, 3 gives a single line. An interval of
  // an hour lets the first update through and holds the rest, even the final 4/4. In the last case
  // the text shrinks from 18 to 17 characters, so one blank covers the leftover, and the final
  // erase still spans the longest line, 18.
  const case_ cases[] = {
      {"every update drawn",
       0ms,
       0ms,
       {{1, 4}, {2, 4}},
       "\rwork: 1/4 (25%)\rwork: 2/4 (50%)" + erase15},
      {"counts never run backwards",
       0ms,
       0ms,
       {{3, 4}, {2, 4}, {3, 4}},
       "\rwork: 3/4 (75%)" + erase15},
      {"redraws rate-limited", 0ms, 1h, {{1, 4}, {2, 4}, {4, 4}}, "\rwork: 1/4 (25%)" + erase15},
      {"short work stays silent", 1h, 0ms, {{1, 4}, {4, 4}}, ""},
      {"a shorter line blanks the longer one",
       0ms,
       0ms,
       {{10, 100}, {11, 20}},
       "\rwork: 10/100 (10%)\rwork: 11/20 (55%) \r" + std::string(18, ' ') + "\r"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    captured_stream stream;
    ASSERT_NE(stream.file, nullptr);
    corvafit::progress_options options;
    options.stream = stream.file;
    // Draws although the stream is not a terminal, which would otherwise switch the meter off.
    options.force = true;
    options.delay = c.delay;
    options.interval = c.interval;
    {
      // The inner block ends the meter's life before the text is read, because the destructor is
      // what erases the line.
      corvafit::progress_meter meter("work", options);
      for (const update& u : c.updates) meter.update(u.done, u.total);
    }
    EXPECT_EQ(stream.text(), c.expected);
  }
}

TEST(progress_meter, many_threads_draw_whole_lines_with_rising_counts) {
  captured_stream stream;
  ASSERT_NE(stream.file, nullptr);
  corvafit::progress_options options;
  options.stream = stream.file;
  options.force = true;
  options.delay = 0ms;
  options.interval = 0ms;
  constexpr int threads = 8;
  constexpr int per_thread = 5000;
  {
    corvafit::progress_meter meter("work", options);
    // Declared outside the threads and captured by reference. The join below keeps it and the
    // meter alive until the last thread has finished.
    std::atomic<long long> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // Each increment yields a different count up to 40000, but the calls may arrive out of
        // order: a thread holding 7 can reach the meter after one holding 8. The meter has to drop
        // the 7 for the counts to rise.
        for (int i = 0; i < per_thread; ++i) meter.update(++done, threads * per_thread);
      });
    }
    for (std::thread& w : workers) w.join();
  }
  const std::string text = stream.text();
  long long previous = 0;
  int drawn = 0;
  // Every drawn line begins with this text, and the final erase does not match it. Should two
  // threads mix their output, the scan below fails or reads a wrong total.
  for (size_t pos = text.find("\rwork: "); pos != std::string::npos;
       pos = text.find("\rwork: ", pos + 1)) {
    long long done = 0, total = 0;
    int percent = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + pos, "\rwork: %lld/%lld (%d%%)", &done, &total, &percent),
              3);
    // Strictly greater, so the same count may not be drawn twice either.
    EXPECT_GT(done, previous);
    EXPECT_EQ(total, threads * per_thread);
    previous = done;
    ++drawn;
  }
  // Keeps the test from passing when nothing was drawn and the loop above had nothing to check.
  EXPECT_GT(drawn, 0);
}

TEST_F(tools_test, predict_shows_no_progress_when_standard_error_is_a_pipe) {
  const std::string train_file = fixture("train.txt", blobs(400, 3, 8, 12));
  const std::string model = path("model");
  ASSERT_NO_FATAL_FAILURE(train("", train_file, model));
  // A meter keeps quiet until its delay has passed, so silence after a very short run would prove
  // little. 30000 instances give it more time to speak up.
  const std::string test_file = fixture("test.txt", blobs(30000, 3, 8, 13));
  const std::string piped = path("piped");
  // Standard error through a pipe into cat, standard output into a file.
  const std::string command = "( " + quote(CORVAFIT_PREDICT_BIN) + " " + quote(test_file) + " " +
                              quote(model) + " " + quote(path("out")) +
                              " 2>&1 >/dev/null ) | cat >" + quote(piped);
  // The shell applies redirections from left to right: standard error joins the pipe first, and
  // only then is standard output sent elsewhere. The status is that of cat, but a failing program
  // would still be noticed, because its message would end up in the piped text.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(piped), "");
}

}  // namespace
