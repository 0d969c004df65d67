#include "kernel/kernel.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/parallel.h"
#include "kernel/kernel_values.h"
#include "kernel/vector_exp.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_X86_LANES 1
#include <immintrin.h>
#endif

namespace corvafit {

namespace {

// Columns shorter than this, or estimated to take less than column_split_ns, are computed on
// the calling thread: measured on dense data, a team starts to pay at about a thousand values,
// and for columns of cheap values (bit sets: adult took 0.95 s on one CPU, 1.7 s on two) the
// wake-up and the barrier of a team cost more than the column on a busy machine. Chunks are long
// enough to amortise the hand-out of each item. The team is capped because every thread of a
// parallel region must reach its closing barrier: on a busy machine (load 20 on 15 CPUs) training
// the adult data took 2.6 s with teams of 8, 4.3 s with teams of 4 and 189 s with teams of 15,
// whose barriers waited on descheduled threads far longer than a column takes.
#ifdef _OPENMP
constexpr int parallel_min_values = 2048;
constexpr int parallel_chunk = 512;
constexpr int column_team_limit = 8;
#endif

// Values of one column are produced a block at a time: dot products first, then the kernel.
constexpr int dot_block = 64;

// The scatter array may take this many entries whatever the data; beyond it only as many as
// eight per stored entry, so a few vectors with huge indices never allocate gigabytes.
constexpr int64_t scatter_free_entries = int64_t{1} << 21;

constexpr int64_t dense_layout_max_slots = int64_t{1} << 27;

double polynomial_of(double dot, double gamma, double coef0, double degree) {
  return std::pow(gamma * dot + coef0, degree);
}

double rbf_of(double dot, double norm_i, double norm_j, double gamma) {
  return std::exp(((norm_i + norm_j) - 2 * dot) * (-gamma));
}

double sigmoid_of(double dot, double gamma, double coef0) { return std::tanh(gamma * dot + coef0); }

// The rest of one vector's walk against the scattered vector, continuing the sum s.
inline double walk_rest(const double* dense, const sparse_entry* p, double s) {
  for (; p->feature_index >= 0; ++p) s = s + dense[p->feature_index] * p->feature_value;
  return s;
}

// dots[t] = the dot product of rows[t] with the scattered vector, t < n, each summed in
// ascending index order. Four vectors are walked side by side so that their independent sums
// overlap instead of waiting on one addition after another.
void dots_unmarked(const double* dense, const sparse_entry* const* rows, int n, double* dots) {
  int t = 0;
  for (; t + 4 <= n; t += 4) {
    const sparse_entry* a = rows[t];
    const sparse_entry* b = rows[t + 1];
    const sparse_entry* c = rows[t + 2];
    const sparse_entry* d = rows[t + 3];
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    // Indices are >= 0 except the terminator, so the union of signs tells whether one ended.
    while ((a->feature_index | b->feature_index | c->feature_index | d->feature_index) >= 0) {
      sa = sa + dense[a->feature_index] * a->feature_value;
      sb = sb + dense[b->feature_index] * b->feature_value;
      sc = sc + dense[c->feature_index] * c->feature_value;
      sd = sd + dense[d->feature_index] * d->feature_value;
      ++a;
      ++b;
      ++c;
      ++d;
    }
    dots[t] = walk_rest(dense, a, sa);
    dots[t + 1] = walk_rest(dense, b, sb);
    dots[t + 2] = walk_rest(dense, c, sc);
    dots[t + 3] = walk_rest(dense, d, sd);
  }
  for (; t < n; ++t) dots[t] = walk_rest(dense, rows[t], 0.0);
}

// dots_unmarked against two scattered vectors at once, each row walked once for both: di[t]
// against dense_i, dj[t] against dense_j, every sum in the order of dots_unmarked.
void dots_unmarked_pair(const double* dense_i, const double* dense_j,
                        const sparse_entry* const* rows, int n, double* di, double* dj) {
  int t = 0;
  for (; t + 2 <= n; t += 2) {
    const sparse_entry* a = rows[t];
    const sparse_entry* b = rows[t + 1];
    double ai = 0.0, aj = 0.0, bi = 0.0, bj = 0.0;
    while ((a->feature_index | b->feature_index) >= 0) {
      ai = ai + dense_i[a->feature_index] * a->feature_value;
      aj = aj + dense_j[a->feature_index] * a->feature_value;
      bi = bi + dense_i[b->feature_index] * b->feature_value;
      bj = bj + dense_j[b->feature_index] * b->feature_value;
      ++a;
      ++b;
    }
    for (; a->feature_index >= 0; ++a) {
      ai = ai + dense_i[a->feature_index] * a->feature_value;
      aj = aj + dense_j[a->feature_index] * a->feature_value;
    }
    for (; b->feature_index >= 0; ++b) {
      bi = bi + dense_i[b->feature_index] * b->feature_value;
      bj = bj + dense_j[b->feature_index] * b->feature_value;
    }
    di[t] = ai;
    dj[t] = aj;
    di[t + 1] = bi;
    dj[t + 1] = bj;
  }
  for (; t < n; ++t) {
    double si = 0.0, sj = 0.0;
    for (const sparse_entry* p = rows[t]; p->feature_index >= 0; ++p) {
      si = si + dense_i[p->feature_index] * p->feature_value;
      sj = sj + dense_j[p->feature_index] * p->feature_value;
    }
    di[t] = si;
    dj[t] = sj;
  }
}

// As dots_unmarked, but an index absent from the scattered vector adds nothing at all, as in the
// merge: needed once some value is infinite or not a number, where 0 * v is not zero.
void dots_marked(const double* dense, const unsigned char* present, const sparse_entry* const* rows,
                 int n, double* dots) {
  for (int t = 0; t < n; ++t) {
    double s = 0.0;
    for (const sparse_entry* p = rows[t]; p->feature_index >= 0; ++p) {
      if (present[p->feature_index]) s = s + dense[p->feature_index] * p->feature_value;
    }
    dots[t] = s;
  }
}

// Two doubles side by side; each lane is an ordinary double multiply or add, so a lane's bits
// are those of the scalar operations.
typedef double lane_pair __attribute__((vector_size(16), aligned(8)));

// The rest of a dense block one position at a time, from position t on.
void dots_dense_scalar(const double* xi, const double* block, size_t stride, int width, int t,
                       int n, double* dots) {
  for (; t < n; ++t) {
    double s = 0.0;
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride) s = s + xi[k] * *p;
    dots[t] = s;
  }
}

// dots[t] for the n positions whose values start at block[0] (feature k of position t at
// block[k * stride + t]) against the column's own vector xi, every sum in ascending index order.
// Sixteen positions share each load of xi[k] and keep sixteen independent sums, enough to
// cover the latency of an addition. The wider variants below do the same multiply and add per
// lane, without fusing them, so every variant gives the same bits.
void dots_dense_sse2(const double* xi, const double* block, size_t stride, int width, int n,
                     double* dots) {
  constexpr int pairs = 8;
  int t = 0;
  for (; t + 2 * pairs <= n; t += 2 * pairs) {
    lane_pair s[pairs];
    for (int q = 0; q < pairs; ++q) s[q] = lane_pair{0.0, 0.0};
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride) {
      const lane_pair a = {xi[k], xi[k]};
      for (int q = 0; q < pairs; ++q) {
        lane_pair v;
        std::memcpy(&v, p + 2 * q, sizeof v);
        s[q] = s[q] + a * v;
      }
    }
    for (int q = 0; q < pairs; ++q) {
      dots[t + 2 * q] = s[q][0];
      dots[t + 2 * q + 1] = s[q][1];
    }
  }
  dots_dense_scalar(xi, block, stride, width, t, n, dots);
}

