// Sigmoid fitting, pairwise coupling of class probabilities, and the internal cross-validations
// that estimate a model's probability parameters.
#include "train/probability.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "base/run_context.h"
#include "base/trace.h"
#include "cv/cross_validation.h"
#include "kernel/vector_exp.h"
#include "predict/batch_predict.h"

namespace corvafit {

namespace {

// The loss term of one instance, in the form whose exp cannot overflow for this sign of z.
double sigmoid_loss(double z, double t) {
  if (z >= 0) return t * z + std::log(1 + std::exp(-z));
  return (t - 1) * z + std::log(1 + std::exp(z));
}

double sigmoid_objective(int n, const double* f, const double* targets, double a, double b) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += sigmoid_loss(f[i] * a + b, targets[i]);
  return sum;
}

}  // namespace

void fit_sigmoid(int n, const double* decision_values, const double* labels, double& a, double& b) {
  constexpr int max_iter = 100;
  constexpr double min_step = 1e-10;
  constexpr double ridge = 1e-3;
  constexpr double tolerance = 1e-5;
  constexpr double decrease = 1e-4;

  double positives = 0;
  double negatives = 0;
  for (int i = 0; i < n; ++i) {
    if (labels[i] > 0) {
      positives += 1;
    } else {
      negatives += 1;
    }
  }
  // Targets shrunk towards 1/2 so that a separable set does not drive the slope a to infinity.
  const double hi_target = (positives + 1.0) / (positives + 2.0);
  const double lo_target = 1 / (negatives + 2.0);
  std::vector<double> t(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) t[i] = labels[i] > 0 ? hi_target : lo_target;

  a = 0.0;
  b = std::log((negatives + 1.0) / (positives + 1.0));
  const double* f = decision_values;
  double fval = sigmoid_objective(n, f, t.data(), a, b);

  int iter = 0;
  for (; iter < max_iter; ++iter) {
    double h11 = ridge;
    double h22 = ridge;
    double h21 = 0.0;
    double g1 = 0.0;
    double g2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double z = f[i] * a + b;
      double p;
      double q;
      if (z >= 0) {
        const double e = std::exp(-z);
        p = e / (1.0 + e);
        q = 1.0 / (1.0 + e);
      } else {
        const double e = std::exp(z);
        p = 1.0 / (1.0 + e);
        q = e / (1.0 + e);
      }
      const double w = p * q;
      h11 += f[i] * f[i] * w;
      h22 += w;
      h21 += f[i] * w;
      const double d = t[i] - p;
      g1 += f[i] * d;
      g2 += d;
    }
    if (std::fabs(g1) < tolerance && std::fabs(g2) < tolerance) break;

    const double det = h11 * h22 - h21 * h21;
    const double da = -(h22 * g1 - h21 * g2) / det;
    const double db = -(-h21 * g1 + h11 * g2) / det;
    const double gd = g1 * da + g2 * db;

    double step = 1;
    while (step >= min_step) {
      const double new_a = a + step * da;
      const double new_b = b + step * db;
      const double new_f = sigmoid_objective(n, f, t.data(), new_a, new_b);
      if (new_f < fval + decrease * step * gd) {
        a = new_a;
        b = new_b;
        fval = new_f;
        break;
      }
      step = step / 2.0;
    }
    if (step < min_step) {
      trace("Line search fails in two-class probability estimates\n");
      break;
    }
  }
  if (iter >= max_iter) trace("Reaching maximal iterations in two-class probability estimates\n");
}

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

namespace {

struct model_deleter {
  void operator()(model* m) const { destroy_model(m); }
};

}  // namespace

void estimate_sigmoid_params(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, double& a, double& b) {
  training_context ctx;
  ctx.random = &thread_generator();
  estimate_sigmoid_params(prob, params, cost_pos, cost_neg, a, b, ctx);
}

