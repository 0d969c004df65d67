// The fields of a data-file line as the library reads them (one grammar for read_problem, the
// training-file reader and corvafit-scale's scanner): a label, then index:value pairs with
// indices from 1 in ascending order, separated by blanks. Each field starts at p and ends at the
// first blank or line feed, which must lie in readable memory at or before end (a line's feed, or
// the byte that ended a token); numbers look no further than end.
#pragma once

#include <cstdint>
#include <string>

#include "corvafit/support.h"

namespace corvafit {

// White space between the fields of a line; the line feed is not among it.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool ends_field(char c) { return is_blank(c) || c == '\n'; }

// The label at p: where its field ends, or null with the reason it is refused.
inline const char* read_label(const char* p, const char* end, double& label, std::string& reason) {
  return read_data_label(p, end, label, reason);
}

// The pair at p, after one of index `previous` on its line (0 for the first): where its field
// ends, or null with the reason it is refused.
inline const char* read_pair(const char* p, const char* end, int previous, int32_t& index,
                             double& value, std::string& reason) {
  return read_data_pair(p, end, previous, index, value, reason);
}

}  // namespace corvafit
