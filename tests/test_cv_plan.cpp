// Cross-validation plans: whatever runs the items, wherever and in whatever order, each point's
// predictions, warnings and generator draws are those of a lone cross_validate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cross_validation.h"
#include "parallel.h"
#include "random.h"
#include "svm.h"
#include "test_support.h"

namespace {

using svm::sparse_entry;
using test_support::state_after_draws;

const double nan = std::numeric_limits<double>::quiet_NaN();

// Rounded coordinates, so that exact ties and duplicate vectors occur.
struct data_set {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;

  data_set(int count, int features, int classes, uint64_t seed) {
    test_support::splitmix64 rng(seed);
    for (int i = 0; i < count; ++i) {
      std::vector<sparse_entry> v;
      double s = 0;
      if (i % 9 == 8) {
        v = vectors[rng.below(i)];  // a duplicate of an earlier vector
        for (const sparse_entry& e : v) s += e.feature_index > 0 ? e.feature_value : 0;
      } else {
        for (int j = 0; j < features; ++j) {
          if (rng.uniform() < 0.2) continue;
          const double x = std::round(rng.uniform(-1, 1) * 8) / 8;
          v.push_back({j + 1, x});
          s += x;
        }
        v.push_back({-1, 0});
      }
      vectors.push_back(v);
      targets.push_back(classes > 0 ? 1 + std::floor((std::sin(3 * s) + 1) / 2 * classes * 0.999)
                                    : s + std::sin(5 * s) * 0.3);
    }
    for (const auto& v : vectors) rows.push_back(v.data());
  }
  svm::problem prob() { return {static_cast<int>(rows.size()), targets.data(), rows.data()}; }
};

svm::train_params params_for(int svm_type, int kernel, int probability) {
  svm::train_params p = test_support::default_params();
  p.svm_type = svm_type;
  p.kernel_type = kernel;
  p.probability = probability;
  p.cache_size = 10;
  p.coef0 = 0.5;
  p.degree = 2;
  p.nu = 0.4;
  return p;
}

struct cv_outcome {
  std::vector<double> predictions;
  std::string warnings;
  uint32_t state_after = 0;
};

// Captures what would reach standard error.
class warning_sink {
 public:
  warning_sink() : saved_(svm::detail::warning_capture()) {
    svm::detail::warning_capture() = &text;
  }
  ~warning_sink() { svm::detail::warning_capture() = saved_; }
  std::string text;

