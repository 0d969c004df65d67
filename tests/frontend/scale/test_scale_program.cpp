// corvafit-scale end to end, and the value mapping it rests on.
#include "tools_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_support;

// Checks the mapping lower + (upper - lower) * (v - min) / (max - min) with exact equality. The
// program tests below rely on the same function for their expected values.
TEST(scale_value, maps_the_ends_exactly_and_extrapolates_beyond_them) {
  struct case_ {
    double v, min, max, lower, upper, expected;
  };
  // Traced: 2 in [0, 4] onto [-1, 1] is the middle, 0. Beyond the range nothing is clamped: 6
  // gives -1 + 2 * 6 / 4 = 2, and -4 onto [0, 1] gives -1.
  const case_ cases[] = {
      {0.1, 0.1, 0.7, -1, 1, -1},  // the ends land on the bounds even where rounding would not
      {0.7, 0.1, 0.7, -1, 1, 1},  {0.3, 0.1, 0.7, 0.1, 0.7, 0.3}, {2, 0, 4, -1, 1, 0},
      {6, 0, 4, -1, 1, 2},        {-4, 0, 4, 0, 1, -1},
  };
  for (const case_& c : cases) {
    EXPECT_EQ(corvafit::scale_value(c.v, c.min, c.max, c.lower, c.upper), c.expected)
        << "input: " << c.v << " in [" << c.min << ", " << c.max << "] onto [" << c.lower << ", "
        << c.upper << "]";
  }
}

TEST_F(tools_test, scale_writes_the_linear_image_and_leaves_zero_results_out) {
  // Feature 1 spans [0, 4] (line 3 lacks it), feature 2 [-1, 1], feature 3 [0, 10].
  const std::string three_lines = "1 1:2 3:5\n-1 1:4 2:1\n+1 2:-1 3:10\n";
  // Feature 1 is 7 on every line; feature 2 has an explicit 0; CR LF line ends; no final LF.
  const std::string constant_and_crlf = "3 1:7 2:0 3:1\r\n5 1:7 3:2\r\n4 1:7 2:4";
  // data is a reference to one of the two strings above, so the table has to stay within their
  // lifetime.
  struct case_ {
    const char* name;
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
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST_F(tools_test, scale_saves_ranges_and_restores_them_onto_other_files) {
  const std::string train = fixture("train.txt", "1 1:2 3:5\n-1 1:4 2:1\n+1 2:-1 3:10\n");
  const std::string ranges = path("ranges");
  const run_result saved = scale("-l 0 -y -1 1 -s " + quote(ranges) + " " + quote(train));
  ASSERT_EQ(saved.code, 0) << saved.err;
  // Line by line: the bounds, then the target as lower, upper, min and max, then index, min and
  // max per feature. Feature 1 starts at 0 although its smallest written value is 2, because the
  // third line lacks it and counts as 0.
  EXPECT_EQ(read_file(ranges), "bounds 0 1\ntarget -1 1 -1 1\n1 0 4\n2 -1 1\n3 0 10\n");

  struct case_ {
    const char* name;
    const char* data;
    const char* expected_out;
    const char* expected_warning;  // after the path of the range file
  };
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
    // No -l or -y is passed: the bounds and the target scaling have to come from the range file.
    const run_result r = scale("-r " + quote(ranges) + " " + quote(data));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.expected_out);
    // A null pointer means that standard error must stay empty. Left-out features are a warning,
    // not an error, so the exit code is 0 either way.
    if (c.expected_warning == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err,
                "warning: left out 3 values of features not in " + ranges + c.expected_warning);
    }
  }
}

