// The one reading of a real number that the model reader and the programs share.

#include "io/numbers.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include "corvafit/support.h"
#include "corvafit/svm.h"

namespace corvafit {

namespace {

bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

}  // namespace

const char* parse_real_number(const char* first, const char* last, double& out) {
  if (const char* q = detail::parse_short_decimal(first, last, out)) return q;
  const char* s = first;
  if (s < last && *s == '+') {
    ++s;
    if (s < last && (*s == '+' || *s == '-')) return nullptr;
  }
  const bool negative = s < last && *s == '-';
  const char* body = negative ? s + 1 : s;
  if (last - body >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // Hexadecimal notation goes to strtod itself: from_chars takes a doubled exponent sign
    // ("0x1p+-3" as 0x1p-3, where "%lf" stops after 0x1) and refuses a value that underflows
    // (which "%lf" reads as 0 or a subnormal). "0x" without digits reads as 0 followed by 'x'.
    const char* q = body;
    while (q < last && !ends_token(*q)) ++q;
    const std::string token(s, q);
    char* stop = nullptr;
    out = std::strtod(token.c_str(), &stop);
    return s + (stop - token.c_str());
  }
  const auto [ptr, ec] = std::from_chars(s, last, out);
  if (ec == std::errc()) return ptr;
  if (ec != std::errc::result_out_of_range) return nullptr;
  // Overflow and underflow: the value "%lf" gives (an infinity, zero or a subnormal).
  const std::string token(s, ptr);
  out = std::strtod(token.c_str(), nullptr);
  return ptr;
}

}  // namespace corvafit
