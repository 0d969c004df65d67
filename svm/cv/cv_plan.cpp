// Cross-validation as independent work items. A plan holds what every point shares (the fold
// permutation, the self-kernel values of each kernel setting); an item is one held-out instance
// of one point (one fold of one point for a global plan), or a whole point where the generator
// is drawn inside.
#include "cv/cv_plan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/parallel.h"
#include "base/run_context.h"
#include "cv/folds.h"
#include "kernel/kernel.h"
#include "kernel/kernel_values.h"
#include "kernel/local_kernel.h"
#include "train/formulations.h"

namespace corvafit {

namespace {

bool uses_gamma(int kernel) { return kernel == polynomial || kernel == rbf || kernel == sigmoid; }

// Classification with probability trains one model per fold, whose sigmoid estimates draw;
// regression with probability draws in every local training (its Laplace scale). Either way
// the draws of a point follow one fixed order, so the point is one item.
bool point_draws(const train_params& params) {
  // The linear solver and the landmarks draw in every training.
  if (params.solver == linear_solver || params.landmarks > 0) return true;
  return params.probability != 0 && params.svm_type != one_class;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using model_ptr = model_owner;

}  // namespace

// Points with the same kernel setting: their distances, and so their neighbour orders, agree.
struct cv_group {
  std::vector<int> points;
  train_params kernel_params;
  std::vector<double> self_kernel;  // K(a, a) of the instance at each permuted position
  long long first_item = 0;
};

struct cv_plan {
  problem prob{};
  train_params params{};
  int fold_count = 0;
  int kind = local_cv;
  std::vector<int> perm;
  // The folds that hold instances, in fold order: run r is the permuted positions
  // [fold_start[r], fold_start[r + 1]). Empty folds (more folds than instances, or stratified
  // ones) predict nothing and are left out.
  std::vector<int64_t> fold_start;
  int fold_runs = 0;
  uint32_t state_after_permutation = 0;
  bool whole_points = false;
  std::vector<cv_point> points;
  std::vector<cv_group> groups;
  std::vector<int> group_of_point;
  // Data whose every value is exactly 1, as bit sets by permuted position: a squared distance is
  // then the size of the symmetric difference and a dot product that of the intersection, exact
  // counts, so the merge's bits. Empty otherwise.
  bit_rows ones;
  // By position: the first held-out position of the same fold whose vector is identical, so
  // that both have one neighbour list, one local model and one prediction; -1 for none.
  std::vector<int> twin;
  long long item_count = 0;
  std::vector<std::vector<double>> predictions;
  // Held-out scores (see cv_point_scores): the classes they refer to, their number per
  // instance, and by point score_width values per instance.
  std::vector<double> score_classes;
  int score_width = 0;
  std::vector<std::vector<double>> scores;
  // Warnings by point, tagged with the item they came from; most runs have none.
  std::vector<std::vector<std::pair<long long, std::string>>> warnings;
  // Norms, summaries and dense copy of prob's vectors for the local models' evaluators; the
  // copy is in permuted order, feature by feature, for data dense enough that a distance row is
  // a run of independent sums over whole features.
  std::unique_ptr<prepared_rows> prepared;
  // The weights on C of the training whose cross-validation this is (the Laplace scale of a
  // weighted regression), or null.
  const instance_weights* weights = nullptr;
};

namespace {

train_params point_params(const cv_plan& plan, int point) {
  train_params p = plan.params;
  p.C = plan.points[point].C;
  p.gamma = plan.points[point].gamma;
  p.ratio = plan.points[point].ratio;
  return p;
}

// The prediction of x, as predict gives it, and the plan's scores of it into `scores`.
double predict_scored(const cv_plan& plan, const model* m, const sparse_entry* x, double* scores) {
  const int width = plan.score_width;
  if (width == 0) return predict(m, x);
  const std::vector<double>& classes = plan.score_classes;
  const int k = m->nr_class;
  if (plan.params.probability != 0) {
    std::vector<double> estimates(std::max(1, k));
    const double value = predict_probability(m, x, estimates.data());
    std::fill(scores, scores + width, 0.0);
    for (int c = 0; c < k; ++c)
      for (int j = 0; j < width; ++j)
        if (classes[j] == m->label[c]) scores[j] = estimates[c];
    return value;
  }
  if (k != 2) {
    const double value = predict(m, x);
    scores[0] = value == classes[0] ? INFINITY : -INFINITY;
    return value;
  }
  double decision = 0;
  decision_values(m, x, &decision);
  // The vote of predict for two classes.
  const double value = decision > 0 ? m->label[0] : m->label[1];
  scores[0] = m->label[0] == classes[0] ? decision : -decision;
  return value;
}

// predict_scored for n instances at once.
void predict_scored_batch(const cv_plan& plan, const model& m, const prepared_model& prepared,
                          int n, const sparse_entry* const* x, double* values, double* scores,
                          const run_options& run) {
  const int width = plan.score_width;
  const std::vector<double>& classes = plan.score_classes;
  const int k = m.nr_class;
  if (width == 0) {
    predict_batch(&prepared, n, x, values, run);
    return;
  }
  if (plan.params.probability != 0) {
    const int stride = std::max(1, k);
    std::vector<double> estimates(static_cast<size_t>(n) * static_cast<size_t>(stride));
    predict_probability_batch(&prepared, n, x, values, estimates.data(), run);
    for (int i = 0; i < n; ++i) {
      double* row = scores + static_cast<size_t>(i) * width;
      const double* e = estimates.data() + static_cast<size_t>(i) * stride;
      std::fill(row, row + width, 0.0);
      for (int c = 0; c < k; ++c)
        for (int j = 0; j < width; ++j)
          if (classes[j] == m.label[c]) row[j] = e[c];
    }
    return;
  }
  if (k != 2) {
    predict_batch(&prepared, n, x, values, run);
    for (int i = 0; i < n; ++i) scores[i] = values[i] == classes[0] ? INFINITY : -INFINITY;
    return;
  }
  decision_values_batch(&prepared, n, x, scores, run);
  for (int i = 0; i < n; ++i) {
    const double decision = scores[i];
    values[i] = decision > 0 ? m.label[0] : m.label[1];
    scores[i] = m.label[0] == classes[0] ? decision : -decision;
  }
}

// Counts predicted instances and reports about every count/200 of them; a total of 0 (a range
// of items, whose instances the caller counts) reports every one.
class progress_meter {
 public:
  progress_meter(bool enabled, long long total)
      : enabled_(enabled && total >= 0), total_(total), step_(total / 200 > 0 ? total / 200 : 1) {}
  void instance_done() {
    if (!enabled_) return;
    const long long done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (done % step_ == 0 || done == total_) report_progress(done, total_);
  }

