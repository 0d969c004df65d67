#include "linear/large_train.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "base/class_layout.h"
#include "base/instance_weights.h"
#include "base/parallel.h"
#include "linear/dual_cd.h"
#include "linear/landmarks.h"
#include "linear/solve_parts.h"

namespace corvafit {

namespace {

struct model_release {
  void operator()(model* m) const { destroy_model(m); }
};
using model_guard = std::unique_ptr<model, model_release>;

int dimension_of(const problem& prob) {
  int largest = -1;
  for (int i = 0; i < prob.count; ++i)
    for (const sparse_entry* e = prob.rows[i]; e->feature_index != -1; ++e)
      largest = std::max(largest, e->feature_index);
  return largest + 1;
}

// The largest magnitude of a feature value, 1 when there is none: the bias feature then weighs
// like the data's own, so that an offset far from 0 costs its regularisation no more than a
// weight does.
double bias_value(const problem& prob) {
  double largest = 0;
  for (int i = 0; i < prob.count; ++i)
    for (const sparse_entry* e = prob.rows[i]; e->feature_index != -1; ++e)
      if (std::isfinite(e->feature_value)) largest = std::max(largest, std::fabs(e->feature_value));
  return largest > 0 ? largest : 1.0;
}

// A decision of the linear solver: its weights (the bias last) and updates.
struct linear_decision {
  std::vector<double> w;
  double bias = 1;  // the constant feature's value
  long long updates = 0;
};

linear_decision solve_linear(const problem& prob, const train_params& params, double cost_pos,
                             double cost_neg, uint32_t seed, const training_context& ctx) {
  linear_decision d;
  const int dim = dimension_of(prob);
  d.w.assign(static_cast<size_t>(dim) + 1, 0.0);
  const std::vector<double> upper = upper_bounds(prob, cost_pos, cost_neg, ctx);
  d.bias = bias_value(prob);
  const large::sparse_rows rows{prob.rows, dim, d.bias};
  const large::dcd_settings settings = settings_of(params);
  generator random(seed);
  const large::dcd_outcome out = params.svm_type == epsilon_svr
                                     ? large::solve_svr(rows, prob.count, prob.targets,
                                                        upper.data(), d.w.data(), random, settings)
                                     : large::solve_svc(rows, prob.count, prob.targets,
                                                        upper.data(), d.w.data(), random, settings);
  if (!out.converged) large::warn_unconverged(settings);
  d.updates = out.updates;
  return d;
}

// The weight vectors as support vectors, in one block the model owns: SV[s] holds decision s's
// non-zero weights, the bias left out (it is the decision's rho).
void set_weight_vectors(model& m, const std::vector<linear_decision>& decisions) {
  const int count = static_cast<int>(decisions.size());
  size_t entries = 0;
  for (const linear_decision& d : decisions) {
    for (size_t k = 0; k + 1 < d.w.size(); ++k) entries += d.w[k] != 0;
    ++entries;
  }
  m.total_sv = count;
  m.SV = new const sparse_entry*[count];
  m.owns_vectors = 1;
  if (count == 0) return;
  sparse_entry* block = new sparse_entry[entries];
  sparse_entry* next = block;
  for (int s = 0; s < count; ++s) {
    m.SV[s] = next;
    const std::vector<double>& w = decisions[s].w;
    for (size_t k = 0; k + 1 < w.size(); ++k)
      if (w[k] != 0) *next++ = {static_cast<int32_t>(k), w[k]};
    *next++ = {-1, 0.0};
  }
}

double rho_of(const linear_decision& d) { return -(d.bias * d.w.back()); }

model_guard new_model(const train_params& params) {
  model_guard m(new model{});
  m->params = params;
  m->owns_vectors = 0;
  return m;
}

}  // namespace

std::vector<double> upper_bounds(const problem& prob, double cost_pos, double cost_neg,
                                 const training_context& ctx) {
  std::vector<double> upper(static_cast<size_t>(prob.count));
  for (int i = 0; i < prob.count; ++i) {
    upper[i] = prob.targets[i] > 0 ? cost_pos : cost_neg;
    if (ctx.weights != nullptr) upper[i] *= ctx.weights->of(prob.rows[i]);
  }
  return upper;
}

large::dcd_settings settings_of(const train_params& params) {
  large::dcd_settings s;
  s.eps = params.eps;
  s.shrinking = params.shrinking != 0;
  s.p = params.p;
  return s;
}

uint32_t draw_seed(generator& random) { return large::draw_wide(random); }

void train_large_single(const problem& prob, const train_params& params, model& m,
                        std::vector<long long>* updates, const training_context& ctx) {
  generator fallback;
  generator& random = ctx.random != nullptr ? *ctx.random : fallback;
  if (params.landmarks > 0) {
    train_landmark_single(prob, params, m, updates, random, ctx);
    return;
  }
  std::vector<linear_decision> decisions(1);
  const uint32_t seed = draw_seed(random);
  if (prob.count > 0) decisions[0] = solve_linear(prob, params, params.C, params.C, seed, ctx);
  m.rho = new double[1];
  m.coef = new double*[1];
  m.coef[0] = nullptr;
  if (prob.count <= 0) {
    // Nothing to train on: an empty expansion, so prediction gives the constant 0.
    m.rho[0] = 0;
    m.total_sv = 0;
    m.SV = new const sparse_entry*[0];
    m.coef[0] = new double[0];
    if (updates != nullptr) updates->assign(1, 0);
    return;
  }
  m.rho[0] = rho_of(decisions[0]);
  m.coef[0] = new double[1];
  m.coef[0][0] = 1;
  set_weight_vectors(m, decisions);
  if (updates != nullptr) updates->assign(1, decisions[0].updates);
}

model* train_large_classes(const class_layout& c, const train_params& params,
                           const std::vector<double>& prob_a, const std::vector<double>& prob_b,
                           std::vector<long long>* updates, const training_context& ctx) {
  generator fallback;
  generator& random = ctx.random != nullptr ? *ctx.random : fallback;
  model_guard m = new_model(params);
  const int k = static_cast<int>(c.labels.size());
  const int pair_count = c.pair_count();
  set_labels_and_sigmoids(*m, c, params, prob_a, prob_b);
  if (params.landmarks > 0) {
    train_landmark_classes(c, params, *m, updates, random, ctx);
    return m.release();
  }

  // Each pair visits in an order of its own, drawn from a seed taken in pair order, so that the
  // pairs may train side by side.
  std::vector<uint32_t> seeds(static_cast<size_t>(pair_count));
  for (int p = 0; p < pair_count; ++p) seeds[p] = draw_seed(random);
  std::vector<linear_decision> decisions(static_cast<size_t>(pair_count));
  const auto train = [&](int p) {
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    const problem sub = c.subset(p, targets, rows);
    decisions[p] =
        solve_linear(sub, params, c.cost[c.pair_first[p]], c.cost[c.pair_second[p]], seeds[p], ctx);
  };
  parallel_for(ctx.threads, pair_count, train);

  // Pair (i, j)'s vector lies in class i's group, whose vectors come in pair order: the k - 1 - i
  // pairs that class i leads.
  m->rho = new double[pair_count];
  for (int p = 0; p < pair_count; ++p) m->rho[p] = rho_of(decisions[p]);
  m->nr_sv = new int[k];
  for (int j = 0; j < k; ++j) m->nr_sv[j] = k - 1 - j;
  set_weight_vectors(*m, decisions);
  const int rows = k > 0 ? k - 1 : 0;
  m->coef = new double*[rows]();
  for (int r = 0; r < rows; ++r) m->coef[r] = new double[pair_count]();
  for (int p = 0; p < pair_count; ++p) m->coef[c.pair_second[p] - 1][p] = 1;
  if (updates != nullptr) {
    updates->resize(static_cast<size_t>(pair_count));
    for (int p = 0; p < pair_count; ++p) (*updates)[p] = decisions[p].updates;
  }
  return m.release();
}

}  // namespace corvafit