TEST_F(tools_test, scale_refuses_bad_data_with_the_readers_messages_and_writes_nothing) {
  struct case_ {
    const char* data;
    const char* reason;  // after "<path>:"
  };
  // Reasons that start with a digit carry the line number; those that start with a blank concern
  // the file as a whole. Of several blank lines before an instance the first is reported, so the
  // second row says 2 and not 3. An @ stands for the path of the data file.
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
       "with corvafit-convert -l NAME @ @.converted.txt (NAME: the label's column in the first "
       "line, such as \"a\" or \"b\")"},
      {"", " the file is empty: no instance to read"},
  };
  for (const case_& c : cases) {
    const std::string data = fixture("bad.txt", c.data);
    SCOPED_TRACE(std::string("input: ") + c.data);
    std::string expected = data + ":" + c.reason;
    // The search resumes behind the inserted path, so the text just put in is not searched for
    // another @.
    for (size_t at = expected.find('@'); at != std::string::npos;
         at = expected.find('@', at + data.size()))
      expected.replace(at, 1, data);

    // The training-file reader and the scaler must refuse alike.
    corvafit::training_set set;
    std::string reader_error;
    EXPECT_FALSE(corvafit::read_training_file(data, set, reader_error));
    EXPECT_EQ(reader_error, expected);

    // Both ways of running must refuse alike: measuring the ranges from the data, and restoring
    // them, where the ranges are known but the data still has to be checked.
    for (const char* options : {"", "-r " /* restored ranges take the other first pass */}) {
      std::string args = options;
      if (!args.empty()) {
        const std::string ranges = fixture("ranges", "bounds -1 1\n1 0 1\n");
        args += quote(ranges);
      }
      const run_result r = scale(args + " " + quote(data));
      EXPECT_EQ(r.code, 1) << "options: " << options;
      // Some inputs have a good first line, such as "1 1:1" before the bad "2 3:1 2:1". Standard
      // output must be empty even then, so the whole file has to pass before the first scaled line
      // is written.
      EXPECT_EQ(r.out, "") << "options: " << options;
      // The restored ranges know feature 1 alone, yet the text must match in full: no warning
      // about left-out features may accompany the refusal.
      EXPECT_EQ(r.err, expected + "\n") << "options: " << options;
    }
  }
}

// The scaler reads through a 64 KiB buffer: a field that a refill cuts in two is read, and
// refused, as the reader reads it whole.
TEST_F(tools_test, scale_reads_a_field_cut_by_its_buffer_as_the_reader_does) {
  // This has to equal the size of the scaler's read buffer. If that size changes and this one does
  // not, the test still passes but no longer cuts the field.
  constexpr size_t buffer = size_t{1} << 16;
  struct case_ {
    const char* field;
    const char* reason;  // empty: the file is good
  };
  const case_ cases[] = {
      {"99999:0.25", ""},
      {"99999:0.2x5", "value \"0.2x5\" is not a number"},
      {"99999:1e999", "value \"1e999\" is not finite"},
      {"99999", "pair \"99999\" is not index:value"},
  };
  for (const case_& c : cases) {
    // At buffer - 3 the cut falls after "999", at buffer - 1 after the first 9, and at buffer the
    // field is the first thing in the second fill.
    for (const size_t before : {buffer - 3, buffer - 1, buffer}) {
      // A first line, then a label and ascending pairs padded with blanks so that the field
      // under test starts `before` bytes into the file.
      std::string text = "1 1:1\n1";
      // The margin of 12 bytes leaves room for a whole pair and some blanks before the field. The
      // index k ends near 9500, so 99999 still comes in ascending order and the good case stays
      // valid.
      for (int k = 1; text.size() + 12 < before; ++k) {
        text += ' ';
        text += std::to_string(k);
        text += ":1";
      }
      // Pads with blanks to exactly `before` bytes, which also separates the field from the last
      // pair.
      text.resize(before, ' ');
      text += std::string(c.field) + "\n";
      SCOPED_TRACE(std::string(c.field) + " after " + std::to_string(before) + " bytes");
      const std::string data = fixture("cut.txt", text);
      corvafit::training_set set;
      std::string reader_error, scale_error;
      const bool read = corvafit::read_training_file(data, set, reader_error);
      corvafit::scale_ranges ranges;
      const bool scaled = corvafit::measure_data_file(data, ranges, scale_error);
      // An empty reason marks the good field. Measuring must then agree with the reader both on
      // the verdict and on the message, which is compared even on success.
      EXPECT_EQ(read, *c.reason == '\0') << reader_error;
      EXPECT_EQ(scaled, read);
      EXPECT_EQ(scale_error, reader_error);
      if (!read) {
        EXPECT_EQ(reader_error, data + ":2: " + c.reason);
      }
    }
  }
}

