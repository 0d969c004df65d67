#include "linear/dual_cd.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.h"
#include "kernel/kernel.h"

namespace corvafit::large {

double sparse_rows::dot(int i, const double* w) const {
  double sum = 0;
  for (const sparse_entry* e = rows[i]; e->feature_index != -1; ++e)
    sum += e->feature_value * w[e->feature_index];
  return sum + bias * w[dim];
}

void sparse_rows::add(int i, double a, double* w) const {
  for (const sparse_entry* e = rows[i]; e->feature_index != -1; ++e)
    w[e->feature_index] += a * e->feature_value;
  w[dim] += a * bias;
}

void sparse_rows::prefetch(int i) const {
  // Four lines hold 16 entries: the whole of a typical row.
  const char* p = reinterpret_cast<const char*>(rows[i]);
  for (int line = 0; line < 4; ++line) __builtin_prefetch(p + 64 * line);
}

double sparse_rows::norm2(int i) const {
  double sum = 0;
  for (const sparse_entry* e = rows[i]; e->feature_index != -1; ++e)
    sum += e->feature_value * e->feature_value;
  return sum + bias * bias;
}

namespace {

// Eight interleaved partial sums, added pairwise at the end: this solver's own order, which
// keeps the latency of one long chain of additions out of the inner loop. The same operations
// on wider registers where the processor has them give the same bits.
__attribute__((always_inline)) inline double dot8_body(const float* x, const double* w, size_t n) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (int l = 0; l < 8; ++l) s[l] += static_cast<double>(x[k + l]) * w[k + l];
  for (int l = 0; k < n; ++k, ++l) s[l] += static_cast<double>(x[k]) * w[k];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

__attribute__((always_inline)) inline void add_body(const float* x, double a, double* w, size_t n) {
  for (size_t k = 0; k < n; ++k) w[k] += a * static_cast<double>(x[k]);
}

double dot8_plain(const float* x, const double* w, size_t n) { return dot8_body(x, w, n); }
void add_plain(const float* x, double a, double* w, size_t n) { add_body(x, a, w, n); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_DCD_X86 1
__attribute__((target("avx2"))) double dot8_avx2(const float* x, const double* w, size_t n) {
  return dot8_body(x, w, n);
}
__attribute__((target("avx2"))) void add_avx2(const float* x, double a, double* w, size_t n) {
  add_body(x, a, w, n);
}

// The lane width that tests and benchmarks choose applies here too.
bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2 && dense_lane_width() >= 4;
}
#endif

double dot8(const float* x, const double* w, size_t n) {
#ifdef CORVAFIT_DCD_X86
  if (has_avx2()) return dot8_avx2(x, w, n);
#endif
  return dot8_plain(x, w, n);
}

void add_scaled(const float* x, double a, double* w, size_t n) {
#ifdef CORVAFIT_DCD_X86
  if (has_avx2()) {
    add_avx2(x, a, w, n);
    return;
  }
#endif
  add_plain(x, a, w, n);
}

}  // namespace

double float_rows::dot(int i, const double* w) const {
  const float* x = data + static_cast<size_t>(i) * width;
  return dot8(x, w, width) + bias_feature * w[width];
}

void float_rows::add(int i, double a, double* w) const {
  const float* x = data + static_cast<size_t>(i) * width;
  add_scaled(x, a, w, width);
  w[width] += a * bias_feature;
}

void float_rows::prefetch(int i) const {
  // A row of landmark features spans many lines: all of them, since a random row's lines come
  // only as the dot product reaches them otherwise.
  const char* x = reinterpret_cast<const char*>(data + static_cast<size_t>(i) * width);
  const size_t bytes = width * sizeof(float);
  for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(x + b);
}

double float_rows::norm2(int i) const {
  const float* x = data + static_cast<size_t>(i) * width;
  double sum = 0;
  for (size_t k = 0; k < width; ++k) sum += static_cast<double>(x[k]) * x[k];
  return sum + bias_feature * bias_feature;
}

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// A step this small changes nothing worth a pass over the row.
constexpr double negligible = 1e-12;

// A 30-bit draw scaled onto [0, s] by a multiplication: a division per visit would cost as much
// as the visit's own arithmetic on sparse rows.
void shuffle(std::vector<int>& index, int active, generator& random) {
  for (int s = active - 1; s > 0; --s) {
    const uint64_t scaled = uint64_t{draw_wide(random)} * static_cast<uint64_t>(s + 1);
    std::swap(index[s], index[static_cast<size_t>(scaled >> 30)]);
  }
}

// Visits run in random order over data larger than the caches: the data of the visit this many
// ahead is asked for early.
constexpr int prefetch_distance = 8;

// What a visit reads of its variable, side by side: the visits go in random order. value is
// C-SVC's alpha or epsilon-SVR's beta.
struct variable {
  double value, y, upper, diagonal;
};

// The passes shared by both losses. visit(v, i, pg_max_old, pg_min_old, pg) returns false when
// variable v (of row i) is shrunk, otherwise sets its projected gradient and updates it.
template <class Rows, class Visit>
dcd_outcome run_passes(const Rows& rows, int n, const double* y, const double* upper,
                       const dcd_settings& settings, generator& random, const Visit& visit) {
  std::vector<variable> vars(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) vars[i] = {0.0, y[i], upper[i], rows.norm2(i)};
  dcd_outcome out;
  // A variable bounded by 0 cannot move: it never enters the active set.
  std::vector<int> index;
  index.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (upper[i] > 0) index.push_back(i);
  const int all = static_cast<int>(index.size());
  int active = all;
  double pg_max_old = infinity;
  double pg_min_old = -infinity;
  while (out.passes < settings.max_passes) {
    ++out.passes;
    const bool whole = active == all;
    double pg_max = -infinity;
    double pg_min = infinity;
    shuffle(index, active, random);
    for (int s = 0; s < active; ++s) {
      if (s + prefetch_distance < active) {
        const int ahead = index[s + prefetch_distance];
        __builtin_prefetch(&vars[ahead]);
        rows.prefetch(ahead);
      }
      double pg = 0;
      const int i = index[s];
      if (!visit(vars[i], i, pg_max_old, pg_min_old, pg, out.updates)) {
        --active;
        std::swap(index[s], index[active]);
        --s;
        continue;
      }
      pg_max = std::max(pg_max, pg);
      pg_min = std::min(pg_min, pg);
    }
    if (active == 0 || pg_max - pg_min <= settings.eps) {
      // A pass that began with every variable decides. A variable shrunk on it has a projected
      // gradient of 0, so the gap is that of all of them.
      if (whole) {
        out.converged = true;
        break;
      }
      // Met on the shrunk set: one more pass over every variable confirms it. It shrinks by
      // the last thresholds, so that a confirmation that fails does not leave a whole pass more
      // to do before the active set is small again.
      active = all;
      continue;
    }
    pg_max_old = pg_max <= 0 ? infinity : pg_max;
    pg_min_old = pg_min >= 0 ? -infinity : pg_min;
  }
  count_solver_updates(out.updates);
  return out;
}

}  // namespace

