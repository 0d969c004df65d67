// Number conversions shared by the companion tools, with the training-file reader's rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvafit/support.h"
#include "corvafit/svm.h"

namespace corvafit {

enum class number_status { ok, not_a_number, not_finite, out_of_range };

// The longest real number that "%lf" would read from p, looking no further than end: optional
// sign (a leading '+' too), decimal, exponent, hexadecimal, inf and nan. Returns where it ends,
// or null when no number starts at p. What may follow the number is the caller's rule. The
// library's parse_real_number, whose short decimals take a fast path.
inline const char* parse_real(const char* p, const char* end, double& out) {
  return parse_real_number(p, end, out);
}

// A real number written in full as "%lf" reads it: optional sign (a leading '+' too), decimal,
// exponent or hexadecimal notation. Gives not_finite for infinities, not-a-number and overflow.
number_status read_real(std::string_view text, double& value);

// A decimal integer as "%d" reads it (optional sign); out_of_range beyond the int range.
number_status read_int(std::string_view text, int& value);

// Appends the shortest text that reads back as exactly the same double.
void append_real(std::string& out, double value);
void append_int(std::string& out, long long value);

}  // namespace corvafit