 private:
  std::string* saved_;
};

cv_outcome lone_run(const svm::problem& prob, svm::train_params p, const svm::cv_point& point,
                    int folds, uint32_t state) {
  p.C = point.C;
  p.gamma = point.gamma;
  p.ratio = point.ratio;
  cv_outcome out;
  out.predictions.assign(prob.count, nan);
  warning_sink sink;
  svm::set_random_state(state);
  svm::cross_validate(prob, p, folds, out.predictions.data());
  out.state_after = svm::random_state();
  out.warnings = sink.text;
  return out;
}

struct plan_deleter {
  void operator()(svm::cv_plan* plan) const { svm::destroy_cv_plan(plan); }
};
using plan_ptr = std::unique_ptr<svm::cv_plan, plan_deleter>;

enum class schedule { all_at_once, shuffled_single_items, two_processes };

struct plan_outcome {
  std::vector<cv_outcome> points;
  std::string item_order_warnings;
  long long items = 0;
};

plan_outcome plan_run(const svm::problem& prob, const svm::train_params& p,
                      const std::vector<svm::cv_point>& points, int folds, uint32_t state,
                      schedule how) {
  const int count = static_cast<int>(points.size());
  svm::set_random_state(state);
  plan_ptr plan(svm::create_cv_plan(prob, p, folds, points.data(), count));
  const uint32_t after_permutation = svm::random_state();
  EXPECT_EQ(after_permutation, state_after_draws(state, prob.count)) << "the permutation only";
  svm::set_random_state(12345);  // items must not depend on the caller's generator

  plan_outcome out;
  out.items = svm::cv_item_count(plan.get());
  std::vector<svm::cv_item_result> results(out.items);
  switch (how) {
    case schedule::all_at_once:
      svm::cv_run_items(plan.get(), 0, out.items, results.data());
      break;
    case schedule::shuffled_single_items: {
      std::vector<long long> order(out.items);
      for (long long i = 0; i < out.items; ++i) order[i] = i;
      test_support::splitmix64 rng(99);
      for (long long i = out.items - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
      for (long long i : order) svm::cv_run_items(plan.get(), i, i + 1, &results[i]);
      break;
    }
    case schedule::two_processes: {
      // Chunks that cut through the items of one held-out instance, taken in turn by this plan
      // and by a second one built the same way, as another process would build it.
      svm::set_random_state(state);
      plan_ptr other(svm::create_cv_plan(prob, p, folds, points.data(), count));
      svm::set_random_state(12345);
      const long long chunk = 7;
      for (long long first = 0, turn = 0; first < out.items; first += chunk, ++turn) {
        const long long last = std::min(out.items, first + chunk);
        svm::cv_run_items(turn % 2 ? other.get() : plan.get(), first, last, &results[first]);
      }
      break;
    }
  }
  EXPECT_EQ(svm::random_state(), 12345u) << "running items leaves the caller's generator alone";
  // Stored out of order and in pieces.
  const long long half = out.items / 2;
  svm::cv_store_results(plan.get(), half, out.items, results.data() + half);
  svm::cv_store_results(plan.get(), 0, half, results.data());
  for (const svm::cv_item_result& r : results) out.item_order_warnings += r.warnings;
  for (int k = 0; k < count; ++k) {
    cv_outcome point;
    point.predictions.assign(prob.count, nan);
    svm::cv_point_predictions(plan.get(), k, point.predictions.data());
    point.warnings = svm::cv_point_warnings(plan.get(), k);
    out.points.push_back(point);
  }
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Restores the thread count and the parallel threshold at the end of a test.
class thread_setting {
 public:
  thread_setting() : threads_(svm::thread_count()), threshold_(svm::parallel_work_threshold()) {}
  ~thread_setting() {
    svm::set_thread_count(threads_);
    svm::parallel_work_threshold() = threshold_;
  }
  void use(int threads) {
    svm::set_thread_count(threads);
    // Small fixtures would otherwise stay on one thread.
    svm::parallel_work_threshold() = threads > 1 ? 0 : threshold_;
  }

 private:
  int threads_;
  double threshold_;
};

struct formulation_case {
  const char* what;
  int svm_type;
  int kernel;
  int classes;
  int probability;
};

const formulation_case formulations[] = {
    {"c_svc, rbf", svm::c_svc, svm::rbf, 3, 0},
    {"nu_svc, polynomial", svm::nu_svc, svm::polynomial, 2, 0},
    {"one_class, sigmoid", svm::one_class, svm::sigmoid, 0, 0},
    {"epsilon_svr, linear", svm::epsilon_svr, svm::linear, 0, 0},
    {"nu_svr, rbf", svm::nu_svr, svm::rbf, 0, 0},
    {"c_svc, rbf, -b 1 (one model per fold, which draws)", svm::c_svc, svm::rbf, 3, 1},
    {"nu_svc, linear, -b 1", svm::nu_svc, svm::linear, 2, 1},
    {"epsilon_svr, polynomial, -b 1 (every local training draws)", svm::epsilon_svr,
     svm::polynomial, 0, 1},
    {"one_class, rbf, -b 1 (draws nothing)", svm::one_class, svm::rbf, 0, 1},
};

// Two gammas, interleaved, with different C and ratios inside each: points share neighbour
// searches and differ in neighbourhood size.
const std::vector<svm::cv_point> grid_points = {
    {1, 0.5, 0.1}, {4, 2, 0.1}, {0.25, 0.5, 0.3}, {1, 0.5, 0.05}, {16, 2, 0.2},
};

TEST(CvPlan, EveryScheduleGivesTheLoneRunOfEachPoint) {
  thread_setting threads;
  data_set d(64, 3, 3, 7);
  data_set r(64, 3, 0, 8);
  for (const formulation_case& c : formulations) {
    SCOPED_TRACE(c.what);
    const svm::problem prob = c.classes > 0 ? d.prob() : r.prob();
    const svm::train_params p = params_for(c.svm_type, c.kernel, c.probability);
    const uint32_t start = 77;
    threads.use(1);
    std::vector<cv_outcome> lone;
    for (const svm::cv_point& point : grid_points)
      lone.push_back(lone_run(prob, p, point, 5, start));
    for (int n : {1, 4}) {
      threads.use(n);
      for (schedule how :
           {schedule::all_at_once, schedule::shuffled_single_items, schedule::two_processes}) {
        // One item per call runs on the calling thread: many threads would only add waiting.
        if (n > 1 && how == schedule::shuffled_single_items) continue;
        SCOPED_TRACE(testing::Message() << n << " threads, schedule " << static_cast<int>(how));
        const plan_outcome got = plan_run(prob, p, grid_points, 5, start, how);
        const bool whole_points = c.probability != 0 && c.svm_type != svm::one_class;
        EXPECT_EQ(got.items,
                  static_cast<long long>(grid_points.size()) * (whole_points ? 1 : prob.count));
        for (size_t k = 0; k < grid_points.size(); ++k) {
          EXPECT_TRUE(same_bits(got.points[k].predictions, lone[k].predictions)) << "point " << k;
          for (double v : got.points[k].predictions) ASSERT_FALSE(std::isnan(v)) << "point " << k;
        }
      }
      // cross_validate itself, on many threads: the same bits and the same draws.
      for (size_t k = 0; k < grid_points.size(); ++k) {
        const cv_outcome again = lone_run(prob, p, grid_points[k], 5, start);
        EXPECT_TRUE(same_bits(again.predictions, lone[k].predictions)) << "point " << k;
        EXPECT_EQ(again.state_after, lone[k].state_after) << "point " << k;
      }
    }
    // The draws: the permutation, then whatever the point's trainings draw.
    const bool draws_inside = c.probability != 0 && c.svm_type != svm::one_class;
    for (const cv_outcome& o : lone) {
      if (draws_inside) {
        EXPECT_NE(o.state_after, state_after_draws(start, prob.count));
      } else {
        EXPECT_EQ(o.state_after, state_after_draws(start, prob.count));
      }
    }
  }
}

// The C values of one gamma train on the same neighbourhoods and share their kernel values:
// every formulation, class weights, neighbourhoods cut through ties of equal distances and
// duplicate vectors, the table built on the item's thread or raced for by a class pair's
// threads. Every point is still its lone run.
TEST(CvPlan, PointsOfOneGammaShareKernelValuesExactly) {
  thread_setting threads;
  int labels[] = {2, 3};
  double weights[] = {4, 0.5};
  const std::vector<svm::cv_point> one_gamma = {
      {0.25, 0.5, 0.3}, {1, 0.5, 0.3}, {4, 0.5, 0.3}, {64, 0.5, 0.3}, {1, 0.5, 0.1}, {8, 0.5, 0.1},
  };
  struct case_t {
    const char* what;
    formulation_case f;
    bool weighted;
    int count;
    double ratio;  // replaces the points' ratios when positive
  };
  std::vector<case_t> cases;
  for (const formulation_case& f : formulations) cases.push_back({f.what, f, false, 90, 0});
  cases.push_back({"c_svc, rbf, weights", formulations[0], true, 90, 0});
  // 400 instances and a ratio of 0.9: neighbourhoods of 288, whose class pairs train on threads.
  cases.push_back({"c_svc, rbf, large neighbourhoods", formulations[0], false, 400, 0.9});
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    data_set d(c.count, 3, c.f.classes, 40 + c.count);
    const svm::problem prob = d.prob();
    svm::train_params p = params_for(c.f.svm_type, c.f.kernel, c.f.probability);
    if (c.weighted) {
      p.weight_count = 2;
      p.weight_labels = labels;
      p.weight = weights;
    }
    std::vector<svm::cv_point> points = one_gamma;
    if (c.ratio > 0) {
      points.resize(3);
      for (svm::cv_point& point : points) point.ratio = c.ratio;
    }
    threads.use(1);
    std::vector<cv_outcome> lone;
    for (const svm::cv_point& point : points) lone.push_back(lone_run(prob, p, point, 4, 31));
    struct run_t {
      const char* what;
      int threads;
      double threshold;  // parallel_work_threshold; negative: what use() sets
      schedule how;
    };
    const run_t runs[] = {
        {"one thread", 1, -1, schedule::all_at_once},
        {"four threads", 4, -1, schedule::two_processes},
        {"four threads, items on the calling thread", 4, 1e300, schedule::all_at_once},
    };
    for (const run_t& run : runs) {
      SCOPED_TRACE(run.what);
      threads.use(run.threads);
      if (run.threshold >= 0) svm::parallel_work_threshold() = run.threshold;
      const plan_outcome got = plan_run(prob, p, points, 4, 31, run.how);
      for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_TRUE(same_bits(got.points[k].predictions, lone[k].predictions)) << "point " << k;
        EXPECT_EQ(got.points[k].warnings, lone[k].warnings) << "point " << k;
      }
    }
  }
}

// Class weights for labels that many neighbourhoods lack: every local training warns about a
// different set of labels, so the order of the warnings shows.
TEST(CvPlan, WarningsComeInTheOrderOfALoneSequentialRun) {
  thread_setting threads;
  data_set d(60, 2, 4, 21);
  const svm::problem prob = d.prob();
  int labels[] = {1, 2, 3, 4, 9};
  double weights[] = {2, 2, 2, 2, 2};
  struct case_t {
    const char* what;
    int probability;
  };
  for (const case_t c : {case_t{"neighbourhoods", 0}, case_t{"one model per fold", 1}}) {
    SCOPED_TRACE(c.what);
    svm::train_params p = params_for(svm::c_svc, svm::rbf, c.probability);
    p.weight_count = 5;
    p.weight_labels = labels;
    p.weight = weights;
    const std::vector<svm::cv_point> points = {{1, 0.5, 0.1}, {2, 0.5, 0.05}, {1, 4, 0.1}};
    threads.use(1);
    std::vector<cv_outcome> lone;
    for (const svm::cv_point& point : points) lone.push_back(lone_run(prob, p, point, 4, 5));
    ASSERT_NE(lone[0].warnings.find("class label 9"), std::string::npos);
    if (c.probability == 0) {
      ASSERT_NE(lone[0].warnings.find("class label 1 "), std::string::npos);
    }
    for (int n : {1, 4}) {
      threads.use(n);
      SCOPED_TRACE(testing::Message() << n << " threads");
      for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(lone_run(prob, p, points[k], 4, 5).warnings, lone[k].warnings);
        // A plan of one point: item order is the lone run's order.
        const plan_outcome one =
            plan_run(prob, p, {points[k]}, 4, 5,
                     n > 1 ? schedule::two_processes : schedule::shuffled_single_items);
        EXPECT_EQ(one.item_order_warnings, lone[k].warnings);
        EXPECT_EQ(one.points[0].warnings, lone[k].warnings);
      }
      const plan_outcome all = plan_run(prob, p, points, 4, 5, schedule::two_processes);
      for (size_t k = 0; k < points.size(); ++k)
        EXPECT_EQ(all.points[k].warnings, lone[k].warnings) << "point " << k;
    }
  }
}

