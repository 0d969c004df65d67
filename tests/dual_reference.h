// Independent tools for checking solutions of the dual quadratic problem
//   minimise 1/2 a'Qa + p'a,  0 <= a[t] <= upper[t],
//   with sum signs[t] a[t] fixed (one equality), or with the sum of a fixed within each sign class
//   (two equalities, the nu problems):
// a dense accelerated projected-gradient solver, the optimality measure and a portable generator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support.h"

namespace dual_reference {

struct dual_problem {
  int n = 0;
  std::vector<double> q;  // n x n, row-major
  std::vector<double> linear;
  std::vector<signed char> signs;
  std::vector<double> upper;
  std::vector<double> start;  // feasible; fixes the equality constraints
  bool class_sums = false;    // true: the sum within each sign class is fixed as well

  double at(int i, int j) const { return q[static_cast<size_t>(i) * n + j]; }
};

using portable_rng = test_support::splitmix64;

inline std::vector<double> gradient(const dual_problem& d, const std::vector<double>& a) {
  std::vector<double> g(d.n);
  for (int i = 0; i < d.n; ++i) {
    long double s = d.linear[i];
    for (int j = 0; j < d.n; ++j) s += static_cast<long double>(d.at(i, j)) * a[j];
    g[i] = static_cast<double>(s);
  }
  return g;
}

inline double objective(const dual_problem& d, const std::vector<double>& a) {
  long double s = 0;
  for (int i = 0; i < d.n; ++i) {
    long double row = 0;
    for (int j = 0; j < d.n; ++j) row += static_cast<long double>(d.at(i, j)) * a[j];
    s += a[i] * (row / 2 + d.linear[i]);
  }
  return static_cast<double>(s);
}

// Each equality as a group of variables with weights +1/-1 and the value of its weighted sum.
struct group {
  std::vector<int> members;
  std::vector<double> weights;
  double target = 0;
};

inline std::vector<group> groups_of(const dual_problem& d) {
  std::vector<group> groups;
  if (d.class_sums) {
    groups.resize(2);
    for (int t = 0; t < d.n; ++t) {
      group& g = groups[d.signs[t] > 0 ? 0 : 1];
      g.members.push_back(t);
      g.weights.push_back(1.0);
      g.target += d.start[t];
    }
  } else {
    groups.resize(1);
    for (int t = 0; t < d.n; ++t) {
      groups[0].members.push_back(t);
      groups[0].weights.push_back(d.signs[t]);
      groups[0].target += d.signs[t] * d.start[t];
    }
  }
  return groups;
}

// Euclidean projection onto the box and the equalities. Within a group, with y = w z and the
// box of w a being [l, u], the projection is w a = clip(y - lambda, l, u) where the sum, a
// falling piecewise-linear function of lambda, meets the target: found exactly between two
// sorted breakpoints.
inline void project(const dual_problem& d, const std::vector<group>& groups,
                    std::vector<double>& z) {
  for (const group& g : groups) {
    const size_t m = g.members.size();
    if (m == 0) continue;
    std::vector<double> y(m), l(m), u(m), breakpoints;
    for (size_t k = 0; k < m; ++k) {
      const int t = g.members[k];
      y[k] = g.weights[k] * z[t];
      l[k] = g.weights[k] > 0 ? 0.0 : -d.upper[t];
      u[k] = g.weights[k] > 0 ? d.upper[t] : 0.0;
      breakpoints.push_back(y[k] - u[k]);
      breakpoints.push_back(y[k] - l[k]);
    }
    std::sort(breakpoints.begin(), breakpoints.end());
    auto sum_at = [&](double lambda) {
      double s = 0;
      for (size_t k = 0; k < m; ++k) s += std::clamp(y[k] - lambda, l[k], u[k]);
      return s;
    };
    double lambda;
    if (g.target >= sum_at(breakpoints.front())) {
      lambda = breakpoints.front();
    } else if (g.target <= sum_at(breakpoints.back())) {
      lambda = breakpoints.back();
    } else {
      size_t lo = 0;  // sum_at(breakpoints[lo]) > target >= sum_at(breakpoints[hi])
      size_t hi = breakpoints.size() - 1;
      while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        (sum_at(breakpoints[mid]) > g.target ? lo : hi) = mid;
      }
      const double s_lo = sum_at(breakpoints[lo]);
      const double s_hi = sum_at(breakpoints[hi]);
      lambda =
          breakpoints[lo] + (s_lo - g.target) * (breakpoints[hi] - breakpoints[lo]) / (s_lo - s_hi);
    }
    for (size_t k = 0; k < m; ++k) {
      z[g.members[k]] = g.weights[k] * std::clamp(y[k] - lambda, l[k], u[k]);
    }
  }
}

inline double max_violation(const dual_problem& d, const std::vector<double>& a);

