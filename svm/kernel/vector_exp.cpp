#include "kernel/vector_exp.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_X86_EXP 1
#include <immintrin.h>
#endif

namespace corvafit {

namespace {

// The method of the C library's exp: x = k ln2/128 + r with |r| <= ln2/256, so that
// exp(x) = 2^(k/128) exp(r) = scale (1 + tail) exp(r), 2^(j/128) for j = k mod 128 coming from
// a table as a double and its relative rounding error (tail), and exp(r) - 1 from a degree-5
// polynomial. The constants below are that library's; the table is computed here.
constexpr int table_bits = 7;
constexpr int table_size = 1 << table_bits;
constexpr double inv_ln2_n = 0x1.71547652b82fep7;        // 128 / ln2
constexpr double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;   // -ln2/128, high part (k * it is exact)
constexpr double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;  // the rest of -ln2/128
constexpr double round_shift = 0x1.8p52;                 // adding it rounds to an integer
constexpr double c2 = 0x1.ffffffffffdbdp-2;
constexpr double c3 = 0x1.555555555543cp-3;
constexpr double c4 = 0x1.55555cf172b91p-5;
constexpr double c5 = 0x1.1111167a4d017p-7;

// Unsigned fixed point with one integer limb and four of fraction, least significant first:
// 256 fractional bits are far more than needed to round each table entry correctly.
__extension__ typedef unsigned __int128 wide_t;
constexpr int limbs = 5;
struct fixed {
  uint64_t limb[limbs] = {};
};

fixed fixed_one() {
  fixed f;
  f.limb[limbs - 1] = 1;
  return f;
}

fixed add(const fixed& a, const fixed& b) {
  fixed r;
  wide_t carry = 0;
  for (int i = 0; i < limbs; ++i) {
    const wide_t s = wide_t{a.limb[i]} + b.limb[i] + carry;
    r.limb[i] = static_cast<uint64_t>(s);
    carry = s >> 64;
  }
  return r;
}

// a - b for a >= b.
fixed subtract(const fixed& a, const fixed& b) {
  fixed r;
  uint64_t borrow = 0;
  for (int i = 0; i < limbs; ++i) {
    const uint64_t d = a.limb[i] - b.limb[i] - borrow;
    borrow = (a.limb[i] < b.limb[i]) || (a.limb[i] == b.limb[i] && borrow != 0) ? 1 : 0;
    r.limb[i] = d;
  }
  return r;
}

bool less(const fixed& a, const fixed& b) {
  for (int i = limbs - 1; i >= 0; --i)
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
  return false;
}

bool is_zero(const fixed& a) {
  for (uint64_t l : a.limb)
    if (l != 0) return false;
  return true;
}

// Truncated product.
fixed multiply(const fixed& a, const fixed& b) {
  uint64_t full[2 * limbs + 1] = {};
  for (int i = 0; i < limbs; ++i) {
    wide_t carry = 0;
    for (int j = 0; j < limbs; ++j) {
      const wide_t t = wide_t{a.limb[i]} * b.limb[j] + full[i + j] + carry;
      full[i + j] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    full[i + limbs] = static_cast<uint64_t>(carry);
  }
  fixed r;
  for (int i = 0; i < limbs; ++i) r.limb[i] = full[i + limbs - 1];
  return r;
}

fixed divide(const fixed& a, uint64_t d) {
  fixed r;
  wide_t rest = 0;
  for (int i = limbs - 1; i >= 0; --i) {
    const wide_t cur = (rest << 64) | a.limb[i];
    r.limb[i] = static_cast<uint64_t>(cur / d);
    rest = cur % d;
  }
  return r;
}

fixed shift_left(const fixed& a, int bits) {  // 0 < bits < 64
  fixed r;
  for (int i = limbs - 1; i >= 0; --i) {
    r.limb[i] = a.limb[i] << bits;
    if (i > 0) r.limb[i] |= a.limb[i - 1] >> (64 - bits);
  }
  return r;
}

// ln 2 = sum over k >= 1 of 1 / (k 2^k).
fixed ln2_fixed() {
  fixed sum;
  for (int k = 1; k < 64 * (limbs - 1); ++k) {
    fixed bit;
    const int from_top = k - 1;  // 2^-k is bit 63 - from_top % 64 of fraction limb from_top / 64
    bit.limb[limbs - 2 - from_top / 64] = uint64_t{1} << (63 - from_top % 64);
    sum = add(sum, divide(bit, static_cast<uint64_t>(k)));
  }
  return sum;
}

// e^y for 0 <= y < 1 by its Taylor series.
fixed exp_fixed(const fixed& y) {
  fixed sum = fixed_one();
  fixed term = fixed_one();
  for (uint64_t j = 1; j < 100; ++j) {
    term = divide(multiply(term, y), j);
    if (is_zero(term)) break;
    sum = add(sum, term);
  }
  return sum;
}

// The double nearest to a (ties to even), a < 2^64.
double round_to_double(const fixed& a) {
  int top = limbs - 1;
  while (top >= 0 && a.limb[top] == 0) --top;
  if (top < 0) return 0.0;
  const int lead = 63 - __builtin_clzll(a.limb[top]);  // bit of the leading one in its limb
  const int shift = 63 - lead;
  uint64_t window = a.limb[top] << shift;
  bool sticky = false;
  if (top > 0) {
    if (shift > 0) window |= a.limb[top - 1] >> (64 - shift);
    sticky = shift > 0 ? (a.limb[top - 1] << shift) != 0 : a.limb[top - 1] != 0;
    for (int i = top - 2; i >= 0; --i) sticky = sticky || a.limb[i] != 0;
  }
  uint64_t mantissa = window >> 11;
  const bool half = (window >> 10) & 1;
  sticky = sticky || (window & 0x3ff) != 0;
  if (half && (sticky || (mantissa & 1))) ++mantissa;
  const int exponent = 64 * (top - (limbs - 1)) + lead - 52;
  return std::ldexp(static_cast<double>(mantissa), exponent);
}

struct exp_table {
  double tail[table_size];
  uint64_t scale_bits[table_size];  // bits of 2^(j/128) rounded, less j << 45
};

// 2^(j/128) ~= h (1 + tail), h the nearest double and tail the nearest double to (v - h) / h.
exp_table make_table() {
  exp_table t{};
  const fixed ln2 = ln2_fixed();
  for (int j = 0; j < table_size; ++j) {
    fixed j_fixed;
    j_fixed.limb[limbs - 1] = static_cast<uint64_t>(j);
    const fixed v = exp_fixed(divide(multiply(ln2, j_fixed), table_size));
    const double h = round_to_double(v);
    uint64_t h_bits;
    std::memcpy(&h_bits, &h, sizeof h);
    // h = m 2^-52 with m < 2^53, since 1 <= v < 2.
    const uint64_t m = (h_bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    fixed h_fixed;
    h_fixed.limb[limbs - 1] = m >> 52;
    h_fixed.limb[limbs - 2] = m << 12;
    const bool negative = less(v, h_fixed);
    const fixed difference = negative ? subtract(h_fixed, v) : subtract(v, h_fixed);
    // (v - h) / h = (v - h) 2^52 / m; |v - h| <= 2^-53, so the shifted value stays below 1.
    const fixed quotient = divide(shift_left(difference, 52), m);
    const double tail = round_to_double(quotient);
    t.tail[j] = negative ? -tail : tail;
    t.scale_bits[j] = h_bits - (static_cast<uint64_t>(j) << (52 - table_bits));
  }
  return t;
}

const exp_table& table() {
  static const exp_table t = make_table();
  return t;
}

#ifdef CORVAFIT_X86_EXP

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Four lanes, each the C library's operation sequence in its FMA build: the products it fuses
// into the following addition are fused here, the others are not. Lanes whose argument is tiny
// (|x| < 2^-54, where the result is 1 + x) and lanes at or below -1024 (+0) are blended in;
// the other lanes at or beyond 512 in magnitude, +inf and not a number take std::exp itself, as do
// the last n mod 4 values.
__attribute__((target("avx2,fma"))) void exp_avx2(const double* x, double* y, int n) {
  const exp_table& t = table();
  const __m256d inv_ln2 = _mm256_set1_pd(inv_ln2_n);
  const __m256d shift = _mm256_set1_pd(round_shift);
  const __m256d ln2_hi = _mm256_set1_pd(neg_ln2_hi_n);
  const __m256d ln2_lo = _mm256_set1_pd(neg_ln2_lo_n);
  const __m256d k2 = _mm256_set1_pd(c2);
  const __m256d k3 = _mm256_set1_pd(c3);
  const __m256d k4 = _mm256_set1_pd(c4);
  const __m256d k5 = _mm256_set1_pd(c5);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero_limit = _mm256_set1_pd(-1024.0);
  const __m256i exponent_mask = _mm256_set1_epi64x(0x7ff);
  const __m256i index_mask = _mm256_set1_epi64x(table_size - 1);
  // Biased exponents: below 969 means |x| < 2^-54; above 1031 means |x| >= 512.
  const __m256i tiny_limit = _mm256_set1_epi64x(969);
  const __m256i large_limit = _mm256_set1_epi64x(1031);
  const auto* tail_table = t.tail;
  const auto* bits_table = reinterpret_cast<const long long*>(t.scale_bits);

  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d vx = _mm256_loadu_pd(x + k);
    const __m256i top =
        _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(vx), 52), exponent_mask);
    const __m256i tiny = _mm256_cmpgt_epi64(tiny_limit, top);
    // At or below -1024 the library's result is +0 (also for -inf; not for NaN, which compares
    // false): a blend rather than a call, as rbf arguments of unscaled data often are.
    const __m256d underflow = _mm256_cmp_pd(vx, zero_limit, _CMP_LE_OQ);
    const __m256i large =
        _mm256_andnot_si256(_mm256_castpd_si256(underflow), _mm256_cmpgt_epi64(top, large_limit));
    const int large_lanes = _mm256_movemask_pd(_mm256_castsi256_pd(large));
    alignas(32) double saved[4];  // x may be y
    if (large_lanes != 0) _mm256_store_pd(saved, vx);

    __m256d kd = _mm256_fmadd_pd(vx, inv_ln2, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, ln2_hi, vx);
    r = _mm256_fmadd_pd(kd, ln2_lo, r);
    const __m256i idx = _mm256_and_si256(ki, index_mask);
    const __m256d tail = _mm256_i64gather_pd(tail_table, idx, 8);
    const __m256i sbits = _mm256_add_epi64(_mm256_i64gather_epi64(bits_table, idx, 8),
                                           _mm256_slli_epi64(ki, 52 - table_bits));
    const __m256d scale = _mm256_castsi256_pd(sbits);
    const __m256d p23 = _mm256_fmadd_pd(r, k3, k2);
    const __m256d rt = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p45 = _mm256_fmadd_pd(r, k5, k4);
    const __m256d low = _mm256_fmadd_pd(p23, r2, rt);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d tmp = _mm256_fmadd_pd(r4, p45, low);
    __m256d result = _mm256_fmadd_pd(scale, tmp, scale);
    result = _mm256_blendv_pd(result, _mm256_add_pd(one, vx), _mm256_castsi256_pd(tiny));
    result = _mm256_andnot_pd(underflow, result);
    _mm256_storeu_pd(y + k, result);

    if (large_lanes != 0) {
      for (int lane = 0; lane < 4; ++lane)
        if (large_lanes & (1 << lane)) y[k + lane] = std::exp(saved[lane]);
    }
  }
  for (; k < n; ++k) y[k] = std::exp(x[k]);
}

// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors, which its
// maybe-uninitialized analysis reports inside the headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The same operations eight lanes at a time: every lane's sequence is that of exp_avx2.
__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* y, int n) {
  const exp_table& t = table();
  const __m512d inv_ln2 = _mm512_set1_pd(inv_ln2_n);
  const __m512d shift = _mm512_set1_pd(round_shift);
  const __m512d ln2_hi = _mm512_set1_pd(neg_ln2_hi_n);
  const __m512d ln2_lo = _mm512_set1_pd(neg_ln2_lo_n);
  const __m512d k2 = _mm512_set1_pd(c2);
  const __m512d k3 = _mm512_set1_pd(c3);
  const __m512d k4 = _mm512_set1_pd(c4);
  const __m512d k5 = _mm512_set1_pd(c5);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero_limit = _mm512_set1_pd(-1024.0);
  const __m512i exponent_mask = _mm512_set1_epi64(0x7ff);
  const __m512i index_mask = _mm512_set1_epi64(table_size - 1);
  const __m512i tiny_limit = _mm512_set1_epi64(969);
  const __m512i large_limit = _mm512_set1_epi64(1031);
  const auto* tail_table = t.tail;
  const auto* bits_table = reinterpret_cast<const long long*>(t.scale_bits);

  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512d vx = _mm512_loadu_pd(x + k);
    const __m512i top =
        _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(vx), 52), exponent_mask);
    const __mmask8 tiny = _mm512_cmpgt_epi64_mask(tiny_limit, top);
    const __mmask8 underflow = _mm512_cmp_pd_mask(vx, zero_limit, _CMP_LE_OQ);
    const __mmask8 large =
        static_cast<__mmask8>(~underflow & _mm512_cmpgt_epi64_mask(top, large_limit));
    alignas(64) double saved[8];  // x may be y
    if (large != 0) _mm512_store_pd(saved, vx);

    __m512d kd = _mm512_fmadd_pd(vx, inv_ln2, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    __m512d r = _mm512_fmadd_pd(kd, ln2_hi, vx);
    r = _mm512_fmadd_pd(kd, ln2_lo, r);
    const __m512i idx = _mm512_and_si512(ki, index_mask);
    const __m512d tail = _mm512_i64gather_pd(idx, tail_table, 8);
    const __m512i sbits = _mm512_add_epi64(_mm512_i64gather_epi64(idx, bits_table, 8),
                                           _mm512_slli_epi64(ki, 52 - table_bits));
    const __m512d scale = _mm512_castsi512_pd(sbits);
    const __m512d p23 = _mm512_fmadd_pd(r, k3, k2);
    const __m512d rt = _mm512_add_pd(r, tail);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p45 = _mm512_fmadd_pd(r, k5, k4);
    const __m512d low = _mm512_fmadd_pd(p23, r2, rt);
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    const __m512d tmp = _mm512_fmadd_pd(r4, p45, low);
    __m512d result = _mm512_fmadd_pd(scale, tmp, scale);
    result = _mm512_mask_blend_pd(tiny, result, _mm512_add_pd(one, vx));
    result = _mm512_maskz_mov_pd(static_cast<__mmask8>(~underflow), result);
    _mm512_storeu_pd(y + k, result);

    if (large != 0) {
      for (int lane = 0; lane < 8; ++lane)
        if (large & (1 << lane)) y[k + lane] = std::exp(saved[lane]);
    }
  }
  // The last n mod 8 values as the four-lane routine would take them.
  if (k < n) exp_avx2(x + k, y + k, n - k);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

