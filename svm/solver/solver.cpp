#include "solver/solver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "base/parallel.h"
#include "base/trace.h"
#include "corvafit/svm.h"
#include "solver/solver_team.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_X86_SCAN 1
#include <immintrin.h>
#endif

namespace corvafit {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// A side with no candidate keeps its maximum at minus infinity; the pair is then not a pair at
// all, even when the other side is +inf and the plain sum would be NaN.
double pair_violation(double up_max, double down_max) {
  if (up_max == -infinity || down_max == -infinity) return -infinity;
  return up_max + down_max;
}

std::atomic<long long> minimum_update_cap{10'000'000};
std::atomic<bool> repeats_end_the_run{true};
// Measured on the adult data and its first 3 000 and 8 000 rows (bit-set columns, the cheapest
// there are) on two CPUs: a pass shared between two threads costs about a microsecond more
// than one thread's, which pays from a few thousand positions.
std::atomic<int> smallest_team_set{4096};

// Bits, not values: -0 and +0 differ in what they later print, and NaN equals itself here.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void warn_unresolved_step() {
  emit_warning(
      "warning: the solver stopped at a step that rounding cannot resolve; the model may be "
      "inaccurate (check the scale of the data and of C, gamma and eps)\n");
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// The kernel values a team pass computes for the jobs: a derived column's source rows, or the
// column's own; a pair of columns of their own reads each vector once for both.
void count_jobs(const column_job* jobs, int n) {
  long long values = 0;
  int lo[2] = {0, 0};
  int hi[2] = {0, 0};
  for (int k = 0; k < n; ++k) {
    const column_job& j = jobs[k];
    lo[k] = j.source != nullptr ? j.source_first : j.first;
    hi[k] = j.source != nullptr ? j.source_last : j.last;
    values += std::max(0, hi[k] - lo[k]);
  }
  long long reads = values;
  if (n == 2 && jobs[0].source == nullptr && jobs[1].source == nullptr &&
      jobs[0].position != jobs[1].position)
    reads -= std::max(0, std::min(hi[0], hi[1]) - std::max(lo[0], lo[1]));
  count_column_work(values, reads);
}

// g[k] = (col_i[k] delta_i + col_j[k] delta_j) + g[k], first <= k < last: an update's gradient.
void add_columns_plain(double* g, const float* col_i, const float* col_j, double delta_i,
                       double delta_j, int first, int last) {
  for (int k = first; k < last; ++k) {
    g[k] =
        (static_cast<double>(col_i[k]) * delta_i + static_cast<double>(col_j[k]) * delta_j) + g[k];
  }
}

// to[k] = to[k] + col[k] factor (or - with subtract), first <= k < last: a column entering a
// gradient.
void add_column_plain(double* to, const float* col, double factor, bool subtract, int first,
                      int last) {
  if (subtract) {
    for (int k = first; k < last; ++k) to[k] -= static_cast<double>(col[k]) * factor;
  } else {
    for (int k = first; k < last; ++k) to[k] += static_cast<double>(col[k]) * factor;
  }
}

#ifdef CORVAFIT_X86_SCAN
// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors, which its
// maybe-uninitialized analysis reports inside the headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The same operations eight positions at a time, none fused.
__attribute__((target("avx512f"))) void add_columns_avx512(double* g, const float* col_i,
                                                           const float* col_j, double delta_i,
                                                           double delta_j, int first, int last) {
  const __m512d di = _mm512_set1_pd(delta_i);
  const __m512d dj = _mm512_set1_pd(delta_j);
  int k = first;
  for (; k + 8 <= last; k += 8) {
    const __m512d ci = _mm512_cvtps_pd(_mm256_loadu_ps(col_i + k));
    const __m512d cj = _mm512_cvtps_pd(_mm256_loadu_ps(col_j + k));
    const __m512d sum = _mm512_add_pd(_mm512_mul_pd(ci, di), _mm512_mul_pd(cj, dj));
    _mm512_storeu_pd(g + k, _mm512_add_pd(sum, _mm512_loadu_pd(g + k)));
  }
  add_columns_plain(g, col_i, col_j, delta_i, delta_j, k, last);
}

__attribute__((target("avx512f"))) void add_column_avx512(double* to, const float* col,
                                                          double factor, bool subtract, int first,
                                                          int last) {
  const __m512d f = _mm512_set1_pd(factor);
  int k = first;
  for (; k + 8 <= last; k += 8) {
    const __m512d term = _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(col + k)), f);
    const __m512d at = _mm512_loadu_pd(to + k);
    _mm512_storeu_pd(to + k, subtract ? _mm512_sub_pd(at, term) : _mm512_add_pd(at, term));
  }
  add_column_plain(to, col, factor, subtract, k, last);
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

// The lanes' maxima into one, from the first position that holds it.
void meet_lanes(const double* values, const long long* positions, double& best, int& index) {
  for (int lane = 0; lane < 8; ++lane) {
    if (positions[lane] < 0) continue;
    const double value = values[lane];
    if (value > best || (value == best && (index < 0 || positions[lane] < index))) {
      best = value;
      index = static_cast<int>(positions[lane]);
    }
  }
}