#ifdef CORVAFIT_X86_LANES

// Each feature of the dense layout is a stream of its own, more streams than the processor's
// prefetchers follow at tens of features: the passes below ask for the lines of every feature
// two blocks ahead. A hint only, the address formed as an integer, since it may lie past the
// layout's end.
constexpr size_t prefetch_ahead = 128 * sizeof(double);

inline void prefetch_ahead_of(const double* p, int doubles) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p) + prefetch_ahead;
  for (int d = 0; d < doubles; d += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(at + d * sizeof(double)), _MM_HINT_T0);
  }
}

// Four lanes, four sums of four positions each: sixteen positions per pass, as above.
__attribute__((target("avx2"))) void dots_dense_avx2(const double* xi, const double* block,
                                                     size_t stride, int width, int n,
                                                     double* dots) {
  constexpr int sums = 4;
  int t = 0;
  for (; t + 4 * sums <= n; t += 4 * sums) {
    __m256d s[sums];
    for (int q = 0; q < sums; ++q) s[q] = _mm256_setzero_pd();
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride) {
      prefetch_ahead_of(p, 4 * sums);
      const __m256d a = _mm256_broadcast_sd(xi + k);
      for (int q = 0; q < sums; ++q)
        s[q] = _mm256_add_pd(s[q], _mm256_mul_pd(a, _mm256_loadu_pd(p + 4 * q)));
    }
    for (int q = 0; q < sums; ++q) _mm256_storeu_pd(dots + t + 4 * q, s[q]);
  }
  for (; t + 4 <= n; t += 4) {
    __m256d s = _mm256_setzero_pd();
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride)
      s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_broadcast_sd(xi + k), _mm256_loadu_pd(p)));
    _mm256_storeu_pd(dots + t, s);
  }
  dots_dense_scalar(xi, block, stride, width, t, n, dots);
}

// Eight lanes, four sums: thirty-two positions per pass.
__attribute__((target("avx512f"))) void dots_dense_avx512(const double* xi, const double* block,
                                                          size_t stride, int width, int n,
                                                          double* dots) {
  constexpr int sums = 4;
  int t = 0;
  for (; t + 8 * sums <= n; t += 8 * sums) {
    __m512d s[sums];
    for (int q = 0; q < sums; ++q) s[q] = _mm512_setzero_pd();
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride) {
      prefetch_ahead_of(p, 8 * sums);
      const __m512d a = _mm512_set1_pd(xi[k]);
      for (int q = 0; q < sums; ++q)
        s[q] = _mm512_add_pd(s[q], _mm512_mul_pd(a, _mm512_loadu_pd(p + 8 * q)));
    }
    for (int q = 0; q < sums; ++q) _mm512_storeu_pd(dots + t + 8 * q, s[q]);
  }
  for (; t + 8 <= n; t += 8) {
    __m512d s = _mm512_setzero_pd();
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride)
      s = _mm512_add_pd(s, _mm512_mul_pd(_mm512_set1_pd(xi[k]), _mm512_loadu_pd(p)));
    _mm512_storeu_pd(dots + t, s);
  }
  dots_dense_scalar(xi, block, stride, width, t, n, dots);
}

// Both columns of an update from one read of the block: per position and column the sums of
// dots_dense_avx2, in the same order.
__attribute__((target("avx2"))) void dots_dense_pair_avx2(const double* xi, const double* xj,
                                                          const double* block, size_t stride,
                                                          int width, int n, double* di,
                                                          double* dj) {
  constexpr int sums = 4;
  int t = 0;
  for (; t + 4 * sums <= n; t += 4 * sums) {
    __m256d si[sums], sj[sums];
    for (int q = 0; q < sums; ++q) si[q] = sj[q] = _mm256_setzero_pd();
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride) {
      prefetch_ahead_of(p, 4 * sums);
      const __m256d a = _mm256_broadcast_sd(xi + k);
      const __m256d b = _mm256_broadcast_sd(xj + k);
      for (int q = 0; q < sums; ++q) {
        const __m256d v = _mm256_loadu_pd(p + 4 * q);
        si[q] = _mm256_add_pd(si[q], _mm256_mul_pd(a, v));
        sj[q] = _mm256_add_pd(sj[q], _mm256_mul_pd(b, v));
      }
    }
    for (int q = 0; q < sums; ++q) {
      _mm256_storeu_pd(di + t + 4 * q, si[q]);
      _mm256_storeu_pd(dj + t + 4 * q, sj[q]);
    }
  }
  if (t < n) {
    dots_dense_avx2(xi, block + t, stride, width, n - t, di + t);
    dots_dense_avx2(xj, block + t, stride, width, n - t, dj + t);
  }
}

__attribute__((target("avx512f"))) void dots_dense_pair_avx512(const double* xi, const double* xj,
                                                               const double* block, size_t stride,
                                                               int width, int n, double* di,
                                                               double* dj) {
  constexpr int sums = 4;
  int t = 0;
  for (; t + 8 * sums <= n; t += 8 * sums) {
    __m512d si[sums], sj[sums];
    for (int q = 0; q < sums; ++q) si[q] = sj[q] = _mm512_setzero_pd();
    const double* p = block + t;
    for (int k = 0; k < width; ++k, p += stride) {
      prefetch_ahead_of(p, 8 * sums);
      const __m512d a = _mm512_set1_pd(xi[k]);
      const __m512d b = _mm512_set1_pd(xj[k]);
      for (int q = 0; q < sums; ++q) {
        const __m512d v = _mm512_loadu_pd(p + 8 * q);
        si[q] = _mm512_add_pd(si[q], _mm512_mul_pd(a, v));
        sj[q] = _mm512_add_pd(sj[q], _mm512_mul_pd(b, v));
      }
    }
    for (int q = 0; q < sums; ++q) {
      _mm512_storeu_pd(di + t + 8 * q, si[q]);
      _mm512_storeu_pd(dj + t + 8 * q, sj[q]);
    }
  }
  if (t < n) {
    dots_dense_avx512(xi, block + t, stride, width, n - t, di + t);
    dots_dense_avx512(xj, block + t, stride, width, n - t, dj + t);
  }
}

#endif

void dots_dense_pair_sse2(const double* xi, const double* xj, const double* block, size_t stride,
                          int width, int n, double* di, double* dj) {
  dots_dense_sse2(xi, block, stride, width, n, di);
  dots_dense_sse2(xj, block, stride, width, n, dj);
}

