/*
 * Turns sums into kernel values and computes rows of them, K(q, j) for a range of j, over two
 * layouts. The dense row accumulates dot products or squared distances feature by feature, while
 * the bit-set row gets the same sums as integer counts from count_bits. Both work in blocks, use
 * the output itself as the buffer for the sums, and finish each block with kernel_from_sums. That
 * shared last step overwrites its input, so it must run exactly once per block, after the sums are
 * complete.
 */
#include "kernel/kernel_values.h"

#include <algorithm>
#include <cmath>

#include "kernel/vector_exp.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_COUNT_X86 1
#endif

namespace corvafit {

void kernel_from_sums(const train_params& params, double* values, int n) {
  const double gamma = params.gamma;
  const double coef0 = params.coef0;
  switch (params.kernel_type) {
    case polynomial:
      for (int j = 0; j < n; ++j) values[j] = std::pow(gamma * values[j] + coef0, params.degree);
      break;
    case rbf:
      // Builds the exponents first so that exp_array handles the whole block in one in-place call:
      // with gamma 0.5, a squared distance of 4 becomes -2, then exp(-2).
      for (int j = 0; j < n; ++j) values[j] = -gamma * values[j];
      exp_array(values, values, n);
      break;
    case sigmoid:
      for (int j = 0; j < n; ++j) values[j] = std::tanh(gamma * values[j] + coef0);
      break;
    default:
      break;
  }
}

namespace {

// W > 0 fixes the number of words, so that the common short sets unroll.
template <int W>
__attribute__((always_inline)) inline void count_bits_any(const uint64_t* x, const uint64_t* sets,
                                                          int words, int n, bool differing,
                                                          int extra, int* counts) {
  if (W > 0) words = W;
  if (differing) {
    for (int t = 0; t < n; ++t, sets += words) {
      int c = extra;
      // XOR leaves the indices held by just one of the two sets: 1011 against 0110 gives 1101, a
      // squared distance of 3, where the AND below gives 0010, a dot product of 1.
      for (int w = 0; w < words; ++w) c += __builtin_popcountll(x[w] ^ sets[w]);
      counts[t] = c;
    }
  } else {
    for (int t = 0; t < n; ++t, sets += words) {
      int c = extra;
      for (int w = 0; w < words; ++w) c += __builtin_popcountll(x[w] & sets[w]);
      counts[t] = c;
    }
  }
}

// Inlining has to be forced here and in count_bits_any: the popcount builtin becomes the
// processor's instruction only when its code lands inside a function with the popcnt target.
__attribute__((always_inline)) inline void count_bits_words(const uint64_t* x, const uint64_t* sets,
                                                            int words, int n, bool differing,
                                                            int extra, int* counts) {
  switch (words) {
    case 1:
      count_bits_any<1>(x, sets, words, n, differing, extra, counts);
      break;
    case 2:
      count_bits_any<2>(x, sets, words, n, differing, extra, counts);
      break;
    case 3:
      count_bits_any<3>(x, sets, words, n, differing, extra, counts);
      break;
    case 4:
      count_bits_any<4>(x, sets, words, n, differing, extra, counts);
      break;
    default:
      count_bits_any<0>(x, sets, words, n, differing, extra, counts);
      break;
  }
}

void count_bits_plain(const uint64_t* x, const uint64_t* sets, int words, int n, bool differing,
                      int extra, int* counts) {
  count_bits_words(x, sets, words, n, differing, extra, counts);
}

#ifdef CORVAFIT_COUNT_X86
// May run only after the processor check in count_bits, since the instruction is illegal on a
// processor that lacks it.
__attribute__((target("popcnt"))) void count_bits_popcnt(const uint64_t* x, const uint64_t* sets,
                                                         int words, int n, bool differing,
                                                         int extra, int* counts) {
  count_bits_words(x, sets, words, n, differing, extra, counts);
}
#endif

}  // namespace

void count_bits(const uint64_t* x, const uint64_t* sets, int words, int n, bool differing,
                int extra, int* counts) {
#ifdef CORVAFIT_COUNT_X86
  // Determined once, on the first call; initialisation of a local static is thread-safe, so
  // concurrent first calls are fine.
  static const bool popcnt = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  if (popcnt) {
    count_bits_popcnt(x, sets, words, n, differing, extra, counts);
    return;
  }
#endif
  count_bits_plain(x, sets, words, n, differing, extra, counts);
}

namespace {

// Vectors per block; it also sizes the stack array of counts in bit_kernel_row, so no block may be
// longer.
constexpr int row_block = 256;

bool known_kernel(int kernel_type) {
  return kernel_type == linear || kernel_type == polynomial || kernel_type == rbf ||
         kernel_type == sigmoid;
}

}  // namespace

void dense_kernel_row(const double* values, size_t count, int width, const train_params& params,
                      int q, int lo, int hi, double* out) {
  // Needed because kernel_from_sums leaves an unknown type's sums untouched, which would return
  // raw dot products instead of 0.
  if (!known_kernel(params.kernel_type)) {
    std::fill(out, out + std::max(0, hi - lo), 0.0);
    return;
  }
  const bool squared_difference = params.kernel_type == rbf;
  // With lo = 100 and hi = 700 the blocks start at 100, 356 and 612, the last holding 88 vectors.
  for (int a = lo; a < hi; a += row_block) {
    const int len = std::min(hi, a + row_block) - a;
    double* o = out + (a - lo);
    std::fill(o, o + len, 0.0);
    // Features form the outer loop so that each o[j] adds its terms in ascending feature order;
    // another order could round differently. The inner loop's sums are independent of each other.
    for (int k = 0; k < width; ++k) {
      const double* column = values + static_cast<size_t>(k) * count;
      const double x = column[q];
      const double* v = column + a;
      if (squared_difference) {
        for (int j = 0; j < len; ++j) {
          const double t = x - v[j];
          o[j] = o[j] + t * t;
        }
      } else {
        for (int j = 0; j < len; ++j) o[j] = o[j] + x * v[j];
      }
    }
    kernel_from_sums(params, o, len);
  }
}

void bit_kernel_row(const bit_rows& rows, const train_params& params, int q, int lo, int hi,
                    double* out) {
  if (!known_kernel(params.kernel_type)) {
    std::fill(out, out + std::max(0, hi - lo), 0.0);
    return;
  }
  const size_t words = static_cast<size_t>(rows.words);
  const uint64_t* x = rows.bits.data() + static_cast<size_t>(q) * words;
  const bool squared_difference = params.kernel_type == rbf;
  int counts[row_block];
  for (int a = lo; a < hi; a += row_block) {
    const int len = std::min(hi, a + row_block) - a;
    double* o = out + (a - lo);
    count_bits(x, rows.bits.data() + static_cast<size_t>(a) * words, rows.words, len,
               squared_difference, 0, counts);
    // Every int converts to double exactly, so no rounding enters before kernel_from_sums.
    for (int j = 0; j < len; ++j) o[j] = counts[j];
    kernel_from_sums(params, o, len);
  }
}

}  // namespace corvafit
