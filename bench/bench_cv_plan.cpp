// A parameter grid as one cross-validation plan against the same points as separate
// cross_validate calls, in one process: wall time of each, their ratio, and a check that every
// prediction has the same bits.
// Usage: bench_cv_plan FILE [rounds] [folds] [threads, 0: all] [gammas, default 10]
// The grid is log2 C = -5, -3, ..., 15 by the first `gammas` of log2 gamma = 3, 1, ..., -15, with
// the default ratio. Besides wall time it prints the process's CPU time, which a loaded machine
// disturbs less (with several threads it includes threads waiting at the end of a loop).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/random.h"
#include "common/reader.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

struct stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double wall_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_s() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

struct plan_deleter {
  void operator()(corvafit::cv_plan* plan) const { corvafit::destroy_cv_plan(plan); }
};

// Every point's predictions, point after point.
std::vector<double> run_plan(const corvafit::problem& prob, const corvafit::train_params& params,
                             int folds, const std::vector<corvafit::cv_point>& points) {
  corvafit::set_random_state(1);
  const std::unique_ptr<corvafit::cv_plan, plan_deleter> plan(corvafit::create_cv_plan(
      prob, params, folds, points.data(), static_cast<int>(points.size())));
  const long long items = corvafit::cv_item_count(plan.get());
  // Slices of a few hundred held-out instances keep the results small.
  const long long slice = static_cast<long long>(points.size()) * 256;
  std::vector<corvafit::cv_item_result> results;
  for (long long begin = 0; begin < items; begin += slice) {
    const long long end = std::min(items, begin + slice);
    results.assign(static_cast<size_t>(end - begin), {});
    corvafit::cv_run_items(plan.get(), begin, end, results.data());
    corvafit::cv_store_results(plan.get(), begin, end, results.data());
  }
  std::vector<double> out(points.size() * static_cast<size_t>(prob.count));
  for (size_t k = 0; k < points.size(); ++k)
    corvafit::cv_point_predictions(plan.get(), static_cast<int>(k), out.data() + k * prob.count);
  return out;
}

std::vector<double> run_separately(const corvafit::problem& prob, corvafit::train_params params,
                                   int folds, const std::vector<corvafit::cv_point>& points) {
  std::vector<double> out(points.size() * static_cast<size_t>(prob.count));
  for (size_t k = 0; k < points.size(); ++k) {
    params.C = points[k].C;
    params.gamma = points[k].gamma;
    params.ratio = points[k].ratio;
    corvafit::set_random_state(1);
    corvafit::cross_validate(prob, params, folds, out.data() + k * prob.count);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [rounds] [folds]\n", argv[0]);
    return 1;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  const int folds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (argc > 4) corvafit::set_thread_count(std::atoi(argv[4]));
  const int gammas = argc > 5 ? std::atoi(argv[5]) : 10;
  corvafit::training_set set;
  std::string error;
  if (!corvafit::read_training_file(argv[1], set, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const corvafit::train_params params = test_support::default_params();
  std::vector<corvafit::cv_point> points;
  for (int log2c = -5; log2c <= 15; log2c += 2)
    for (int log2g = 3; log2g > 3 - 2 * gammas; log2g -= 2)
      points.push_back({std::pow(2.0, log2c), std::pow(2.0, log2g), params.ratio});

  std::printf("%s: %d instances, %zu points, -v %d, %d threads\n", argv[1], set.prob.count,
              points.size(), folds, corvafit::thread_count());
  double best_plan = 1e300, best_separate = 1e300, best_plan_cpu = 1e300, best_separate_cpu = 1e300;
  bool same = true;
  for (int r = 0; r < rounds; ++r) {
    const stopwatch plan_clock;
    const std::vector<double> planned = run_plan(set.prob, params, folds, points);
    const double plan_s = plan_clock.wall_s(), plan_cpu = plan_clock.cpu_s();
    const stopwatch separate_clock;
    const std::vector<double> separate = run_separately(set.prob, params, folds, points);
    const double separate_s = separate_clock.wall_s(), separate_cpu = separate_clock.cpu_s();
    same =
        same && std::memcmp(planned.data(), separate.data(), planned.size() * sizeof(double)) == 0;
    std::printf(
        "round %d: plan %.2f s (CPU %.2f s), separate %.2f s (CPU %.2f s), ratio %.3f (CPU %.3f)\n",
        r + 1, plan_s, plan_cpu, separate_s, separate_cpu, plan_s / separate_s,
        plan_cpu / separate_cpu);
    std::fflush(stdout);
    best_plan = std::min(best_plan, plan_s);
    best_separate = std::min(best_separate, separate_s);
    best_plan_cpu = std::min(best_plan_cpu, plan_cpu);
    best_separate_cpu = std::min(best_separate_cpu, separate_cpu);
  }
  std::printf("best: plan %.2f s, separate %.2f s, ratio %.3f; CPU ratio %.3f; predictions %s\n",
              best_plan, best_separate, best_plan / best_separate,
              best_plan_cpu / best_separate_cpu, same ? "bit-identical" : "DIFFER");
  return same ? 0 : 1;
}