using dense_dots_fn = void (*)(const double*, const double*, size_t, int, int, double*);
using dense_pair_fn = void (*)(const double*, const double*, const double*, size_t, int, int,
                               double*, double*);

// The end of a block of rbf values, on as many lanes as the processor has, each lane with the
// operations of the plain loops: the exponent -gamma * ((norm_i + norm_k) - 2 * dot_k) in place
// of the dot, and the values as float, times the two instances' signs where there are signs.
void rbf_exponents_plain(double norm_i, const double* norms, double gamma, int n, double* dots) {
  for (int k = 0; k < n; ++k) dots[k] = -gamma * ((norm_i + norms[k]) - 2 * dots[k]);
}

void signed_floats_plain(const double* values, const signed char* signs, int sign_i, int n,
                         float* out) {
  if (signs == nullptr) {
    for (int k = 0; k < n; ++k) out[k] = static_cast<float>(values[k]);
    return;
  }
  for (int k = 0; k < n; ++k)
    out[k] = static_cast<float>(static_cast<double>(sign_i * signs[k]) * values[k]);
}

#ifdef CORVAFIT_X86_LANES
__attribute__((target("avx2"))) void rbf_exponents_avx2(double norm_i, const double* norms,
                                                        double gamma, int n, double* dots) {
  const __m256d ni = _mm256_set1_pd(norm_i);
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d neg_gamma = _mm256_set1_pd(-gamma);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_add_pd(ni, _mm256_loadu_pd(norms + k)),
                                    _mm256_mul_pd(two, _mm256_loadu_pd(dots + k)));
    _mm256_storeu_pd(dots + k, _mm256_mul_pd(neg_gamma, d));
  }
  rbf_exponents_plain(norm_i, norms + k, gamma, n - k, dots + k);
}

__attribute__((target("avx512f"))) void rbf_exponents_avx512(double norm_i, const double* norms,
                                                             double gamma, int n, double* dots) {
  const __m512d ni = _mm512_set1_pd(norm_i);
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512d neg_gamma = _mm512_set1_pd(-gamma);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512d d = _mm512_sub_pd(_mm512_add_pd(ni, _mm512_loadu_pd(norms + k)),
                                    _mm512_mul_pd(two, _mm512_loadu_pd(dots + k)));
    _mm512_storeu_pd(dots + k, _mm512_mul_pd(neg_gamma, d));
  }
  rbf_exponents_plain(norm_i, norms + k, gamma, n - k, dots + k);
}

// GCC's conversion intrinsics pass an undefined vector as the unused merge source.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx2"))) void signed_floats_avx2(const double* values,
                                                        const signed char* signs, int sign_i, int n,
                                                        float* out) {
  int k = 0;
  if (signs == nullptr) {
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(out + k, _mm256_cvtpd_ps(_mm256_loadu_pd(values + k)));
  } else {
    const __m128i si = _mm_set1_epi32(sign_i);
    for (; k + 4 <= n; k += 4) {
      int32_t four;
      std::memcpy(&four, signs + k, sizeof four);
      const __m128i product = _mm_mullo_epi32(si, _mm_cvtepi8_epi32(_mm_cvtsi32_si128(four)));
      const __m256d v = _mm256_mul_pd(_mm256_cvtepi32_pd(product), _mm256_loadu_pd(values + k));
      _mm_storeu_ps(out + k, _mm256_cvtpd_ps(v));
    }
  }
  signed_floats_plain(values + k, signs != nullptr ? signs + k : nullptr, sign_i, n - k, out + k);
}

__attribute__((target("avx512f,avx2"))) void signed_floats_avx512(const double* values,
                                                                  const signed char* signs,
                                                                  int sign_i, int n, float* out) {
  int k = 0;
  if (signs == nullptr) {
    for (; k + 8 <= n; k += 8)
      _mm256_storeu_ps(out + k, _mm512_cvtpd_ps(_mm512_loadu_pd(values + k)));
  } else {
    const __m256i si = _mm256_set1_epi32(sign_i);
    for (; k + 8 <= n; k += 8) {
      const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(signs + k));
      const __m256i product = _mm256_mullo_epi32(si, _mm256_cvtepi8_epi32(eight));
      const __m512d v = _mm512_mul_pd(_mm512_cvtepi32_pd(product), _mm512_loadu_pd(values + k));
      _mm256_storeu_ps(out + k, _mm512_cvtpd_ps(v));
    }
  }
  signed_floats_plain(values + k, signs != nullptr ? signs + k : nullptr, sign_i, n - k, out + k);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

using rbf_exponents_fn = void (*)(double, const double*, double, int, double*);
using signed_floats_fn = void (*)(const double*, const signed char*, int, int, float*);

struct block_end_fns {
  rbf_exponents_fn exponents;
  signed_floats_fn floats;
};

block_end_fns block_end_for(int lanes) {
#ifdef CORVAFIT_X86_LANES
  if (lanes >= 8) return {rbf_exponents_avx512, signed_floats_avx512};
  if (lanes >= 4) return {rbf_exponents_avx2, signed_floats_avx2};
#endif
  (void)lanes;
  return {rbf_exponents_plain, signed_floats_plain};
}

dense_pair_fn dense_pair_for(int lanes) {
#ifdef CORVAFIT_X86_LANES
  if (lanes >= 8) return dots_dense_pair_avx512;
  if (lanes >= 4) return dots_dense_pair_avx2;
#endif
  (void)lanes;
  return dots_dense_pair_sse2;
}

int widest_dense_lanes() {
#ifdef CORVAFIT_X86_LANES
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 8;
  if (__builtin_cpu_supports("avx2")) return 4;
#endif
  return 2;
}

std::atomic<int>& dense_lanes() {
  static std::atomic<int> lanes{widest_dense_lanes()};
  return lanes;
}

dense_dots_fn dense_dots_for(int lanes) {
#ifdef CORVAFIT_X86_LANES
  if (lanes >= 8) return dots_dense_avx512;
  if (lanes >= 4) return dots_dense_avx2;
#endif
  (void)lanes;
  return dots_dense_sse2;
}

// dots[t] = the dot product of the 16-bit row xi with the t-th of the n rows starting at rows,
// each `width` values (a multiple of 16), summed in 32-bit integers; see short_rows.
void dots_short_plain(const int16_t* xi, const int16_t* rows, int width, int n, double* dots) {
  for (int t = 0; t < n; ++t, rows += width) {
    int32_t s = 0;
    for (int k = 0; k < width; ++k) s += int32_t{xi[k]} * rows[k];
    dots[t] = static_cast<double>(s);
  }
}

#ifdef CORVAFIT_X86_LANES
__attribute__((target("avx2"))) void dots_short_avx2(const int16_t* xi, const int16_t* rows,
                                                     int width, int n, double* dots) {
  for (int t = 0; t < n; ++t, rows += width) {
    __m256i sum = _mm256_setzero_si256();
    for (int k = 0; k < width; k += 16) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xi + k));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + k));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(a, b));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    dots[t] = static_cast<double>(_mm_cvtsi128_si32(half));
  }
}
#endif