// The selection scan of smo_solver eight positions at a time, over first ... first + 8m - 1
// (returning first + 8m): each lane keeps its own strictly larger maxima and so the first
// position of its maximum, then the lanes' maxima meet in one, from the first position that
// holds it. That is the position and the bits the one-at-a-time scan finds: a later value equal
// to the maximum (+0 after -0 too) never replaces it, and NaN never compares larger.
__attribute__((target("avx512f"))) int scan_avx512(const double* g, const signed char* signs,
                                                   const unsigned char* states, int first, int last,
                                                   double& up_max, int& up_index, double& down_max,
                                                   int& down_index) {
  const __m512d none = _mm512_set1_pd(-infinity);
  const __m512i sign_bit = _mm512_set1_epi64(INT64_MIN);
  __m512d up = none;
  __m512d down = none;
  __m512i up_at = _mm512_set1_epi64(-1);
  __m512i down_at = _mm512_set1_epi64(-1);
  __m512i at = _mm512_add_epi64(_mm512_set1_epi64(first), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  const __m512i step = _mm512_set1_epi64(8);
  const __m512i upper = _mm512_set1_epi64(at_upper);
  const __m512i lower = _mm512_set1_epi64(at_lower);
  const __m512i zero = _mm512_setzero_si512();
  int t = first;
  for (; t + 8 <= last; t += 8) {
    const __m512d v = _mm512_loadu_pd(g + t);
    const __m512d minus = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(v), sign_bit));
    const __m512i sign =
        _mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(signs + t)));
    const __m512i state =
        _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(states + t)));
    const __mmask8 positive = _mm512_cmpgt_epi64_mask(sign, zero);
    const __mmask8 not_upper = _mm512_cmpneq_epi64_mask(state, upper);
    const __mmask8 not_lower = _mm512_cmpneq_epi64_mask(state, lower);
    // Up: -g where positive and not at the upper bound, g where negative and not at the lower.
    const __m512d up_value = _mm512_mask_blend_pd(positive, v, minus);
    const __mmask8 up_ok = static_cast<__mmask8>((positive & not_upper) | (~positive & not_lower));
    const __m512d down_value = _mm512_mask_blend_pd(positive, minus, v);
    const __mmask8 down_ok =
        static_cast<__mmask8>((positive & not_lower) | (~positive & not_upper));
    const __mmask8 up_more = _mm512_mask_cmp_pd_mask(up_ok, up_value, up, _CMP_GT_OQ);
    const __mmask8 down_more = _mm512_mask_cmp_pd_mask(down_ok, down_value, down, _CMP_GT_OQ);
    up = _mm512_mask_mov_pd(up, up_more, up_value);
    up_at = _mm512_mask_mov_epi64(up_at, up_more, at);
    down = _mm512_mask_mov_pd(down, down_more, down_value);
    down_at = _mm512_mask_mov_epi64(down_at, down_more, at);
    at = _mm512_add_epi64(at, step);
  }
  alignas(64) double values[2][8];
  alignas(64) long long positions[2][8];
  _mm512_store_pd(values[0], up);
  _mm512_store_si512(positions[0], up_at);
  _mm512_store_pd(values[1], down);
  _mm512_store_si512(positions[1], down_at);
  meet_lanes(values[0], positions[0], up_max, up_index);
  meet_lanes(values[1], positions[1], down_max, down_index);
  return t;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

void add_columns(double* g, const float* col_i, const float* col_j, double delta_i, double delta_j,
                 int first, int last) {
#ifdef CORVAFIT_X86_SCAN
  static const bool wide = cpu_has_avx512();
  if (wide && dense_lane_width() >= 8) {
    add_columns_avx512(g, col_i, col_j, delta_i, delta_j, first, last);
    return;
  }
#endif
  add_columns_plain(g, col_i, col_j, delta_i, delta_j, first, last);
}

void add_column(double* to, const float* col, double factor, bool subtract, int first, int last) {
#ifdef CORVAFIT_X86_SCAN
  static const bool wide = cpu_has_avx512();
  if (wide && dense_lane_width() >= 8) {
    add_column_avx512(to, col, factor, subtract, first, last);
    return;
  }
#endif
  add_column_plain(to, col, factor, subtract, first, last);
}

}  // namespace

void set_update_floor(long long updates) { minimum_update_cap.store(updates); }

long long update_floor() { return minimum_update_cap.load(std::memory_order_relaxed); }

void set_repeat_detection(bool on) { repeats_end_the_run.store(on); }

bool repeat_detection() { return repeats_end_the_run.load(std::memory_order_relaxed); }

void set_team_threshold(int variables) { smallest_team_set.store(variables); }

int team_threshold() { return smallest_team_set.load(std::memory_order_relaxed); }

void clear_scan(pair_scan& scan) {
  for (int k = 0; k < 4; ++k) {
    scan.value[k] = -infinity;
    scan.index[k] = -1;
  }
}

void merge_scan(pair_scan& into, const pair_scan& later) {
  for (int k = 0; k < 4; ++k) {
    if (later.value[k] > into.value[k]) {
      into.value[k] = later.value[k];
      into.index[k] = later.index[k];
    }
  }
}

// Remembers the solver states seen at checkpoints since the last clear() and tells when one
// comes back. Brent's cycle search: a single saved state, replaced after 1, 2, 4, 8, ...
// checkpoints, meets every cycle within a few times its length plus its lead-in, with memory
// for one state. A fingerprint screens each state; only a match is compared in full.
class repeat_watch {
 public:
  struct part {
    const void* data;
    size_t bytes;
  };

  void clear() { saved_valid = false; }

  bool seen_before(std::initializer_list<part> parts) {
    const uint64_t print = fingerprint(parts);
    if (saved_valid) {
      if (print == saved_print && equals_saved(parts)) return true;
      if (++since_saved < period) return false;
      period *= 2;
    } else {
      period = 1;
    }
    saved.clear();
    for (const part& p : parts) {
      const auto* b = static_cast<const unsigned char*>(p.data);
      saved.insert(saved.end(), b, b + p.bytes);
    }
    saved_print = print;
    saved_valid = true;
    since_saved = 0;
    return false;
  }

 private:
  static uint64_t fingerprint(std::initializer_list<part> parts) {
    uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&h](uint64_t w) {
      h = (h ^ w) * 0x100000001b3u;
      h ^= h >> 29;
    };
    for (const part& p : parts) {
      const auto* b = static_cast<const unsigned char*>(p.data);
      size_t n = p.bytes;
      for (; n >= 8; n -= 8, b += 8) {
        uint64_t w;
        std::memcpy(&w, b, 8);
        mix(w);
      }
      if (n > 0) {
        uint64_t w = 0;
        std::memcpy(&w, b, n);
        mix(w);
      }
      mix(p.bytes);
    }
    return h;
  }

  bool equals_saved(std::initializer_list<part> parts) const {
    size_t offset = 0;
    for (const part& p : parts) {
      if (saved.size() - offset < p.bytes) return false;
      if (p.bytes > 0 && std::memcmp(saved.data() + offset, p.data, p.bytes) != 0) return false;
      offset += p.bytes;
    }
    return offset == saved.size();
  }

  std::vector<unsigned char> saved;
  uint64_t saved_print = 0;
  bool saved_valid = false;
  long long since_saved = 0;
  long long period = 1;
};