using exp_fn = void (*)(const double*, double*, int);

std::atomic<int> exp_lanes{8};

// The widest routine the processor has within the lane limit.
exp_fn widest_exp() {
  static const bool wide = cpu_has_avx512();
  return wide && exp_lanes.load(std::memory_order_relaxed) >= 8 ? exp_avx512 : exp_avx2;
}

// Arguments on which the vector routine must agree with std::exp before it is used: every
// table entry and both halves of each rounding step, the tiny and large boundaries, and values
// spread over the range that reaches neither overflow nor 0.
bool agrees_with_library() {
  constexpr int count = 4096;
  static double x[count];
  static double y[count];
  for (int i = 0; i < count; ++i) {
    const double u = (i + 0.5) / count;
    x[i] = (u - 0.5) * 1400.0;  // -700 ... 700: crosses the large boundary on both sides
  }
  for (int i = 0; i < 512; ++i) x[i] = (i - 256) * (0x1p-7 * 0.6931471805599453) + 0x1p-20 * i;
  const double edges[] = {0.0,       -0.0,     0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55,
                          511.99999, 512.0,    -512.0,  -708.5,   -745.2,
                          709.7,     1e-300,   -1e-300, 0.5,      -0.5,
                          1.0,       -1.0,     100.25,  -100.25,  3.0e-10,
                          -1024.0,   -1023.99, -1e5,    -1e300,   -0x1p-1074};
  for (int i = 0; i < static_cast<int>(sizeof edges / sizeof edges[0]); ++i) x[512 + i] = edges[i];
  for (const exp_fn f : {exp_avx2, exp_avx512}) {
    if (f == exp_avx512 && !cpu_has_avx512()) continue;
    f(x, y, count);
    for (int i = 0; i < count; ++i) {
      const double e = std::exp(x[i]);
      if (std::memcmp(&e, &y[i], sizeof e) != 0) return false;
    }
  }
  return true;
}

#endif

bool vector_route() {
#ifdef CORVAFIT_X86_EXP
  static const bool active = cpu_has_avx2_fma() && agrees_with_library();
  return active;
#else
  return false;
#endif
}

}  // namespace

void exp_array(const double* x, double* y, int n) {
#ifdef CORVAFIT_X86_EXP
  if (vector_route()) {
    widest_exp()(x, y, n);
    return;
  }
#endif
  for (int k = 0; k < n; ++k) y[k] = std::exp(x[k]);
}

bool vector_exp_active() { return vector_route(); }

void limit_exp_lanes(int lanes) { exp_lanes.store(lanes, std::memory_order_relaxed); }

bool vector_exp_unchecked(const double* x, double* y, int n) {
#ifdef CORVAFIT_X86_EXP
  static const bool supported = cpu_has_avx2_fma();
  if (!supported) return false;
  widest_exp()(x, y, n);
  return true;
#else
  (void)x;
  (void)y;
  (void)n;
  return false;
#endif
}

}  // namespace corvafit