#ifdef CORVAFIT_X86_LANES
__attribute__((target("avx2"))) inline int32_t sum_lanes(__m256i sum) {
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
  return _mm_cvtsi128_si32(half);
}

// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors, which its
// maybe-uninitialized analysis reports inside the headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) inline int32_t sum_lanes(__m512i sum) {
  const __m512i high = _mm512_shuffle_i64x2(sum, sum, 0xee);
  return sum_lanes(_mm512_castsi512_si256(_mm512_add_epi32(sum, high)));
}

// Integer sums: any order gives the same result, so wider lanes need no care beyond the last
// sixteen values of a row whose width is not a multiple of 32.
__attribute__((target("avx512bw"))) void dots_short_avx512(const int16_t* xi, const int16_t* rows,
                                                           int width, int n, double* dots) {
  const __mmask32 tail = width % 32 != 0 ? 0xffffu : 0;
  const int whole = width / 32 * 32;
  for (int t = 0; t < n; ++t, rows += width) {
    __m512i sum = _mm512_setzero_si512();
    for (int k = 0; k < whole; k += 32)
      sum = _mm512_add_epi32(
          sum, _mm512_madd_epi16(_mm512_loadu_si512(xi + k), _mm512_loadu_si512(rows + k)));
    if (tail != 0) {
      sum = _mm512_add_epi32(sum, _mm512_madd_epi16(_mm512_maskz_loadu_epi16(tail, xi + whole),
                                                    _mm512_maskz_loadu_epi16(tail, rows + whole)));
    }
    dots[t] = static_cast<double>(sum_lanes(sum));
  }
}

__attribute__((target("avx512bw"))) void dots_short_pair_avx512(const int16_t* xi,
                                                                const int16_t* xj,
                                                                const int16_t* rows, int width,
                                                                int n, double* di, double* dj) {
  const __mmask32 tail = width % 32 != 0 ? 0xffffu : 0;
  const int whole = width / 32 * 32;
  for (int t = 0; t < n; ++t, rows += width) {
    __m512i si = _mm512_setzero_si512();
    __m512i sj = _mm512_setzero_si512();
    for (int k = 0; k < whole; k += 32) {
      const __m512i v = _mm512_loadu_si512(rows + k);
      si = _mm512_add_epi32(si, _mm512_madd_epi16(_mm512_loadu_si512(xi + k), v));
      sj = _mm512_add_epi32(sj, _mm512_madd_epi16(_mm512_loadu_si512(xj + k), v));
    }
    if (tail != 0) {
      const __m512i v = _mm512_maskz_loadu_epi16(tail, rows + whole);
      si = _mm512_add_epi32(si, _mm512_madd_epi16(_mm512_maskz_loadu_epi16(tail, xi + whole), v));
      sj = _mm512_add_epi32(sj, _mm512_madd_epi16(_mm512_maskz_loadu_epi16(tail, xj + whole), v));
    }
    di[t] = static_cast<double>(sum_lanes(si));
    dj[t] = static_cast<double>(sum_lanes(sj));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

__attribute__((target("avx2"))) void dots_short_pair_avx2(const int16_t* xi, const int16_t* xj,
                                                          const int16_t* rows, int width, int n,
                                                          double* di, double* dj) {
  for (int t = 0; t < n; ++t, rows += width) {
    __m256i si = _mm256_setzero_si256();
    __m256i sj = _mm256_setzero_si256();
    for (int k = 0; k < width; k += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + k));
      si = _mm256_add_epi32(
          si, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xi + k)), v));
      sj = _mm256_add_epi32(
          sj, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj + k)), v));
    }
    di[t] = static_cast<double>(sum_lanes(si));
    dj[t] = static_cast<double>(sum_lanes(sj));
  }
}
#endif

void dots_short_pair_plain(const int16_t* xi, const int16_t* xj, const int16_t* rows, int width,
                           int n, double* di, double* dj) {
  dots_short_plain(xi, rows, width, n, di);
  dots_short_plain(xj, rows, width, n, dj);
}

using dots_short_fn = void (*)(const int16_t*, const int16_t*, int, int, double*);
using short_pair_fn = void (*)(const int16_t*, const int16_t*, const int16_t*, int, int, double*,
                               double*);

// The processor's widest 16-bit routines, within the lane limit of limit_dense_lanes.
struct short_routines {
  dots_short_fn single = dots_short_plain;
  short_pair_fn pair = dots_short_pair_plain;
};

short_routines short_routines_for(int lanes) {
#ifdef CORVAFIT_X86_LANES
  __builtin_cpu_init();
  if (lanes >= 8 && __builtin_cpu_supports("avx512bw"))
    return {dots_short_avx512, dots_short_pair_avx512};
  if (lanes >= 4 && __builtin_cpu_supports("avx2")) return {dots_short_avx2, dots_short_pair_avx2};
#endif
  (void)lanes;
  return {};
}

const short_routines& short_routines_now() {
  static const short_routines wide = short_routines_for(8);
  static const short_routines four = short_routines_for(4);
  static const short_routines plain = short_routines_for(2);
  const int lanes = dense_lanes().load(std::memory_order_relaxed);
  return lanes >= 8 ? wide : lanes >= 4 ? four : plain;
}

uint64_t pointer_hash(const sparse_entry* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9e3779b97f4a7c15ULL;
}

}  // namespace

// Folds one vector's summary into that of the vectors before it, as one scan over all of them
// would find it.
void add_summary(vector_summary& all, const vector_summary& one) {
  all.ascending = all.ascending && one.ascending;
  all.finite = all.finite && one.finite;
  all.ones = all.ones && one.ones;
  all.whole = all.whole && one.whole;
  all.largest_magnitude = std::max(all.largest_magnitude, one.largest_magnitude);
  if (one.entries > 0) {
    all.smallest_index =
        all.entries == 0 ? one.smallest_index : std::min(all.smallest_index, one.smallest_index);
  }
  all.largest_index = std::max(all.largest_index, one.largest_index);
  all.entries += one.entries;
}

void scattered_dots(const double* dense, const sparse_entry* const* rows, int n, double* dots) {
  dots_unmarked(dense, rows, n, dots);
}

void short_dots(const int16_t* xi, const int16_t* rows, int width, int n, double* dots) {
  short_routines_now().single(xi, rows, width, n, dots);
}

vector_summary summarize(const sparse_entry* v) {
  vector_summary s;
  int32_t previous = -1;
  for (const sparse_entry* p = v; p->feature_index != -1; ++p) {
    if (p->feature_index <= previous) s.ascending = false;  // also catches indices below -1
    previous = p->feature_index;
    s.smallest_index =
        s.entries == 0 ? p->feature_index : std::min(s.smallest_index, p->feature_index);
    s.largest_index = std::max(s.largest_index, p->feature_index);
    if (!std::isfinite(p->feature_value)) s.finite = false;
    if (p->feature_value != 1.0) s.ones = false;
    if (p->feature_value != std::trunc(p->feature_value)) s.whole = false;  // also not a number
    s.largest_magnitude = std::max(s.largest_magnitude, std::fabs(p->feature_value));
    ++s.entries;
  }
  return s;
}

