// The number reader and writer the programs share.
#include "tools_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_support;

TEST(numbers, read_real_follows_the_readers_rules) {
  struct case_ {
    const char* text;
    corvafit::number_status status;
    double value;
  };
  using corvafit::number_status;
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
    double value = -7;
    EXPECT_EQ(corvafit::read_real(c.text, value), c.status) << "input: " << c.text;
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
    uint64_t bits = random.next();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    if (!std::isfinite(v)) continue;
    std::string text;
    corvafit::append_real(text, v);
    double back = 0;
    ASSERT_EQ(corvafit::read_real(text, back), corvafit::number_status::ok) << text;
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << text;
    ++checked;
  }
}

TEST(numbers, short_decimals_read_as_strtod_reads_them) {
  // Mantissas and exponents on both sides of the limits of the exact one-operation path.
  portable_random random{9};
  char text[64];
  for (int i = 0; i < 50000; ++i) {
    const int digits = 1 + static_cast<int>(random.next() % 20);
    const int point = static_cast<int>(random.next() % (digits + 1));
    const int exponent = static_cast<int>(random.next() % 61) - 30;
    char* p = text;
    if (random.next() % 2) *p++ = '-';
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) *p++ = '.';
      *p++ = static_cast<char>('0' + random.next() % 10);
    }
    std::snprintf(p, sizeof(text) - static_cast<size_t>(p - text), "e%d", exponent);
    double ours = 0;
    ASSERT_EQ(corvafit::read_real(text, ours), corvafit::number_status::ok) << text;
    const double theirs = std::strtod(text, nullptr);
    ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof(ours)), 0) << text;
  }
}

// The one number reading of the library, the programs' fast path in front of it and the model
// reader's whole-token use of it: where each stops and the bits it gives, which are strtod's for
// the text it takes.
TEST(numbers, one_reading_for_the_model_reader_and_the_programs) {
  struct case_ {
    const char* text;
    int taken;  // bytes that form the number; -1: no number starts there
  };
  const case_ cases[] = {
      {"0x1p3", 5},
      {"-0x1p-1", 7},
      {"+0x1p3", 6},
      {"0X1.8P1", 7},
      {"0x1p+-3", 3},    // "%lf" stops after 0x1
      {"0x", 1},         // 0 followed by 'x'
      {"0x1p-1074", 9},  // the smallest subnormal
      {"0x1p-1080", 9},  // underflow: 0
      {"4.9e-324", 8},
      {"2.2250738585072011e-308", 23},  // a subnormal written in decimal
      {"1e-400", 6},
      {"1e400", 5},
      {"-1e400", 6},
      {"1.797693134862316e+308", 22},  // just past the largest double: an infinity here
      {"123456789012345678901234567890", 30},
      {"nan", 3},
      {"-nan", 4},
      {"inf", 3},
      {"-Infinity", 9},
      {"+1", 2},
      {"+-1", -1},
      {"++1", -1},
      {"-+1", -1},
      {"--1", -1},
      {"+", -1},
      {"-", -1},
      {"", -1},
      {".", -1},
      {" 1", -1},  // no white space before the number
      {"x1", -1},
      {".5", 2},
      {"5.", 2},
      {"1.5x", 3},
      {"1e", 1},
      {"1e+", 1},
      {"1,5", 1},
      {"0x1p3 7", 5},
      {"-0.25\t", 5},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: \"" << c.text << "\"");
    const std::string text = c.text;
    const char* first = text.data();
    const char* last = first + text.size();
    double library = -7;
    const char* stop = corvafit::parse_real_number(first, last, library);
    double programs = -7;
    const char* programs_stop = corvafit::parse_real(first, last, programs);
    if (c.taken < 0) {
      EXPECT_EQ(stop, nullptr);
      EXPECT_EQ(programs_stop, nullptr);
    } else {
      ASSERT_NE(stop, nullptr);
      EXPECT_EQ(stop - first, c.taken);
      EXPECT_EQ(programs_stop, stop);
      const std::string number(first, static_cast<size_t>(c.taken));
      const double c_library = std::strtod(number.c_str(), nullptr);
      EXPECT_EQ(std::memcmp(&library, &c_library, sizeof(double)), 0) << library;
      EXPECT_EQ(std::memcmp(&programs, &c_library, sizeof(double)), 0) << programs;
    }
    // The model reader takes a feature value only when its whole token is a finite number.
    const bool whole =
        c.taken > 0 &&
        text.find_first_not_of(" \t", static_cast<size_t>(c.taken)) == std::string::npos &&
        std::isfinite(library);
    testing::internal::CaptureStderr();
    corvafit::model* m = corvafit::load_model_from_string(
        "svm_type one_class\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 0\nSV\n1 1:" + text +
            "\n",
        nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m != nullptr, whole);
    if (m != nullptr && whole) {
      EXPECT_EQ(std::memcmp(&m->SV[0][0].feature_value, &library, sizeof(double)), 0);
    }
    corvafit::destroy_model(m);
  }
}

}  // namespace
