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

#include "base/parallel.h"
#include "base/random.h"
#include "corvafit/svm.h"
#include "cv/cross_validation.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;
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
  corvafit::problem prob() { return {static_cast<int>(rows.size()), targets.data(), rows.data()}; }
};

corvafit::train_params params_for(int svm_type, int kernel, int probability) {
  corvafit::train_params p = test_support::default_params();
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

// Captures a run's warnings as a parallel item keeps them (lines said once still marked), the
// form in which the plan's items return theirs.
class warning_sink {
 public:
  std::string text;

 private:
  corvafit::capture_scope scope_{&text};
};

cv_outcome lone_run(const corvafit::problem& prob, corvafit::train_params p,
                    const corvafit::cv_point& point, int folds, uint32_t state) {
  p.C = point.C;
  p.gamma = point.gamma;
  p.ratio = point.ratio;
  cv_outcome out;
  out.predictions.assign(prob.count, nan);
  warning_sink sink;
  corvafit::set_random_state(state);
  corvafit::cross_validate(prob, p, folds, out.predictions.data());
  out.state_after = corvafit::random_state();
  out.warnings = sink.text;
  return out;
}

struct plan_deleter {
  void operator()(corvafit::cv_plan* plan) const { corvafit::destroy_cv_plan(plan); }
};
using plan_ptr = std::unique_ptr<corvafit::cv_plan, plan_deleter>;

enum class schedule { all_at_once, shuffled_single_items, two_processes };

struct plan_outcome {
  std::vector<cv_outcome> points;
  std::string item_order_warnings;
  long long items = 0;
};

plan_outcome plan_run(const corvafit::problem& prob, const corvafit::train_params& p,
                      const std::vector<corvafit::cv_point>& points, int folds, uint32_t state,
                      schedule how) {
  const int count = static_cast<int>(points.size());
  corvafit::set_random_state(state);
  plan_ptr plan(corvafit::create_cv_plan(prob, p, folds, points.data(), count));
  const uint32_t after_permutation = corvafit::random_state();
  EXPECT_EQ(after_permutation, state_after_draws(state, prob.count)) << "the permutation only";
  corvafit::set_random_state(12345);  // items must not depend on the caller's generator

  plan_outcome out;
  out.items = corvafit::cv_item_count(plan.get());
  std::vector<corvafit::cv_item_result> results(out.items);
  switch (how) {
    case schedule::all_at_once:
      corvafit::cv_run_items(plan.get(), 0, out.items, results.data());
      break;
    case schedule::shuffled_single_items: {
      std::vector<long long> order(out.items);
      for (long long i = 0; i < out.items; ++i) order[i] = i;
      test_support::splitmix64 rng(99);
      for (long long i = out.items - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
      for (long long i : order) corvafit::cv_run_items(plan.get(), i, i + 1, &results[i]);
      break;
    }
    case schedule::two_processes: {
      // Chunks that cut through the items of one held-out instance, taken in turn by this plan
      // and by a second one built the same way, as another process would build it.
      corvafit::set_random_state(state);
      plan_ptr other(corvafit::create_cv_plan(prob, p, folds, points.data(), count));
      corvafit::set_random_state(12345);
      const long long chunk = 7;
      for (long long first = 0, turn = 0; first < out.items; first += chunk, ++turn) {
        const long long last = std::min(out.items, first + chunk);
        corvafit::cv_run_items(turn % 2 ? other.get() : plan.get(), first, last, &results[first]);
      }
      break;
    }
  }
  EXPECT_EQ(corvafit::random_state(), 12345u)
      << "running items leaves the caller's generator alone";
  // Stored out of order and in pieces.
  const long long half = out.items / 2;
  corvafit::cv_store_results(plan.get(), half, out.items, results.data() + half);
  corvafit::cv_store_results(plan.get(), 0, half, results.data());
  for (const corvafit::cv_item_result& r : results) out.item_order_warnings += r.warnings;
  for (int k = 0; k < count; ++k) {
    cv_outcome point;
    point.predictions.assign(prob.count, nan);
    corvafit::cv_point_predictions(plan.get(), k, point.predictions.data());
    point.warnings = corvafit::cv_point_warnings(plan.get(), k);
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
  thread_setting()
      : threads_(corvafit::thread_count()), threshold_(corvafit::parallel_work_threshold()) {}
  ~thread_setting() {
    corvafit::set_thread_count(threads_);
    corvafit::parallel_work_threshold() = threshold_;
  }
  void use(int threads) {
    corvafit::set_thread_count(threads);
    // Small fixtures would otherwise stay on one thread.
    corvafit::parallel_work_threshold() = threads > 1 ? 0 : threshold_;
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
    {"c_svc, rbf", corvafit::c_svc, corvafit::rbf, 3, 0},
    {"nu_svc, polynomial", corvafit::nu_svc, corvafit::polynomial, 2, 0},
    {"one_class, sigmoid", corvafit::one_class, corvafit::sigmoid, 0, 0},
    {"epsilon_svr, linear", corvafit::epsilon_svr, corvafit::linear, 0, 0},
    {"nu_svr, rbf", corvafit::nu_svr, corvafit::rbf, 0, 0},
    {"c_svc, rbf, -b 1 (one model per fold, which draws)", corvafit::c_svc, corvafit::rbf, 3, 1},
    {"nu_svc, linear, -b 1", corvafit::nu_svc, corvafit::linear, 2, 1},
    {"epsilon_svr, polynomial, -b 1 (every local training draws)", corvafit::epsilon_svr,
     corvafit::polynomial, 0, 1},
    {"one_class, rbf, -b 1 (draws nothing)", corvafit::one_class, corvafit::rbf, 0, 1},
};

// Two gammas, interleaved, with different C and ratios inside each: points share neighbour
// searches and differ in neighbourhood size.
const std::vector<corvafit::cv_point> grid_points = {
    {1, 0.5, 0.1}, {4, 2, 0.1}, {0.25, 0.5, 0.3}, {1, 0.5, 0.05}, {16, 2, 0.2},
};

TEST(CvPlan, EveryScheduleGivesTheLoneRunOfEachPoint) {
  thread_setting threads;
  data_set d(64, 3, 3, 7);
  data_set r(64, 3, 0, 8);
  for (const formulation_case& c : formulations) {
    SCOPED_TRACE(c.what);
    const corvafit::problem prob = c.classes > 0 ? d.prob() : r.prob();
    const corvafit::train_params p = params_for(c.svm_type, c.kernel, c.probability);
    const uint32_t start = 77;
    threads.use(1);
    std::vector<cv_outcome> lone;
    for (const corvafit::cv_point& point : grid_points)
      lone.push_back(lone_run(prob, p, point, 5, start));
    for (int n : {1, 4}) {
      threads.use(n);
      for (schedule how :
           {schedule::all_at_once, schedule::shuffled_single_items, schedule::two_processes}) {
        // One item per call runs on the calling thread: many threads would only add waiting.
        if (n > 1 && how == schedule::shuffled_single_items) continue;
        SCOPED_TRACE(testing::Message() << n << " threads, schedule " << static_cast<int>(how));
        const plan_outcome got = plan_run(prob, p, grid_points, 5, start, how);
        const bool whole_points = c.probability != 0 && c.svm_type != corvafit::one_class;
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
    const bool draws_inside = c.probability != 0 && c.svm_type != corvafit::one_class;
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
  const std::vector<corvafit::cv_point> one_gamma = {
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
    const corvafit::problem prob = d.prob();
    corvafit::train_params p = params_for(c.f.svm_type, c.f.kernel, c.f.probability);
    if (c.weighted) {
      p.weight_count = 2;
      p.weight_labels = labels;
      p.weight = weights;
    }
    std::vector<corvafit::cv_point> points = one_gamma;
    if (c.ratio > 0) {
      points.resize(3);
      for (corvafit::cv_point& point : points) point.ratio = c.ratio;
    }
    threads.use(1);
    std::vector<cv_outcome> lone;
    for (const corvafit::cv_point& point : points) lone.push_back(lone_run(prob, p, point, 4, 31));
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
      if (run.threshold >= 0) corvafit::parallel_work_threshold() = run.threshold;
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
  const corvafit::problem prob = d.prob();
  int labels[] = {1, 2, 3, 4, 9};
  double weights[] = {2, 2, 2, 2, 2};
  struct case_t {
    const char* what;
    int probability;
  };
  for (const case_t c : {case_t{"neighbourhoods", 0}, case_t{"one model per fold", 1}}) {
    SCOPED_TRACE(c.what);
    corvafit::train_params p = params_for(corvafit::c_svc, corvafit::rbf, c.probability);
    p.weight_count = 5;
    p.weight_labels = labels;
    p.weight = weights;
    const std::vector<corvafit::cv_point> points = {{1, 0.5, 0.1}, {2, 0.5, 0.05}, {1, 4, 0.1}};
    threads.use(1);
    std::vector<cv_outcome> lone;
    for (const corvafit::cv_point& point : points) lone.push_back(lone_run(prob, p, point, 4, 5));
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
  const corvafit::problem prob = d.prob();
  const corvafit::train_params p = params_for(corvafit::c_svc, corvafit::rbf, 0);
  const corvafit::cv_point point{1, 0.5, 0.1};
  struct case_t {
    const char* what;
    corvafit::problem prob;
    int folds;
  };
  const case_t cases[] = {{"no fold", prob, 0},
                          {"negative fold count", prob, -2},
                          {"no instance", corvafit::problem{0, nullptr, nullptr}, 5}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    corvafit::set_random_state(1);
    plan_ptr plan(corvafit::create_cv_plan(c.prob, p, c.folds, &point, 1));
    EXPECT_EQ(corvafit::random_state(), state_after_draws(1, c.prob.count));
    EXPECT_EQ(corvafit::cv_item_count(plan.get()), 0);
    corvafit::cv_run_items(plan.get(), 0, 0, nullptr);
    std::vector<double> out(9, nan);
    corvafit::cv_point_predictions(plan.get(), 0, out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v)) << "predictions stay unset";
    EXPECT_EQ(corvafit::cv_point_warnings(plan.get(), 0), "");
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
    {
      const corvafit::capture_scope capture(&item);
      corvafit::parallel_for(0, 8, [](int i) { corvafit::emit_warning("%d ", i); });
      corvafit::emit_warning("after");
    }
    EXPECT_EQ(sink.text, "");
  }
  EXPECT_EQ(item, "0 1 2 3 4 5 6 7 after");
}

}  // namespace