TEST_F(tools_test, scale_reads_what_the_reader_reads) {
  // The same ranges from the scaler's own streaming parse and from the training-file reader, on
  // odd but valid lines and on a file long enough to cross the scaler's read buffer many times.
  const std::string odd = "+1 +2:+3 5:0x1p-2\n  -1\t1:1e-400 2:-7 \r\n2.5 1:1 3:4";
  std::string long_lines;
  portable_random random{7};
  for (int i = 0; i < 3000; ++i) {
    long_lines += std::to_string(static_cast<int>(random.next() % 5));
    for (int f = 1; f <= 40; ++f) {
      // Leaves out about half of the features on each line, so that the ranges of absent features
      // are put to use as well.
      if (random.uniform() < 0.5) continue;
      long_lines += ' ';
      long_lines += std::to_string(f);
      long_lines += ':';
      corvafit::append_real(long_lines, (random.uniform() - 0.3) * 1e3);
    }
    long_lines += "\n";
  }
  // The cast gives both pointers the type const std::string*; without it the braced list would
  // have two element types and the loop would not compile.
  for (const std::string* text : {&odd, static_cast<const std::string*>(&long_lines)}) {
    const std::string data = fixture("data.txt", *text);
    corvafit::training_set set;
    std::string error;
    ASSERT_TRUE(corvafit::read_training_file(data, set, error)) << error;
    std::map<int, std::pair<double, double>> expected;
    std::map<int, int> lines_with;
    for (int i = 0; i < set.prob.count; ++i) {
      for (const corvafit::sparse_entry* e = set.prob.rows[i]; e->feature_index != -1; ++e) {
        // The first sight of a feature stores its value as both ends; later ones find the entry
        // unchanged, and the two lines below widen it.
        auto [it, fresh] =
            expected.try_emplace(e->feature_index, e->feature_value, e->feature_value);
        it->second.first = std::min(it->second.first, e->feature_value);
        it->second.second = std::max(it->second.second, e->feature_value);
        // Indices ascend strictly within a line, so a feature is counted at most once per line and
        // the total is the number of lines that have it.
        ++lines_with[e->feature_index];
      }
    }
    corvafit::scale_ranges ranges;
    ASSERT_TRUE(corvafit::measure_data_file(data, ranges, error)) << error;
    ASSERT_EQ(ranges.features.size(), expected.size());
    for (const corvafit::feature_range& f : ranges.features) {
      auto [min, max] = expected.at(f.index);
      // A feature missing from some line also has the value 0 there, so its range must include 0.
      // In the odd text feature 3 appears once, as 4, and its range is [0, 4]. The reader does not
      // store absent entries, so this step is done here.
      if (lines_with[f.index] < set.prob.count) {
        min = std::min(min, 0.0);
        max = std::max(max, 0.0);
      }
      EXPECT_EQ(f.min, min) << "feature " << f.index;
      EXPECT_EQ(f.max, max) << "feature " << f.index;
    }
    // Target ranges are measured even though no target scaling is asked for in this test.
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
      // Whole numbers from -2 to 5 for draws in [0, 1). They fall on both sides of the restored
      // ranges, and an explicit 0 can occur, which must be treated as an absent entry.
      corvafit::append_real(text, std::floor(random.uniform() * 8) - 2);
    }
    text += "\n";
  }
  const std::string data = fixture("data.txt", text);
  // Features 1-10 map 0 to 0, 11-20 do not, 21-25 have a single value, 26-30 are unknown.
  std::string range_text = "bounds 0 2\n";
  for (int f = 1; f <= 25; ++f) {
    // Onto [0, 2], the range [0, 4] sends 0 to 0, so an absent feature stays absent. The range
    // [-1, 3] sends 0 to 0.5, so an absent feature has to be written.
    const char* range = f <= 10 ? " 0 4\n" : f <= 20 ? " -1 3\n" : " 2 2\n";
    range_text += std::to_string(f) + range;
  }
  const std::string ranges = fixture("ranges", range_text);
  const run_result r = scale("-r " + quote(ranges) + " " + quote(data));
  // Standard error is not compared: features 26 to 30 are not in the range file, so a warning is
  // expected here.
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string scaled = fixture("scaled.txt", r.out);

  corvafit::training_set in, out;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(data, in, error)) << error;
  ASSERT_TRUE(corvafit::read_training_file(scaled, out, error)) << error;
  ASSERT_EQ(in.prob.count, out.prob.count);
  for (int i = 0; i < in.prob.count; ++i) {
    // Indexed by feature number, with slot 0 unused. Features that a line lacks keep the value 0,
    // which is how the scaler has to see them.
    double given[31] = {};
    for (const corvafit::sparse_entry* e = in.prob.rows[i]; e->feature_index != -1; ++e) {
      given[e->feature_index] = e->feature_value;
    }
    double expected[31] = {};
    // Slots 21 to 30 stay 0, the mark for "must not be written": 21 to 25 have a single value and
    // 26 to 30 have no range.
    for (int f = 1; f <= 20; ++f) {
      expected[f] = f <= 10 ? corvafit::scale_value(given[f], 0, 4, 0, 2)
                            : corvafit::scale_value(given[f], -1, 3, 0, 2);
    }
    double written[31] = {};
    for (const corvafit::sparse_entry* e = out.prob.rows[i]; e->feature_index != -1; ++e) {
      // Besides its meaning for the test, this keeps the index inside the array that is filled
      // below.
      ASSERT_LE(e->feature_index, 20) << "line " << i + 1;
      ASSERT_NE(e->feature_value, 0) << "line " << i + 1 << ": a zero result written";
      written[e->feature_index] = e->feature_value;
    }
    for (int f = 1; f <= 30; ++f) {
      // A nonzero image missing from the output would read as 0 here and differ. Equality is
      // exact, so the written digits must also read back to the same double.
      ASSERT_EQ(written[f], expected[f]) << "line " << i + 1 << ", feature " << f;
    }
  }
}