// FISTA with gradient-based restart, run until the optimality test is far below the tolerance
// of the solver under test.
inline std::vector<double> reference_solve(const dual_problem& d) {
  const int n = d.n;
  const std::vector<group> groups = groups_of(d);
  // Largest eigenvalue by power iteration from a generic start, with a margin.
  portable_rng rng(4242);
  std::vector<double> v(n);
  for (double& x : v) x = rng.uniform(0.5, 1.5);
  double lambda_max = 0;
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<double> w(n, 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) w[i] += d.at(i, j) * v[j];
    }
    double norm = 0;
    for (double x : w) norm = std::max(norm, std::fabs(x));
    if (norm == 0) break;
    lambda_max = norm;
    for (int i = 0; i < n; ++i) v[i] = w[i] / norm;
  }
  const double step = 1.0 / (lambda_max * 1.1 + 1e-12);
  double scale = 1;
  for (int t = 0; t < n; ++t) scale = std::max({scale, std::fabs(d.linear[t]), d.upper[t]});

  std::vector<double> x = d.start;
  project(d, groups, x);
  std::vector<double> y = x;
  std::vector<double> next(n);
  double momentum = 1;
  for (int iter = 1; iter <= 400000; ++iter) {
    const std::vector<double> g = gradient(d, y);
    for (int i = 0; i < n; ++i) next[i] = y[i] - step * g[i];
    project(d, groups, next);
    double progress = 0;
    for (int i = 0; i < n; ++i) progress += (y[i] - next[i]) * (next[i] - x[i]);
    if (progress > 0) {
      momentum = 1;
      x = next;
      y = next;
    } else {
      const double next_momentum = (1 + std::sqrt(1 + 4 * momentum * momentum)) / 2;
      for (int i = 0; i < n; ++i) {
        y[i] = next[i] + (momentum - 1) / next_momentum * (next[i] - x[i]);
      }
      momentum = next_momentum;
      x = next;
    }
    if (iter % 32 == 0 && max_violation(d, x) < 1e-11 * scale) break;
  }
  return x;
}

// Positive semi-definite up to a small relative jitter (Cholesky).
inline bool is_psd(const dual_problem& d) {
  const int n = d.n;
  double scale = 0;
  for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(d.at(i, i)));
  const double jitter = 1e-7 * (scale + 1);
  std::vector<double> l(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = d.at(i, j) + (i == j ? jitter : 0.0);
      for (int k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      if (i == j) {
        if (!(s > 0)) return false;
        l[i * n + i] = std::sqrt(s);
      } else {
        l[i * n + j] = s / l[j * n + j];
      }
    }
  }
  return true;
}

// The largest first-order violation of the stopping test, from a gradient recomputed here:
// over the standard pair sets, or within each sign class for class-sum problems. Minus
// infinity when no pair can be formed.
inline double max_violation(const dual_problem& d, const std::vector<double>& a) {
  const std::vector<double> g = gradient(d, a);
  const double inf = std::numeric_limits<double>::infinity();
  if (d.class_sums) {
    double worst = -inf;
    for (int c = 0; c < 2; ++c) {
      double up = -inf;
      double down = -inf;
      for (int t = 0; t < d.n; ++t) {
        if ((d.signs[t] > 0) != (c == 0)) continue;
        if (a[t] < d.upper[t]) up = std::max(up, -g[t]);
        if (a[t] > 0) down = std::max(down, g[t]);
      }
      if (up > -inf && down > -inf) worst = std::max(worst, up + down);
    }
    return worst;
  }
  double up = -inf;
  double down = -inf;
  for (int t = 0; t < d.n; ++t) {
    const double sg = d.signs[t] * g[t];
    const bool can_grow = d.signs[t] > 0 ? a[t] < d.upper[t] : a[t] > 0;
    const bool can_fall = d.signs[t] > 0 ? a[t] > 0 : a[t] < d.upper[t];
    if (can_grow) up = std::max(up, -sg);
    if (can_fall) down = std::max(down, sg);
  }
  return up > -inf && down > -inf ? up + down : -inf;
}

// Largest distance outside the box, and largest error of the equalities, for a candidate.
inline double box_excess(const dual_problem& d, const std::vector<double>& a) {
  double e = 0;
  for (int t = 0; t < d.n; ++t) e = std::max({e, -a[t], a[t] - d.upper[t]});
  return e;
}

inline double equality_error(const dual_problem& d, const std::vector<double>& a) {
  double e = 0;
  for (const group& g : groups_of(d)) {
    double s = 0;
    for (size_t k = 0; k < g.members.size(); ++k) s += g.weights[k] * a[g.members[k]];
    e = std::max(e, std::fabs(s - g.target));
  }
  return e;
}

// How far an offset misses the optimality conditions that it must satisfy together with a:
// signs[t] g[t] equals the offset for free variables and lies on the side its bound allows
// otherwise. For class-sum problems offsets[c] is the value of sign class c (0 positive).
inline double offset_violation(const dual_problem& d, const std::vector<double>& a,
                               const double offsets[2]) {
  const std::vector<double> g = gradient(d, a);
  double worst = 0;
  for (int t = 0; t < d.n; ++t) {
    const bool positive = d.signs[t] > 0;
    // v must be >= r at the lower bound, <= r at the upper bound, = r in between.
    const double v = d.class_sums ? g[t] : d.signs[t] * g[t];
    const double r = d.class_sums ? offsets[positive ? 0 : 1] : offsets[0];
    const bool lower = a[t] <= 0;
    const bool upper = a[t] >= d.upper[t];
    // For the signed problem a negative variable's bounds swap sides.
    const bool flip = !d.class_sums && !positive;
    const bool must_exceed = lower != flip && (lower || upper);
    const bool must_stay_below = upper != flip && (lower || upper);
    if (!lower && !upper) {
      worst = std::max(worst, std::fabs(v - r));
    } else if (must_exceed) {
      worst = std::max(worst, r - v);
    } else if (must_stay_below) {
      worst = std::max(worst, v - r);
    }
  }
  return worst;
}

}  // namespace dual_reference
