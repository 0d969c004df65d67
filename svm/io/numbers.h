// The fast path of parse_real_number, inline for the data reader, which reads every value
// through it.
#pragma once

#include <cstdint>

#include "corvafit/support.h"

namespace corvafit {

namespace detail {
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool ends_field(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common short decimal, such as "-0.25" or "1.5e-3", followed by end or the end of its
// field. When the digits form an integer of at most 2^53 and the power of ten is exact, one
// multiplication or division of two exact doubles is correctly rounded: the same bits as
// from_chars and "%lf". Null when the text is not of that form; the general path then decides.
inline const char* parse_short_decimal(const char* s, const char* end, double& out) {
  const bool negative = s < end && *s == '-';
  if (s < end && (negative || *s == '+')) ++s;
  uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  const char* q = s;
  for (; q < end && is_digit(*q); ++q, ++digits) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
  }
  if (q < end && *q == '.') {
    ++q;
    for (; q < end && is_digit(*q); ++q, ++digits, --exponent)
      mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
  }
  // More than 19 digits could have wrapped the mantissa.
  if (digits == 0 || digits > 19) return nullptr;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool negative_exponent = q < end && *q == '-';
    if (q < end && (negative_exponent || *q == '+')) ++q;
    if (q == end || !is_digit(*q)) return nullptr;
    int e = 0;
    for (; q < end && is_digit(*q); ++q) {
      if (e > 1000) return nullptr;
      e = e * 10 + (*q - '0');
    }
    exponent += negative_exponent ? -e : e;
  }
  if (q < end && !ends_field(*q)) return nullptr;
  if (mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
  const double m = static_cast<double>(mantissa);
  const double v =
      exponent < 0 ? m / exact_powers_of_ten[-exponent] : m * exact_powers_of_ten[exponent];
  out = negative ? -v : v;
  return q;
}

}  // namespace detail

// parse_real_number with the short-decimal path inline.
inline const char* parse_real(const char* p, const char* end, double& out) {
  if (const char* q = detail::parse_short_decimal(p, end, out)) return q;
  return parse_real_number(p, end, out);
}

}  // namespace corvafit