// What the iterations carry from one to the next, whichever thread arrangement runs them.
struct smo_solver::loop_state {
  int shrinking = 0;
  long long update_cap = 0;
  bool watch_repeats = false;
  repeat_watch watch;
  bool absorbed_run = false;  // every update since the watch was last cleared was absorbed
  int countdown = 0;
};

// A whole column's pass of the team: the starting gradient (and bound gradient) or the
// rebuild of the inactive positions' gradient.
struct smo_solver::column_pass {
  smo_solver* solver;
  column_job job;
  double alpha;
  double bound;
  enum { start, start_at_upper, rebuild } kind;
};

// One pass of the team over an update: the missing rows of the two columns (and of the whole
// columns a bound change needs), the gradient, the bound gradient and the next selection's scan.
void smo_solver::refresh_state(int t) {
  if (alpha[t] >= bound_of(t)) {
    bound_state[t] = at_upper;
  } else if (alpha[t] <= 0) {
    bound_state[t] = at_lower;
  } else {
    bound_state[t] = in_between;
  }
}

void smo_solver::swap_variables(int a, int b) {
  scan_ready = false;
  runs_stale = true;
  matrix->swap_positions(a, b);
  std::swap(signs[a], signs[b]);
  std::swap(gradient[a], gradient[b]);
  std::swap(bound_state[a], bound_state[b]);
  std::swap(alpha[a], alpha[b]);
  std::swap(linear_term[a], linear_term[b]);
  std::swap(caller_index[a], caller_index[b]);
  std::swap(bound_gradient[a], bound_gradient[b]);
  if (!variable_bounds.empty()) std::swap(variable_bounds[a], variable_bounds[b]);
}

void smo_solver::solve(const solve_problem& problem, solve_result& result) {
  count = problem.count;
  matrix = problem.matrix;
  linear_term.assign(problem.linear_term, problem.linear_term + count);
  signs.assign(problem.signs, problem.signs + count);
  alpha.assign(problem.alpha, problem.alpha + count);
  upper_bound_pos = problem.upper_bound_pos;
  upper_bound_neg = problem.upper_bound_neg;
  if (problem.variable_bounds != nullptr) {
    variable_bounds.assign(problem.variable_bounds, problem.variable_bounds + count);
  } else {
    variable_bounds.clear();
  }
  eps = problem.eps;
  reconstructed = false;
  updates = 0;
  absorbed = 0;
  marks.clear();

  bound_state.assign(count, at_lower);
  for (int t = 0; t < count; ++t) refresh_state(t);

  caller_index.resize(count);
  for (int t = 0; t < count; ++t) caller_index[t] = t;
  active_count = count;

  gradient = linear_term;
  bound_gradient.assign(count, 0.0);

  watched = solver_progress_watched();
  reported_updates = 0;
  last_violation = 0;
  if (watched) watched_run(true);

  loop_state loop;
  loop.shrinking = problem.shrinking;
  loop.update_cap = std::max(update_floor(), 100LL * count);
  loop.watch_repeats = repeat_detection();
  loop.countdown = std::min(count, 1000) + 1;
  scan_ready = false;
  matrix->set_column_threads(problem.threads);
  const int threads = matrix->splits_rows() ? loop_threads(problem.threads) : 1;
  identical_gradient.clear();
  identical_bound_gradient.clear();
  const bool identical = problem.rows_identical && identical_columns();
  if (identical) identical_start();
  if (identical && identical_rows_apply()) {
    iterate_identical_rows(loop);
  } else if (join_group(problem)) {
    // This member's share of the variables decides whether its team pays.
    const int own = (own_last - own_first) * (count / instances);
    if (threads > 1 && own >= team_threshold()) {
      run_team(loop, threads);
    } else {
      team_scans.assign(1, pair_scan{});
      start_gradient();
      while (iterate(loop)) {
      }
    }
    // The offsets and the objective read every position.
    gather(gradient);
  } else if (threads > 1 && count >= team_threshold()) {
    run_team(loop, threads);
  } else {
    start_gradient();
    while (iterate(loop)) {
    }
  }

  compute_offsets(result);
  double v = 0;
  for (int t = 0; t < count; ++t) v = (gradient[t] + linear_term[t]) * alpha[t] + v;
  result.obj = v / 2;
  for (int t = 0; t < count; ++t) problem.alpha[caller_index[t]] = alpha[t];
  result.upper_bound_pos = upper_bound_pos;
  result.upper_bound_neg = upper_bound_neg;
  result.updates = updates;
  trace("\noptimization finished, #iter = %d\n", static_cast<int>(updates));
  count_solver_updates(updates);
  if (watched) {
    report_progress_now();
    watched_run(false);
  }

  release(linear_term);
  release(signs);
  release(alpha);
  release(bound_state);
  release(caller_index);
  release(gradient);
  release(bound_gradient);
  release(identical_gradient);
  release(identical_bound_gradient);
  release(variable_bounds);
  release(own_runs);
  release(own_list);
  release(gather_buffer);
  group = nullptr;
  matrix = nullptr;
}

// One update; false when the run ends.
bool smo_solver::iterate(loop_state& loop) {
  int i = -1;
  int j = -1;
  if (!prepare_step(loop, i, j)) return false;
  // The next iteration shrinks first, which would make a scan of this update's result stale.
  const bool scan_after = !(loop.shrinking && loop.countdown == 1);
  return after_step(loop, take_step(i, j, scan_after));
}

// With every row the same point, every entry of the matrix is +K or -K by the signs, and every
// curvature is zero. From alpha = 0 under one bound C, each update then takes the first free
// positive and the first free negative to C together: the step is infinite and the clipping
// sets both to C exactly, so the two columns' terms of every gradient update cancel and the
// gradient stays at its start, -1. Nothing is ever set aside by shrinking (every candidate
// ties), and the run ends when one side has no free variable left. Only the updates'
// bookkeeping remains: the run of n variables costs O(n), not O(n^2). Members of a collective
// hold the same problem and each take this path alone, with no collective step to miss.
bool smo_solver::identical_rows_apply() {
  if (count < 2 || !variable_bounds.empty() || !same_bits(upper_bound_pos, upper_bound_neg) ||
      !(upper_bound_pos > 0) || !std::isfinite(upper_bound_pos) || !(eps > 0))
    return false;
  for (int t = 0; t < count; ++t)
    if (!same_bits(alpha[t], 0.0) || !same_bits(linear_term[t], -1.0)) return false;
  return std::isfinite(static_cast<double>(identical_entry) * upper_bound_pos);
}