void estimate_sigmoid_params(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, double& a, double& b, const training_context& ctx) {
  constexpr int fold_count = 5;
  const int n = prob.count > 0 ? prob.count : 0;

  // All n draws come before any training, whatever the folds hold.
  const std::vector<int> perm = draw_permutation(n, *ctx.random);

  // With C at 1 the inner training's class weights are the pair's two costs themselves.
  int weight_labels[2] = {+1, -1};
  double weights[2] = {cost_pos, cost_neg};
  train_params subparam = params;
  subparam.probability = 0;
  subparam.C = 1.0;
  subparam.weight_count = 2;
  subparam.weight_labels = weight_labels;
  subparam.weight = weights;

  std::vector<double> dec_values(n);
  // The inner trainings draw nothing (probability 0) and write disjoint slots; they share the
  // run's prepared vectors and instance weights.
  const auto fold = [&](int f) {
    const int64_t begin = int64_t{f} * n / fold_count;
    const int64_t end = (int64_t{f} + 1) * n / fold_count;
    if (begin == end) return;
    const size_t size = static_cast<size_t>(n - (end - begin));
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    targets.reserve(size);
    rows.reserve(size);
    int positives = 0;
    auto take = [&](int64_t position) {
      const int i = perm[position];
      targets.push_back(prob.targets[i]);
      rows.push_back(prob.rows[i]);
      if (prob.targets[i] > 0) ++positives;
    };
    for (int64_t j = 0; j < begin; ++j) take(j);
    for (int64_t j = end; j < n; ++j) take(j);
    const int negatives = static_cast<int>(size) - positives;

    if (positives == 0 || negatives == 0) {
      const double fixed = positives > 0 ? 1 : (negatives > 0 ? -1 : 0);
      for (int64_t j = begin; j < end; ++j) dec_values[perm[j]] = fixed;
      return;
    }
    const problem subprob{static_cast<int>(size), targets.data(), rows.data()};
    const std::unique_ptr<model, model_deleter> submodel(
        train_in(subprob, subparam, training_extras{}, ctx));
    // label[0] is the side the decision value speaks for: make positive mean the +1 side.
    const double sign = submodel->label[0];
    const int held = static_cast<int>(end - begin);
    std::vector<const sparse_entry*> held_rows(static_cast<size_t>(held));
    for (int i = 0; i < held; ++i) held_rows[i] = prob.rows[perm[begin + i]];
    std::vector<double> values(static_cast<size_t>(held), 0.0);
    const std::unique_ptr<prepared_model, prepared_model_deleter> prepared(
        prepare_model(submodel.get()));
    // The folds are the parallel items: each predicts on its own thread.
    decision_values_batch(prepared.get(), held, held_rows.data(), values.data(),
                          batch_threads::this_thread);
    for (int i = 0; i < held; ++i) dec_values[perm[begin + i]] = values[i] * sign;
  };
  // Five trainings of about (4n/5)^2 kernel evaluations each.
  if (4.0 * n * n >= parallel_work_threshold()) {
    parallel_for(ctx.threads, fold_count, fold);
  } else {
    for (int f = 0; f < fold_count; ++f) fold(f);
  }
  fit_sigmoid(n, dec_values.data(), prob.targets, a, b);
}

double laplace_scale(int n, const double* residuals) {
  if (n <= 0) return 0;
  double mae = 0;
  for (int i = 0; i < n; ++i) mae += std::fabs(residuals[i]);
  mae /= n;

  const double std_dev = std::sqrt(2 * mae * mae);
  int kept = 0;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(residuals[i]) > 5 * std_dev) continue;  // outlier
    sum += std::fabs(residuals[i]);
    ++kept;
  }
  return sum / kept;
}

double estimate_laplace_sigma(const problem& prob, const train_params& params) {
  training_context ctx;
  ctx.random = &thread_generator();
  return estimate_laplace_sigma(prob, params, ctx);
}

double estimate_laplace_sigma(const problem& prob, const train_params& params,
                              const training_context& ctx) {
  const int n = prob.count > 0 ? prob.count : 0;
  train_params newparam = params;
  newparam.probability = 0;
  std::vector<double> residuals(n);
  cross_validate_quiet(prob, newparam, 5, residuals.data(), ctx);
  for (int i = 0; i < n; ++i) residuals[i] = prob.targets[i] - residuals[i];
  const double sigma = laplace_scale(n, residuals.data());
  trace(
      "Prob. model for test data: target value = predicted value + z,\nz: Laplace distribution "
      "e^(-|z|/sigma)/(2sigma),sigma= %g\n",
      sigma);
  return sigma;
}

}  // namespace corvafit
