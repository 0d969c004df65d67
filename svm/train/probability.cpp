// Sigmoid fitting and the internal cross-validation that estimates a pair's sigmoid.
#include "train/probability.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "base/run_context.h"
#include "base/trace.h"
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

namespace {}  // namespace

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
    const model_owner submodel(train_in(subprob, subparam, training_extras{}, ctx));
    // label[0] is the side the decision value speaks for: make positive mean the +1 side.
    const double sign = submodel->label[0];
    const int held = static_cast<int>(end - begin);
    std::vector<const sparse_entry*> held_rows(static_cast<size_t>(held));
    for (int i = 0; i < held; ++i) held_rows[i] = prob.rows[perm[begin + i]];
    std::vector<double> values(static_cast<size_t>(held), 0.0);
    const prepared_model_owner prepared(prepare_model(submodel.get()));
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

}  // namespace corvafit
