// corvafit-predict's parallel prediction and corvafit-scale's two passes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/numbers.h"
#include "corvafit/svm.h"
#include "predict/predict_tool.h"
#include "scale/scale.h"
#include "test_support.h"

namespace {

using portable_random = test_support::splitmix64;

// Times batch prediction at several thread counts, and the scaling tool with both passes and with
// its first pass alone. Inputs are generated from fixed seeds on first use and kept in function
// statics, so their cost stays outside the timed loops and later runs share them. The scaling
// benchmarks read one file through a path that stays valid only while this process holds its
// descriptor open.
constexpr int features = 20;

// Rows of a three-class problem held in one block, as the reader holds them.
struct generated_set {
  std::vector<double> targets;
  std::vector<corvafit::sparse_entry> entries;
  std::vector<const corvafit::sparse_entry*> rows;
  corvafit::problem prob{};

  generated_set(int count, uint64_t seed) {
    portable_random random{seed};
    entries.reserve(static_cast<size_t>(count) * (features + 1));
    // Row starts are kept as offsets and become addresses only when entries has its final size, so
    // growth of the vector could not invalidate them.
    std::vector<size_t> starts;
    for (int i = 0; i < count; ++i) {
      const int c = static_cast<int>(random.next() % 3);
      targets.push_back(c);
      starts.push_back(entries.size());
      for (int f = 1; f <= features; ++f) {
        // The class shifts each feature by -1, 0 or 1 and the noise is wider than that shift, so
        // the classes overlap. For c = 1 and f = 4 the shift is 5 % 3 - 1 = 1, and a draw of 0.75
        // adds 1.5, giving 2.5.
        const double v = ((c + f) % 3) - 1 + 6.0 * (random.uniform() - 0.5);
        entries.push_back({f, v});
      }
      // Index -1 ends the row.
      entries.push_back({-1, 0});
    }
    for (size_t s : starts) rows.push_back(&entries[s]);
    prob = {count, targets.data(), rows.data()};
  }
};

struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};

corvafit::train_params default_params() {
  corvafit::train_params p = test_support::default_params();
  p.gamma = 1.0 / features;
  return p;
}

// Argument: threads (0 = every CPU the process may use).
void bm_predict_instances(benchmark::State& state) {
  // Trained once, before the thread count is changed below, and used for every argument. The test
  // set has another seed, so its instances are not a repeat of the training ones.
  static const generated_set train(3000, 1);
  static const std::unique_ptr<corvafit::model, model_deleter> m(
      corvafit::train_model(train.prob, default_params()));
  static const generated_set test(20000, 2);
  const int saved = corvafit::thread_count();
  corvafit::set_thread_count(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result =
        corvafit::predict_instances(*m, test.prob, corvafit::prediction_kind::plain, nullptr);
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["threads"] = corvafit::thread_count();
  state.counters["support_vectors"] = m->total_sv;
  state.SetItemsProcessed(state.iterations() * test.prob.count);
  corvafit::set_thread_count(saved);
}
BENCHMARK(bm_predict_instances)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A file of about 47 MB: 300k lines of up to 20 pairs, a quarter of the values absent. Unlinked at
// once and read through /proc/self/fd, so that it goes away with the process.
const std::string& scale_input() {
  static const std::string path = [] {
    char name[] = "/tmp/corvafit_bench_scale_XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    // The stream owns a duplicate descriptor. Closing it flushes the data but leaves fd open, and
    // fd must stay open because it is all that keeps the unlinked file reachable.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(::dup(fd), "wb"), std::fclose);
    portable_random random{3};
    std::string line;
    for (int i = 0; i < 300000; ++i) {
      line.clear();
      corvafit::append_int(line, static_cast<long long>(random.next() % 5));
      for (int j = 1; j <= features; ++j) {
        if (random.uniform() < 0.25) continue;
        line += ' ';
        corvafit::append_int(line, j);
        line += ':';
        // Values have at most three decimals: a draw of 0.1234567 becomes 123457 / 1000 = 123.457.
        corvafit::append_real(line, std::round(random.uniform() * 1e6) / 1e3);
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f.get());
    }
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

long file_size(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  std::fseek(f.get(), 0, SEEK_END);
  return std::ftell(f.get());
}

// Both passes, the scaled output thrown away.
void bm_scale_file(benchmark::State& state) {
  const std::string& path = scale_input();
  // Writing to /dev/null keeps the formatting of the output in the measurement but leaves the disk
  // out.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::fopen("/dev/null", "wb"), std::fclose);
  for (auto _ : state) {
    corvafit::scale_ranges ranges;
    std::string error;
    corvafit::scale_report report;
    // The order matters: the first call fills the ranges that the second one applies, and if it
    // fails the second is skipped.
    if (!corvafit::measure_data_file(path, ranges, error) ||
        !corvafit::scale_data_file(path, ranges, sink.get(), report, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  // The file is counted once per iteration although two passes go over it, so this rate can be set
  // directly against that of the first pass alone.
  state.SetBytesProcessed(state.iterations() * file_size(path));
}
BENCHMARK(bm_scale_file)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first pass alone: the checks and the ranges.
void bm_scale_first_pass(benchmark::State& state) {
  const std::string& path = scale_input();
  for (auto _ : state) {
    corvafit::scale_ranges ranges;
    std::string error;
    if (!corvafit::measure_data_file(path, ranges, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}
BENCHMARK(bm_scale_first_pass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