prepared_rows::prepared_rows(int count, const sparse_entry* const* rows, const int* order) {
  const int n = count > 0 ? count : 0;
  rows_.assign(rows, rows + n);
  norms_.resize(n);
  summaries_.resize(n);
  vector_summary all;
  for (int k = 0; k < n; ++k) {
    norms_[k] = sparse_dot(rows[k], rows[k]);
    summaries_[k] = summarize(rows[k]);
    add_summary(all, summaries_[k]);
  }

  const int64_t width = int64_t{all.largest_index} - all.smallest_index + 1;
  if (all.ascending && all.finite && all.entries > 0 && 2 * all.entries >= width * n &&
      width * n <= dense_layout_max_slots) {
    dense_first_ = all.smallest_index;
    dense_width_ = static_cast<int>(width);
    dense_.assign(static_cast<size_t>(width) * static_cast<size_t>(n), 0.0);
    dense_position_.resize(static_cast<size_t>(n));
    for (int q = 0; q < n; ++q) {
      const int k = order != nullptr ? order[q] : q;
      dense_position_[static_cast<size_t>(k)] = q;
      for (const sparse_entry* p = rows[k]; p->feature_index != -1; ++p) {
        dense_[static_cast<size_t>(p->feature_index - dense_first_) * static_cast<size_t>(n) +
               static_cast<size_t>(q)] = p->feature_value;
      }
    }
  }

  // At most half full; a vector listed twice keeps its first position.
  int bits = 1;
  while ((size_t{1} << bits) < 2 * static_cast<size_t>(n)) ++bits;
  slot_shift_ = 64 - bits;
  slots_.assign(size_t{1} << bits, 0);
  const size_t mask = slots_.size() - 1;
  for (int k = 0; k < n; ++k) {
    size_t s = static_cast<size_t>(pointer_hash(rows[k]) >> slot_shift_);
    while (slots_[s] != 0 && rows_[slots_[s] - 1] != rows[k]) s = (s + 1) & mask;
    if (slots_[s] == 0) slots_[s] = k + 1;
  }
}

int prepared_rows::find(const sparse_entry* row) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = static_cast<size_t>(pointer_hash(row) >> slot_shift_);; s = (s + 1) & mask) {
    const int id = slots_[s];
    if (id == 0) return -1;
    if (rows_[id - 1] == row) return id - 1;
  }
}

namespace {
std::atomic<long long> column_values{0};
std::atomic<long long> column_reads{0};
}  // namespace

column_work column_work_done() {
  return {column_values.load(std::memory_order_relaxed),
          column_reads.load(std::memory_order_relaxed)};
}

void count_column_work(long long values, long long reads) {
  if (values == 0) return;
  column_values.fetch_add(values, std::memory_order_relaxed);
  column_reads.fetch_add(reads, std::memory_order_relaxed);
}

double& column_split_ns() {
  static double threshold = 2e5;
  return threshold;
}

int dense_lane_width() { return dense_lanes().load(std::memory_order_relaxed); }

int limit_dense_lanes(int lanes) {
  const int widest = widest_dense_lanes();
  const int chosen = lanes >= 8 ? 8 : lanes >= 4 ? 4 : 2;
  dense_lanes().store(std::min(chosen, widest), std::memory_order_relaxed);
  limit_exp_lanes(dense_lane_width());
  return dense_lane_width();
}

double sparse_dot(const sparse_entry* u, const sparse_entry* v) {
  double sum = 0.0;
  while (u->feature_index != -1 && v->feature_index != -1) {
    if (u->feature_index == v->feature_index) {
      sum = sum + u->feature_value * v->feature_value;
      ++u;
      ++v;
    } else if (u->feature_index > v->feature_index) {
      ++v;
    } else {
      ++u;
    }
  }
  return sum;
}

double kernel_value(const sparse_entry* u, const sparse_entry* v, const train_params& params) {
  switch (params.kernel_type) {
    case linear:
      return sparse_dot(u, v);
    case polynomial:
      return polynomial_of(sparse_dot(u, v), params.gamma, params.coef0, params.degree);
    case rbf: {
      double s = 0.0;
      while (u->feature_index != -1 && v->feature_index != -1) {
        if (u->feature_index == v->feature_index) {
          const double d = u->feature_value - v->feature_value;
          s = s + d * d;
          ++u;
          ++v;
        } else if (u->feature_index > v->feature_index) {
          s = s + v->feature_value * v->feature_value;
          ++v;
        } else {
          s = s + u->feature_value * u->feature_value;
          ++u;
        }
      }
      for (; u->feature_index != -1; ++u) s = s + u->feature_value * u->feature_value;
      for (; v->feature_index != -1; ++v) s = s + v->feature_value * v->feature_value;
      return std::exp(-params.gamma * s);
    }
    case sigmoid:
      return sigmoid_of(sparse_dot(u, v), params.gamma, params.coef0);
    default:
      return 0.0;
  }
}

kernel_evaluator::kernel_evaluator(int count, const sparse_entry* const* vectors,
                                   const train_params& params, const prepared_rows* prepared)
    : evaluate(&kernel_evaluator::eval_linear),
      rows(nullptr),
      squared_norms(nullptr),
      kernel_type(params.kernel_type),
      degree(params.degree),
      gamma(params.gamma),
      coef0(params.coef0) {
  kernel_params.kernel_type = kernel_type;
  kernel_params.degree = degree;
  kernel_params.gamma = gamma;
  kernel_params.coef0 = coef0;
  // Parameter checks refuse other kernel types before training; linear keeps them harmless.
  switch (kernel_type) {
    case polynomial:
      evaluate = &kernel_evaluator::eval_polynomial;
      break;
    case rbf:
      evaluate = &kernel_evaluator::eval_rbf;
      break;
    case sigmoid:
      evaluate = &kernel_evaluator::eval_sigmoid;
      break;
    default:
      evaluate = &kernel_evaluator::eval_linear;
      break;
  }
  const int n = count > 0 ? count : 0;
  clone_array(rows, vectors, n);
  position_count = n;

  // Positions in the prepared set, if every vector is there.
  std::vector<int> ids;
  if (prepared != nullptr) {
    ids.resize(n);
    for (int k = 0; k < n && prepared != nullptr; ++k) {
      ids[k] = prepared->find(rows[k]);
      if (ids[k] < 0) prepared = nullptr;
    }
  }

  if (kernel_type == rbf) {
    squared_norms = new double[n];
    for (int k = 0; k < n; ++k) {
      squared_norms[k] = prepared ? prepared->norms_[ids[k]] : sparse_dot(rows[k], rows[k]);
    }
  }

  vector_summary all;
  for (int k = 0; k < n; ++k) {
    const vector_summary one = prepared ? prepared->summaries_[ids[k]] : summarize(rows[k]);
    add_summary(all, one);
  }
  choose_layout(all, prepared, prepared ? ids.data() : nullptr);
  value_cost_ns = estimated_value_cost(all);
}