TEST_F(tools_test, scale_refuses_bad_range_files) {
  const std::string data = fixture("data.txt", "1 1:0.5\n");
  struct case_ {
    const char* ranges;
    const char* reason;  // after "<path>"
  };
  // The bounds line must come first, the target line may only be second, and features follow in
  // ascending order. The range from -1e308 to 1e308 has both ends finite, but its width overflows
  // a double, so it is refused like one whose ends are swapped.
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
  // usage tells two kinds of error apart: a malformed command line gets the usage text on standard
  // output, while bounds in the wrong order or a missing file get a message alone. Bounds of
  // -1e308 and 1e308 are in order, but their difference overflows and is refused with the same
  // message.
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
      EXPECT_EQ(r.out.rfind("Usage: corvafit-scale [options] data_file\noptions:\n", 0), 0u)
          << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  // The exact text for the missing file, which the table leaves unchecked because its message
  // would need the path.
  EXPECT_EQ(scale(quote(path("none"))).err,
            "can't open input file " + path("none") + ": No such file or directory\n");

  // A pipe, as a path or as "-", is read once and scaled like the file itself; a range file
  // that would replace the data is refused.
  const run_result direct = scale("-s " + quote(path("r1")) + " " + quote(data));
  // The blank in front belongs to the string because it is appended directly after the quoted
  // range path.
  for (const std::string& source : {std::string(" /dev/stdin"), std::string(" -")}) {
    // The whole pipeline is quoted once more to reach sh as a single argument after -c. Its exit
    // status is that of the scaler, the last command in it.
    const run_result piped =
        run("/bin/sh", "-c " + quote("cat " + quote(data) + " | " + quote(CORVAFIT_SCALE_BIN) +
                                     " -s " + quote(path("r2")) + source));
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, direct.out);
    EXPECT_EQ(read_file(path("r2")), read_file(path("r1")));
  }
  const run_result bad_pipe = run(
      "/bin/sh", "-c " + quote("printf '1 1:1\\n2 x\\n' | " + quote(CORVAFIT_SCALE_BIN) + " -"));
  EXPECT_EQ(bad_pipe.code, 1);
  EXPECT_EQ(bad_pipe.out, "");
  // With no path to name, the message says "standard input" and keeps the line number.
  EXPECT_EQ(bad_pipe.err, "standard input:2: pair \"x\" is not index:value\n");
  const run_result self = scale("-s " + quote(data) + " " + quote(data));
  EXPECT_EQ(self.code, 1);
  EXPECT_EQ(self.err, "Error: the output " + data + " is the same file as the input " + data +
                          "; refusing to overwrite it\n");
  // The refusal must come before the range file is opened for writing, or the data would already
  // be lost.
  EXPECT_EQ(read_file(data), "1 1:0.5\n2 1:1\n");

  // A range file that cannot be written: nothing scaled, nothing half-written.
  const run_result unwritable =
      scale("-s " + quote(path("no/such/dir/ranges")) + " " + quote(data));
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_EQ(unwritable.out, "");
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
  // Counts the pairs of files that were found. Missing ones are passed over, and if none is there
  // the test reports itself as skipped rather than passed.
  int compared = 0;
  for (const case_& c : cases) {
    SCOPED_TRACE(c.raw);
    if (!exists(data_file(c.raw)) || !exists(data_file(c.scaled))) continue;
    std::string args = quote(data_file(c.raw));
    // This text is not a command-line option: anything but an empty string means that the ranges
    // are first saved from pendigits.txt, which is fixed below. A row with another training file
    // needs more than a new string here.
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
      ASSERT_EQ(mine.targets[i], theirs.targets[i]) << "line " << i + 1;
      // Maps, because the two files may differ in which zeros they spell out; an entry missing on
      // one side is compared as 0.
      std::map<int, double> a, b;
      for (const corvafit::sparse_entry* e = mine.prob.rows[i]; e->feature_index != -1; ++e) {
        a[e->feature_index] = e->feature_value;
      }
      for (const corvafit::sparse_entry* e = theirs.prob.rows[i]; e->feature_index != -1; ++e) {
        b[e->feature_index] = e->feature_value;
      }
      // The maps are ordered, so the last key is the highest feature of the row. The loop runs to
      // the larger of the two, or not at all when both rows are empty.
      for (int f = 1;
           f <= std::max(a.empty() ? 0 : a.rbegin()->first, b.empty() ? 0 : b.rbegin()->first);
           ++f) {
        const double x = a.count(f) ? a[f] : 0.0;
        const double y = b.count(f) ? b[f] : 0.0;
        // Eight significant digits put a value below 1 in magnitude off by at most 5e-9, which
        // this tolerance covers.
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
  // The second row sets bounds and target scaling, and the restoring run below is given neither,
  // so equal bytes require the range file to hold both, and the ranges themselves, without loss of
  // precision.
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
    const run_result saved =
        scale(std::string(c.options) + " -s " + quote(ranges) + " " + quote(data_file(c.name)));
    ASSERT_EQ(saved.code, 0) << saved.err;
    const run_result restored = scale("-r " + quote(ranges) + " " + quote(data_file(c.name)));
    ASSERT_EQ(restored.code, 0) << restored.err;
    // The same data must not contain a feature that its own range file does not know, so no
    // warning may appear.
    EXPECT_EQ(restored.err, "");
    // A plain comparison of the strings keeps two whole scaled files out of the failure message.
    EXPECT_TRUE(saved.out == restored.out) << "the restored scaling differs";
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no shared data in " << CORVAFIT_DATA_DIR;
}

}  // namespace
