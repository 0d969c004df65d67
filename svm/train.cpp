// Model training: one decision for one-class and regression, one-against-one pairs for
// classification, assembled into a model whose support vectors point into the training set.
#include "train.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "instance_weights.h"
#include "kernel.h"
#include "local_kernel.h"
#include "parallel.h"
#include "probability.h"
#include "svm.h"

namespace svm {

namespace {

bool is_classification(int type) { return type == c_svc || type == nu_svc; }

// Truncation toward zero. Out-of-range values and NaN would be undefined behaviour in a plain
// cast; they map to INT32_MIN, which is what the hardware conversion produces for them.
int truncate_label(double target) {
  if (!(target > -2147483649.0 && target < 2147483648.0)) return INT32_MIN;
  return static_cast<int>(target);
}

// The whole training set of the local models being trained on this thread, if any.
thread_local const problem* local_training = nullptr;

bool has_class(const problem& prob, int label) {
  for (int i = 0; i < prob.count; ++i)
    if (truncate_label(prob.targets[i]) == label) return true;
  return false;
}

// Null means no reporting. Atomic because it can be set on one thread while trainings on others
// read it.
std::atomic<training_progress_callback> training_sink{nullptr};
// Set while some train_model reports; trainings nested in it (estimates, local models) stay quiet.
std::atomic<bool> reporting{false};

// The callback is loaded once into a local, so clearing it between the test and the call cannot
// lead to a call through null. train_classes calls this from inside parallel_for, so the callback
// must cope with being entered from several threads.
void report_training(const char* phase, long long done, long long total) {
  if (training_progress_callback callback = training_sink.load()) callback(phase, done, total);
}

// Owns a decision's alpha array so that every exit path releases it.
struct owned_decision {
  // One value per row of the problem trained on, in that problem's row order; assemble_classes and
  // train_run_items index it on that basis.
  std::unique_ptr<double[]> alpha;
  double rho = 0;
  long long updates = 0;
};

owned_decision run_decision(const problem& prob, const train_params& params, double cost_pos,
                            double cost_neg) {
  const pair_decision d = train_decision(prob, params, cost_pos, cost_neg);
  owned_decision out;
  out.alpha.reset(d.alpha);
  out.rho = d.rho;
  out.updates = d.updates;
  return out;
}

model* new_model(const train_params& params) {
  model* m = new model{};
  m->params = params;
  m->owns_vectors = 0;
  return m;
}

model* train_single(const problem& prob, const train_params& params,
                    std::vector<long long>* updates) {
  model* m = new_model(params);
  m->nr_class = 2;
  if (params.probability != 0 && (params.svm_type == epsilon_svr || params.svm_type == nu_svr)) {
    m->probA = new double[1];
    m->probA[0] = estimate_laplace_sigma(prob, params);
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
    return m;
  }

  const owned_decision d = run_decision(prob, params, 0.0, 0.0);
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
  return m;
}

model* train_classes(const problem& prob, const train_params& params, bool reports,
                     std::vector<long long>* updates) {
  model* m = new_model(params);
  const int count = prob.count > 0 ? prob.count : 0;

  // Labels in order of first appearance; the room doubles from 16 like the count list.
  std::vector<int> labels;
  std::vector<int> class_counts;
  labels.reserve(16);
  class_counts.reserve(16);
  std::vector<int> class_of(count);
  for (int i = 0; i < count; ++i) {
    const int label = truncate_label(prob.targets[i]);
    int j = 0;
    const int k_now = static_cast<int>(labels.size());
    while (j < k_now && labels[j] != label) ++j;
    if (j == k_now) {
      labels.push_back(label);
      class_counts.push_back(1);
    } else {
      ++class_counts[j];
    }
    class_of[i] = j;
  }
  const int k = static_cast<int>(labels.size());

  std::vector<int> start(k);
  for (int c = 1; c < k; ++c) start[c] = start[c - 1] + class_counts[c - 1];
  std::vector<const sparse_entry*> grouped(count);
  {
    std::vector<int> cursor = start;
    for (int i = 0; i < count; ++i) grouped[cursor[class_of[i]]++] = prob.rows[i];
  }

  std::vector<double> cost(k, params.C);
  for (int w = 0; w < params.weight_count && params.weight_labels && params.weight; ++w) {
    int j = 0;
    while (j < k && labels[j] != params.weight_labels[w]) ++j;
    if (j == k && local_training != nullptr) {
      // Told once: a neighbourhood without the class is common, one line per model is noise.
      if (has_class(*local_training, params.weight_labels[w])) {
        emit_warning_once(
            "warning: class label %d specified in weight is not found in the neighbourhood of "
            "some local models; the weight has no effect in those\n",
            params.weight_labels[w]);
      } else {
        emit_warning_once("warning: class label %d specified in weight is not found\n",
                          params.weight_labels[w]);
      }
    } else if (j == k) {
      emit_warning("warning: class label %d specified in weight is not found\n",
                   params.weight_labels[w]);
    } else {
      cost[j] *= params.weight[w];
    }
  }

  const int pair_count = k * (k - 1) / 2;
  std::vector<int> pair_first(pair_count);
  std::vector<int> pair_second(pair_count);
  for (int i = 0, p = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j, ++p) {
      pair_first[p] = i;
      pair_second[p] = j;
    }

  const bool probability = params.probability != 0;
  std::vector<double> prob_a(probability ? pair_count : 0);
  std::vector<double> prob_b(probability ? pair_count : 0);
  std::vector<owned_decision> decisions(pair_count);

  // One pair: its subset holds pointers into the grouped order, class i first, targets +1/-1.
  auto make_subset = [&](int p, std::vector<double>& targets,
                         std::vector<const sparse_entry*>& rows) {
    const int i = pair_first[p];
    const int j = pair_second[p];
    const int ci = class_counts[i];
    const int cj = class_counts[j];
    targets.resize(ci + cj);
    rows.resize(ci + cj);
    for (int t = 0; t < ci; ++t) {
      rows[t] = grouped[start[i] + t];
      targets[t] = +1;
    }
    for (int t = 0; t < cj; ++t) {
      rows[ci + t] = grouped[start[j] + t];
      targets[ci + t] = -1;
    }
    return problem{ci + cj, targets.data(), rows.data()};
  };
  // Worker threads see the caller's prepared vectors and kernel table too (cross-validation's
  // local models).
  const prepared_rows* prepared = active_prepared_rows();
  const local_kernel_table* table = active_local_kernel();
  auto train_pair = [&](int p) {
    const prepared_rows_scope scope(prepared);
    const local_kernel_scope table_scope(table);
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    const problem sub_prob = make_subset(p, targets, rows);
    decisions[p] = run_decision(sub_prob, params, cost[pair_first[p]], cost[pair_second[p]]);
  };

  if (probability) {
    // The estimators draw random numbers: pair p's draws must all come before pair p + 1's.
    // The trainings themselves draw nothing, so they may still run side by side afterwards.
    if (reports) report_training("probability estimates", 0, pair_count);
    for (int p = 0; p < pair_count; ++p) {
      std::vector<double> targets;
      std::vector<const sparse_entry*> rows;
      const problem sub_prob = make_subset(p, targets, rows);
      estimate_sigmoid_params(sub_prob, params, cost[pair_first[p]], cost[pair_second[p]],
                              prob_a[p], prob_b[p]);
      if (reports) report_training("probability estimates", p + 1, pair_count);
    }
  }
  std::atomic<long long> pairs_done{0};
  auto train_and_report = [&](int p) {
    train_pair(p);
    if (reports) report_training("class pairs", pairs_done.fetch_add(1) + 1, pair_count);
  };
  if (reports) report_training("class pairs", 0, pair_count);
  // Waking a team costs more than training a few dozen instances.
  if (count >= 256) {
    parallel_for(pair_count, train_and_report);
  } else {
    for (int p = 0; p < pair_count; ++p) train_and_report(p);
  }

  // Support flags in grouped order; a flag set by any pair stays set.
  std::vector<unsigned char> support(count, 0);
  for (int p = 0; p < pair_count; ++p) {
    const int i = pair_first[p];
    const int j = pair_second[p];
    const int ci = class_counts[i];
    const double* alpha = decisions[p].alpha.get();
    for (int t = 0; t < ci; ++t)
      if (std::fabs(alpha[t]) > 0) support[start[i] + t] = 1;
    for (int t = 0; t < class_counts[j]; ++t)
      if (std::fabs(alpha[ci + t]) > 0) support[start[j] + t] = 1;
  }

  m->nr_class = k;
  m->label = new int[k];
  for (int c = 0; c < k; ++c) m->label[c] = labels[c];
  m->rho = new double[pair_count];
  for (int p = 0; p < pair_count; ++p) m->rho[p] = decisions[p].rho;
  if (updates != nullptr) {
    updates->resize(pair_count);
    for (int p = 0; p < pair_count; ++p) (*updates)[p] = decisions[p].updates;
  }
  if (probability) {
    m->probA = new double[pair_count];
    m->probB = new double[pair_count];
    for (int p = 0; p < pair_count; ++p) {
      m->probA[p] = prob_a[p];
      m->probB[p] = prob_b[p];
    }
  }

  m->nr_sv = new int[k];
  int total = 0;
  for (int c = 0; c < k; ++c) {
    int n = 0;
    for (int t = 0; t < class_counts[c]; ++t) n += support[start[c] + t];
    m->nr_sv[c] = n;
    total += n;
  }
  trace("Total nSV = %d\n", total);

  m->total_sv = total;
  m->SV = new const sparse_entry*[total];
  for (int t = 0, next = 0; t < count; ++t)
    if (support[t]) m->SV[next++] = grouped[t];

  std::vector<int> sv_start(k);
  for (int c = 1; c < k; ++c) sv_start[c] = sv_start[c - 1] + m->nr_sv[c - 1];

  const int rows = k > 0 ? k - 1 : 0;
  m->coef = new double*[rows];
  for (int r = 0; r < rows; ++r) m->coef[r] = new double[total]();
  for (int p = 0; p < pair_count; ++p) {
    const int i = pair_first[p];
    const int j = pair_second[p];
    const int ci = class_counts[i];
    const double* alpha = decisions[p].alpha.get();
    int cursor = sv_start[i];
    for (int t = 0; t < ci; ++t)
      if (support[start[i] + t]) m->coef[j - 1][cursor++] = alpha[t];
    cursor = sv_start[j];
    for (int t = 0; t < class_counts[j]; ++t)
      if (support[start[j] + t]) m->coef[i][cursor++] = alpha[ci + t];
  }
  return m;
}

}  // namespace

local_training_scope::local_training_scope(const problem& whole) : saved_(local_training) {
  local_training = &whole;
}

local_training_scope::~local_training_scope() { local_training = saved_; }

// Null turns reporting off. A running training that reports picks up the new callback at its next
// report; one that started without a callback stays quiet, as that was settled at its start.
void set_training_progress_callback(training_progress_callback callback) {
  training_sink.store(callback);
}

model* train_model(const problem& prob, const train_params& params) {
  return train_model(prob, params, training_extras{});
}

// Returns the reason the weights are refused, or null if they can be used. weights must hold
// prob.count values.
const char* check_instance_weights(const problem& prob, const train_params& params,
                                   const double* weights) {
  if (weights == nullptr) return nullptr;
  if (params.svm_type != c_svc && params.svm_type != epsilon_svr)
    return "instance weights need a formulation bounded by C (C-SVC or epsilon-SVR)";
  instance_weights seen;
  for (int i = 0; i < prob.count; ++i) {
    if (!std::isfinite(weights[i]) || weights[i] < 0)
      return "an instance weight is negative or not finite";
    // Weights are looked up by row pointer, so two rows sharing one vector could not be told apart
    // later.
    if (!seen.add(prob.rows[i], weights[i]))
      return "rows that share one vector have different instance weights";
  }
  // An empty set passes, since it has no weight that could be positive.
  bool any = prob.count <= 0;
  for (int i = 0; i < prob.count && !any; ++i) any = weights[i] > 0;
  if (!any) return "every instance weight is 0";
  return nullptr;
}

model* train_model(const problem& prob, const train_params& params,
                   const training_extras& extras) {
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
  const instance_weights_scope weighted(extras.instance_weights != nullptr
                                            ? &weights
                                            : active_instance_weights());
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
    return train_classes(kept, params, outermost, extras.updates);
  if (outermost) report_training("training", 0, 1);
  model* m = train_single(kept, params, extras.updates);
  if (outermost) report_training("training", 1, 1);
  return m;
}

}  // namespace svm