double kernel_evaluator::estimated_value_cost(const vector_summary& all) const {
  // Rough nanoseconds a value on one core of the machine these were measured on; only the
  // choice to split a column over threads and how far a cache grows depend on them.
  const double entries = position_count > 0 ? static_cast<double>(all.entries) / position_count : 0;
  double cost = 0.5;
  if (!bit_sets.empty()) {
    cost += 0.25 * bit_set_words;
  } else if (!short_rows.empty()) {
    cost += short_width / 32.0;
  } else if (!dense_rows.empty()) {
    cost += 0.13 * dense_width;
  } else {
    cost += (scatter_ok ? 1.0 : 2.0) * entries;
  }
  if (kernel_type == rbf && rbf_by_distance.empty()) cost += 1.0;
  if (kernel_type == polynomial || kernel_type == sigmoid) cost += 20.0;
  return cost;
}

void kernel_evaluator::choose_short_integers(const vector_summary& all) {
  const int n = position_count;
  // Rows padded to whole AVX2 registers of sixteen values.
  const int64_t padded = (int64_t{largest_index} + 16) / 16 * 16;
  const double m = all.largest_magnitude;
  // |a b| <= m^2 per product, at most `padded` of them: below 2^31 no sum can overflow, and
  // m <= 2^15 - 1 also keeps each pair of the 16-bit multiply-add below 2^31.
  if (!(scatter_ok && all.finite && all.whole && all.entries > 0 && m <= 32767 &&
        static_cast<double>(padded) * m * m < 2147483648.0 && padded * 2 * n <= 16 * all.entries &&
        padded * n <= dense_layout_max_slots)) {
    return;
  }
  short_width = static_cast<int>(padded);
  short_rows.assign(static_cast<size_t>(padded) * static_cast<size_t>(n), 0);
  for (int k = 0; k < n; ++k) {
    int16_t* row = short_rows.data() + static_cast<size_t>(k) * static_cast<size_t>(padded);
    for (const sparse_entry* p = rows[k]; p->feature_index != -1; ++p)
      row[p->feature_index] = static_cast<int16_t>(p->feature_value);
  }
}

void kernel_evaluator::choose_layout(const vector_summary& all, const prepared_rows* prepared,
                                     const int* ids) {
  const int n = position_count;
  largest_index = all.largest_index;
  all_finite = all.finite;
  const int64_t slots = int64_t{largest_index} + 1;
  scatter_ok = all.ascending && (slots <= scatter_free_entries || slots <= 8 * all.entries);

  // Bit sets pay while a vector's words are no more than its entries: counting them then costs
  // less than the walk, and they take less memory than the vectors.
  const int64_t words = int64_t{largest_index} / 64 + 1;
  if (scatter_ok && all.ones && all.entries > 0 && words * n <= all.entries) {
    bit_set_words = static_cast<int>(words);
    bit_sets.assign(static_cast<size_t>(words) * static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
      uint64_t* set = bit_sets.data() + static_cast<size_t>(k) * static_cast<size_t>(words);
      for (const sparse_entry* p = rows[k]; p->feature_index != -1; ++p)
        set[p->feature_index / 64] |= uint64_t{1} << (p->feature_index % 64);
    }
    if (kernel_type == rbf) {
      // Norms and dot products are entry counts, so (norm_i + norm_j) - 2 dot is a whole number
      // of at most twice the longest vector's entries; rbf_of computes exp(d * -gamma) of it.
      double longest = 0;
      for (int k = 0; k < n; ++k) longest = std::max(longest, squared_norms[k]);
      const int size = static_cast<int>(2 * longest) + 1;
      rbf_by_distance.resize(static_cast<size_t>(size));
      for (int d = 0; d < size; ++d) rbf_by_distance[d] = static_cast<double>(d);
      kernel_from_sums(kernel_params, rbf_by_distance.data(), size);
    }
    return;
  }

  // The dense layout pays when most indices are present, and then takes no more memory than
  // the vectors themselves (an entry is 16 bytes, a dense slot 8); past a gigabyte the
  // scattered walk, which needs no copy, is used instead.
  const int64_t width = int64_t{largest_index} - all.smallest_index + 1;
  if (!(scatter_ok && all_finite && all.entries > 0 && 2 * all.entries >= width * n &&
        width * n <= dense_layout_max_slots)) {
    choose_short_integers(all);
    return;
  }
  dense_first = all.smallest_index;
  dense_width = static_cast<int>(width);
  dense_rows.assign(static_cast<size_t>(width) * static_cast<size_t>(n), 0.0);
  // The prepared dense copy covers every index of its set, so also this subset's range.
  if (prepared != nullptr && !prepared->dense_.empty()) {
    const size_t from_count = prepared->rows_.size();
    const size_t offset = static_cast<size_t>(dense_first - prepared->dense_first_);
    const double* column = prepared->dense_.data() + offset * from_count;
    for (size_t f = 0; f < static_cast<size_t>(dense_width); ++f, column += from_count) {
      double* to = dense_rows.data() + f * static_cast<size_t>(n);
      for (int k = 0; k < n; ++k) to[k] = column[prepared->dense_position_[ids[k]]];
    }
    return;
  }
  for (int k = 0; k < n; ++k) {
    for (const sparse_entry* p = rows[k]; p->feature_index != -1; ++p) {
      dense_rows[static_cast<size_t>(p->feature_index - dense_first) * n + k] = p->feature_value;
    }
  }
}

kernel_evaluator::~kernel_evaluator() {
  delete[] rows;
  delete[] squared_norms;
}

void kernel_evaluator::swap_positions(int i, int j) {
  std::swap(rows[i], rows[j]);
  if (squared_norms != nullptr) std::swap(squared_norms[i], squared_norms[j]);
  if (!short_rows.empty() && i != j) {
    const size_t w = static_cast<size_t>(short_width);
    std::swap_ranges(short_rows.begin() + static_cast<ptrdiff_t>(i * w),
                     short_rows.begin() + static_cast<ptrdiff_t>((i + 1) * w),
                     short_rows.begin() + static_cast<ptrdiff_t>(j * w));
  }
  if (!bit_sets.empty() && i != j) {
    const size_t w = static_cast<size_t>(bit_set_words);
    std::swap_ranges(bit_sets.begin() + static_cast<ptrdiff_t>(i * w),
                     bit_sets.begin() + static_cast<ptrdiff_t>((i + 1) * w),
                     bit_sets.begin() + static_cast<ptrdiff_t>(j * w));
  }
  if (!dense_rows.empty() && i != j) {
    const size_t stride = static_cast<size_t>(position_count);
    for (size_t k = 0; k < static_cast<size_t>(dense_width); ++k) {
      std::swap(dense_rows[k * stride + i], dense_rows[k * stride + j]);
    }
  }
  packed_rows.clear();
  packed_positions.clear();
}