// Whether column 0 is +K or -K by the signs, as every column of identical rows is; K into
// identical_entry.
bool smo_solver::identical_columns() {
  if (count < 1) return false;
  const float* column = matrix->get_column(0, count);
  const float k = column[0];
  for (int t = 0; t < count; ++t)
    if (column[t] != (signs[t] == signs[0] ? k : -k)) return false;
  identical_entry = k;
  return true;
}

// Column t holds s_t s_k K at position k, so start_gradient's sums at k depend only on k's sign
// and linear term: each such group's sums are taken once, in that loop's order. Beyond a few
// groups (regression's many targets) the plain start is no dearer.
void smo_solver::identical_start() {
  constexpr size_t most_groups = 16;
  const float k = identical_entry;
  const auto entry = [&](int t, signed char sign) {
    return static_cast<double>(signs[t] == sign ? k : -k);
  };
  std::vector<std::pair<signed char, double>> keys;
  std::vector<unsigned char> group_of(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    size_t g = 0;
    while (g < keys.size() &&
           !(keys[g].first == signs[t] && same_bits(keys[g].second, linear_term[t])))
      ++g;
    if (g == keys.size()) {
      if (keys.size() == most_groups) return;
      keys.push_back({signs[t], linear_term[t]});
    }
    group_of[static_cast<size_t>(t)] = static_cast<unsigned char>(g);
  }
  std::vector<double> sums(keys.size());
  for (size_t g = 0; g < keys.size(); ++g) {
    double v = keys[g].second;
    for (int t = 0; t < count; ++t)
      if (!is_at_lower(t)) v += entry(t, keys[g].first) * alpha[t];
    sums[g] = v;
  }
  double bound_sums[2] = {0, 0};  // positions of sign -1, +1
  for (const signed char sign : {-1, 1}) {
    double b = 0;
    for (int t = 0; t < count; ++t)
      if (is_at_upper(t)) b += bound_of(t) * entry(t, sign);
    bound_sums[sign > 0 ? 1 : 0] = b;
  }
  identical_gradient.resize(static_cast<size_t>(count));
  identical_bound_gradient.resize(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    identical_gradient[t] = sums[group_of[static_cast<size_t>(t)]];
    identical_bound_gradient[t] = bound_sums[signs[t] > 0 ? 1 : 0];
  }
}

void smo_solver::iterate_identical_rows(loop_state& loop) {
  int positive = 0;
  int negative = 0;
  const double bound = upper_bound_pos;
  for (;;) {
    if (--loop.countdown == 0) {
      loop.countdown = std::min(count, 1000);
      if (watched) report_progress_now();
      if (loop.shrinking) shrink();
      trace(".");
      trace_flush();
      marks += '.';
    }
    while (positive < count && (signs[positive] < 0 || is_at_upper(positive))) ++positive;
    while (negative < count && (signs[negative] > 0 || is_at_upper(negative))) ++negative;
    // Both sides free: the violation is 1 + 1.
    if (positive == count || negative == count || 2.0 < eps) break;
    if (watched) last_violation = 2.0;
    ++updates;
    alpha[positive] = bound;
    alpha[negative] = bound;
    refresh_state(positive);
    refresh_state(negative);
  }
  // The optimal end as the plain loop reaches it, with its scans.
  int i = -1;
  int j = -1;
  if (select_pair(i, j) != 0) {
    unshrink();
    select_pair(i, j);
  }
}

// Every variable active again, with the exact gradient, and the mark that says so.
void smo_solver::unshrink() {
  rebuild_gradient();
  active_count = count;
  trace("*");
  trace_flush();
  marks += '*';
}

// Everything before an update: the countdown's shrink and marks, the selection, the cap.
bool smo_solver::prepare_step(loop_state& loop, int& i, int& j) {
  if (--loop.countdown == 0) {
    loop.countdown = std::min(count, 1000);
    if (watched) report_progress_now();
    if (loop.shrinking) {
      // Shrinking reads every active position's gradient.
      if (group != nullptr) gather(gradient);
      shrink();
    }
    trace(".");
    trace_flush();
    marks += '.';
    // Within a run of absorbed steps only the shrink moves the loop on; once the state after
    // one repeats, so does every pass after it.
    if (loop.shrinking && loop.absorbed_run && loop.watch_repeats &&
        whole_state_repeats(loop.watch, loop.countdown)) {
      warn_unresolved_step();
      stop_short();
      return false;
    }
  }

  if (select_pair(i, j) != 0) {
    // The active set is optimal; only the full set may end the run.
    unshrink();
    if (select_pair(i, j) != 0) return false;
    loop.countdown = 1;
  }

  if (updates >= loop.update_cap) {
    // Extreme data or parameters (a huge C, features near the range of a double) can need
    // more updates than any run can make.
    emit_warning(
        "warning: the solver stopped after %lld updates before reaching the tolerance; the "
        "model may be inaccurate (check the scale of the data and of C, gamma and eps)\n",
        updates);
    stop_short();
    return false;
  }
  ++updates;
  return true;
}

bool smo_solver::after_step(loop_state& loop, bool absorbed_step) {
  if (!absorbed_step) {
    loop.absorbed_run = false;
    loop.watch.clear();
    return true;
  }
  // Rounding absorbed the step (a tiny violation over a huge curvature, next to large
  // coefficients). Without shrinking the active set never changes, so the state after the
  // step is what repeats; the countdown then only places the dots and is left out of it.
  ++absorbed;
  loop.absorbed_run = true;
  if (!loop.shrinking && loop.watch_repeats && whole_state_repeats(loop.watch, 0)) {
    warn_unresolved_step();
    stop_short();
    return false;
  }
  return true;
}