TEST(CvPlan, NothingToRun) {
  data_set d(9, 2, 2, 3);
  const svm::problem prob = d.prob();
  const svm::train_params p = params_for(svm::c_svc, svm::rbf, 0);
  const svm::cv_point point{1, 0.5, 0.1};
  struct case_t {
    const char* what;
    svm::problem prob;
    int folds;
  };
  const case_t cases[] = {{"no fold", prob, 0},
                          {"negative fold count", prob, -2},
                          {"no instance", svm::problem{0, nullptr, nullptr}, 5}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    svm::set_random_state(1);
    plan_ptr plan(svm::create_cv_plan(c.prob, p, c.folds, &point, 1));
    EXPECT_EQ(svm::random_state(), state_after_draws(1, c.prob.count));
    EXPECT_EQ(svm::cv_item_count(plan.get()), 0);
    svm::cv_run_items(plan.get(), 0, 0, nullptr);
    std::vector<double> out(9, nan);
    svm::cv_point_predictions(plan.get(), 0, out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v)) << "predictions stay unset";
    EXPECT_EQ(svm::cv_point_warnings(plan.get(), 0), "");
  }
}

// An item's capture is set on the thread that runs it, which also takes part in any parallel
// loop that the item's trainings start: the capture must come back after the loop.
TEST(CvPlan, CaptureSurvivesALoopStartedInsideIt) {
  thread_setting threads;
  threads.use(4);
  std::string item;
  {
    warning_sink sink;
    svm::detail::warning_capture() = &item;
    svm::parallel_for(8, [](int i) { svm::emit_warning("%d ", i); });
    svm::emit_warning("after");
    svm::detail::warning_capture() = &sink.text;
    EXPECT_EQ(sink.text, "");
  }
  EXPECT_EQ(item, "0 1 2 3 4 5 6 7 after");
}

}  // namespace
