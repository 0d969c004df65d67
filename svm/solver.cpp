#include "solver.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "parallel.h"
#include "svm.h"

namespace svm {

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

// Bits, not values: -0 and +0 differ in what they later print, and NaN equals itself here.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void warn_unresolved_step() {
  emit_warning(
      "warning: the solver stopped at a step that rounding cannot resolve; the model may be "
      "inaccurate (check the scale of the data and of -c, -g, -e)\n");
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

void set_update_floor(long long updates) { minimum_update_cap.store(updates); }

long long update_floor() { return minimum_update_cap.load(std::memory_order_relaxed); }

void set_repeat_detection(bool on) { repeats_end_the_run.store(on); }

bool repeat_detection() { return repeats_end_the_run.load(std::memory_order_relaxed); }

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
  matrix->swap_positions(a, b);
  std::swap(signs[a], signs[b]);
  std::swap(gradient[a], gradient[b]);
  std::swap(bound_state[a], bound_state[b]);
  std::swap(alpha[a], alpha[b]);
  std::swap(linear_term[a], linear_term[b]);
  std::swap(caller_index[a], caller_index[b]);
  std::swap(bound_gradient[a], bound_gradient[b]);
}

void smo_solver::solve(int count_, kernel_matrix& matrix_, const double* linear_term_,
                       const signed char* signs_, double* alpha_, double upper_bound_pos_,
                       double upper_bound_neg_, double eps_, solve_result& result, int shrinking) {
  count = count_;
  matrix = &matrix_;
  linear_term.assign(linear_term_, linear_term_ + count);
  signs.assign(signs_, signs_ + count);
  alpha.assign(alpha_, alpha_ + count);
  upper_bound_pos = upper_bound_pos_;
  upper_bound_neg = upper_bound_neg_;
  eps = eps_;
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
  for (int t = 0; t < count; ++t) {
    if (is_at_lower(t)) continue;
    const float* column = matrix->get_column(t, count);
    const double alpha_t = alpha[t];
    double* g = gradient.data();
    for (int k = 0; k < count; ++k) g[k] += static_cast<double>(column[k]) * alpha_t;
    if (is_at_upper(t)) {
      const double bound = bound_of(t);
      double* bg = bound_gradient.data();
      for (int k = 0; k < count; ++k) bg[k] += bound * static_cast<double>(column[k]);
    }
  }

  const long long update_cap = std::max(update_floor(), 100LL * count);
  const bool watch_repeats = repeat_detection();
  repeat_watch watch;
  bool absorbed_run = false;  // every update since the watch was last cleared was absorbed
  int countdown = std::min(count, 1000) + 1;
  while (true) {
    if (--countdown == 0) {
      countdown = std::min(count, 1000);
      if (shrinking) shrink();
      trace(".");
      trace_flush();
      marks += '.';
      // Within a run of absorbed steps only the shrink moves the loop on; once the state after
      // one repeats, so does every pass after it.
      if (shrinking && absorbed_run && watch_repeats && state_repeats(watch, countdown)) {
        warn_unresolved_step();
        stop_short();
        break;
      }
    }

    int i = -1;
    int j = -1;
    if (select_pair(i, j) != 0) {
      // The active set is optimal; only the full set may end the run.
      rebuild_gradient();
      active_count = count;
      trace("*");
      trace_flush();
      marks += '*';
      if (select_pair(i, j) != 0) break;
      countdown = 1;
    }

    if (updates >= update_cap) {
      // Extreme data or parameters (a huge C, features near the range of a double) can need
      // more updates than any run can make.
      emit_warning(
          "warning: the solver stopped after %lld updates before reaching the tolerance; the "
          "model may be inaccurate (check the scale of the data and of -c, -g, -e)\n",
          updates);
      stop_short();
      break;
    }
    ++updates;

    if (!take_step(i, j)) {
      absorbed_run = false;
      watch.clear();
      continue;
    }
    // Rounding absorbed the step (a tiny violation over a huge curvature, next to large
    // coefficients). Without shrinking the active set never changes, so the state after the
    // step is what repeats; the countdown then only places the dots and is left out of it.
    ++absorbed;
    absorbed_run = true;
    if (!shrinking && watch_repeats && state_repeats(watch, 0)) {
      warn_unresolved_step();
      stop_short();
      break;
    }
  }

  result.rho = compute_rho();
  double v = 0;
  for (int t = 0; t < count; ++t) v = (gradient[t] + linear_term[t]) * alpha[t] + v;
  result.obj = v / 2;
  for (int t = 0; t < count; ++t) alpha_[caller_index[t]] = alpha[t];
  result.upper_bound_pos = upper_bound_pos;
  result.upper_bound_neg = upper_bound_neg;
  trace("\noptimization finished, #iter = %d\n", static_cast<int>(updates));
  count_solver_updates(updates);

  release(linear_term);
  release(signs);
  release(alpha);
  release(bound_state);
  release(caller_index);
  release(gradient);
  release(bound_gradient);
  matrix = nullptr;
}