// Iterates with a team until the run ends; passes too small to pay run on this thread alone.
void smo_solver::run_team(loop_state& loop, int threads) {
  struct context {
    smo_solver* solver;
    loop_state* loop;
  } c{this, &loop};
  solver_team::run(
      threads,
      [](void* p, solver_team& t) {
        auto* c = static_cast<context*>(p);
        smo_solver& s = *c->solver;
        s.team = &t;
        s.team_scans.resize(static_cast<size_t>(t.size()));
        struct clear_team {
          smo_solver& s;
          ~clear_team() {
            s.team = nullptr;
            s.scan_ready = false;
          }
        } guard{s};
        s.start_gradient();
        while (s.iterate(*c->loop)) {
        }
      },
      &c);
}

// The gradient and the bound gradient of the starting point, a column per variable off its
// lower bound (many for the nu formulations and one class, whose start is not all zero).
void smo_solver::start_gradient() {
  if (group != nullptr) {
    group_start_gradient();
    return;
  }
  if (!identical_gradient.empty()) {
    gradient = identical_gradient;
    bound_gradient = identical_bound_gradient;
    return;
  }
  column_pass pass{this, {}, 0, 0, column_pass::start};
  for (int t = 0; t < count; ++t) {
    if (is_at_lower(t)) continue;
    const double alpha_t = alpha[t];
    if (team == nullptr) {
      const float* column = matrix->get_column(t, count);
      double* g = gradient.data();
      add_column(g, column, alpha_t, false, 0, count);
      if (is_at_upper(t)) {
        const double bound = bound_of(t);
        double* bg = bound_gradient.data();
        add_column(bg, column, bound, false, 0, count);
      }
      continue;
    }
    pass.alpha = alpha_t;
    pass.bound = is_at_upper(t) ? bound_of(t) : 0;
    pass.kind = is_at_upper(t) ? column_pass::start_at_upper : column_pass::start;
    pass_whole_column(t, pass);
  }
}

// Column t whole on the team: its missing rows (its source's first) and the sums it enters,
// each thread on its share of the positions, in the order of the loops above per position.
void smo_solver::pass_whole_column(int t, column_pass& pass) {
  matrix->begin_column(t, 0);
  matrix->acquire_rows(t, count, 0, pass.job);
  count_jobs(&pass.job, 1);
  fill_sources(&pass.job, 1);
  team->pass(
      [](void* p, int thread, int threads) {
        const auto* c = static_cast<const column_pass*>(p);
        smo_solver& s = *c->solver;
        const auto [first, last] = s.team->share(thread, threads, 0, s.count);
        s.matrix->fill_rows(c->job, first, last);
        const float* column = c->job.values;
        double* g = s.gradient.data();
        if (c->kind == column_pass::rebuild) {
          add_column(g, column, c->alpha, false, std::max(first, s.active_count), last);
          return;
        }
        add_column(g, column, c->alpha, false, first, last);
        if (c->kind != column_pass::start_at_upper) return;
        double* bg = s.bound_gradient.data();
        add_column(bg, column, c->bound, false, first, last);
      },
      &pass);
  matrix->end_column(t, 0);
}

bool smo_solver::take_step(int i, int j, bool scan_after) {
  if (group != nullptr || team != nullptr) return take_step_in_team(i, j, scan_after);
  return take_step_alone(i, j);
}

// The two-variable step on alpha[i] and alpha[j], from the three entries of the columns of i and
// j it needs.
void smo_solver::step_pair(int i, int j, float c_ii, float c_jj, float c_ij) {
  const double bound_i = bound_of(i);
  const double bound_j = bound_of(j);
  // The curvature is deliberately single precision, like the columns it is formed from; a
  // zero (or clamped negative) curvature gives an infinite delta that the clipping absorbs.
  if (signs[i] == signs[j]) {
    const double numerator = gradient[i] - gradient[j];
    float curvature = c_ii + c_jj - 2.0f * c_ij;
    if (curvature <= 0.0f) curvature = 0.0f;
    const double delta = numerator / static_cast<double>(curvature);
    const double sum = alpha[i] + alpha[j];
    alpha[i] -= delta;
    alpha[j] += delta;
    if (sum > bound_i) {
      if (alpha[i] > bound_i) {
        alpha[i] = bound_i;
        alpha[j] = sum - bound_i;
      }
    } else {
      if (alpha[j] < 0) {
        alpha[j] = 0;
        alpha[i] = sum;
      }
    }
    if (sum > bound_j) {
      if (alpha[j] > bound_j) {
        alpha[j] = bound_j;
        alpha[i] = sum - bound_j;
      }
    } else {
      if (alpha[i] < 0) {
        alpha[i] = 0;
        alpha[j] = sum;
      }
    }
  } else {
    const double numerator = -gradient[i] - gradient[j];
    float curvature = c_ii + c_jj + 2.0f * c_ij;
    if (curvature <= 0.0f) curvature = 0.0f;
    const double delta = numerator / static_cast<double>(curvature);
    const double diff = alpha[i] - alpha[j];
    alpha[i] += delta;
    alpha[j] += delta;
    if (diff > 0) {
      if (alpha[j] < 0) {
        alpha[j] = 0;
        alpha[i] = diff;
      }
    } else {
      if (alpha[i] < 0) {
        alpha[i] = 0;
        alpha[j] = -diff;
      }
    }
    if (diff > bound_i - bound_j) {
      if (alpha[i] > bound_i) {
        alpha[i] = bound_i;
        alpha[j] = bound_i - diff;
      }
    } else {
      if (alpha[j] > bound_j) {
        alpha[j] = bound_j;
        alpha[i] = bound_j + diff;
      }
    }
  }
}

