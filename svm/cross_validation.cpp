// Cross-validation with neighbourhood-local models, and the process-wide generator whose draws
// fix the folds.
#include "cross_validation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "kernel.h"
#include "parallel.h"
#include "random.h"
#include "svm.h"

namespace svm {

namespace {

// Atomic only so that a misplaced concurrent draw is a wrong number, never a data race; the
// callers keep every draw on one thread in a fixed order.
std::atomic<uint32_t> generator_state{1};

}  // namespace

int random_draw() {
  const uint32_t next =
      generator_state.load(std::memory_order_relaxed) * 214013u + 2531011u;
  generator_state.store(next, std::memory_order_relaxed);
  return static_cast<int>((next >> 16) & 0x7fffu);
}

uint32_t random_state() { return generator_state.load(std::memory_order_relaxed); }

void set_random_state(uint32_t state) { generator_state.store(state, std::memory_order_relaxed); }

std::vector<int> draw_permutation(int count) {
  std::vector<int> perm(count > 0 ? count : 0);
  for (int p = 0; p < count; ++p) perm[p] = p;
  for (int p = 0; p < count; ++p) {
    const int q = p + random_draw() % (count - p);
    std::swap(perm[p], perm[q]);
  }
  return perm;
}

fold_range fold_bounds(int count, int fold_count, int fold) {
  if (fold_count < 1) return {0, 0};
  return {int64_t{fold} * count / fold_count, (int64_t{fold} + 1) * count / fold_count};
}

int neighbourhood_size(int n, double ratio) {
  if (n < 1) return 0;
  const double product = n * ratio;
  // The comparisons also catch not-a-number, whose conversion to int would be undefined.
  if (!(product >= 1.0)) return 1;
  if (!(product < n)) return n;
  return static_cast<int>(product);
}

namespace {

// A strict total order (position is unique), so nth_element and sort reproduce the stable order.
bool nearer(const neighbour& a, const neighbour& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
  }
  return a.position < b.position;
}

}  // namespace

void select_nearest(std::vector<neighbour>& list, int m) {
  const auto size = static_cast<std::ptrdiff_t>(list.size());
  const std::ptrdiff_t keep = std::clamp<std::ptrdiff_t>(m, 0, size);
  if (keep < size) std::nth_element(list.begin(), list.begin() + keep, list.end(), nearer);
  std::sort(list.begin(), list.begin() + keep, nearer);
}

double& parallel_work_threshold() {
  static double threshold = 1 << 18;
  return threshold;
}

