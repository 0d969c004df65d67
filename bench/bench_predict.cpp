// Prediction of many instances one at a time against the batch path, on one thread, per kernel
// value: models trained on the first 4000 instances of letter (dense) and adult (0/1 values).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_data.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
struct prepared_deleter {
  void operator()(corvafit::prepared_model* p) const { corvafit::destroy_prepared_model(p); }
};

const bench_data::data_set sets[] = {{"letter", "letter.scaled.txt"}, {"adult", "adult.txt"}};

struct fixture {
  const corvafit::training_set* data = nullptr;
  std::unique_ptr<corvafit::model, model_deleter> m;
  std::unique_ptr<corvafit::prepared_model, prepared_deleter> prepared;
  int count = 0;
};

// The model of data set `which`, trained once; count: the instances predicted.
fixture* model_of(int which) {
  static fixture fixtures[2];
  fixture& f = fixtures[which];
  if (f.m) return &f;
  f.data = bench_data::load(sets[which]);
  if (f.data == nullptr) return nullptr;
  corvafit::train_params p = test_support::default_params();
  p.gamma = 1.0 / f.data->max_index;
  p.cache_size = 100;
  f.count = std::min(4000, f.data->prob.count);
  const corvafit::problem part{f.count, f.data->prob.targets, f.data->prob.rows};
  f.m.reset(corvafit::train_model(part, p));
  f.prepared.reset(corvafit::prepare_model(f.m.get()));
  return &f;
}

// Argument 0: data set (0 letter, 1 adult); argument 1: 1 for the batch path.
void predict_many(benchmark::State& state) {
  fixture* f = model_of(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("data set not found");
    return;
  }
  corvafit::set_thread_count(1);
  const bool batch = state.range(1) != 0;
  std::vector<double> labels(static_cast<size_t>(f->count));
  for (auto _ : state) {
    if (batch) {
      corvafit::predict_batch(f->prepared.get(), f->count, f->data->prob.rows, labels.data());
    } else {
      for (int i = 0; i < f->count; ++i)
        labels[i] = corvafit::predict(f->m.get(), f->data->prob.rows[i]);
    }
    benchmark::DoNotOptimize(labels.data());
  }
  const double values = static_cast<double>(f->count) * f->m->total_sv;
  state.counters["kernel_values"] = values;
  // Seconds per kernel value (printed with its prefix: 3.2n is 3.2 ns).
  state.counters["per_value"] =
      benchmark::Counter(values * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  corvafit::set_thread_count(0);
}
BENCHMARK(predict_many)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"set", "batch"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
