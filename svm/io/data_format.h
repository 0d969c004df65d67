// The fields of a data-file line, the one grammar of the format (read_problem's reader, and through
// support.h the programs' reader and corvafit-scale): a label, then index:value pairs with indices
// from 1 in ascending order, separated by blanks. Each field starts at p and ends at the first
// blank or line feed, which must lie in readable memory at or before end (a line's feed, or the
// byte that ended a token); numbers look no further than end.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "corvafit/support.h"
#include "io/numbers.h"

// Its own namespace: the programs' common/data_format.h passes the same names on through
// support.h, and two inline definitions of one name must not differ.
namespace corvafit::data_format {

// White space between the fields of a line; the line feed is not among it.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool ends_field(char c) { return is_blank(c) || c == '\n'; }

// The field that starts at p, quoted for a message.
inline std::string quoted_field_at(const char* p) {
  const char* q = p;
  while (!ends_field(*q)) ++q;
  return quote_text(p, static_cast<size_t>(q - p));
}

// A feature index as "%d" reads it, refusing values beyond the int range.
inline const char* parse_index(const char* p, const char* end, int32_t& out, bool& out_of_range) {
  const char* s = p;
  if (*s == '+') {
    ++s;
    if (*s == '+' || *s == '-') return nullptr;
  }
  // Up to nine digits cannot leave the int range.
  {
    const char* q = s;
    int32_t v = 0;
    for (; detail::is_digit(*q) && q - s < 9; ++q) v = v * 10 + (*q - '0');
    if (q > s && !detail::is_digit(*q)) {
      out_of_range = false;
      out = v;
      return q;
    }
  }
  int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s, end, v);
  out_of_range = ec == std::errc::result_out_of_range;
  if (ec == std::errc::invalid_argument) return nullptr;
  out = v;
  return ptr;
}

// The label at p: where its field ends, or null with the reason it is refused.
inline const char* read_label(const char* p, const char* end, double& label, std::string& reason) {
  const char* after = parse_real(p, end, label);
  if (after == nullptr || !ends_field(*after)) {
    reason = "label " + quoted_field_at(p) + " is not a number";
    return nullptr;
  }
  if (!std::isfinite(label)) {
    reason = "label " + quoted_field_at(p) + " is not finite";
    return nullptr;
  }
  return after;
}

// The pair at p, after one of index `previous` on its line (0 for the first): where its field
// ends, or null with the reason it is refused.
inline const char* read_pair(const char* p, const char* end, int previous, int32_t& index,
                             double& value, std::string& reason) {
  bool out_of_range = false;
  const char* after = parse_index(p, end, index, out_of_range);
  if (after == nullptr || *after != ':') {
    reason = "pair " + quoted_field_at(p) + " is not index:value";
    return nullptr;
  }
  const std::string_view index_text(p, static_cast<size_t>(after - p));
  if (out_of_range) {
    reason = "feature index " + quote_text(index_text.data(), index_text.size()) +
             " is outside the int range";
    return nullptr;
  }
  if (index < 1) {
    reason = "feature index " + quote_text(index_text.data(), index_text.size()) + " is below 1";
    return nullptr;
  }
  if (index <= previous) {
    reason = "feature index " + std::to_string(index) + " is not greater than the previous one, " +
             std::to_string(previous);
    return nullptr;
  }
  p = after + 1;
  after = parse_real(p, end, value);
  if (after == nullptr || !ends_field(*after)) {
    reason = "value " + quoted_field_at(p) + " is not a number";
    return nullptr;
  }
  if (!std::isfinite(value)) {
    reason = "value " + quoted_field_at(p) + " is not finite";
    return nullptr;
  }
  return after;
}

}  // namespace corvafit::data_format
