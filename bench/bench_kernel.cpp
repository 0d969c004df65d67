// Kernel columns: the per-entry merge against the column routine, on real data, in kernel
// values per second. Run with --benchmark_filter to pick data sets or routines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "common/reader.h"
#include "kernel/kernel.h"

namespace {

using bench_data::data_set;
using bench_data::load;

// Dense with tens of features; sparse with thousands of features and few non-zeros a line;
// in between.
const data_set data_sets[] = {
    {"satimage", "satimage.scaled.txt"},  // 6435 x 36, dense
    {"letter", "letter.scaled.txt"},      // 20000 x 16, dense
    {"mnist", "mnist.scaled01.txt"},      // 10000 x 784, about 150 non-zeros
    {"smsspam", "smsspam.tfidf.txt"},     // 5574 x 8745, about 15 non-zeros
    {"polarity", "polarity.tfidf.txt"},   // 2000 x 39399, about 340 non-zeros
};

class probe : public corvafit::kernel_evaluator {
 public:
  probe(const corvafit::training_set& data, const corvafit::train_params& params)
      : kernel_evaluator(data.prob.count, data.prob.rows, params) {}
  const float* get_column(int, int) override { return nullptr; }
  void merge_column(int i, int n, float* out) const {
    for (int j = 0; j < n; ++j) out[j] = static_cast<float>((this->*evaluate)(i, j));
  }
  void fast_column(int i, int n, float* out) const { compute_column(i, 0, n, nullptr, out); }
};

corvafit::train_params kernel_params(const corvafit::training_set& data, int kernel) {
  corvafit::train_params p{};
  p.kernel_type = kernel;
  p.gamma = 1.0 / std::max(1, data.max_index);
  p.cache_size = 100;
  return p;
}

enum class routine { merge, column };

// One full column per iteration, walking over the columns; threads 0 means all CPUs, of which
// the column routine takes at most a team of four. The linear kernel shows the dot products
// alone, rbf adds one exponential a value.
void column_bench(benchmark::State& state, const data_set& d, int kernel, routine r, int threads) {
  const corvafit::training_set* data = load(d);
  if (data == nullptr) {
    state.SkipWithError("data file not available");
    return;
  }
  const int saved = corvafit::thread_count();
  corvafit::set_thread_count(threads);
  const probe k(*data, kernel_params(*data, kernel));
  const int n = data->prob.count;
  std::vector<float> out(n);
  int i = 0;
  for (auto _ : state) {
    if (r == routine::merge) {
      k.merge_column(i, n, out.data());
    } else {
      k.fast_column(i, n, out.data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    i = (i + 97) % n;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
  corvafit::set_thread_count(saved);
}

// Columns of a given length on one thread and on all: where splitting a column starts to pay.
void length_bench(benchmark::State& state, int threads) {
  const data_set& d = data_sets[0];
  const corvafit::training_set* data = load(d);
  if (data == nullptr) {
    state.SkipWithError("data file not available");
    return;
  }
  const int n = std::min(static_cast<int>(state.range(0)), data->prob.count);
  const int saved = corvafit::thread_count();
  corvafit::set_thread_count(threads);
  const probe k(*data, kernel_params(*data, corvafit::rbf));
  std::vector<float> out(n);
  int i = 0;
  for (auto _ : state) {
    k.fast_column(i, n, out.data());
    benchmark::DoNotOptimize(out.data());
    i = (i + 97) % n;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  corvafit::set_thread_count(saved);
}

const int registered = [] {
  for (const data_set& d : data_sets) {
    for (int kernel : {corvafit::rbf, corvafit::linear}) {
      const std::string base = std::string(d.name) + (kernel == corvafit::rbf ? "/rbf" : "/linear");
      benchmark::RegisterBenchmark((base + "/merge").c_str(), column_bench, d, kernel,
                                   routine::merge, 1);
      benchmark::RegisterBenchmark((base + "/column").c_str(), column_bench, d, kernel,
                                   routine::column, 1);
      benchmark::RegisterBenchmark((base + "/column_all_threads").c_str(), column_bench, d, kernel,
                                   routine::column, 0);
    }
  }
  for (int threads : {1, 0}) {
    benchmark::RegisterBenchmark(threads == 1 ? "length/one_thread" : "length/all_threads",
                                 length_bench, threads)
        ->RangeMultiplier(2)
        ->Range(1024, 8192);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