// One update of the pair (i, j): the two-variable step, the gradient and the bound gradient.
// Returns whether rounding absorbed the step, leaving both variables bit for bit as they were.
bool smo_solver::take_step_alone(int i, int j) {
  const float* col_i = nullptr;
  const float* col_j = nullptr;
  matrix->get_column_pair(i, j, active_count, col_i, col_j);
  const double bound_i = bound_of(i);
  const double bound_j = bound_of(j);
  const double old_alpha_i = alpha[i];
  const double old_alpha_j = alpha[j];
  step_pair(i, j, col_i[i], col_j[j], col_i[j]);

  const double delta_i = alpha[i] - old_alpha_i;
  const double delta_j = alpha[j] - old_alpha_j;
  add_columns(gradient.data(), col_i, col_j, delta_i, delta_j, 0, active_count);

  // A variable that leaves or reaches its upper bound takes its column out of or into the
  // bound gradient.
  auto follow_bound = [&](int t, bool was_upper, double bound) {
    if (was_upper == is_at_upper(t)) return;
    const float* column = matrix->get_column(t, count);
    add_column(bound_gradient.data(), column, bound, was_upper, 0, count);
  };
  const bool i_was_upper = is_at_upper(i);
  const bool j_was_upper = is_at_upper(j);
  refresh_state(i);
  refresh_state(j);
  follow_bound(i, i_was_upper, bound_i);
  follow_bound(j, j_was_upper, bound_j);
  return same_bits(alpha[i], old_alpha_i) && same_bits(alpha[j], old_alpha_j);
}

// The same update with the team: the step itself here, from entries read from the cache or
// computed on their own, and one pass for the columns' missing rows, the gradient, the bound
// gradient and (when the next iteration will not shrink first) the next selection's scan.
bool smo_solver::take_step_in_team(int i, int j, bool scan_after) {
  step_plan plan{};
  plan.solver = this;
  plan.scan = scan_after;
  const int slot_j = j != i ? 1 : 0;
  matrix->begin_column(i, 0);
  if (slot_j != 0) matrix->begin_column(j, 1);
  const double bound_i = bound_of(i);
  const double bound_j = bound_of(j);
  const double old_alpha_i = alpha[i];
  const double old_alpha_j = alpha[j];
  // The step needs three entries; computed on their own, they tell before the cache is asked
  // how long the columns must be, so that none grows twice.
  step_pair(i, j, matrix->compute_entry(i, 0, i), matrix->compute_entry(j, slot_j, j),
            matrix->compute_entry(i, 0, j));
  plan.delta_i = alpha[i] - old_alpha_i;
  plan.delta_j = alpha[j] - old_alpha_j;

  // A column entering or leaving the bound gradient is needed whole.
  const bool i_was_upper = is_at_upper(i);
  const bool j_was_upper = is_at_upper(j);
  refresh_state(i);
  refresh_state(j);
  const bool whole_i = i_was_upper != is_at_upper(i);
  const bool whole_j = j_was_upper != is_at_upper(j);
  matrix->acquire_rows(i, whole_i || (slot_j == 0 && whole_j) ? count : active_count, 0,
                       plan.columns[0]);
  plan.column_count = 1;
  if (slot_j != 0) {
    matrix->acquire_rows(j, whole_j ? count : active_count, 1, plan.columns[1]);
    plan.column_count = 2;
  }
  if (group == nullptr) count_jobs(plan.columns, plan.column_count);
  fill_sources(plan.columns, plan.column_count);
  auto follow_bound = [&](bool whole, int slot, double bound, bool was_upper) {
    if (!whole) return;
    plan.bound_columns[plan.bound_count] = slot;
    plan.bounds[plan.bound_count] = bound;
    plan.leaving[plan.bound_count] = was_upper;
    ++plan.bound_count;
  };
  follow_bound(whole_i, 0, bound_i, i_was_upper);
  follow_bound(whole_j, slot_j, bound_j, j_was_upper);

  // Positions the pass touches: below the threshold one thread does it sooner than two. A
  // member of a group touches its own share of them.
  long long touched = active_count;
  for (int c = 0; c < plan.column_count; ++c)
    touched += plan.columns[c].last - plan.columns[c].first;
  if (plan.bound_count > 0) touched += static_cast<long long>(plan.bound_count) * count;
  if (group != nullptr) touched /= group->size();
  const solver_team::share_fn share = [](void* p, int thread, int threads) {
    const auto* plan = static_cast<const step_plan*>(p);
    if (plan->solver->group != nullptr) {
      plan->solver->group_step_share(*plan, thread, threads);
    } else {
      plan->solver->step_share(*plan, thread, threads);
    }
  };
  if (team != nullptr && touched >= team_threshold()) {
    team->pass(share, &plan);
    scan_parts = team->size();
  } else {
    share(&plan, 0, 1);
    scan_parts = 1;
  }
  matrix->end_column(i, 0);
  if (slot_j != 0) matrix->end_column(j, 1);
  scan_ready = plan.scan;
  return same_bits(alpha[i], old_alpha_i) && same_bits(alpha[j], old_alpha_j);
}

// The rows of the sources the columns are derived from (for a member of a group, those of its
// own instances), shared out like rows, before the pass that reads them.
void smo_solver::fill_sources(const column_job* jobs, int n) {
  struct source_pass {
    smo_solver* solver;
    const column_job* jobs;
    int n;
    int floor;
    int ceiling;
  } pass{this, jobs, n, group != nullptr ? own_first : 0, group != nullptr ? own_last : count};
  long long rows = 0;
  for (int k = 0; k < n; ++k) {
    rows += std::max(0, std::min(jobs[k].source_last, pass.ceiling) -
                            std::max(jobs[k].source_first, pass.floor));
  }
  if (rows == 0) return;
  const solver_team::share_fn share = [](void* p, int thread, int threads) {
    const auto* c = static_cast<const source_pass*>(p);
    const smo_solver& s = *c->solver;
    for (int k = 0; k < c->n; ++k) {
      const column_job& job = c->jobs[k];
      const int first = std::max(job.source_first, c->floor);
      const int last = std::min(job.source_last, c->ceiling);
      if (first >= last) continue;
      const auto [a, b] = s.team != nullptr ? s.team->share(thread, threads, first, last)
                                            : std::pair<int, int>{first, last};
      s.matrix->fill_source(job, a, b);
    }
  };
  if (team != nullptr && rows >= team_threshold()) {
    team->pass(share, &pass);
  } else {
    share(&pass, 0, 1);
  }
}

// One thread's share of an update's pass: its positions of the active set, and for whole
// columns its positions beyond it. Each value is computed as the thread alone would.

