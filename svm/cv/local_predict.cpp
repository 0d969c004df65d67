// Prediction of new instances by local models: each one by a model trained on its nearest
// training instances, as cross-validation predicts a held-out instance from its fold.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "base/run_context.h"
#include "corvafit/svm.h"
#include "cv/folds.h"
#include "kernel/kernel.h"

namespace corvafit {

namespace {

using model_ptr = model_owner;

// Test instances a parallel item takes: enough that handing one out costs little beside a few
// hundred local trainings.
constexpr int chunk = 16;

int predict_in(const problem& train, const train_params& params, const sparse_entry* const* tests,
               int test_count, double* predictions, const training_context& ctx) {
  const int n = train.count;
  if (test_count <= 0) return -1;
  if (n <= 0) {
    std::fill(predictions, predictions + test_count, 0.0);
    return -1;
  }
  if (params.probability != 0 && is_classification(params.svm_type)) {
    // As cross-validation's probability path: one model of the whole training part.
    const model_ptr whole(train_in(train, params, training_extras{}, ctx));
    if (!model_is_finite(whole.get())) {
      std::fill(predictions, predictions + test_count, 0.0);
      return 0;
    }
    std::vector<double> estimates(static_cast<size_t>(std::max(1, get_nr_class(whole.get()))));
    for (int t = 0; t < test_count; ++t)
      predictions[t] = predict_probability(whole.get(), tests[t], estimates.data());
    return -1;
  }
  // The Laplace scale of regression's probability information changes no prediction, and its
  // inner cross-validation would only cost: the local models go without it.
  train_params local_params = params;
  local_params.probability = 0;
  const int m = neighbourhood_size(n, params.ratio);
  std::vector<double> self(static_cast<size_t>(n));
  for (int b = 0; b < n; ++b) self[b] = kernel_value(train.rows[b], train.rows[b], params);
  const prepared_rows prepared(n, train.rows);

  // The local models draw nothing (probability off).
  training_context local_ctx;
  local_ctx.prepared = &prepared;
  local_ctx.threads = ctx.threads;
  std::atomic<long long> done{0};
  std::atomic<int> first_bad{test_count};
  const int chunks = (test_count + chunk - 1) / chunk;
  auto run_chunk = [&](int c) {
    std::vector<keyed_neighbour> list(static_cast<size_t>(n));
    std::vector<keyed_neighbour> selection;
    std::vector<double> targets(static_cast<size_t>(m));
    std::vector<const sparse_entry*> rows(static_cast<size_t>(m));
    const int last = std::min(test_count, (c + 1) * chunk);
    for (int t = c * chunk; t < last; ++t) {
      const sparse_entry* x = tests[t];
      const double own = kernel_value(x, x, params);
      // dist(a, b) = K(b, b) + (K(a, a) - 2 K(a, b)), ties in training order.
      for (int b = 0; b < n; ++b) {
        const double k = kernel_value(x, train.rows[b], params);
        list[b] = keyed_neighbour{distance_key(self[b] + (own - 2 * k)), b};
      }
      select_nearest_keys(list, m, selection);
      for (int r = 0; r < m; ++r) {
        targets[r] = train.targets[list[r].position];
        rows[r] = train.rows[list[r].position];
      }
      const problem local{m, targets.data(), rows.data()};
      const model_ptr submodel(train_in(local, local_params, training_extras{}, local_ctx));
      predictions[t] = predict(submodel.get(), x);
      if (!model_is_finite(submodel.get())) {
        int seen = first_bad.load();
        while (t < seen && !first_bad.compare_exchange_weak(seen, t)) {
        }
      }
      report_progress(done.fetch_add(1) + 1, test_count);
    }
  };
  parallel_for(ctx.threads, chunks, run_chunk);
  return first_bad.load() == test_count ? -1 : first_bad.load();
}

}  // namespace

int local_predict(const problem& train, const train_params& params,
                  const sparse_entry* const* tests, int test_count, double* predictions) {
  run_source source;
  return predict_in(train, params, tests, test_count, predictions, source.ctx);
}

int local_predict(const problem& train, const train_params& params,
                  const sparse_entry* const* tests, int test_count, double* predictions,
                  const run_options& run) {
  run_source source(run);
  return predict_in(train, params, tests, test_count, predictions, source.ctx);
}

}  // namespace corvafit