template <class Rows>
dcd_outcome solve_svc(const Rows& rows, int n, const double* y, const double* upper, double* w,
                      generator& random, const dcd_settings& settings) {
  const bool shrinking = settings.shrinking;
  const auto visit = [&](variable& v, int i, double pg_max_old, double pg_min_old, double& pg,
                         long long& updates) {
    const double g = v.y * rows.dot(i, w) - 1;
    const double c = v.upper;
    double& a = v.value;
    if (a == 0) {
      if (shrinking && g > pg_max_old) return false;
      if (g < 0) pg = g;
    } else if (a == c) {
      if (shrinking && g < pg_min_old) return false;
      if (g > 0) pg = g;
    } else {
      pg = g;
    }
    if (std::fabs(pg) > negligible) {
      const double old = a;
      a = std::min(std::max(a - g / v.diagonal, 0.0), c);
      rows.add(i, (a - old) * v.y, w);
      ++updates;
    }
    return true;
  };
  return run_passes(rows, n, y, upper, settings, random, visit);
}

template <class Rows>
dcd_outcome solve_svr(const Rows& rows, int n, const double* y, const double* upper, double* w,
                      generator& random, const dcd_settings& settings) {
  const bool shrinking = settings.shrinking;
  const double p = settings.p;
  const auto visit = [&](variable& v, int i, double pg_max_old, double pg_min_old, double& pg,
                         long long& updates) {
    const double g = rows.dot(i, w) - v.y;
    const double gp = g + p;
    const double gn = g - p;
    const double c = v.upper;
    double& b = v.value;
    if (b == 0) {
      if (gp < 0) {
        pg = gp;
      } else if (gn > 0) {
        pg = gn;
      } else if (shrinking && gp > pg_max_old && gn < pg_min_old) {
        return false;
      }
    } else if (b >= c) {
      if (shrinking && gp < pg_min_old) return false;
      if (gp > 0) pg = gp;
    } else if (b <= -c) {
      if (shrinking && gn > pg_max_old) return false;
      if (gn < 0) pg = gn;
    } else {
      pg = b > 0 ? gp : gn;
    }
    if (std::fabs(pg) > negligible) {
      // The minimiser of the one-variable problem, whose loss bends at 0.
      const double h = v.diagonal;
      double d;
      if (gp < h * b) {
        d = -gp / h;
      } else if (gn > h * b) {
        d = -gn / h;
      } else {
        d = -b;
      }
      const double old = b;
      b = std::min(std::max(b + d, -c), c);
      if (b != old) {
        rows.add(i, b - old, w);
        ++updates;
      }
    }
    return true;
  };
  return run_passes(rows, n, y, upper, settings, random, visit);
}

template dcd_outcome solve_svc<sparse_rows>(const sparse_rows&, int, const double*, const double*,
                                            double*, generator&, const dcd_settings&);
template dcd_outcome solve_svc<float_rows>(const float_rows&, int, const double*, const double*,
                                           double*, generator&, const dcd_settings&);
template dcd_outcome solve_svr<sparse_rows>(const sparse_rows&, int, const double*, const double*,
                                            double*, generator&, const dcd_settings&);
template dcd_outcome solve_svr<float_rows>(const float_rows&, int, const double*, const double*,
                                           double*, generator&, const dcd_settings&);

void warn_unconverged(const dcd_settings& settings) {
  // Said once: the pairs of one training often stop alike.
  emit_warning_once(
      "warning: the linear solver stopped after %d passes over the data before reaching the "
      "tolerance; the model may be inaccurate (check the scale of the data and of C and eps)\n",
      settings.max_passes);
}

}  // namespace corvafit::large