void kernel_evaluator::pack_rows(const std::pair<int, int>* runs, size_t n) {
  packed_rows.clear();
  packed_positions.clear();
  // One run is side by side already.
  if (dense_rows.empty() || n < 2) return;
  for (size_t r = 0; r < n; ++r) {
    for (int p = runs[r].first; p < runs[r].second; ++p) packed_positions.push_back(p);
  }
  const size_t m = packed_positions.size();
  const size_t stride = static_cast<size_t>(position_count);
  packed_rows.resize(m * static_cast<size_t>(dense_width));
  for (size_t k = 0; k < static_cast<size_t>(dense_width); ++k) {
    for (size_t q = 0; q < m; ++q)
      packed_rows[k * m + q] = dense_rows[k * stride + static_cast<size_t>(packed_positions[q])];
  }
}

double kernel_evaluator::eval_linear(int i, int j) const { return sparse_dot(rows[i], rows[j]); }

double kernel_evaluator::eval_polynomial(int i, int j) const {
  return polynomial_of(sparse_dot(rows[i], rows[j]), gamma, coef0, degree);
}

double kernel_evaluator::eval_rbf(int i, int j) const {
  return rbf_of(sparse_dot(rows[i], rows[j]), squared_norms[i], squared_norms[j], gamma);
}

double kernel_evaluator::eval_sigmoid(int i, int j) const {
  return sigmoid_of(sparse_dot(rows[i], rows[j]), gamma, coef0);
}

void kernel_evaluator::prepare_rows(int i, int slot) const {
  std::vector<double>& dense_copy = scatter[slot];
  if (!bit_sets.empty() || !short_rows.empty()) {
    // Nothing to spread: the bit sets already hold every vector.
  } else if (!dense_rows.empty()) {
    if (dense_copy.empty()) dense_copy.assign(static_cast<size_t>(dense_width), 0.0);
    const size_t stride = static_cast<size_t>(position_count);
    for (size_t k = 0; k < static_cast<size_t>(dense_width); ++k) {
      dense_copy[k] = dense_rows[k * stride + i];
    }
  } else if (scatter_ok) {
    if (dense_copy.empty()) dense_copy.assign(static_cast<size_t>(largest_index) + 1, 0.0);
    std::vector<unsigned char>& marks = present[slot];
    if (!all_finite && marks.empty()) marks.assign(dense_copy.size(), 0);
    for (const sparse_entry* p = rows[i]; p->feature_index != -1; ++p) {
      dense_copy[p->feature_index] = p->feature_value;
      if (!all_finite) marks[p->feature_index] = 1;
    }
  }
}

void kernel_evaluator::release_rows(int i, int slot) const {
  if (!scatter_ok || !dense_rows.empty() || !bit_sets.empty() || !short_rows.empty()) return;
  std::vector<double>& dense_copy = scatter[slot];
  std::vector<unsigned char>& marks = present[slot];
  for (const sparse_entry* p = rows[i]; p->feature_index != -1; ++p) {
    dense_copy[p->feature_index] = 0.0;
    if (!all_finite) marks[p->feature_index] = 0;
  }
}

float kernel_evaluator::slot_entry(int i, int slot, int row, const signed char* signs) const {
  float value = 0;
  compute_range(i, row, row + 1, signs, slot, &value);
  return value;
}

void kernel_evaluator::fill_job(const column_job& job, int first, int last,
                                const signed char* signs) const {
  first = std::max(first, job.first);
  last = std::min(last, job.last);
  if (first < last) compute_range(job.position, first, last, signs, job.slot, job.values + first);
}

void kernel_evaluator::compute_column(int i, int first, int last, const signed char* signs,
                                      float* out) const {
  if (first >= last) return;
  count_column_work(last - first, last - first);
  prepare_rows(i, 0);

  bool done = false;
#ifdef _OPENMP
  const int n = last - first;
  // Nested in another parallel loop loop_threads() is 1, so this runs inline; each value is
  // computed on its own, so the split never changes a bit.
  if (n >= parallel_min_values && n * value_cost_ns >= column_split_ns()) {
    const int chunks = (n + parallel_chunk - 1) / parallel_chunk;
    const int team = std::min({loop_threads(column_threads), chunks, column_team_limit});
    if (team > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
      for (int c = 0; c < chunks; ++c) {
        const int a = first + c * parallel_chunk;
        compute_range(i, a, std::min(last, a + parallel_chunk), signs, 0, out + a);
      }
      done = true;
    }
  }
#endif
  if (!done) compute_range(i, first, last, signs, 0, out + first);
  release_rows(i, 0);
}

void kernel_evaluator::block_dots(int i, int a, int n, int slot, double* dots) const {
  if (!short_rows.empty()) {
    short_routines_now().single(short_rows.data() + static_cast<size_t>(i) * short_width,
                                short_rows.data() + static_cast<size_t>(a) * short_width,
                                short_width, n, dots);
  } else if (!bit_sets.empty()) {
    // rbf wants the squared distance, which is a count too: its value comes from the table.
    int counts[dot_block];
    const bool table = !rbf_by_distance.empty();
    count_bits(bit_sets.data() + static_cast<size_t>(i) * bit_set_words,
               bit_sets.data() + static_cast<size_t>(a) * bit_set_words, bit_set_words, n, table, 0,
               counts);
    if (table) {
      for (int j = 0; j < n; ++j) dots[j] = rbf_by_distance[counts[j]];
    } else {
      for (int j = 0; j < n; ++j) dots[j] = static_cast<double>(counts[j]);
    }
  } else if (!dense_rows.empty()) {
    const dense_dots_fn dots_dense = dense_dots_for(dense_lanes().load(std::memory_order_relaxed));
    dots_dense(scatter[slot].data(), dense_rows.data() + a, static_cast<size_t>(position_count),
               dense_width, n, dots);
  } else if (!scatter_ok) {
    for (int j = 0; j < n; ++j) dots[j] = sparse_dot(rows[i], rows[a + j]);
  } else if (all_finite) {
    dots_unmarked(scatter[slot].data(), rows + a, n, dots);
  } else {
    dots_marked(scatter[slot].data(), present[slot].data(), rows + a, n, dots);
  }
}

template <class Position>
void kernel_evaluator::block_values(int i, const Position& position, int n, double* dots) const {
  if (!rbf_by_distance.empty()) {
    // Already the kernel values.
  } else {
    // rbf_of's distance for the whole block, then its exponential: (d * -gamma) and (-gamma * d)
    // are one product.
    if (kernel_type == rbf) {
      const double norm_i = squared_norms[i];
      for (int k = 0; k < n; ++k) dots[k] = (norm_i + squared_norms[position(k)]) - 2 * dots[k];
    }
    kernel_from_sums(kernel_params, dots, n);
  }
}

namespace {

float signed_value(const signed char* signs, int i, int j, double k) {
  if (signs == nullptr) return static_cast<float>(k);
  return static_cast<float>(static_cast<double>(signs[i] * signs[j]) * k);
}

}  // namespace

