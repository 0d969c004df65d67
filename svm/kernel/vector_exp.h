// exp over whole arrays, several lanes at a time, with the bits of std::exp.
#pragma once

namespace corvafit {

// y[k] = std::exp(x[k]) for 0 <= k < n, bit for bit. Where the processor has AVX2 and FMA and
// the C library's exp passed the start-up comparison, four values (eight with AVX-512, unless
// limit_dense_lanes holds the lanes below eight) go through the same operation sequence as that
// exp at once; everywhere else each value is std::exp itself. x and y may be the same array.
void exp_array(const double* x, double* y, int n);

// The lanes exp_array may use at most (limit_dense_lanes sets it with the column paths' width).
void limit_exp_lanes(int lanes);

// Whether exp_array takes the vector route on this machine and C library.
bool vector_exp_active();

// The vector routine of the current lane limit without the start-up comparison, for the tests and
// the benchmark that compare it with std::exp: false, leaving y alone, where the processor lacks
// AVX2 or FMA.
bool vector_exp_unchecked(const double* x, double* y, int n);

}  // namespace corvafit