namespace {

bool is_classification(int type) { return type == c_svc || type == nu_svc; }


// Only a regression model trained with probability estimates its Laplace scale, which runs a
// cross-validation of its own and so draws; no other local training touches the generator.
bool local_training_draws(const train_params& params) {
  return params.probability != 0 &&
         (params.svm_type == epsilon_svr || params.svm_type == nu_svr);
}

struct model_deleter {
  void operator()(model* m) const { destroy_model(m); }
};
using model_ptr = std::unique_ptr<model, model_deleter>;

// Per-thread working memory of one held-out instance, handed out from a pool so that a
// cross-validation nested inside a local training never reuses the outer call's buffers.
struct local_scratch {
  std::vector<neighbour> list;
  std::vector<double> targets;
  std::vector<const sparse_entry*> rows;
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

// Counts predicted instances and reports about every count/200 of them.
class progress_meter {
 public:
  progress_meter(bool enabled, int total)
      : enabled_(enabled), total_(total), step_(total / 200 > 0 ? total / 200 : 1) {}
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

// Everything one fold shares, read-only, among its held-out instances.
struct fold_view {
  const problem& prob;
  const train_params& params;
  const std::vector<double>& self_kernel;
  const std::vector<int>& training;  // the fold's training part, in permuted order
  int neighbours;                    // m
};

double predict_from_neighbourhood(const fold_view& fold, int held_out, local_scratch& s) {
  const problem& prob = fold.prob;
  const int n = static_cast<int>(fold.training.size());
  const sparse_entry* x = prob.rows[held_out];
  const double self = fold.self_kernel[held_out];

  // Only fold-training instances can enter the neighbourhood, so only their distances are
  // needed; the stable order among them is the one the full list would have.
  s.list.resize(n);
  for (int k = 0; k < n; ++k) {
    const int b = fold.training[k];
    const double t = self - 2 * kernel_value(x, prob.rows[b], fold.params);
    s.list[k] = neighbour{fold.self_kernel[b] + t, k};
  }
  const int m = fold.neighbours;
  select_nearest(s.list, m);

  s.targets.resize(m);
  s.rows.resize(m);
  for (int t = 0; t < m; ++t) {
    const int b = fold.training[s.list[t].position];
    s.targets[t] = prob.targets[b];
    s.rows[t] = prob.rows[b];
  }
  const problem local{m, s.targets.data(), s.rows.data()};
  const model_ptr submodel(train_model(local, fold.params));
  return predict(submodel.get(), x);
}

void run_cross_validation(const problem& prob, const train_params& params, int fold_count,
                          double* predictions, bool report) {
  const int count = prob.count;
  if (count <= 0) return;

  const std::vector<int> perm = draw_permutation(count);
  if (fold_count < 1) return;

  // K(a, a) once per instance: kernel_value is deterministic, so these are the bits that
  // evaluating it again for every pair would give.
  std::vector<double> self_kernel(count);
  constexpr int chunk = 4096;
  const auto self_chunk = [&](int c) {
    const int first = c * chunk;
    const int last = count - first < chunk ? count : first + chunk;
    for (int a = first; a < last; ++a)
      self_kernel[a] = kernel_value(prob.rows[a], prob.rows[a], params);
  };
  const int chunks = count / chunk + (count % chunk != 0);
  if (chunks > 1) {
    parallel_for(chunks, self_chunk);
  } else {
    self_chunk(0);
  }

  const bool probability_path = params.probability != 0 && is_classification(params.svm_type);
  const bool sequential = !probability_path && local_training_draws(params);
  progress_meter progress(report, count);
  scratch_pool pool;

  // Folds that hold out nothing train nothing and draw nothing, so visit only the others: the
  // fold holding position `next` is the first whose end passes it.
  for (int64_t next = 0; next < count;) {
    const int64_t f = ((next + 1) * fold_count + count - 1) / count - 1;
    const fold_range range = fold_bounds(count, fold_count, static_cast<int>(f));
    const int begin = static_cast<int>(range.begin);
    const int end = static_cast<int>(range.end);
    next = range.end;

    std::vector<int> training;
    training.reserve(static_cast<size_t>(count) - static_cast<size_t>(end - begin));
    for (int p = 0; p < begin; ++p) training.push_back(perm[p]);
    for (int p = end; p < count; ++p) training.push_back(perm[p]);
    const int n = static_cast<int>(training.size());

    if (probability_path) {
      // One model on the fold's whole training part; its training draws, so it stays here on
      // the calling thread, and only the predictions spread out.
      std::vector<double> targets(n);
      std::vector<const sparse_entry*> rows(n);
      for (int k = 0; k < n; ++k) {
        targets[k] = prob.targets[training[k]];
        rows[k] = prob.rows[training[k]];
      }
      const problem part{n, targets.data(), rows.data()};
      const model_ptr submodel(train_model(part, params));
      const int classes = std::max(1, get_nr_class(submodel.get()));
      auto held_out = [&](int i) {
        const int h = perm[begin + i];
        std::vector<double> estimates(classes);
        predictions[h] = predict_probability(submodel.get(), prob.rows[h], estimates.data());
        progress.instance_done();
      };
      if (double{1} * (end - begin) * submodel->total_sv >= parallel_work_threshold()) {
        parallel_for(end - begin, held_out);
      } else {
        for (int i = 0; i < end - begin; ++i) held_out(i);
      }
      continue;
    }

    const fold_view fold{prob, params, self_kernel, training,
                         neighbourhood_size(n, params.ratio)};
    auto held_out = [&](int i) {
      const int h = perm[begin + i];
      std::unique_ptr<local_scratch> s = pool.take();
      predictions[h] = predict_from_neighbourhood(fold, h, *s);
      pool.give(std::move(s));
      progress.instance_done();
    };
    // Distances, then a local training whose cost grows about as m squared.
    const double m = fold.neighbours;
    const double work = double{1} * (end - begin) * (n + m * m);
    if (sequential || work < parallel_work_threshold()) {
      // Where each local training draws for its own folds, the held-out order is the draw order.
      for (int i = 0; i < end - begin; ++i) held_out(i);
    } else {
      parallel_for(end - begin, held_out);
    }
  }
}

}  // namespace

void cross_validate(const problem& prob, const train_params& params, int fold_count,
                    double* predictions) {
  run_cross_validation(prob, params, fold_count, predictions, true);
}

void cross_validate_quiet(const problem& prob, const train_params& params, int fold_count,
                          double* predictions) {
  run_cross_validation(prob, params, fold_count, predictions, false);
}

}  // namespace svm
