// Training a many-class model, and writing and reading model files of growing size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/reader.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

// Times training on the letter data, and the saving and loading of model files. The file
// benchmarks use synthetic models, whose size is the benchmark argument, and also the model that
// training on letter gives. Models that come from the library are held in model_ptr, so each is
// destroyed through the library at the end of its scope, inside the timed loop where one is made
// per iteration. Files go to per-process scratch paths, and each is removed after its size has
// been read for the throughput figure.
struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
using model_ptr = std::unique_ptr<corvafit::model, model_deleter>;

const std::string letter_path = std::string(CORVAFIT_DATA_DIR) + "/letter.scaled.txt";

// The letter data (20000 instances, 26 classes), read once.
const corvafit::training_set* letter() {
  // Both statics are set up on the first call, and the initializer of ok fills set. A failed read
  // is remembered as well, so later callers get null without another attempt.
  static corvafit::training_set set;
  static bool ok = [] {
    std::string error;
    return corvafit::read_training_file(letter_path, set, error);
  }();
  return ok ? &set : nullptr;
}

corvafit::train_params default_params(int max_index) {
  corvafit::train_params p = test_support::default_params();
  p.gamma = 1.0 / max_index;
  p.cache_size = 100;
  return p;
}

std::string scratch_path(const char* name) {
  // The process id keeps concurrent runs apart and the name keeps the benchmarks of one run apart:
  // process 4242 with "save" gives bench_model_4242_save.
  return (std::filesystem::temp_directory_path() /
          (std::string("bench_model_") + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Argument: threads (0 = every CPU the process may use).
void train_letter(benchmark::State& state) {
  const corvafit::training_set* set = letter();
  if (!set) {
    state.SkipWithError(("no " + letter_path).c_str());
    return;
  }
  corvafit::set_thread_count(static_cast<int>(state.range(0)));
  const corvafit::train_params params = default_params(set->max_index);
  int total_sv = 0;
  for (auto _ : state) {
    model_ptr m(corvafit::train_model(set->prob, params));
    // Copied out here because the model is destroyed at the end of each iteration.
    total_sv = m->total_sv;
  }
  state.counters["threads"] = corvafit::thread_count();
  state.counters["total_sv"] = total_sv;
  corvafit::set_thread_count(0);
}
// Real time is reported because the training may spread over several threads, which the CPU time
// of the main thread alone would not show.
BENCHMARK(train_letter)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A synthetic model of n support vectors, each with 16 features and 25 coefficients (the shape
// of a letter model), so that the file size grows in proportion to n.
struct synthetic_model {
  std::vector<corvafit::sparse_entry> entries;
  std::vector<const corvafit::sparse_entry*> sv;
  std::vector<std::vector<double>> rows;
  std::vector<double*> coef;
  std::vector<double> rho;
  std::vector<int> label, nr_sv;
  // Holds raw pointers into the vectors above, so these must not grow once the constructor is
  // done, and a copy of the whole struct would still point into the source's vectors.
  corvafit::model m{};

  explicit synthetic_model(int n) {
    const int k = 26;
    unsigned state = 1;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      // Takes the upper 24 bits, since the low bits of such a generator repeat quickly, and maps
      // them to [-1, 1): 0 gives -1 and 0x800000 gives 0.
      return static_cast<double>((state >> 8) & 0xffffff) / 8388608.0 - 1.0;
    };
    // Each vector takes 16 features and a terminator, so 17 entries. The full reservation is
    // required: sv collects pointers into entries while it is being filled, and a reallocation
    // would leave them dangling.
    entries.reserve(static_cast<size_t>(n) * 17);
    for (int i = 0; i < n; ++i) {
      sv.push_back(entries.data() + entries.size());
      for (int f = 1; f <= 16; ++f) entries.push_back({f, next()});
      entries.push_back({-1, 0});
    }
    rows.assign(k - 1, std::vector<double>(n));
    for (auto& row : rows)
      for (double& v : row) v = next();
    for (auto& row : rows) coef.push_back(row.data());
    // One value for each pair of classes: 26 * 25 / 2 = 325.
    rho.assign(k * (k - 1) / 2, 0.125);
    for (int c = 0; c < k; ++c) label.push_back(c + 1);
    nr_sv.assign(k, 0);
    // Deals the vectors out in turn so that the counts add up to n: for n = 1000 the first 12
    // classes get 39 and the other 14 get 38.
    for (int i = 0; i < n; ++i) ++nr_sv[i % k];
    m.params.svm_type = corvafit::c_svc;
    m.params.kernel_type = corvafit::rbf;
    m.params.gamma = 1.0 / 16;
    m.nr_class = k;
    m.total_sv = n;
    m.SV = sv.data();
    m.coef = coef.data();
    m.rho = rho.data();
    m.label = label.data();
    m.nr_sv = nr_sv.data();
  }
};

void save_model_file(benchmark::State& state) {
  const synthetic_model model(static_cast<int>(state.range(0)));
  const std::string path = scratch_path("save");
  for (auto _ : state) {
    if (corvafit::save_model(path.c_str(), &model.m) != 0) state.SkipWithError("save_model failed");
  }
  // Every iteration rewrites the same path, so the size of the last file stands for all of them.
  // It has to be read before the file is removed.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(save_model_file)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

void load_model_file(benchmark::State& state) {
  const std::string path = scratch_path("load");
  {
    // The inner scope frees the synthetic model before the timed loop starts.
    const synthetic_model model(static_cast<int>(state.range(0)));
    if (corvafit::save_model(path.c_str(), &model.m) != 0) {
      state.SkipWithError("save_model failed");
      return;
    }
  }
  for (auto _ : state) {
    model_ptr m(corvafit::load_model(path.c_str()));
    if (!m) state.SkipWithError("load_model refused the file");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(load_model_file)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

// The model that training the letter data actually produces, saved and read back.
void letter_model_file(benchmark::State& state) {
  const corvafit::training_set* set = letter();
  if (!set) {
    state.SkipWithError(("no " + letter_path).c_str());
    return;
  }
  // Static because the library may call this function several times while it looks for an
  // iteration count; the training runs once, outside the timed loop.
  static model_ptr trained(corvafit::train_model(set->prob, default_params(set->max_index)));
  const std::string path = scratch_path("letter");
  for (auto _ : state) {
    if (corvafit::save_model(path.c_str(), trained.get()) != 0) state.SkipWithError("save failed");
    model_ptr m(corvafit::load_model(path.c_str()));
    if (!m) state.SkipWithError("load_model refused the file");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  state.counters["total_sv"] = trained->total_sv;
  std::filesystem::remove(path);
}
BENCHMARK(letter_model_file)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