 private:
  bool enabled_;
  long long total_;
  long long step_;
  std::atomic<long long> done_{0};
};

// Per-thread working memory of one held-out instance, handed out from a pool so that a
// cross-validation nested inside a local training never reuses the outer call's buffers.
struct local_scratch {
  std::vector<keyed_neighbour> list;
  std::vector<keyed_neighbour> selection;
  std::vector<double> row;
  std::vector<double> targets;
  std::vector<const sparse_entry*> rows;
  local_kernel_table table;
};

class scratch_pool {
 public:
  std::unique_ptr<local_scratch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<local_scratch>();
    std::unique_ptr<local_scratch> s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::unique_ptr<local_scratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<local_scratch>> free_;
};

// What a run of items shares besides the plan.
struct run_context {
  const cv_plan& plan;
  progress_meter& progress;
  scratch_pool& scratch;
  int threads;  // the run's worker threads, 0 for thread_count()
};

fold_range fold_at(const cv_plan& plan, int run) {
  return {plan.fold_start[run], plan.fold_start[run + 1]};
}

// The fold whose held-out positions contain position p.
fold_range fold_of_position(const cv_plan& plan, int p) {
  const auto it = std::upper_bound(plan.fold_start.begin(), plan.fold_start.end(), int64_t{p});
  return fold_at(plan, static_cast<int>(it - plan.fold_start.begin()) - 1);
}

// Instance at place k of a fold's training part: the permutation without the held-out run.
int training_instance(const cv_plan& plan, const fold_range& fold, int k) {
  return plan.perm[k < fold.begin ? k : k + (fold.end - fold.begin)];
}

int training_count(const cv_plan& plan, const fold_range& fold) {
  return plan.prob.count - static_cast<int>(fold.end - fold.begin);
}

// The distances of the fold's training part, in its order, from the instance at position hp:
// dist(a, b) = K(b, b) + (K(a, a) - 2 K(a, b)).
void distance_row(const cv_plan& plan, const cv_group& group, const fold_range& fold, int hp,
                  std::vector<double>& row) {
  const int count = plan.prob.count;
  const int begin = static_cast<int>(fold.begin);
  const int held = static_cast<int>(fold.end - fold.begin);
  const int n = count - held;
  row.resize(n);
  if (!plan.ones.bits.empty()) {
    bit_kernel_row(plan.ones, group.kernel_params, hp, 0, begin, row.data());
    bit_kernel_row(plan.ones, group.kernel_params, hp, begin + held, count, row.data() + begin);
  } else if (!plan.prepared->dense().empty()) {
    const double* dense = plan.prepared->dense().data();
    const size_t n_all = static_cast<size_t>(count);
    const int width = plan.prepared->dense_width();
    dense_kernel_row(dense, n_all, width, group.kernel_params, hp, 0, begin, row.data());
    dense_kernel_row(dense, n_all, width, group.kernel_params, hp, begin + held, count,
                     row.data() + begin);
  } else {
    const sparse_entry* x = plan.prob.rows[plan.perm[hp]];
    for (int k = 0; k < n; ++k)
      row[k] =
          kernel_value(x, plan.prob.rows[training_instance(plan, fold, k)], group.kernel_params);
  }
  const double self = group.self_kernel[hp];
  const double* self_of = group.self_kernel.data();
  for (int k = 0; k < begin; ++k) row[k] = self_of[k] + (self - 2 * row[k]);
  for (int k = begin; k < n; ++k) row[k] = self_of[k + held] + (self - 2 * row[k]);
}

// The `keep` nearest of the fold's training part to the instance at position hp, nearest
// first, as places in the training part. Only fold-training instances can enter a
// neighbourhood, and their stable order is the one that the list of every instance would have.
void nearest_neighbours(const cv_plan& plan, const cv_group& group, const fold_range& fold, int hp,
                        int keep, local_scratch& s) {
  distance_row(plan, group, fold, hp, s.row);
  const int n = static_cast<int>(s.row.size());
  s.list.resize(n);
  for (int k = 0; k < n; ++k) s.list[k] = keyed_neighbour{distance_key(s.row[k]), k};
  select_nearest_keys(s.list, keep, s.selection);
}

// Trains on the first m of the sorted list and predicts instance h.
// The table, when set, holds the kernel values of exactly these neighbours; `random` is the
// point's generator where the training draws.
double predict_locally(const cv_plan& plan, const fold_range& fold, int h, int m,
                       const train_params& params, local_scratch& s, double* scores,
                       generator* random, const local_kernel_table* table, int threads) {
  s.targets.resize(m);
  s.rows.resize(m);
  for (int t = 0; t < m; ++t) {
    const int b = training_instance(plan, fold, s.list[t].position);
    s.targets[t] = plan.prob.targets[b];
    s.rows[t] = plan.prob.rows[b];
  }
  const problem local{m, s.targets.data(), s.rows.data()};
  training_context ctx;
  ctx.random = random;
  ctx.prepared = plan.prepared.get();
  ctx.table = table;
  ctx.weights = plan.weights;
  ctx.local_whole = &plan.prob;
  ctx.threads = threads;
  const model_ptr submodel(train_in(local, params, training_extras{}, ctx));
  return predict_scored(plan, submodel.get(), plan.prob.rows[h], scores);
}

// One model on the whole training part of the fold predicts every held-out instance: the
// probability path of classification, and every fold of a global plan. values[i] and the
// score_width scores at scores[i * score_width] receive the prediction of the instance at
// held-out place i. A training that draws stays on this thread; the predictions may spread.
void global_fold(const run_context& ctx, const train_params& params, const fold_range& fold,
                 double* values, double* scores, generator* random) {
  const cv_plan& plan = ctx.plan;
  const int n = training_count(plan, fold);
  std::vector<double> targets(n);
  std::vector<const sparse_entry*> rows(n);
  for (int k = 0; k < n; ++k) {
    const int b = training_instance(plan, fold, k);
    targets[k] = plan.prob.targets[b];
    rows[k] = plan.prob.rows[b];
  }
  const problem part{n, targets.data(), rows.data()};
  training_context inner;
  inner.random = random;
  inner.weights = plan.weights;
  inner.threads = ctx.threads;
  const model_ptr submodel(train_in(part, params, training_extras{}, inner));
  const int begin = static_cast<int>(fold.begin);
  const int held = static_cast<int>(fold.end - fold.begin);
  // Every held-out prediction through the batch path, which gives predict's bits (and those of
  // the scores below) at a fraction of the work of one instance at a time.
  std::vector<const sparse_entry*> held_rows(held);
  for (int i = 0; i < held; ++i) held_rows[i] = plan.prob.rows[plan.perm[begin + i]];
  const prepared_model_owner prepared(prepare_model(submodel.get()));
  run_options run;
  run.threads = ctx.threads;
  predict_scored_batch(plan, *submodel, *prepared, held, held_rows.data(), values, scores, run);
  for (int i = 0; i < held; ++i) ctx.progress.instance_done();
}

// A whole point, folds in order, from the generator state right after the permutation; the
// state it ends in is returned.
uint32_t run_point(const run_context& ctx, int point, cv_item_result& result) {
  const cv_plan& plan = ctx.plan;
  const int count = plan.prob.count;
  const train_params params = point_params(plan, point);
  const cv_group& group = plan.groups[plan.group_of_point[point]];
  const bool one_model_per_fold = is_classification(params.svm_type) || plan.kind == global_cv;
  const auto width = static_cast<size_t>(plan.score_width);
  result.values.assign(count, 0.0);
  result.scores.assign(static_cast<size_t>(count) * width, 0.0);
  const capture_scope capture(&result.warnings);
  generator random(plan.state_after_permutation);
  std::unique_ptr<local_scratch> s = ctx.scratch.take();
  std::vector<double> held_values, held_scores;
  for (int p = 0; p < count;) {
    const fold_range fold = fold_of_position(plan, p);
    p = static_cast<int>(fold.end);
    if (one_model_per_fold) {
      const auto held = static_cast<size_t>(fold.end - fold.begin);
      held_values.resize(held);
      held_scores.resize(held * width);
      global_fold(ctx, params, fold, held_values.data(), held_scores.data(), &random);
      for (int64_t q = fold.begin; q < fold.end; ++q) {
        const auto i = static_cast<size_t>(q - fold.begin);
        const auto h = static_cast<size_t>(plan.perm[q]);
        result.values[h] = held_values[i];
        std::copy_n(held_scores.begin() + i * width, width, result.scores.begin() + h * width);
      }
      continue;
    }
    // Each local training draws for its own folds: the held-out order is the draw order.
    const int m = neighbourhood_size(training_count(plan, fold), params.ratio);
    for (int64_t q = fold.begin; q < fold.end; ++q) {
      const int h = plan.perm[q];
      nearest_neighbours(plan, group, fold, static_cast<int>(q), m, *s);
      result.values[h] =
          predict_locally(plan, fold, h, m, params, *s,
                          result.scores.data() + static_cast<size_t>(h) * plan.score_width, &random,
                          nullptr, ctx.threads);
      ctx.progress.instance_done();
    }
  }
  ctx.scratch.give(std::move(s));
  return random.state();
}

// Items [first, last) of one group at one held-out position, that is, consecutive points of the
// group: one neighbour search serves them all, since a larger neighbourhood extends a smaller
// one's sorted prefix.
struct instance_unit {
  int group;
  int position;
  int first_slot;  // index into the group's points
  int last_slot;
  long long first_item;
};

// Largest neighbourhood whose kernel table a unit keeps: 16 MB of floats on each thread, so
// that memory stays bounded whatever the ratio.
constexpr int max_table_size = 2048;

// Whether the trainings of the unit's points with neighbourhood m share one kernel table: two
// or more of them train on exactly the same neighbours.
bool shares_table(const cv_plan& plan, const instance_unit& unit, int n, int m) {
  if (m > max_table_size) return false;
  const cv_group& group = plan.groups[unit.group];
  int trainings = 0;
  for (int slot = unit.first_slot; slot < unit.last_slot; ++slot)
    trainings += neighbourhood_size(n, plan.points[group.points[slot]].ratio) == m;
  return trainings >= 2;
}

void run_unit(const run_context& ctx, const instance_unit& unit, cv_item_result* results) {
  const cv_plan& plan = ctx.plan;
  const cv_group& group = plan.groups[unit.group];
  const fold_range fold = fold_of_position(plan, unit.position);
  const int n = training_count(plan, fold);
  const int h = plan.perm[unit.position];
  int keep = 0;
  for (int slot = unit.first_slot; slot < unit.last_slot; ++slot)
    keep = std::max(keep, neighbourhood_size(n, plan.points[group.points[slot]].ratio));

  std::unique_ptr<local_scratch> s = ctx.scratch.take();
  nearest_neighbours(plan, group, fold, unit.position, keep, *s);
  int table_m = -1;  // the neighbourhood the table was last set up for in this unit
  for (int slot = unit.first_slot; slot < unit.last_slot; ++slot) {
    const int point = group.points[slot];
    const train_params params = point_params(plan, point);
    cv_item_result& result = results[unit.first_item + (slot - unit.first_slot)];
    const capture_scope capture(&result.warnings);
    const int m = neighbourhood_size(n, params.ratio);
    const bool shared = shares_table(plan, unit, n, m);
    if (shared && m != table_m) {
      s->rows.resize(m);
      for (int t = 0; t < m; ++t)
        s->rows[t] = plan.prob.rows[training_instance(plan, fold, s->list[t].position)];
      s->table.reset(m, s->rows.data(), group.kernel_params, plan.prepared.get());
      table_m = m;
    }
    result.scores.assign(plan.score_width, 0.0);
    // These trainings draw nothing (point_draws): no generator.
    result.values.assign(1, predict_locally(plan, fold, h, m, params, *s, result.scores.data(),
                                            nullptr, shared ? &s->table : nullptr, ctx.threads));
    ctx.progress.instance_done();
  }
  ctx.scratch.give(std::move(s));
}

// Cuts items [begin, end) of a per-instance plan into units; unit.first_item is relative to
// begin.
std::vector<instance_unit> units_of(const cv_plan& plan, long long begin, long long end) {
  std::vector<instance_unit> units;
  long long item = begin;
  while (item < end) {
    const auto it =
        std::upper_bound(plan.groups.begin(), plan.groups.end(), item,
                         [](long long value, const cv_group& g) { return value < g.first_item; });
    const int g = static_cast<int>(it - plan.groups.begin()) - 1;
    const cv_group& group = plan.groups[g];
    const long long width = static_cast<long long>(group.points.size());
    const long long local = item - group.first_item;
    const int position = static_cast<int>(local / width);
    const int first_slot = static_cast<int>(local % width);
    const long long group_end = group.first_item + width * plan.prob.count;
    const long long unit_end = std::min({end, group_end, item + (width - first_slot)});
    units.push_back(instance_unit{g, position, first_slot,
                                  first_slot + static_cast<int>(unit_end - item), item - begin});
    item = unit_end;
  }
  return units;
}

// Distances, then local trainings whose cost grows about as m squared.
double unit_work(const cv_plan& plan, const instance_unit& unit) {
  const fold_range fold = fold_of_position(plan, unit.position);
  const int n = training_count(plan, fold);
  double work = n;
  const cv_group& group = plan.groups[unit.group];
  for (int slot = unit.first_slot; slot < unit.last_slot; ++slot) {
    const double m = neighbourhood_size(n, plan.points[group.points[slot]].ratio);
    work += m * m;
  }
  return work;
}

// Items [begin, end) of a global plan whose trainings draw nothing: item i is fold run
// i % fold_runs of point i / fold_runs, each fold one training, side by side.
void run_fold_items(const run_context& ctx, long long begin, long long end,
                    cv_item_result* results) {
  const cv_plan& plan = ctx.plan;
  const int n = static_cast<int>(end - begin);
  double work = 0;
  for (long long item = begin; item < end; ++item) {
    const double part =
        training_count(plan, fold_at(plan, static_cast<int>(item % plan.fold_runs)));
    work += part * part;
  }
  auto item = [&](int i) {
    const long long index = begin + i;
    const fold_range fold = fold_at(plan, static_cast<int>(index % plan.fold_runs));
    cv_item_result& result = results[i];
    const capture_scope capture(&result.warnings);
    const auto held = static_cast<size_t>(fold.end - fold.begin);
    result.values.assign(held, 0.0);
    result.scores.assign(held * static_cast<size_t>(plan.score_width), 0.0);
    global_fold(ctx, point_params(plan, static_cast<int>(index / plan.fold_runs)), fold,
                result.values.data(), result.scores.data(), nullptr);
  };
  // Fewer folds than threads leave threads idle beside single-threaded trainings, and so do
  // folds that do not share out evenly (five on four threads take two trainings' time, the second
  // on one thread): the folds then go one after the other, each training spreading its class
  // pairs or its columns over every thread.
  const int threads = loop_threads(ctx.threads);
  const int rounds = threads > 0 ? (n + threads - 1) / threads : n;
  const bool even = static_cast<double>(rounds) * threads <= 1.15 * n;
  if (n > 1 && n >= threads && even && work >= parallel_work_threshold()) {
    parallel_for(ctx.threads, n, item);
  } else {
    for (int i = 0; i < n; ++i) item(i);
  }
}

// Runs items [begin, end); returns the generator state the last whole point ended in, or
// `start` when no item draws.
uint32_t run_items(const run_context& ctx, long long begin, long long end, cv_item_result* results,
                   uint32_t start) {
  const cv_plan& plan = ctx.plan;
  uint32_t end_state = start;
  if (begin >= end) return end_state;
  if (plan.whole_points) {
    const int n = static_cast<int>(end - begin);
    std::vector<uint32_t> states(n);
    auto item = [&](int i) { states[i] = run_point(ctx, static_cast<int>(begin + i), results[i]); };
    if (n > 1) {
      parallel_for(ctx.threads, n, item);
    } else {
      item(0);
    }
    return states[n - 1];
  }
  if (plan.kind == global_cv) {
    run_fold_items(ctx, begin, end, results);
    return end_state;
  }
  std::vector<instance_unit> leaders;
  std::vector<std::pair<instance_unit, long long>> followers;  // with the leader's first item
  double work = 0;
  for (const instance_unit& unit : units_of(plan, begin, end)) {
    const int twin = plan.twin[unit.position];
    if (twin >= 0) {
      const cv_group& group = plan.groups[unit.group];
      const long long source = group.first_item +
                               static_cast<long long>(twin) * group.points.size() +
                               unit.first_slot - begin;
      if (source >= 0) {
        followers.emplace_back(unit, source);
        continue;
      }
    }
    leaders.push_back(unit);
    work += unit_work(plan, unit);
  }
  auto unit = [&](int u) { run_unit(ctx, leaders[u], results); };
  const int n = static_cast<int>(leaders.size());
  if (work < parallel_work_threshold()) {
    for (int u = 0; u < n; ++u) unit(u);
  } else {
    parallel_for(ctx.threads, n, unit);
  }
  // Identical vectors in one fold: identical distances, neighbours, local model and prediction.
  for (const auto& [follower, source] : followers) {
    for (int slot = 0; slot < follower.last_slot - follower.first_slot; ++slot) {
      results[follower.first_item + slot] = results[source + slot];
      ctx.progress.instance_done();
    }
  }
  return end_state;
}

void compute_self_kernel(const problem& prob, const std::vector<int>& perm, cv_group& group,
                         int threads) {
  const int count = prob.count;
  group.self_kernel.resize(count);
  constexpr int chunk = 4096;
  const auto self_chunk = [&](int c) {
    const int first = c * chunk;
    const int last = count - first < chunk ? count : first + chunk;
    for (int q = first; q < last; ++q) {
      const sparse_entry* x = prob.rows[perm[q]];
      group.self_kernel[q] = kernel_value(x, x, group.kernel_params);
    }
  };
  const int chunks = count / chunk + (count % chunk != 0);
  if (chunks > 1) {
    parallel_for(threads, chunks, self_chunk);
  } else if (chunks == 1) {
    self_chunk(0);
  }
}

// Whether any item looks for neighbours: only the local models of a local plan do.
bool searches_neighbours(const cv_plan& plan) {
  if (plan.kind == global_cv) return false;
  return !(plan.whole_points && is_classification(plan.params.svm_type));
}

// Points in order of first appearance of their kernel setting; only gamma can differ between
// points, and only kernels that use it tell settings apart.
void form_groups(cv_plan& plan, int threads) {
  const int point_count = static_cast<int>(plan.points.size());
  plan.group_of_point.assign(point_count, -1);
  for (int point = 0; point < point_count; ++point) {
    int g = 0;
    const int groups = static_cast<int>(plan.groups.size());
    while (g < groups && uses_gamma(plan.params.kernel_type) &&
           !same_bits(plan.groups[g].kernel_params.gamma, plan.points[point].gamma))
      ++g;
    if (g == groups) {
      plan.groups.emplace_back();
      plan.groups.back().kernel_params = point_params(plan, point);
    }
    plan.groups[g].points.push_back(point);
    plan.group_of_point[point] = g;
  }
  if (plan.prob.count <= 0 || plan.fold_count < 1 || !searches_neighbours(plan)) return;
  for (cv_group& group : plan.groups) compute_self_kernel(plan.prob, plan.perm, group, threads);
}

constexpr int64_t dense_layout_max_slots = int64_t{1} << 27;
constexpr int ones_max_words = 1024;

// True when every vector is ascending with values of exactly 1; then fills plan.ones.
bool build_bit_layout(cv_plan& plan) {
  const int count = plan.prob.count;
  int largest = -1;
  for (int a = 0; a < count; ++a) {
    int32_t previous = -1;
    for (const sparse_entry* p = plan.prob.rows[a]; p->feature_index != -1; ++p) {
      if (p->feature_index <= previous || !same_bits(p->feature_value, 1.0)) return false;
      previous = p->feature_index;
    }
    largest = std::max(largest, previous);
  }
  const int64_t words = (int64_t{largest} + 64) / 64;
  if (largest < 0 || words > ones_max_words || words * count > dense_layout_max_slots) return false;
  bit_rows& d = plan.ones;
  d.words = static_cast<int>(words);
  d.bits.assign(static_cast<size_t>(words) * static_cast<size_t>(count), 0);
  d.sizes.assign(count, 0);
  for (int q = 0; q < count; ++q) {
    uint64_t* to = d.bits.data() + static_cast<size_t>(q) * static_cast<size_t>(words);
    for (const sparse_entry* p = plan.prob.rows[plan.perm[q]]; p->feature_index != -1; ++p) {
      to[p->feature_index / 64] |= uint64_t{1} << (p->feature_index % 64);
      ++d.sizes[q];
    }
  }
  return true;
}

bool same_vector(const sparse_entry* u, const sparse_entry* v) {
  for (;; ++u, ++v) {
    if (u->feature_index != v->feature_index) return false;
    if (u->feature_index == -1) return true;
    if (!same_bits(u->feature_value, v->feature_value)) return false;
  }
}

uint64_t vector_hash(const sparse_entry* u) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (; u->feature_index != -1; ++u) {
    uint64_t bits;
    std::memcpy(&bits, &u->feature_value, sizeof bits);
    h = (h ^ static_cast<uint32_t>(u->feature_index)) * 0x100000001b3ULL;
    h = (h ^ bits) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  return h;
}

void find_twins(cv_plan& plan) {
  const int count = plan.prob.count;
  plan.twin.assign(count, -1);
  std::unordered_multimap<uint64_t, int> first_seen;
  for (int p = 0; p < count;) {
    const fold_range fold = fold_of_position(plan, p);
    p = static_cast<int>(fold.end);
    first_seen.clear();
    for (int q = static_cast<int>(fold.begin); q < p; ++q) {
      const sparse_entry* x = plan.prob.rows[plan.perm[q]];
      const uint64_t h = vector_hash(x);
      const auto [lo, hi] = first_seen.equal_range(h);
      for (auto it = lo; it != hi; ++it) {
        if (same_vector(x, plan.prob.rows[plan.perm[it->second]])) {
          plan.twin[q] = it->second;
          break;
        }
      }
      if (plan.twin[q] < 0) first_seen.emplace(h, q);
    }
  }
}

// Labels as training groups them: truncated, in order of first appearance.
void choose_scores(cv_plan& plan) {
  if (!is_classification(plan.params.svm_type)) return;
  std::vector<double>& classes = plan.score_classes;
  for (int i = 0; i < plan.prob.count; ++i) {
    const double t = plan.prob.targets[i];
    const double label = label_fits_int(t) ? std::trunc(t) : INT32_MIN;
    if (std::find(classes.begin(), classes.end(), label) == classes.end()) classes.push_back(label);
  }
  const int k = static_cast<int>(classes.size());
  plan.score_width = plan.params.probability != 0 ? k : k == 2 ? 1 : 0;
}

void form_folds(cv_plan& plan, bool stratified) {
  if (plan.prob.count <= 0 || plan.fold_count < 1) return;
  plan.fold_start = stratified ? stratify_folds(plan.perm, plan.prob.targets, plan.fold_count)
                               : plain_folds(plan.prob.count, plan.fold_count);
  plan.fold_runs = static_cast<int>(plan.fold_start.size()) - 1;
}

void number_items(cv_plan& plan) {
  if (plan.prob.count <= 0 || plan.fold_count < 1) return;
  if (plan.whole_points) {
    plan.item_count = static_cast<long long>(plan.points.size());
    return;
  }
  if (plan.kind == global_cv) {
    plan.item_count = static_cast<long long>(plan.points.size()) * plan.fold_runs;
    return;
  }
  long long next = 0;
  for (cv_group& group : plan.groups) {
    group.first_item = next;
    next += static_cast<long long>(group.points.size()) * plan.prob.count;
  }
  plan.item_count = next;
}

}  // namespace

cv_plan* create_cv_plan(const problem& prob, const train_params& params, int fold_count,
                        const cv_point* points, int point_count) {
  return create_cv_plan_with(prob, params, fold_count, points, point_count, cv_options{});
}

cv_plan* create_cv_plan_with(const problem& prob, const train_params& params, int fold_count,
                             const cv_point* points, int point_count, const cv_options& options) {
  run_source source;
  return create_plan_in(prob, params, fold_count, points, point_count, options, source.ctx);
}

cv_plan* create_cv_plan_with(const problem& prob, const train_params& params, int fold_count,
                             const cv_point* points, int point_count, const cv_options& options,
                             const run_options& run) {
  run_source source(run);
  return create_plan_in(prob, params, fold_count, points, point_count, options, source.ctx);
}

cv_plan* create_plan_in(const problem& prob, const train_params& params, int fold_count,
                        const cv_point* points, int point_count, const cv_options& options,
                        const training_context& ctx) {
  auto plan = std::make_unique<cv_plan>();
  plan->weights = ctx.weights;
  plan->prob = prob;
  plan->params = params;
  plan->fold_count = fold_count;
  plan->kind = options.kind == global_cv ? global_cv : local_cv;
  plan->perm = draw_permutation(prob.count, *ctx.random);
  plan->state_after_permutation = ctx.random->state();
  form_folds(*plan, options.stratified != 0 && is_classification(params.svm_type));
  plan->whole_points = point_draws(params);
  if (point_count > 0) plan->points.assign(points, points + point_count);
  form_groups(*plan, ctx.threads);
  number_items(*plan);
  const bool searches = plan->item_count > 0 && searches_neighbours(*plan);
  if (searches) {
    plan->prepared = std::make_unique<prepared_rows>(prob.count, prob.rows, plan->perm.data());
    build_bit_layout(*plan);
  }
  if (searches && !plan->whole_points) find_twins(*plan);
  plan->predictions.resize(plan->points.size());
  plan->warnings.resize(plan->points.size());
  plan->scores.resize(plan->points.size());
  choose_scores(*plan);
  return plan.release();
}

void destroy_cv_plan(cv_plan* plan) { delete plan; }

long long cv_item_count(const cv_plan* plan) { return plan->item_count; }

void cv_run_items(const cv_plan* plan, long long begin, long long end, cv_item_result* results) {
  cv_run_items(plan, begin, end, results, run_options{});
}

void cv_run_items(const cv_plan* plan, long long begin, long long end, cv_item_result* results,
                  const run_options& run) {
  begin = std::max(begin, 0LL);
  end = std::min(end, plan->item_count);
  progress_meter progress(progress_wanted(), 0);
  scratch_pool scratch;
  const run_context ctx{*plan, progress, scratch, run.threads};
  run_items(ctx, begin, end, results, plan->state_after_permutation);
}

namespace {

// What an item predicts: every instance of a point, one fold of it, or one instance.
struct item_target {
  int point;
  int instance = -1;  // -1: not a single instance
  int fold = -1;      // -1: not a single fold (else its run)
};

item_target target_of(const cv_plan& plan, long long item) {
  if (plan.whole_points) return {static_cast<int>(item)};
  if (plan.kind == global_cv)
    return {static_cast<int>(item / plan.fold_runs), -1, static_cast<int>(item % plan.fold_runs)};
  const auto it =
      std::upper_bound(plan.groups.begin(), plan.groups.end(), item,
                       [](long long value, const cv_group& g) { return value < g.first_item; });
  const cv_group& group = *(it - 1);
  const long long width = static_cast<long long>(group.points.size());
  const long long local = item - group.first_item;
  return {group.points[local % width], plan.perm[local / width]};
}

}  // namespace

void cv_store_results(cv_plan* plan, long long begin, long long end,
                      const cv_item_result* results) {
  const int count = plan->prob.count;
  for (long long item = std::max(begin, 0LL); item < std::min(end, plan->item_count); ++item) {
    const cv_item_result& result = results[item - begin];
    const item_target target = target_of(*plan, item);
    const int point = target.point;
    const int instance = target.instance;
    std::vector<double>& predictions = plan->predictions[point];
    if (predictions.empty()) predictions.assign(count, 0.0);
    const auto width = static_cast<size_t>(plan->score_width);
    std::vector<double>& scores = plan->scores[point];
    if (scores.empty()) scores.assign(count * width, 0.0);
    if (target.fold >= 0) {
      const fold_range fold = fold_at(*plan, target.fold);
      const auto held = static_cast<size_t>(fold.end - fold.begin);
      if (result.values.size() == held && result.scores.size() == held * width)
        for (int64_t q = fold.begin; q < fold.end; ++q) {
          const auto i = static_cast<size_t>(q - fold.begin);
          const auto h = static_cast<size_t>(plan->perm[q]);
          predictions[h] = result.values[i];
          std::copy_n(result.scores.begin() + i * width, width, scores.begin() + h * width);
        }
    } else if (instance < 0) {
      if (result.values.size() == static_cast<size_t>(count))
        std::copy(result.values.begin(), result.values.end(), predictions.begin());
      if (result.scores.size() == scores.size())
        std::copy(result.scores.begin(), result.scores.end(), scores.begin());
    } else if (result.values.size() == 1) {
      predictions[instance] = result.values[0];
      if (result.scores.size() == width)
        std::copy(result.scores.begin(), result.scores.end(),
                  scores.begin() + static_cast<std::ptrdiff_t>(instance * width));
    }
    if (!result.warnings.empty()) plan->warnings[point].emplace_back(item, result.warnings);
  }
}

void cv_point_predictions(const cv_plan* plan, int point, double* predictions) {
  if (point < 0 || point >= static_cast<int>(plan->points.size())) return;
  const std::vector<double>& stored = plan->predictions[point];
  std::copy(stored.begin(), stored.end(), predictions);
}

int cv_score_width(const cv_plan* plan) { return plan->score_width; }

std::vector<double> cv_score_classes(const cv_plan* plan) { return plan->score_classes; }

void cv_point_scores(const cv_plan* plan, int point, double* scores) {
  if (point < 0 || point >= static_cast<int>(plan->points.size())) return;
  const std::vector<double>& stored = plan->scores[point];
  std::copy(stored.begin(), stored.end(), scores);
}

void cv_fold_of(const cv_plan* plan, int* fold) {
  for (int r = 0; r < plan->fold_runs; ++r) {
    const fold_range f = fold_at(*plan, r);
    for (int64_t p = f.begin; p < f.end; ++p) fold[plan->perm[static_cast<size_t>(p)]] = r;
  }
}

void cv_point_outcome(const cv_plan* plan, int point, cv_outcome& out) {
  const auto count = static_cast<size_t>(plan->prob.count > 0 ? plan->prob.count : 0);
  out.predictions.assign(count, 0.0);
  cv_point_predictions(plan, point, out.predictions.data());
  out.score_classes = plan->score_classes;
  out.score_width = plan->score_width;
  out.scores.assign(count * static_cast<size_t>(plan->score_width), 0.0);
  cv_point_scores(plan, point, out.scores.data());
}

std::string cv_point_warnings(const cv_plan* plan, int point) {
  std::string text;
  if (point < 0 || point >= static_cast<int>(plan->points.size())) return text;
  std::vector<std::pair<long long, std::string>> tagged = plan->warnings[point];
  std::sort(tagged.begin(), tagged.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : tagged) text += entry.second;
  return text;
}

void cv_run_whole_plan(cv_plan* plan, const cv_run_options& options, generator& random) {
  const long long items = plan->item_count;
  long long instances = 0;
  if (items > 0) instances = static_cast<long long>(plan->points.size()) * plan->prob.count;
  progress_meter progress(options.report_progress && instances > 0, instances);
  scratch_pool scratch;
  const run_context ctx{*plan, progress, scratch, options.threads};
  std::vector<cv_item_result> results(static_cast<size_t>(items));
  const uint32_t end_state = run_items(ctx, 0, items, results.data(), random.state());
  random.set_state(end_state);
  cv_store_results(plan, 0, items, results.data());
  std::vector<std::string> warnings;
  warnings.reserve(results.size());
  for (cv_item_result& result : results) warnings.push_back(std::move(result.warnings));
  detail::flush_warnings(warnings);
}

}  // namespace corvafit