void smo_solver::step_share(const step_plan& plan, int thread, int threads) {
  const auto [first, last] = team->share(thread, threads, 0, active_count);
  const auto [rest_first, rest_last] = team->share(thread, threads, active_count, count);
  if (plan.column_count == 2) {
    matrix->fill_pair(plan.columns[0], plan.columns[1], first, last);
    matrix->fill_pair(plan.columns[0], plan.columns[1], rest_first, rest_last);
  } else {
    const column_job& job = plan.columns[0];
    matrix->fill_rows(job, first, last);
    if (job.last > active_count) matrix->fill_rows(job, rest_first, rest_last);
  }
  const float* col_i = plan.columns[0].values;
  const float* col_j = plan.columns[plan.column_count - 1].values;
  const double delta_i = plan.delta_i;
  const double delta_j = plan.delta_j;
  add_columns(gradient.data(), col_i, col_j, delta_i, delta_j, first, last);
  double* bg = bound_gradient.data();
  for (int b = 0; b < plan.bound_count; ++b) {
    const float* column = plan.columns[plan.bound_columns[b]].values;
    const double bound = plan.bounds[b];
    const bool leaving = plan.leaving[b];
    auto update = [&](int from, int to) { add_column(bg, column, bound, leaving, from, to); };
    update(first, last);
    update(rest_first, rest_last);
  }
  if (plan.scan) scan_pairs(first, last, team_scans[static_cast<size_t>(thread)]);
}

// Everything the later passes read: the positions (which also fix signs, linear terms and the
// matrix's order), the variables, both gradients (stale entries included: a rebuild or an
// unshrink reads them), the states, the active count, whether the unshrink has happened, and the
// countdown. The columns' values follow from the positions.
bool smo_solver::state_repeats(repeat_watch& watch, int countdown) const {
  const int scalars[3] = {active_count, reconstructed ? 1 : 0, countdown};
  const size_t n = static_cast<size_t>(count);
  return watch.seen_before({{scalars, sizeof scalars},
                            {caller_index.data(), n * sizeof(int)},
                            {alpha.data(), n * sizeof(double)},
                            {gradient.data(), n * sizeof(double)},
                            {bound_gradient.data(), n * sizeof(double)},
                            {bound_state.data(), n}});
}

// The same with every member's share of the gradients gathered first.
bool smo_solver::whole_state_repeats(repeat_watch& watch, int countdown) {
  if (group != nullptr) {
    gather(gradient);
    gather(bound_gradient);
  }
  return state_repeats(watch, countdown);
}

// Ends the run before the tolerance is met, as the optimal end does: full set, exact gradient.
void smo_solver::stop_short() {
  rebuild_gradient();
  active_count = count;
}

int smo_solver::select_pair(int& i, int& j) {
  pair_scan scan;
  if (group != nullptr) {
    group_select(scan);
  } else if (scan_ready) {
    // The team's last pass scanned its shares of the active set as it updated them.
    scan_ready = false;
    scan = team_scans[0];
    for (int t = 1; t < scan_parts; ++t) merge_scan(scan, team_scans[static_cast<size_t>(t)]);
  } else {
    scan_pairs(0, active_count, scan);
  }
  if (watched) last_violation = violation_of(scan);
  return choose_pair(scan, i, j);
}

void smo_solver::scan_pairs(int first, int last, pair_scan& scan) const {
  double up_max = -infinity;
  double down_max = -infinity;
  int up_index = -1;
  int down_index = -1;
  const double* g = gradient.data();
  int t = first;
#ifdef CORVAFIT_X86_SCAN
  static const bool wide = cpu_has_avx512();
  if (wide && dense_lane_width() >= 8 && last - first >= 64) {
    t = scan_avx512(g, signs.data(), bound_state.data(), first, last, up_max, up_index, down_max,
                    down_index);
  }
#endif
  for (; t < last; ++t) {
    if (signs[t] > 0) {
      if (!is_at_upper(t) && -g[t] > up_max) {
        up_max = -g[t];
        up_index = t;
      }
      if (!is_at_lower(t) && g[t] > down_max) {
        down_max = g[t];
        down_index = t;
      }
    } else {
      if (!is_at_upper(t) && -g[t] > down_max) {
        down_max = -g[t];
        down_index = t;
      }
      if (!is_at_lower(t) && g[t] > up_max) {
        up_max = g[t];
        up_index = t;
      }
    }
  }
  clear_scan(scan);
  scan.value[0] = up_max;
  scan.index[0] = up_index;
  scan.value[1] = down_max;
  scan.index[1] = down_index;
}

int smo_solver::choose_pair(const pair_scan& scan, int& i, int& j) const {
  // An empty side (or one whose every candidate is NaN) keeps its index at -1: nothing to pair.
  if (scan.index[0] < 0 || scan.index[1] < 0 || scan.value[0] + scan.value[1] < eps) return 1;
  i = scan.index[0];
  j = scan.index[1];
  return 0;
}

double smo_solver::violation_of(const pair_scan& scan) const {
  return pair_violation(scan.value[0], scan.value[1]);
}

void smo_solver::report_progress_now() {
  report_solver_progress(updates - reported_updates, last_violation, eps);
  reported_updates = updates;
}

void smo_solver::compute_offsets(solve_result& result) {
  double hi = infinity;
  double lo = -infinity;
  double total = 0;
  int n = 0;
  for (int t = 0; t < active_count; ++t) {
    const double v = signs[t] * gradient[t];
    if (is_at_lower(t)) {
      if (signs[t] > 0) {
        hi = std::min(hi, v);
      } else {
        lo = std::max(lo, v);
      }
    } else if (is_at_upper(t)) {
      if (signs[t] < 0) {
        hi = std::min(hi, v);
      } else {
        lo = std::max(lo, v);
      }
    } else {
      ++n;
      total += v;
    }
  }
  result.rho = n > 0 ? total / n : (hi + lo) / 2;
}

void smo_solver::rebuild_gradient() {
  if (active_count == count) return;
  scan_ready = false;
  if (group != nullptr) {
    group_rebuild_gradient();
    return;
  }
  for (int k = active_count; k < count; ++k) gradient[k] = bound_gradient[k] + linear_term[k];
  double* g = gradient.data();
  column_pass pass{this, {}, 0, 0, column_pass::rebuild};
  for (int t = 0; t < active_count; ++t) {
    if (!is_in_between(t)) continue;
    const double alpha_t = alpha[t];
    if (team == nullptr) {
      const float* column = matrix->get_column(t, count);
      add_column(g, column, alpha_t, false, active_count, count);
      continue;
    }
    pass.alpha = alpha_t;
    pass_whole_column(t, pass);
  }
}

