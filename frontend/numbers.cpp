#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace corvafit {

namespace {

// from_chars takes no leading '+', so one is removed here. A second sign clears ok; otherwise
// "+-5" would lose its plus and read as -5.
std::string_view without_plus(std::string_view text, bool& ok) {
  ok = true;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) ok = false;
  }
  return text;
}

}  // namespace

const char* parse_real_general(const char* p, const char* end, double& out) {
  const char* s = p;
  if (s < end && *s == '+') {
    ++s;
    if (s < end && (*s == '+' || *s == '-')) return nullptr;
  }
  const bool negative = s < end && *s == '-';
  const char* body = negative ? s + 1 : s;
  if (end - body >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // Hexadecimal notation goes to strtod itself: from_chars takes a doubled exponent sign
    // ("0x1p+-3" as 0x1p-3, where "%lf" stops after 0x1) and refuses a value that underflows
    // (which "%lf" reads as 0 or a subnormal). "0x" without digits reads as 0 followed by 'x'.
    const char* q = body;
    while (q < end && !detail::ends_field(*q)) ++q;
    const std::string token(s, q);
    char* stop = nullptr;
    out = std::strtod(token.c_str(), &stop);
    return s + (stop - token.c_str());
  }
  const auto [ptr, ec] = std::from_chars(s, end, out);
  if (ec == std::errc()) return ptr;
  if (ec != std::errc::result_out_of_range) return nullptr;
  // Overflow and underflow: the value "%lf" gives (an infinity, zero or a subnormal).
  const std::string token(s, ptr);
  out = std::strtod(token.c_str(), nullptr);
  return ptr;
}

number_status read_real(std::string_view text, double& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  double parsed = 0;
  if (first == last || parse_real(first, last, parsed) != last) return number_status::not_a_number;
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
  // Tested before the range, so "99999999999x" is not_a_number while "99999999999" is
  // out_of_range: from_chars passes over the digits even when they overflow.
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