// One update of the pair (i, j): the two-variable step, the gradient and the bound gradient.
// Returns whether rounding absorbed the step, leaving both variables bit for bit as they were.
bool smo_solver::take_step(int i, int j) {
  const float* col_i = matrix->get_column(i, active_count);
  const float* col_j = matrix->get_column(j, active_count);
  const double bound_i = bound_of(i);
  const double bound_j = bound_of(j);
  const double old_alpha_i = alpha[i];
  const double old_alpha_j = alpha[j];

  // The curvature is deliberately single precision, like the columns it is formed from; a
  // zero (or clamped negative) curvature gives an infinite delta that the clipping absorbs.
  if (signs[i] == signs[j]) {
    const double numerator = gradient[i] - gradient[j];
    float curvature = col_i[i] + col_j[j] - 2.0f * col_i[j];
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
    float curvature = col_i[i] + col_j[j] + 2.0f * col_i[j];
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

  const double delta_i = alpha[i] - old_alpha_i;
  const double delta_j = alpha[j] - old_alpha_j;
  {
    double* g = gradient.data();
    const int n = active_count;
    for (int k = 0; k < n; ++k) {
      g[k] = (static_cast<double>(col_i[k]) * delta_i + static_cast<double>(col_j[k]) * delta_j) +
             g[k];
    }
  }

  // A variable that leaves or reaches its upper bound takes its column out of or into the
  // bound gradient.
  auto follow_bound = [&](int t, bool was_upper, double bound) {
    if (was_upper == is_at_upper(t)) return;
    const float* column = matrix->get_column(t, count);
    double* bg = bound_gradient.data();
    if (was_upper) {
      for (int k = 0; k < count; ++k) bg[k] -= static_cast<double>(column[k]) * bound;
    } else {
      for (int k = 0; k < count; ++k) bg[k] += static_cast<double>(column[k]) * bound;
    }
  };
  const bool i_was_upper = is_at_upper(i);
  const bool j_was_upper = is_at_upper(j);
  refresh_state(i);
  refresh_state(j);
  follow_bound(i, i_was_upper, bound_i);
  follow_bound(j, j_was_upper, bound_j);
  return same_bits(alpha[i], old_alpha_i) && same_bits(alpha[j], old_alpha_j);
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

// Ends the run before the tolerance is met, as the optimal end does: full set, exact gradient.
void smo_solver::stop_short() {
  rebuild_gradient();
  active_count = count;
}

int smo_solver::select_pair(int& i, int& j) {
  double up_max = -infinity;
  double down_max = -infinity;
  int up_index = -1;
  int down_index = -1;
  const double* g = gradient.data();
  for (int t = 0; t < active_count; ++t) {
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
  // An empty side (or one whose every candidate is NaN) keeps its index at -1: nothing to pair.
  if (up_index < 0 || down_index < 0 || up_max + down_max < eps) return 1;
  i = up_index;
  j = down_index;
  return 0;
}

double smo_solver::compute_rho() {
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
  return n > 0 ? total / n : (hi + lo) / 2;
}

void smo_solver::rebuild_gradient() {
  if (active_count == count) return;
  for (int k = active_count; k < count; ++k) gradient[k] = bound_gradient[k] + linear_term[k];
  double* g = gradient.data();
  for (int t = 0; t < active_count; ++t) {
    if (!is_in_between(t)) continue;
    const float* column = matrix->get_column(t, count);
    const double alpha_t = alpha[t];
    for (int k = active_count; k < count; ++k)
      g[k] = static_cast<double>(column[k]) * alpha_t + g[k];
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

void nu_smo_solver::solve(int count_, kernel_matrix& matrix_, const double* linear_term_,
                          const signed char* signs_, double* alpha_, double upper_bound_pos_,
                          double upper_bound_neg_, double eps_, solve_result& result_,
                          int shrinking) {
  result = &result_;
  smo_solver::solve(count_, matrix_, linear_term_, signs_, alpha_, upper_bound_pos_,
                    upper_bound_neg_, eps_, result_, shrinking);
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

int nu_smo_solver::select_pair(int& i, int& j) {
  class_maxima pos;
  class_maxima neg;
  const double* g = gradient.data();
  for (int t = 0; t < active_count; ++t) {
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
  const double pos_violation = pos.violation();
  const double neg_violation = neg.violation();
  if (std::max(pos_violation, neg_violation) < eps) return 1;
  const class_maxima& chosen = pos_violation > neg_violation ? pos : neg;
  i = chosen.up_index;
  j = chosen.down_index;
  return 0;
}

double nu_smo_solver::compute_rho() {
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
  // Null only when called through the base's solve, which has no result to write to.
  if (result != nullptr) result->scale_r = (value[0] + value[1]) / 2;
  return (value[0] - value[1]) / 2;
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

}  // namespace svm