// The block's values from its dots, and out, for the positions a .. a + n - 1.
void kernel_evaluator::finish_block(int i, int a, int n, double* dots, const signed char* signs,
                                    float* out) const {
  const block_end_fns end = block_end_for(dense_lanes().load(std::memory_order_relaxed));
  if (kernel_type == rbf && rbf_by_distance.empty()) {
    end.exponents(squared_norms[i], squared_norms + a, kernel_params.gamma, n, dots);
    exp_array(dots, dots, n);
  } else {
    block_values(
        i, [a](int k) { return a + k; }, n, dots);
  }
  if (signs == nullptr) {
    end.floats(dots, nullptr, 0, n, out);
  } else {
    end.floats(dots, signs + a, signs[i], n, out);
  }
}

void kernel_evaluator::compute_range(int i, int first, int last, const signed char* signs, int slot,
                                     float* out) const {
  double dots[dot_block];
  for (int a = first; a < last; a += dot_block) {
    const int n = std::min(last, a + dot_block) - a;
    block_dots(i, a, n, slot, dots);
    finish_block(i, a, n, dots, signs, out + (a - first));
  }
}

void kernel_evaluator::block_dots_pair(int i, int slot_i, int j, int slot_j, int a, int n,
                                       double* di, double* dj) const {
  if (!short_rows.empty()) {
    const size_t w = static_cast<size_t>(short_width);
    short_routines_now().pair(short_rows.data() + static_cast<size_t>(i) * w,
                              short_rows.data() + static_cast<size_t>(j) * w,
                              short_rows.data() + static_cast<size_t>(a) * w, short_width, n, di,
                              dj);
  } else if (bit_sets.empty() && !dense_rows.empty()) {
    dense_pair_for(dense_lanes().load(std::memory_order_relaxed))(
        scatter[slot_i].data(), scatter[slot_j].data(), dense_rows.data() + a,
        static_cast<size_t>(position_count), dense_width, n, di, dj);
  } else if (bit_sets.empty() && scatter_ok && all_finite) {
    dots_unmarked_pair(scatter[slot_i].data(), scatter[slot_j].data(), rows + a, n, di, dj);
  } else {
    // Bit sets cost less to count twice than to interleave; the others are rare.
    block_dots(i, a, n, slot_i, di);
    block_dots(j, a, n, slot_j, dj);
  }
}

void kernel_evaluator::compute_range_pair(int i, int slot_i, int j, int slot_j, int first, int last,
                                          const signed char* signs, float* out_i,
                                          float* out_j) const {
  double di[dot_block];
  double dj[dot_block];
  for (int a = first; a < last; a += dot_block) {
    const int n = std::min(last, a + dot_block) - a;
    block_dots_pair(i, slot_i, j, slot_j, a, n, di, dj);
    finish_block(i, a, n, di, signs, out_i + (a - first));
    finish_block(j, a, n, dj, signs, out_j + (a - first));
  }
}

void kernel_evaluator::fill_job_pair(const column_job& a, const column_job& b, int first, int last,
                                     const signed char* signs) const {
  const int a_first = std::max(first, a.first);
  const int a_last = std::min(last, a.last);
  const int b_first = std::max(first, b.first);
  const int b_last = std::min(last, b.last);
  const int lo = std::max(a_first, b_first);
  const int hi = std::min(a_last, b_last);
  if (lo >= hi || a.position == b.position) {
    fill_job(a, first, last, signs);
    fill_job(b, first, last, signs);
    return;
  }
  // The rows only one column lacks, then those both lack in one pass.
  fill_job(a, first, lo, signs);
  fill_job(a, hi, last, signs);
  fill_job(b, first, lo, signs);
  fill_job(b, hi, last, signs);
  compute_range_pair(a.position, a.slot, b.position, b.slot, lo, hi, signs, a.values + lo,
                     b.values + lo);
}

void kernel_evaluator::compute_column_pair(const column_job& a, const column_job& b,
                                           const signed char* signs) const {
  prepare_rows(a.position, a.slot);
  prepare_rows(b.position, b.slot);
  const int first = std::min(a.first, b.first);
  const int last = std::max(a.last, b.last);
  const long long values = std::max(0, a.last - a.first) + std::max(0, b.last - b.first);
  count_column_work(values,
                    values - std::max(0, std::min(a.last, b.last) - std::max(a.first, b.first)));
  bool done = false;
#ifdef _OPENMP
  const int n = last - first;
  if (n >= parallel_min_values && 2 * n * value_cost_ns >= column_split_ns()) {
    const int chunks = (n + parallel_chunk - 1) / parallel_chunk;
    const int team = std::min({loop_threads(column_threads), chunks, column_team_limit});
    if (team > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
      for (int c = 0; c < chunks; ++c) {
        const int from = first + c * parallel_chunk;
        fill_job_pair(a, b, from, std::min(last, from + parallel_chunk), signs);
      }
      done = true;
    }
  }
#endif
  if (!done) fill_job_pair(a, b, first, last, signs);
  release_rows(a.position, a.slot);
  release_rows(b.position, b.slot);
}

void kernel_evaluator::fill_job_runs(const column_job& job, const std::pair<int, int>* runs,
                                     size_t n, int first, int last,
                                     const signed char* signs) const {
  first = std::max(first, job.first);
  last = std::min(last, job.last);
  const int i = job.position;
  double dots[dot_block];
  if (!packed_positions.empty()) {
    const auto begin = packed_positions.begin();
    const size_t lo =
        static_cast<size_t>(std::lower_bound(begin, packed_positions.end(), first) - begin);
    const size_t hi =
        static_cast<size_t>(std::lower_bound(begin, packed_positions.end(), last) - begin);
    const dense_dots_fn dots_dense = dense_dots_for(dense_lanes().load(std::memory_order_relaxed));
    const size_t m = packed_positions.size();
    for (size_t a = lo; a < hi; a += dot_block) {
      const int take = static_cast<int>(std::min(hi - a, static_cast<size_t>(dot_block)));
      const int* at = packed_positions.data() + a;
      dots_dense(scatter[job.slot].data(), packed_rows.data() + a, m, dense_width, take, dots);
      block_values(
          i, [at](int k) { return at[k]; }, take, dots);
      for (int k = 0; k < take; ++k) job.values[at[k]] = signed_value(signs, i, at[k], dots[k]);
    }
    return;
  }
  int positions[dot_block];
  int filled = 0;
  auto flush = [&] {
    block_values(
        i, [&positions](int k) { return positions[k]; }, filled, dots);
    for (int k = 0; k < filled; ++k)
      job.values[positions[k]] = signed_value(signs, i, positions[k], dots[k]);
    filled = 0;
  };
  for (size_t r = 0; r < n; ++r) {
    const int run_last = std::min(runs[r].second, last);
    for (int a = std::max(runs[r].first, first); a < run_last;) {
      const int take = std::min(run_last - a, dot_block - filled);
      block_dots(i, a, take, job.slot, dots + filled);
      for (int k = 0; k < take; ++k) positions[filled + k] = a + k;
      filled += take;
      a += take;
      if (filled == dot_block) flush();
    }
  }
  if (filled > 0) flush();
}

}  // namespace corvafit
