/*
 * Converts between text and numbers under strict rules: a read succeeds only when the number fills
 * the whole text, and otherwise leaves the caller's value untouched; the append functions add a
 * number's text to a string.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace corvafit {

namespace {

// from_chars takes no leading '+', so one is dropped here: "+5" becomes "5". A second sign clears
// ok, since "+-5" would otherwise pass as -5.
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
  // from_chars moves past all the digits even on overflow, so 99999999999 reaches the range test
  // while 99999999999x is not a number.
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
