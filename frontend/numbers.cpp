#include "numbers.h"

#include <charconv>
#include <cmath>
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

}  // namespace

number_status read_real(std::string_view text, double& value) {
  bool ok = true;
  text = without_plus(text, ok);
  if (!ok || text.empty()) return number_status::not_a_number;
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
