// The number reader and writer the programs share.
#include "tools_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_support;

// Checks the number reader and writer in four ways: tables of accepted and refused texts for reals
// and for ints, a round trip of random bit patterns through append_real and read_real, and a
// comparison of read_real with strtod on generated decimals. The tables compare the value only
// when the status is ok, so what a refused read leaves in its output is not pinned down. The
// random tests use fixed seeds, so a failure repeats, and compare bytes, which tells -0 from 0.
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
    // No row expects -7, so a reader that reports ok without storing a value fails the comparison
    // below.
    double value = -7;
    EXPECT_EQ(corvafit::read_real(c.text, value), c.status) << "input: " << c.text;
    if (c.status == number_status::ok) {
      EXPECT_EQ(value, c.value) << "input: " << c.text;
    }
  }
}

// The two refused numbers lie one past either end of a 32-bit int.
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
    // Infinities and not-a-numbers do not count towards the 20000, since read_real answers
    // not_finite for them.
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
    // A point of 0 or of digits writes no decimal point, so whole numbers come up too. With digits
    // 3, point 1 and exponent -5 the text has the form d.dde-5.
    const int point = static_cast<int>(random.next() % (digits + 1));
    const int exponent = static_cast<int>(random.next() % 61) - 30;
    char* p = text;
    if (random.next() % 2) *p++ = '-';
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) *p++ = '.';
      *p++ = static_cast<char>('0' + random.next() % 10);
    }
    // The longest text is a sign, 20 digits, a point and e-30: 26 characters and the closing null,
    // well within the 64.
    std::snprintf(p, sizeof(text) - static_cast<size_t>(p - text), "e%d", exponent);
    double ours = 0;
    ASSERT_EQ(corvafit::read_real(text, ours), corvafit::number_status::ok) << text;
    const double theirs = std::strtod(text, nullptr);
    ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof(ours)), 0) << text;
  }
}

}  // namespace
