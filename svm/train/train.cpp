// Model training: one decision for one-class and regression, one-against-one pairs for
// classification, assembled into a model whose support vectors point into the training set.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/class_layout.h"
#include "base/instance_weights.h"
#include "base/labels.h"
#include "base/parallel.h"
#include "base/run_context.h"
#include "base/trace.h"
#include "corvafit/svm.h"
#include "kernel/kernel.h"
#include "kernel/local_kernel.h"
#include "linear/large_train.h"
#include "train/formulations.h"
#include "train/probability.h"

namespace corvafit {

namespace {

std::atomic<training_progress_callback> training_sink{nullptr};
// Set while some train_model reports; trainings nested in it (estimates, local models) stay quiet.
std::atomic<bool> reporting{false};

void report_training(const char* phase, long long done, long long total) {
  if (training_progress_callback callback = training_sink.load()) callback(phase, done, total);
}

// Owns a decision's alpha array so that every exit path releases it.
struct owned_decision {
  std::unique_ptr<double[]> alpha;
  double rho = 0;
  long long updates = 0;
};

owned_decision run_decision(const problem& prob, const train_params& params, double cost_pos,
                            double cost_neg, const training_context& ctx) {
  const pair_decision d = train_decision(prob, params, cost_pos, cost_neg, ctx);
  owned_decision out;
  out.alpha.reset(d.alpha);
  out.rho = d.rho;
  out.updates = d.updates;
  return out;
}

// A model under construction: running out of memory part way releases what it holds.
using model_guard = model_owner;

model_guard new_model(const train_params& params) {
  model_guard m(new model{});
  m->params = params;
  m->owns_vectors = 0;
  return m;
}

model* train_single(const problem& prob, const train_params& params,
                    std::vector<long long>* updates, const training_context& ctx) {
  model_guard m = new_model(params);
  m->nr_class = 2;
  if (params.probability != 0 && (params.svm_type == epsilon_svr || params.svm_type == nu_svr)) {
    m->probA = new double[1];
    m->probA[0] = estimate_laplace_sigma(prob, params, ctx);
  }

  if (uses_large_solver(params)) {
    train_large_single(prob, params, *m, updates, ctx);
    return m.release();
  }
  m->rho = new double[1];
  m->coef = new double*[1];
  m->coef[0] = nullptr;
  if (prob.count <= 0) {
    // Nothing to train on: an empty expansion, so prediction gives the constant 0.
    m->rho[0] = 0;
    m->total_sv = 0;
    m->SV = new const sparse_entry*[0];
    m->coef[0] = new double[0];
    if (updates != nullptr) updates->assign(1, 0);
    return m.release();
  }

  const owned_decision d = run_decision(prob, params, 0.0, 0.0, ctx);
  m->rho[0] = d.rho;
  if (updates != nullptr) updates->assign(1, d.updates);

  int total = 0;
  for (int i = 0; i < prob.count; ++i)
    if (std::fabs(d.alpha[i]) > 0) ++total;
  m->total_sv = total;
  m->SV = new const sparse_entry*[total];
  m->coef[0] = new double[total];
  int next = 0;
  for (int i = 0; i < prob.count; ++i) {
    if (std::fabs(d.alpha[i]) > 0) {
      m->SV[next] = prob.rows[i];
      m->coef[0][next] = d.alpha[i];
      ++next;
    }
  }
  return m.release();
}

}  // namespace

namespace {

owned_decision train_pair(const class_layout& c, const train_params& params, int p,
                          const training_context& ctx) {
  std::vector<double> targets;
  std::vector<const sparse_entry*> rows;
  const problem sub_prob = c.subset(p, targets, rows);
  return run_decision(sub_prob, params, c.cost[c.pair_first[p]], c.cost[c.pair_second[p]], ctx);
}

void estimate_pair(const class_layout& c, const train_params& params, int p, double& prob_a,
                   double& prob_b, const training_context& ctx) {
  std::vector<double> targets;
  std::vector<const sparse_entry*> rows;
  const problem sub_prob = c.subset(p, targets, rows);
  estimate_sigmoid_params(sub_prob, params, c.cost[c.pair_first[p]], c.cost[c.pair_second[p]],
                          prob_a, prob_b, ctx);
}

// The model of every pair's decision (and sigmoid, with probability); its support vectors point
// into the training set.
model* assemble_classes(const class_layout& c, const train_params& params,
                        const std::vector<owned_decision>& decisions,
                        const std::vector<double>& prob_a, const std::vector<double>& prob_b,
                        std::vector<long long>* updates) {
  const int count = c.count;
  const int k = static_cast<int>(c.labels.size());
  const int pair_count = c.pair_count();
  const std::vector<int>& class_counts = c.class_counts;
  const std::vector<int>& start = c.start;

  // Support flags in grouped order; a flag set by any pair stays set.
  std::vector<unsigned char> support(count, 0);
  for (int p = 0; p < pair_count; ++p) {
    const int i = c.pair_first[p];
    const int j = c.pair_second[p];
    const int ci = class_counts[i];
    const double* alpha = decisions[p].alpha.get();
    for (int t = 0; t < ci; ++t)
      if (std::fabs(alpha[t]) > 0) support[start[i] + t] = 1;
    for (int t = 0; t < class_counts[j]; ++t)
      if (std::fabs(alpha[ci + t]) > 0) support[start[j] + t] = 1;
  }

  model_guard m = new_model(params);
  set_labels_and_sigmoids(*m, c, params, prob_a, prob_b);
  m->rho = new double[pair_count];
  for (int p = 0; p < pair_count; ++p) m->rho[p] = decisions[p].rho;
  if (updates != nullptr) {
    updates->resize(pair_count);
    for (int p = 0; p < pair_count; ++p) (*updates)[p] = decisions[p].updates;
  }

  m->nr_sv = new int[k];
  int total = 0;
  for (int j = 0; j < k; ++j) {
    int n = 0;
    for (int t = 0; t < class_counts[j]; ++t) n += support[start[j] + t];
    m->nr_sv[j] = n;
    total += n;
  }
  trace("Total nSV = %d\n", total);

  m->total_sv = total;
  m->SV = new const sparse_entry*[total];
  for (int t = 0, next = 0; t < count; ++t)
    if (support[t]) m->SV[next++] = c.grouped[t];

  std::vector<int> sv_start(k);
  for (int j = 1; j < k; ++j) sv_start[j] = sv_start[j - 1] + m->nr_sv[j - 1];

  const int rows = k > 0 ? k - 1 : 0;
  m->coef = new double*[rows]();
  for (int r = 0; r < rows; ++r) m->coef[r] = new double[total]();
  for (int p = 0; p < pair_count; ++p) {
    const int i = c.pair_first[p];
    const int j = c.pair_second[p];
    const int ci = class_counts[i];
    const double* alpha = decisions[p].alpha.get();
    int cursor = sv_start[i];
    for (int t = 0; t < ci; ++t)
      if (support[start[i] + t]) m->coef[j - 1][cursor++] = alpha[t];
    cursor = sv_start[j];
    for (int t = 0; t < class_counts[j]; ++t)
      if (support[start[j] + t]) m->coef[i][cursor++] = alpha[ci + t];
  }
  return m.release();
}

model* train_classes(const problem& prob, const train_params& params, bool reports,
                     std::vector<long long>* updates, const training_context& ctx) {
  const class_layout c = layout_classes(prob, params, ctx.local_whole);
  pass_on_warnings(c.warnings);
  const int pair_count = c.pair_count();

  const bool probability = params.probability != 0;
  std::vector<double> prob_a(probability ? pair_count : 0);
  std::vector<double> prob_b(probability ? pair_count : 0);
  std::vector<owned_decision> decisions(pair_count);

  // Each class takes part in k - 1 pairs, whose evaluators would each summarize its vectors (and
  // copy them, for dense data) again; one summary of the whole set serves them all.
  std::unique_ptr<prepared_rows> shared;
  training_context pair_ctx = ctx;
  if (ctx.prepared == nullptr && pair_count > 1 && ctx.table == nullptr) {
    shared = std::make_unique<prepared_rows>(c.count, c.grouped.data());
    pair_ctx.prepared = shared.get();
  }
  if (probability) {
    // The estimators draw random numbers: pair p's draws must all come before pair p + 1's.
    // The trainings themselves draw nothing, so they may still run side by side afterwards.
    if (reports) report_training("probability estimates", 0, pair_count);
    for (int p = 0; p < pair_count; ++p) {
      estimate_pair(c, params, p, prob_a[p], prob_b[p], pair_ctx);
      if (reports) report_training("probability estimates", p + 1, pair_count);
    }
  }
  if (uses_large_solver(params))
    return train_large_classes(c, params, prob_a, prob_b, updates, ctx);
  std::atomic<long long> pairs_done{0};
  auto train_and_report = [&](int p) {
    decisions[p] = train_pair(c, params, p, pair_ctx);
    if (reports) report_training("class pairs", pairs_done.fetch_add(1) + 1, pair_count);
  };
  if (reports) report_training("class pairs", 0, pair_count);
  // Waking a team costs more than training a few dozen instances.
  if (c.count >= 256) {
    parallel_for(ctx.threads, pair_count, train_and_report);
  } else {
    for (int p = 0; p < pair_count; ++p) train_and_report(p);
  }
  return assemble_classes(c, params, decisions, prob_a, prob_b, updates);
}

}  // namespace

void set_training_progress_callback(training_progress_callback callback) {
  training_sink.store(callback);
}

// Without extras there is no failure to return: running out of memory reaches the caller.
model* train_model(const problem& prob, const train_params& params) {
  run_source source;
  return train_in(prob, params, training_extras{}, source.ctx);
}

const char* check_instance_weights(const problem& prob, const train_params& params,
                                   const double* weights) {
  if (weights == nullptr) return nullptr;
  if (params.svm_type != c_svc && params.svm_type != epsilon_svr)
    return "instance weights need a formulation bounded by C (C-SVC or epsilon-SVR)";
  instance_weights seen;
  for (int i = 0; i < prob.count; ++i) {
    if (!std::isfinite(weights[i]) || weights[i] < 0)
      return "an instance weight is negative or not finite";
    if (!seen.add(prob.rows[i], weights[i]))
      return "rows that share one vector have different instance weights";
  }
  bool any = prob.count <= 0;
  for (int i = 0; i < prob.count && !any; ++i) any = weights[i] > 0;
  if (!any) return "every instance weight is 0";
  return nullptr;
}

model* train_model(const problem& prob, const train_params& params, const training_extras& extras) {
  run_source source;
  try {
    return train_in(prob, params, extras, source.ctx);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

model* train_model(const problem& prob, const train_params& params, const training_extras& extras,
                   const run_options& run) {
  run_source source(run);
  try {
    return train_in(prob, params, extras, source.ctx);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

model* train_in(const problem& prob, const train_params& params, const training_extras& extras,
                const training_context& outer) {
  if (check_instance_weights(prob, params, extras.instance_weights) != nullptr) return nullptr;
  // Nested trainings (the probability estimates' folds) find their rows' weights here too.
  instance_weights weights;
  // Instances of weight 0 are left out: a variable bounded by 0 can only stall the solver.
  std::vector<const sparse_entry*> kept_rows;
  std::vector<double> kept_targets;
  problem kept = prob;
  if (extras.instance_weights != nullptr) {
    for (int i = 0; i < prob.count; ++i) {
      if (extras.instance_weights[i] == 0) continue;
      weights.add(prob.rows[i], extras.instance_weights[i]);
      kept_rows.push_back(prob.rows[i]);
      kept_targets.push_back(prob.targets[i]);
    }
    kept = problem{static_cast<int>(kept_rows.size()), kept_targets.data(), kept_rows.data()};
  }
  training_context ctx = outer;
  if (extras.instance_weights != nullptr) ctx.weights = &weights;
  // The first train_model to start while a callback is set reports; all within it stay quiet.
  const bool outermost = training_sink.load() != nullptr && !reporting.exchange(true);
  struct reporting_scope {
    bool active;
    ~reporting_scope() {
      if (!active) return;
      watch_solvers(false);
      reporting.store(false);
    }
  } scope{outermost};
  if (outermost) watch_solvers(true);
  if (is_classification(params.svm_type))
    return train_classes(kept, params, outermost, extras.updates, ctx);
  if (outermost) report_training("training", 0, 1);
  model* m = train_single(kept, params, extras.updates, ctx);
  if (outermost) report_training("training", 1, 1);
  return m;
}

struct train_plan {
  problem prob;
  train_params params;
  class_layout layout;
  std::vector<int> order;        // item -> pair, largest pair first
  std::vector<uint32_t> states;  // generator state at the start of each pair's estimate
  std::vector<owned_decision> decisions;
  std::vector<double> prob_a;
  std::vector<double> prob_b;
  std::vector<std::string> estimate_warnings;
  std::vector<std::string> pair_warnings;
  std::vector<char> stored;
};

namespace {

// An item's values: the length of its estimate's warnings, rho, A, B, the solver's updates,
// then the pair's alpha.
constexpr size_t item_head = 5;

}  // namespace

namespace {

train_plan* create_train_plan_from(const problem& prob, const train_params& params,
                                   generator& random) {
  // The large-data solvers draw as they go, so their pairs are no items of fixed draws.
  if (!is_classification(params.svm_type) || uses_large_solver(params)) return nullptr;
  auto plan = std::make_unique<train_plan>();
  plan->prob = prob;
  plan->params = params;
  plan->layout = layout_classes(prob, params, nullptr);
  const class_layout& c = plan->layout;
  const int pairs = c.pair_count();
  plan->order.resize(pairs);
  for (int p = 0; p < pairs; ++p) plan->order[p] = p;
  // A pair's training grows faster than its size: the largest go out first, for an even finish.
  std::stable_sort(plan->order.begin(), plan->order.end(),
                   [&c](int a, int b) { return c.pair_size(a) > c.pair_size(b); });
  if (params.probability != 0) {
    // Each pair's estimate draws its size first, pair after pair from the state now.
    plan->states.resize(pairs);
    for (int p = 0; p < pairs; ++p) {
      plan->states[p] = random.state();
      for (int t = c.pair_size(p); t > 0; --t) random.draw();
    }
  }
  plan->decisions.resize(pairs);
  plan->prob_a.assign(pairs, 0.0);
  plan->prob_b.assign(pairs, 0.0);
  plan->estimate_warnings.resize(pairs);
  plan->pair_warnings.resize(pairs);
  plan->stored.assign(pairs, 0);
  return plan.release();
}

}  // namespace

train_plan* create_train_plan(const problem& prob, const train_params& params) {
  return create_train_plan_from(prob, params, thread_generator());
}

train_plan* create_train_plan(const problem& prob, const train_params& params,
                              const run_options& run) {
  generator random(run.seed);
  return create_train_plan_from(prob, params, random);
}

void destroy_train_plan(train_plan* plan) { delete plan; }

long long train_item_count(const train_plan* plan) {
  return plan == nullptr ? 0 : static_cast<long long>(plan->order.size());
}

void train_run_items(const train_plan* plan, long long begin, long long end,
                     cv_item_result* results) {
  train_run_items(plan, begin, end, results, run_options{});
}

void train_run_items(const train_plan* plan, long long begin, long long end,
                     cv_item_result* results, const run_options& options) {
  begin = std::max(begin, 0LL);
  end = std::min(end, train_item_count(plan));
  const class_layout& c = plan->layout;
  auto run = [&](int i) {
    const int p = plan->order[begin + i];
    cv_item_result& result = results[i];
    result.values.clear();
    result.warnings.clear();
    double prob_a = 0;
    double prob_b = 0;
    if (plan->params.probability != 0) {
      const capture_scope capture(&result.warnings);
      generator random(plan->states[p]);
      training_context ctx;
      ctx.random = &random;
      ctx.threads = options.threads;
      estimate_pair(c, plan->params, p, prob_a, prob_b, ctx);
    }
    const size_t estimate_length = result.warnings.size();
    owned_decision d;
    {
      const capture_scope capture(&result.warnings);
      training_context ctx;
      ctx.threads = options.threads;
      d = train_pair(c, plan->params, p, ctx);
    }
    const int size = c.pair_size(p);
    result.values.resize(item_head + size);
    result.values[0] = static_cast<double>(estimate_length);
    result.values[1] = d.rho;
    result.values[2] = prob_a;
    result.values[3] = prob_b;
    result.values[4] = static_cast<double>(d.updates);
    std::copy(d.alpha.get(), d.alpha.get() + size, result.values.begin() + item_head);
  };
  if (end - begin > 1) {
    parallel_for(options.threads, static_cast<int>(end - begin), run);
  } else if (end > begin) {
    run(0);
  }
}

void train_store_results(train_plan* plan, long long begin, long long end,
                         const cv_item_result* results) {
  const class_layout& c = plan->layout;
  for (long long item = std::max(begin, 0LL); item < std::min(end, train_item_count(plan));
       ++item) {
    const cv_item_result& result = results[item - begin];
    const int p = plan->order[item];
    const size_t size = static_cast<size_t>(c.pair_size(p));
    if (result.values.size() != item_head + size) continue;
    const double length = result.values[0];
    if (!(length >= 0 && length <= static_cast<double>(result.warnings.size()))) continue;
    const size_t split = static_cast<size_t>(length);
    owned_decision& d = plan->decisions[p];
    d.alpha.reset(new double[size]);
    std::copy(result.values.begin() + item_head, result.values.end(), d.alpha.get());
    d.rho = result.values[1];
    plan->prob_a[p] = result.values[2];
    plan->prob_b[p] = result.values[3];
    d.updates = static_cast<long long>(result.values[4]);
    plan->estimate_warnings[p] = result.warnings.substr(0, split);
    plan->pair_warnings[p] = result.warnings.substr(split);
    plan->stored[p] = 1;
  }
}

model* train_assemble(train_plan* plan, std::vector<long long>* updates, assemble_code& code) {
  code = assemble_code::item_missing;
  if (plan == nullptr) return nullptr;
  for (char done : plan->stored)
    if (!done) return nullptr;
  model_guard m;
  try {
    // Assembled before any warning goes out, so that a plan that ran out of memory is left to
    // assemble again with nothing said twice.
    m.reset(assemble_classes(plan->layout, plan->params, plan->decisions, plan->prob_a,
                             plan->prob_b, updates));
    // The warnings in the order of train_model: the weights', every estimate's, every pair's.
    pass_on_warnings(plan->layout.warnings);
    for (const std::string& text : plan->estimate_warnings) pass_on_warnings(text);
    for (const std::string& text : plan->pair_warnings) pass_on_warnings(text);
  } catch (const std::bad_alloc&) {
    code = assemble_code::out_of_memory;
    return nullptr;
  }
  code = assemble_code::ok;
  return m.release();
}

model* train_assemble(train_plan* plan, std::vector<long long>* updates) {
  assemble_code ignored;
  return train_assemble(plan, updates, ignored);
}

const char* assemble_text(assemble_code code) {
  switch (code) {
    case assemble_code::ok:
      return nullptr;
    case assemble_code::item_missing:
      return "a class pair's result is missing";
    case assemble_code::out_of_memory:
      return "out of memory";
  }
  return "unknown failure";
}

model_owner train(const problem& prob, const train_params& params, status& result,
                  const training_extras& extras, const run_options& run) {
  result = status();
  try {
    const char* refusal = check_params(prob, params);
    if (refusal == nullptr) refusal = check_instance_weights(prob, params, extras.instance_weights);
    if (refusal != nullptr) {
      result.code = failure::refused;
      result.message = refusal;
      return model_owner();
    }
    // With the checks passed, train_model gives no model only when memory ran out.
    model_owner trained(train_model(prob, params, extras, run));
    if (trained) return trained;
  } catch (const std::bad_alloc&) {
  }
  result.code = failure::out_of_memory;
  result.message = "out of memory";
  return model_owner();
}

}  // namespace corvafit