void smo_solver::shrink() {
  int i = -1;
  int j = -1;
  if (select_pair(i, j) != 0) return;
  const double up_threshold = -signs[j] * gradient[j];
  const double down_threshold = signs[i] * gradient[i];
  const double violation = -(up_threshold + down_threshold);

  for (int k = 0; k < active_count;) {
    bool set_aside = false;
    if (is_at_lower(k)) {
      set_aside = signs[k] > 0 ? -gradient[k] < up_threshold : -gradient[k] < down_threshold;
    } else if (is_at_upper(k)) {
      set_aside = signs[k] > 0 ? gradient[k] < down_threshold : gradient[k] < up_threshold;
    }
    if (set_aside) {
      --active_count;
      swap_variables(k, active_count);
    } else {
      ++k;
    }
  }

  if (reconstructed) return;
  if (violation > eps * 10.0) return;
  reconstructed = true;
  rebuild_gradient();

  for (int k = count - 1; k >= active_count;) {
    bool take_back = false;
    if (is_at_lower(k)) {
      take_back = signs[k] > 0 ? -gradient[k] >= up_threshold : -gradient[k] >= down_threshold;
    } else if (is_at_upper(k)) {
      take_back = signs[k] > 0 ? gradient[k] >= down_threshold : gradient[k] >= up_threshold;
    }
    if (take_back) {
      swap_variables(k, active_count);
      ++active_count;
    } else {
      --k;
    }
  }
}

namespace {

// Up and down maxima of one sign class; within a class the sign is not applied.
struct class_maxima {
  double up = -infinity;
  double down = -infinity;
  int up_index = -1;
  int down_index = -1;

  double violation() const { return pair_violation(up, down); }
};

}  // namespace

void nu_smo_solver::scan_pairs(int first, int last, pair_scan& scan) const {
  class_maxima pos;
  class_maxima neg;
  const double* g = gradient.data();
  for (int t = first; t < last; ++t) {
    class_maxima& c = signs[t] > 0 ? pos : neg;
    if (!is_at_upper(t) && -g[t] > c.up) {
      c.up = -g[t];
      c.up_index = t;
    }
    if (!is_at_lower(t) && g[t] > c.down) {
      c.down = g[t];
      c.down_index = t;
    }
  }
  scan.value[0] = pos.up;
  scan.index[0] = pos.up_index;
  scan.value[1] = pos.down;
  scan.index[1] = pos.down_index;
  scan.value[2] = neg.up;
  scan.index[2] = neg.up_index;
  scan.value[3] = neg.down;
  scan.index[3] = neg.down_index;
}

double nu_smo_solver::violation_of(const pair_scan& scan) const {
  return std::max(pair_violation(scan.value[0], scan.value[1]),
                  pair_violation(scan.value[2], scan.value[3]));
}

int nu_smo_solver::choose_pair(const pair_scan& scan, int& i, int& j) const {
  const double pos_violation = pair_violation(scan.value[0], scan.value[1]);
  const double neg_violation = pair_violation(scan.value[2], scan.value[3]);
  if (std::max(pos_violation, neg_violation) < eps) return 1;
  const int chosen = pos_violation > neg_violation ? 0 : 2;
  i = scan.index[chosen];
  j = scan.index[chosen + 1];
  return 0;
}

void nu_smo_solver::compute_offsets(solve_result& result) {
  double hi[2] = {infinity, infinity};
  double lo[2] = {-infinity, -infinity};
  double total[2] = {0, 0};
  int n[2] = {0, 0};
  for (int t = 0; t < active_count; ++t) {
    const int c = signs[t] > 0 ? 0 : 1;
    const double v = gradient[t];
    if (is_at_lower(t)) {
      hi[c] = std::min(hi[c], v);
    } else if (is_at_upper(t)) {
      lo[c] = std::max(lo[c], v);
    } else {
      ++n[c];
      total[c] += v;
    }
  }
  double value[2];
  for (int c = 0; c < 2; ++c) value[c] = n[c] > 0 ? total[c] / n[c] : (hi[c] + lo[c]) / 2;
  result.scale_r = (value[0] + value[1]) / 2;
  result.rho = (value[0] - value[1]) / 2;
}

void nu_smo_solver::shrink() {
  class_maxima pos;
  class_maxima neg;
  for (int t = 0; t < active_count; ++t) {
    class_maxima& c = signs[t] > 0 ? pos : neg;
    if (!is_at_upper(t)) c.up = std::max(c.up, -gradient[t]);
    if (!is_at_lower(t)) c.down = std::max(c.down, gradient[t]);
  }
  // A class's up threshold is its negated down maximum, and the other way round.
  const double up_threshold[2] = {-pos.down, -neg.down};
  const double down_threshold[2] = {-pos.up, -neg.up};

  for (int k = 0; k < active_count;) {
    const int c = signs[k] > 0 ? 0 : 1;
    bool set_aside = false;
    if (is_at_lower(k)) {
      set_aside = -gradient[k] < up_threshold[c];
    } else if (is_at_upper(k)) {
      set_aside = gradient[k] < down_threshold[c];
    }
    if (set_aside) {
      --active_count;
      swap_variables(k, active_count);
    } else {
      ++k;
    }
  }

  if (reconstructed) return;
  if (std::max(pos.violation(), neg.violation()) > eps * 10.0) return;
  reconstructed = true;
  rebuild_gradient();

  for (int k = count - 1; k >= active_count;) {
    const int c = signs[k] > 0 ? 0 : 1;
    bool take_back = false;
    if (is_at_lower(k)) {
      take_back = -gradient[k] >= up_threshold[c];
    } else if (is_at_upper(k)) {
      take_back = gradient[k] >= down_threshold[c];
    }
    if (take_back) {
      swap_variables(k, active_count);
      ++active_count;
    } else {
      --k;
    }
  }
}

}  // namespace corvafit
