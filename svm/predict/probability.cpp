// Class probabilities at prediction time: the fitted sigmoid of each pair's decision value and
// the pairwise coupling of those into one estimate per class.
#include "predict/probability.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "base/trace.h"
#include "kernel/vector_exp.h"

namespace corvafit {

double sigmoid_probability(double decision_value, double a, double b) {
  const double z = decision_value * a + b;
  if (z >= 0) return std::exp(-z) / (1.0 + std::exp(-z));
  return 1.0 / (1 + std::exp(z));
}

namespace {

typedef double lane4 __attribute__((vector_size(32), aligned(8)));

// The coordinate steps of the coupling with its matrix symmetric (it is, bit for bit: each entry
// below the diagonal is a copy of the one above). Every u[t], p[t] goes through the same operations
// in the same order as one at a time; only independent entries advance side by side.
__attribute__((always_inline)) inline void couple_any(int k, const double* q_matrix, double* u,
                                                      double* p) {
  constexpr int max_iter = 100;
  constexpr double tolerance = 0.001;
  const size_t kk = static_cast<size_t>(k);
  const int whole = k / 4 * 4;
  int iter = 0;
  for (; iter < max_iter; ++iter) {
    // pQp and Qp afresh once per sweep; the coordinate steps below keep them up to date.
    for (int t = 0; t < k; ++t) u[t] = 0;
    for (int j = 0; j < k; ++j) {
      const double* column = q_matrix + static_cast<size_t>(j) * kk;  // = row j
      const lane4 pj = {p[j], p[j], p[j], p[j]};
      int t = 0;
      for (; t < whole; t += 4) {
        lane4 a, q;
        std::memcpy(&a, u + t, sizeof a);
        std::memcpy(&q, column + t, sizeof q);
        a = a + q * pj;
        std::memcpy(u + t, &a, sizeof a);
      }
      for (; t < k; ++t) u[t] += column[t] * p[j];
    }
    double s = 0;
    for (int t = 0; t < k; ++t) s += p[t] * u[t];
    double max_error = 0;
    for (int t = 0; t < k; ++t) {
      const double error = std::fabs(u[t] - s);
      if (error > max_error) max_error = error;
    }
    if (max_error < tolerance) break;

    for (int t = 0; t < k; ++t) {
      const double* row = q_matrix + static_cast<size_t>(t) * kk;
      const double diff = (s - u[t]) / row[t];
      p[t] += diff;
      s = (s + diff * (diff * row[t] + 2 * u[t])) / (1 + diff) / (1 + diff);
      const double one = 1 + diff;
      const lane4 d4 = {diff, diff, diff, diff};
      const lane4 one4 = {one, one, one, one};
      int j = 0;
      for (; j < whole; j += 4) {
        lane4 a, q, b;
        std::memcpy(&a, u + j, sizeof a);
        std::memcpy(&q, row + j, sizeof q);
        std::memcpy(&b, p + j, sizeof b);
        a = (a + d4 * q) / one4;
        b = b / one4;
        std::memcpy(u + j, &a, sizeof a);
        std::memcpy(p + j, &b, sizeof b);
      }
      for (; j < k; ++j) {
        u[j] = (u[j] + diff * row[j]) / one;
        p[j] /= one;
      }
    }
  }
  if (iter >= max_iter) trace("Exceeds max_iter in multiclass_prob\n");
}

void couple_plain(int k, const double* q_matrix, double* u, double* p) {
  couple_any(k, q_matrix, u, p);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_COUPLE_X86 1
__attribute__((target("avx2"))) void couple_avx2(int k, const double* q_matrix, double* u,
                                                 double* p) {
  couple_any(k, q_matrix, u, p);
}
#endif

void couple(int k, const double* q_matrix, double* u, double* p) {
#ifdef CORVAFIT_COUPLE_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) {
    couple_avx2(k, q_matrix, u, p);
    return;
  }
#endif
  couple_plain(k, q_matrix, u, p);
}

}  // namespace

void multiclass_prob(int k, const double* const* r, double* p, coupling_workspace& w) {
  if (k < 1) return;
  const size_t kk = static_cast<size_t>(k);
  w.Q.resize(kk * kk);
  w.u.resize(kk);
  double* q_matrix = w.Q.data();
  auto q = [&](int t, int j) -> double& { return q_matrix[static_cast<size_t>(t) * kk + j]; };

  for (int t = 0; t < k; ++t) {
    p[t] = 1.0 / k;
    q(t, t) = 0;
    for (int j = 0; j < t; ++j) {
      q(t, t) += r[j][t] * r[j][t];
      q(t, j) = q(j, t);
    }
    for (int j = t + 1; j < k; ++j) {
      q(t, t) += r[j][t] * r[j][t];
      q(t, j) = -r[j][t] * r[t][j];
    }
  }
  couple(k, q_matrix, w.u.data(), p);
}

void multiclass_prob(int k, const double* const* r, double* p) {
  coupling_workspace w;
  multiclass_prob(k, r, p, w);
}

double probability_answer(const model* m, const double* values, double* estimates,
                          coupling_workspace& w) {
  const int k = m->nr_class;
  const size_t kk = static_cast<size_t>(k);
  const size_t pairs = kk * (kk - 1) / 2;
  constexpr double min_prob = 1e-7;
  constexpr double max_prob = 1.0 - min_prob;

  // sigmoid_probability of every pair, its exp computed for all pairs at once.
  w.z.resize(pairs);
  w.e.resize(pairs);
  for (size_t p = 0; p < pairs; ++p) {
    const double z = values[p] * m->probA[p] + m->probB[p];
    w.z[p] = z;
    w.e[p] = z >= 0 ? -z : z;
  }
  exp_array(w.e.data(), w.e.data(), static_cast<int>(pairs));

  w.pairwise.resize(kk * kk);
  w.rows.resize(kk);
  for (size_t i = 0; i < kk; ++i) w.rows[i] = w.pairwise.data() + i * kk;
  double* const* r = w.rows.data();
  size_t p = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j, ++p) {
      const double e = w.e[p];
      double v = w.z[p] >= 0 ? e / (1.0 + e) : 1.0 / (1 + e);
      // Clamped away from 0 and 1: the coupling divides by sums of these squared.
      v = v > min_prob ? v : min_prob;
      v = v < max_prob ? v : max_prob;
      r[i][j] = v;
      r[j][i] = 1 - v;
    }
  }
  multiclass_prob(k, r, estimates, w);

  int best = 0;
  for (int c = 1; c < k; ++c)
    if (estimates[c] > estimates[best]) best = c;
  return m->label[best];
}

double predict_probability(const model* m, const sparse_entry* x, double* estimates) {
  const int type = m->params.svm_type;
  const int k = m->nr_class;
  if (!is_classification(type) || m->probA == nullptr || m->probB == nullptr || k < 1)
    return predict(m, x);

  const size_t kk = static_cast<size_t>(k);
  std::vector<double> values(kk * (kk - 1) / 2);
  decision_values(m, x, values.data());
  coupling_workspace w;
  return probability_answer(m, values.data(), estimates, w);
}

}  // namespace corvafit
