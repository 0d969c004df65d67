// The steps every layout of the kernel values shares: from the sums a layout computes to kernel
// values, the counts of bit sets, and rows of values over the dense and bit-set layouts of a
// prepared set. Written once, so that training, batch prediction, the cross-validation plan and
// the local models give the same bits by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

// values[0 .. n) hold dot products, or for rbf squared distances; each becomes the kernel value
// kernel_value gives from that sum: pow(gamma d + coef0, degree), exp(-gamma d) (one exp_array
// call, std::exp's bits) or tanh(gamma d + coef0). Linear, and the types the parameter checks
// refuse, are left as they are.
void kernel_from_sums(const train_params& params, double* values, int n);

// counts[t] = extra + the number of indices that the bit set x shares with (differing: that
// belong to only one of x and) the t-th of the n sets starting at sets, each of `words` words.
// Shared: exactly a dot product of vectors whose values are all 1; differing: exactly their
// squared distance.
void count_bits(const uint64_t* x, const uint64_t* sets, int words, int n, bool differing,
                int extra, int* counts);

// Vectors whose every value is exactly 1, as bit sets by position (bits[q * words ...]), with the
// number of entries of each.
struct bit_rows {
  int words = 0;
  std::vector<uint64_t> bits;
  std::vector<int> sizes;
};

// out[j - lo] = K(vector q, vector j) for lo <= j < hi, with kernel_value's bits (0 for a kernel
// type it does not know). The vectors lie feature-major in `values` (feature f of vector j at
// values[f * count + j], zeros for absent features, as prepared_rows::dense holds them): each
// sum runs over the features in ascending order as kernel_value's merge does, an absent feature
// adding +0 (or (x - 0)^2 = x * x), which leaves the bits.
void dense_kernel_row(const double* values, size_t count, int width, const train_params& params,
                      int q, int lo, int hi, double* out);
// The same from bit sets, whose sums are exact counts.
void bit_kernel_row(const bit_rows& rows, const train_params& params, int q, int lo, int hi,
                    double* out);

}  // namespace corvafit
