#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace corvafit {

namespace {

std::string_view without_plus(std::string_view text, bool& ok) {
  ok = true;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) ok = false;
  }
  return text;
}

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common short decimal ("-0.25", "1.5e-3", "42"). An integer mantissa of at most 2^53 and a
// power of ten that a double holds exactly make one correctly rounded multiplication or division:
// the same bits as from_chars. False when the text is not of that form.
bool read_short_decimal(std::string_view text, double& value) {
  const char* p = text.data();
  const char* end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p, ++digits) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < end && *p == '.') {
    for (++p; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p, ++digits, --exponent) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  // Beyond 19 digits the mantissa could have wrapped.
  if (digits == 0 || digits > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative_exponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (p == end) return false;
    int e = 0;
    for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p) {
      if (e > 1000) return false;
      e = e * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -e : e;
  }
  if (p != end || mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  const double m = static_cast<double>(mantissa);
  const double v =
      exponent < 0 ? m / exact_powers_of_ten[-exponent] : m * exact_powers_of_ten[exponent];
  value = negative ? -v : v;
  return true;
}

}  // namespace

number_status read_real(std::string_view text, double& value) {
  bool ok = true;
  text = without_plus(text, ok);
  if (!ok || text.empty()) return number_status::not_a_number;
  if (read_short_decimal(text, value)) return number_status::ok;
  const char* first = text.data();
  const char* last = first + text.size();
  double parsed = 0;

  // from_chars takes hexadecimal digits only without their "0x".
  const bool negative = *first == '-';
  const char* body = negative ? first + 1 : first;
  if (last - body > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') && body[2] != '-' &&
      body[2] != '+') {
    const auto [end, ec] = std::from_chars(body + 2, last, parsed, std::chars_format::hex);
    if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return number_status::not_a_number;
    }
    if (ec == std::errc::result_out_of_range) {
      const std::string copy(text);
      parsed = std::strtod(copy.c_str(), nullptr);
    } else if (negative) {
      parsed = -parsed;
    }
  } else {
    const auto [end, ec] = std::from_chars(first, last, parsed, std::chars_format::general);
    if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return number_status::not_a_number;
    }
    // from_chars leaves the value unset on underflow as well as on overflow; strtod gives the
    // zero, subnormal or infinity that "%lf" would give.
    if (ec == std::errc::result_out_of_range) {
      const std::string copy(text);
      parsed = std::strtod(copy.c_str(), nullptr);
    }
  }
  if (!std::isfinite(parsed)) return number_status::not_finite;
  value = parsed;
  return number_status::ok;
}

number_status read_int(std::string_view text, int& value) {
  bool ok = true;
  text = without_plus(text, ok);
  if (!ok || text.empty()) return number_status::not_a_number;
  int parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (end != text.data() + text.size()) return number_status::not_a_number;
  if (ec == std::errc::result_out_of_range) return number_status::out_of_range;
  if (ec != std::errc()) return number_status::not_a_number;
  value = parsed;
  return number_status::ok;
}

void append_real(std::string& out, double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

void append_int(std::string& out, long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

}  // namespace corvafit
