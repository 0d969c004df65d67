// One two-class C-SVC training with the rbf kernel on real data: wall time and the number of
// two-variable updates, with shrinking off and on. Run with --benchmark_filter to pick one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "common/reader.h"
#include "kernel/matrices.h"
#include "solver/solver.h"
#include "train/formulations.h"

namespace {

using bench_data::data_set;
using bench_data::load;

// Times two-class training in two ways on the same data and parameters: bm_c_svc drives the solver
// directly, so that the update count and objective can be reported, while bm_train_decision calls
// the library's own training step. Both take the shrinking flag from the benchmark argument. A
// data set that cannot be loaded is reported as skipped. The initializer at the end registers each
// data set with both functions before main starts.
const data_set data_sets[] = {
    {"spambase", "spambase.scaled.txt"},  // 4601 x 57, dense, labels +1 / -1
    {"adult", "adult.txt"},               // 32561 x 123, about 14 non-zeros, labels +1 / -1
};

corvafit::train_params c_svc_params(const corvafit::training_set& data, int shrinking) {
  corvafit::train_params p{};
  p.svm_type = corvafit::c_svc;
  p.kernel_type = corvafit::rbf;
  // The lower bound of 1 avoids a division by zero for data without any feature.
  p.gamma = 1.0 / std::max(1, data.max_index);
  p.cache_size = 100;
  p.eps = 1e-3;
  p.C = 1;
  p.shrinking = shrinking;
  return p;
}

// The steps of fit_c_svc, spelled out so that the solver's update count can be read.
void bm_c_svc(benchmark::State& state, const data_set& d) {
  const corvafit::training_set* data = load(d);
  if (data == nullptr) {
    state.SkipWithError("data set not found");
    return;
  }
  const corvafit::problem& prob = data->prob;
  const corvafit::train_params params = c_svc_params(*data, static_cast<int>(state.range(0)));
  std::vector<signed char> signs(prob.count);
  // Every target that is not positive, zero included, goes to the negative class.
  for (int i = 0; i < prob.count; ++i) signs[i] = prob.targets[i] > 0 ? 1 : -1;
  // In the C-SVC dual the linear term is minus the sum of the alphas, hence -1 for each instance.
  const std::vector<double> linear_term(prob.count, -1.0);
  long long updates = 0;
  double obj = 0;
  for (auto _ : state) {
    // Starting from zeros again makes every iteration solve the same problem from the same point.
    std::vector<double> alpha(prob.count, 0.0);
    corvafit::solve_result result{};
    corvafit::smo_solver solver;
    // Built inside the loop, so its set-up counts towards the time.
    corvafit::svc_matrix matrix(prob, params, signs.data());
    solver.solve({prob.count, &matrix, linear_term.data(), signs.data(), alpha.data(), params.C,
                  params.C, params.eps, params.shrinking},
                 result);
    // Overwritten each time, so the counters show the last iteration.
    updates = solver.update_count();
    obj = result.obj;
    benchmark::DoNotOptimize(alpha.data());
  }
  state.counters["updates"] = static_cast<double>(updates);
  state.counters["obj"] = obj;
  state.counters["instances"] = prob.count;
}

// The whole decision function as training builds it.
void bm_train_decision(benchmark::State& state, const data_set& d) {
  const corvafit::training_set* data = load(d);
  if (data == nullptr) {
    state.SkipWithError("data set not found");
    return;
  }
  const corvafit::train_params params = c_svc_params(*data, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const corvafit::pair_decision decision = corvafit::train_decision(data->prob, params, 1, 1);
    benchmark::DoNotOptimize(decision.rho);
    // The caller owns the alpha array and must release it, here once per iteration.
    delete[] decision.alpha;
  }
}

// A namespace-scope initializer runs before main, so the benchmarks are known when the library
// starts to select and run them.
const int registered = [] {
  for (const data_set& d : data_sets) {
    const std::string name(d.name);
    benchmark::RegisterBenchmark(("c_svc_rbf/" + name).c_str(), bm_c_svc, d)
        ->ArgName("shrinking")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(name == "adult" ? 1 : 3);
    benchmark::RegisterBenchmark(("train_decision/" + name).c_str(), bm_train_decision, d)
        ->ArgName("shrinking")
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(name == "adult" ? 1 : 3);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
