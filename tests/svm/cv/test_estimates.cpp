// Cross-validation of the global model, stratified folds and seeded runs, against trainings done
// by hand on the folds they should use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "common/reader.h"
#include "corvafit/svm.h"
#include "cv/cross_validation.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;
using test_support::bits;

using test_support::model_ptr;

using data_set = test_support::owned_set;

// Overlapping clouds, so that the folds' models disagree, with some repeated vectors.
data_set make_set(int count, int classes, bool regression, uint64_t seed) {
  // The generator is seeded from the argument alone, so calls with equal arguments build identical
  // sets and a test can be repeated exactly.
  test_support::splitmix64 rng(seed);
  data_set d;
  for (int i = 0; i < count; ++i) {
    // The class is drawn before the vector is chosen, so a repeated vector can carry a different
    // label from the one it was copied from. For regression, c only shifts the cloud and the
    // target follows the first feature.
    const int c = rng.below(classes);
    std::vector<sparse_entry> v;
    if (i % 9 == 8) {
      // This branch is first reached at i = 8, so below(i) has earlier vectors to choose from. The
      // copy brings its terminating entry along.
      v = d.vectors[static_cast<size_t>(rng.below(i))];
    } else {
      // Index 1 is present in each row and comes first, which the regression target relies on when
      // it reads v[0]. Index 2 is dropped when the draw is 0 and index 3 never occurs, so the rows
      // have gaps.
      v.push_back({1, rng.uniform(-1, 1) + 0.3 * c});
      if (rng.below(4) != 0) v.push_back({2, rng.uniform(-1, 1) - 0.2 * c});
      v.push_back({4, rng.uniform(-0.5, 0.5)});
      // Rows are handed over as bare pointers without a length, so an entry with index -1 has to
      // close each of them.
      v.push_back({-1, 0});
    }
    d.vectors.push_back(v);
    d.targets.push_back(regression ? v[0].feature_value * 2 + rng.uniform(-0.3, 0.3) : c + 1);
  }
  return d;
}

// Fields not set here keep the shared test defaults. Hand training and the library run must be
// given the same struct, since the results are compared bit for bit.
corvafit::train_params params_of(int svm_type, int probability) {
  corvafit::train_params p = test_support::default_params();
  p.svm_type = svm_type;
  p.probability = probability;
  p.C = 4;
  return p;
}

// What a global cross-validation must give: each fold of the permutation predicted by a model
// trained on the other positions in permutation order. Trainings run one after the other from
// the state after the permutation, as a run whose trainings draw must.
std::vector<double> by_hand(const corvafit::problem& prob, const corvafit::train_params& params,
                            const std::vector<int>& perm, const std::vector<int64_t>& start) {
  // Results are indexed by instance number, not by position in the permutation, to match the
  // layout that the library's cross-validation fills.
  std::vector<double> predictions(static_cast<size_t>(prob.count));
  // Fold f covers the positions from start[f] up to but not including start[f + 1], so start has
  // one entry more than there are folds. For example, {0, 2, 6} means two folds, of 2 and 4
  // instances.
  for (size_t f = 0; f + 1 < start.size(); ++f) {
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    for (int64_t q = 0; q < prob.count; ++q) {
      // Skipping the held-out positions while walking in permutation order keeps the remaining
      // rows in that order. The order matters because the comparison is on exact bits, and the
      // solver's rounding can depend on it.
      if (q >= start[f] && q < start[f + 1]) continue;
      targets.push_back(prob.targets[perm[q]]);
      rows.push_back(prob.rows[perm[q]]);
    }
    // An empty fold has nothing to predict. Training for it anyway could draw random numbers and
    // shift the state that later folds start from.
    if (start[f] == start[f + 1]) continue;
    // The problem only borrows the two vectors' storage, so they have to stay alive and unchanged
    // while it is in use. Both live until the end of this fold's iteration.
    const corvafit::problem part{static_cast<int>(rows.size()), targets.data(), rows.data()};
    const model_ptr m(corvafit::train_model(part, params));
    // Only classification predicts through the probability estimates. The epsilon-SVR case with
    // probability switched on still takes its value from the plain prediction, although its
    // training sees the flag.
    const bool estimates = params.probability != 0 && (params.svm_type == corvafit::c_svc ||
                                                       params.svm_type == corvafit::nu_svc);
    for (int64_t q = start[f]; q < start[f + 1]; ++q) {
      const sparse_entry* x = prob.rows[perm[q]];
      // The buffer receives the class estimates, which are then discarded: only the returned label
      // is kept.
      std::vector<double> p(static_cast<size_t>(std::max(1, m->nr_class)));
      predictions[perm[q]] = estimates ? corvafit::predict_probability(m.get(), x, p.data())
                                       : corvafit::predict(m.get(), x);
    }
  }
  return predictions;
}

std::vector<double> global_cv(const corvafit::problem& prob, const corvafit::train_params& params,
                              int folds, bool stratified, uint32_t state) {
  // The state is set before anything is drawn, so the permutation and any draws during training
  // follow from it. Nothing resets it afterwards, which lets a caller read the end state of the
  // run.
  corvafit::set_random_state(state);
  corvafit::cv_options kind;
  kind.kind = corvafit::global_cv;
  kind.stratified = stratified ? 1 : 0;
  std::vector<double> predictions(static_cast<size_t>(prob.count));
  corvafit::cross_validate_with(prob, params, folds, kind, predictions.data());
  return predictions;
}

// Comparing bit patterns demands identical results rather than close ones, so even a change in the
// order of additions inside a training can show up.
std::vector<uint64_t> bit_patterns(const std::vector<double>& v) {
  std::vector<uint64_t> b;
  for (double x : v) b.push_back(bits(x));
  return b;
}

// Restores the thread count and the parallel threshold that a test changes.
struct parallel_settings {
  // The initializers read the current settings when the object is created, so it has to be
  // declared before a test changes either of them.
  int threads = corvafit::thread_count();
  double threshold = corvafit::parallel_work_threshold();
  ~parallel_settings() {
    // The destructor also runs when a failed ASSERT returns early from the test, so later tests in
    // the process do not inherit the changed settings.
    corvafit::set_thread_count(threads);
    corvafit::parallel_work_threshold() = threshold;
  }
};

// Each case is run through the library and then rebuilt from the same start state with by_hand.
// Predictions must match bit for bit, and so must the generator's final state, which catches a run
// that draws too often, too seldom or in another order.
TEST(GlobalCrossValidation, EqualsTheFoldsTrainedByHand) {
  struct case_t {
    const char* name;
    int svm_type;
    int probability;
    int count;
    int folds;  // 0: leave-one-out
    bool stratified;
  };
  // The cases cover each SVM type, and fold counts from 3 to far above the instance count. The
  // largest int as fold count also exercises arithmetic such as f * n, which would overflow in 32
  // bits, and rules out work proportional to the number of folds.
  const case_t cases[] = {
      {"C-SVC leave-one-out", corvafit::c_svc, 0, 40, 0, false},
      {"C-SVC 4 folds", corvafit::c_svc, 0, 41, 4, false},
      {"nu-SVC 5 folds stratified", corvafit::nu_svc, 0, 47, 5, true},
      {"C-SVC 7 folds stratified, some empty", corvafit::c_svc, 0, 13, 7, true},
      {"C-SVC more folds than instances", corvafit::c_svc, 0, 12, 2147483647, false},
      {"C-SVC more folds than instances, stratified", corvafit::c_svc, 0, 12, 2147483647, true},
      {"epsilon-SVR leave-one-out", corvafit::epsilon_svr, 0, 30, 0, false},
      {"nu-SVR 3 folds", corvafit::nu_svr, 0, 31, 3, false},
      {"one-class 3 folds", corvafit::one_class, 0, 25, 3, false},
      {"C-SVC probability 3 folds", corvafit::c_svc, 1, 36, 3, false},
      {"epsilon-SVR probability 3 folds", corvafit::epsilon_svr, 1, 33, 3, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const bool regression = c.svm_type == corvafit::epsilon_svr || c.svm_type == corvafit::nu_svr;
    data_set d = make_set(c.count, 3, regression, 11 + c.count);
    const corvafit::problem prob = d.prob();
    const corvafit::train_params params = params_of(c.svm_type, c.probability);
    // Zero stands for leave-one-out, which is as many folds as instances: 40 folds for the first
    // case.
    const int folds = c.folds == 0 ? c.count : c.folds;
    for (const uint32_t state : {1u, 12345u}) {
      const std::vector<double> got = global_cv(prob, params, folds, c.stratified, state);
      // The end state has to be saved before the generator is set back for the hand trainings,
      // which would otherwise overwrite it.
      const uint32_t end_state = corvafit::random_state();
      corvafit::set_random_state(state);
      // This repeats the library's first step from the same state. The vector is not const because
      // stratify_folds reorders it in place; by_hand must then receive the reordered version
      // together with the matching start.
      std::vector<int> perm = corvafit::draw_permutation(prob.count);
      const std::vector<int64_t> start = c.stratified
                                             ? corvafit::stratify_folds(perm, prob.targets, folds)
                                             : corvafit::plain_folds(prob.count, folds);
      const std::vector<double> expected = by_hand(prob, params, perm, start);
      EXPECT_EQ(bit_patterns(got), bit_patterns(expected));
      // The run leaves the generator where the same trainings one after the other leave it.
      EXPECT_EQ(end_state, corvafit::random_state());
    }
  }
}

TEST(GlobalCrossValidation, SameBitsOnAnyThreadCount) {
  // Declared first so that the original thread count and threshold are recorded before the loop
  // touches them.
  const parallel_settings restore;
  data_set d = make_set(60, 3, false, 5);
  const corvafit::problem prob = d.prob();
  for (const int probability : {0, 1}) {
    const corvafit::train_params params = params_of(corvafit::c_svc, probability);
    // One thread gives the reference result. In the second pass the threshold is already 0, but
    // the reference still runs on a single thread.
    corvafit::set_thread_count(1);
    const std::vector<double> alone = global_cv(prob, params, 6, false, 1);
    // With a threshold of 0 the small amount of work in 60 instances no longer keeps the run on
    // one thread.
    corvafit::parallel_work_threshold() = 0;
    for (const int threads : {2, 5}) {
      corvafit::set_thread_count(threads);
      EXPECT_EQ(bit_patterns(global_cv(prob, params, 6, false, 1)), bit_patterns(alone))
          << threads << " threads, probability " << probability;
    }
  }
}

// The held-out scores of a global plan are those of each fold's model on the instance: the
// decision value for the first class against the second, or the class probabilities.
TEST(GlobalCrossValidation, ScoresAreTheFoldModelsOwn) {
  struct case_t {
    const char* name;
    int classes;
    int probability;
  };
  const case_t cases[] = {
      {"two classes", 2, 0}, {"two classes, probability", 2, 1}, {"three, probability", 3, 1}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    data_set d = make_set(70, c.classes, false, 21);
    const corvafit::problem prob = d.prob();
    corvafit::train_params params = params_of(corvafit::c_svc, c.probability);
    const corvafit::cv_point point{params.C, params.gamma, params.ratio};
    corvafit::cv_options kind;
    kind.kind = corvafit::global_cv;
    // Creating the plan draws the permutation, so the state has to be set before it. The same
    // value is set again below to rebuild the folds.
    corvafit::set_random_state(1);
    corvafit::cv_plan* plan = corvafit::create_cv_plan_with(prob, params, 4, &point, 1, kind);
    const long long items = corvafit::cv_item_count(plan);
    std::vector<corvafit::cv_item_result> results(static_cast<size_t>(items));
    // Running the items only fills the caller's array. The plan learns the results through
    // cv_store_results, which has to come before the outcome is asked for.
    corvafit::cv_run_items(plan, 0, items, results.data());
    corvafit::cv_store_results(plan, 0, items, results.data());
    corvafit::cv_outcome out;
    corvafit::cv_point_outcome(plan, 0, out);
    // The outcome is read after the plan is gone, so it has to hold its own scores and class list
    // rather than point into the plan.
    corvafit::destroy_cv_plan(plan);
    const int width = out.score_width;
    // Probability gives one column per class, for example 3 for three classes. Without it there is
    // a single decision value. Later indexing relies on this width, hence the ASSERT.
    ASSERT_EQ(width, c.probability ? c.classes : 1);

    corvafit::set_random_state(1);
    const std::vector<int> perm = corvafit::draw_permutation(prob.count);
    const std::vector<int64_t> start = corvafit::plain_folds(prob.count, 4);
    for (size_t f = 0; f + 1 < start.size(); ++f) {
      std::vector<double> targets;
      std::vector<const sparse_entry*> rows;
      for (int64_t q = 0; q < prob.count; ++q) {
        if (q >= start[f] && q < start[f + 1]) continue;
        targets.push_back(prob.targets[perm[q]]);
        rows.push_back(prob.rows[perm[q]]);
      }
      const corvafit::problem part{static_cast<int>(rows.size()), targets.data(), rows.data()};
      const model_ptr m(corvafit::train_model(part, params));
      for (int64_t q = start[f]; q < start[f + 1]; ++q) {
        const int h = perm[q];
        // Scores are stored row by row in instance order: instance 5 with width 3 starts at
        // element 15.
        const double* got = out.scores.data() + static_cast<size_t>(h) * width;
        if (c.probability) {
          std::vector<double> e(static_cast<size_t>(m->nr_class));
          corvafit::predict_probability(m.get(), prob.rows[h], e.data());
          for (int k = 0; k < m->nr_class; ++k) {
            // Estimates come in the order of the model's labels, while columns follow
            // score_classes. The label is looked up to find its column; comparing position by
            // position would fail whenever the two orders differ.
            const auto at =
                std::find(out.score_classes.begin(), out.score_classes.end(), m->label[k]) -
                out.score_classes.begin();
            EXPECT_EQ(bits(got[at]), bits(e[static_cast<size_t>(k)])) << "instance " << h;
          }
        } else {
          // A single double is enough because two classes give one pairwise decision value.
          double decision = 0;
          corvafit::decision_values(m.get(), prob.rows[h], &decision);
          // The model's value is positive for its own first label. If that is the outcome's second
          // class, the sign has to be turned before comparing.
          if (m->label[0] != out.score_classes[0]) decision = -decision;
          EXPECT_EQ(bits(got[0]), bits(decision)) << "instance " << h;
        }
      }
    }
  }
}

// With probability estimates a classification's -v already trains one model per fold.
TEST(GlobalCrossValidation, ProbabilityClassificationIsTheLocalRunsPath) {
  data_set d = make_set(45, 3, false, 8);
  const corvafit::problem prob = d.prob();
  const corvafit::train_params params = params_of(corvafit::c_svc, 1);
  const std::vector<double> global = global_cv(prob, params, 5, false, 1);
  // Saved before the state is set back to 1 for the local run, so that both runs' final states can
  // be compared.
  const uint32_t global_end = corvafit::random_state();
  corvafit::set_random_state(1);
  std::vector<double> local(global.size());
  corvafit::cross_validate(prob, params, 5, local.data());
  EXPECT_EQ(bit_patterns(global), bit_patterns(local));
  EXPECT_EQ(global_end, corvafit::random_state());
}

// A plan of several points as the grid builds it: every point's predictions are those of a lone
// run of that point.
TEST(GlobalCrossValidation, PlanPointsEqualLoneRuns) {
  // The three points differ in C and gamma but share one permutation, drawn when the plan is
  // created. Each lone run sets the state to 1 and so draws that same permutation again.
  data_set d = make_set(50, 2, false, 3);
  const corvafit::problem prob = d.prob();
  const corvafit::train_params params = params_of(corvafit::c_svc, 0);
  const std::vector<corvafit::cv_point> points = {{0.5, 0.5, 0.05}, {8, 0.5, 0.05}, {2, 2, 0.05}};
  for (const bool stratified : {false, true}) {
    corvafit::cv_options kind;
    kind.kind = corvafit::global_cv;
    kind.stratified = stratified;
    corvafit::set_random_state(1);
    corvafit::cv_plan* plan =
        corvafit::create_cv_plan_with(prob, params, 5, points.data(), 3, kind);
    const long long items = corvafit::cv_item_count(plan);
    // Three points times five folds make 15 items. The fixed split at 7 below depends on this
    // count.
    ASSERT_EQ(items, 15);
    // In two pieces, the second first, as ranks may return them.
    std::vector<corvafit::cv_item_result> results(static_cast<size_t>(items));
    // The range is half open, so this runs items 7 to 14. The result pointer is moved by the same
    // 7, because the array passed in begins with the first item of the range.
    corvafit::cv_run_items(plan, 7, items, results.data() + 7);
    corvafit::cv_run_items(plan, 0, 7, results.data());
    corvafit::cv_store_results(plan, 7, items, results.data() + 7);
    corvafit::cv_store_results(plan, 0, 7, results.data());
    for (int k = 0; k < 3; ++k) {
      corvafit::train_params p = params;
      p.C = points[k].C;
      p.gamma = points[k].gamma;
      std::vector<double> from_plan(static_cast<size_t>(prob.count));
      corvafit::cv_point_predictions(plan, k, from_plan.data());
      EXPECT_EQ(bit_patterns(from_plan), bit_patterns(global_cv(prob, p, 5, stratified, 1)))
          << "point " << k << (stratified ? " stratified" : "");
    }
    corvafit::destroy_cv_plan(plan);
  }
}

// The expected fold of each instance is computed from the class sizes alone, then the dealt order
// is checked against it: still a permutation, folds ascending, original order kept within a fold,
// and boundaries only between folds that have members.
TEST(StratifiedFolds, EachClassDealtInProportionInPermutationOrder) {
  struct case_t {
    std::vector<int> class_sizes;
    int folds;
  };
  // With sizes 10 and 3 over 4 folds, the large class is cut at 0, 2, 5, 7, 10 and the small one
  // at 0, 0, 1, 2, 3. The folds then hold 2, 4, 3 and 4 instances, so start is {0, 2, 6, 9, 13}.
  const case_t cases[] = {{{59, 71, 48}, 5}, {{10, 3}, 4}, {{1, 1, 7}, 3},
                          {{5}, 5},          {{2, 9}, 11}, {{4, 4}, 1}};
  for (const case_t& c : cases) {
    // The labels are -1, 1.7, 4.4, so a class is recognised by its exact value and need not be a
    // positive whole number.
    std::vector<double> targets;
    for (size_t k = 0; k < c.class_sizes.size(); ++k)
      targets.insert(targets.end(), static_cast<size_t>(c.class_sizes[k]), 2.7 * k - 1);
    test_support::splitmix64 rng(targets.size());
    std::vector<int> perm(targets.size());
    std::iota(perm.begin(), perm.end(), 0);
    // A Fisher-Yates shuffle from the test's own generator. Position i - 1 is swapped with one at
    // or below it, so it may also stay where it is.
    for (size_t i = perm.size(); i > 1; --i)
      std::swap(perm[i - 1], perm[static_cast<size_t>(rng.below(static_cast<int>(i)))]);
    // The dealing works in place, so the drawn order is kept in perm to compute the expected folds
    // and to check the order within each fold.
    std::vector<int> dealt = perm;
    const std::vector<int64_t> start = corvafit::stratify_folds(dealt, targets.data(), c.folds);
    // The fold each instance belongs in: the j-th of its class in permutation order, j in
    // [floor(f n / k), floor((f + 1) n / k)).
    std::map<double, int64_t> size, seen;
    for (double t : targets) ++size[t];
    std::vector<int> fold(targets.size()), place(targets.size());
    for (size_t q = 0; q < perm.size(); ++q) {
      const int i = perm[q];
      const double t = targets[static_cast<size_t>(i)];
      const int64_t j = seen[t]++;
      // The ranges of successive folds join without gaps from 0 to the class size, so the search
      // ends for each j below that size. For a class of 3 over 4 folds, j = 0 skips fold 0, whose
      // range [0, 0) is empty, and lands in fold 1 with [0, 1).
      int f = 0;
      while (!((f * size[t]) / c.folds <= j && j < ((f + 1) * size[t]) / c.folds)) ++f;
      fold[static_cast<size_t>(i)] = f;
      place[static_cast<size_t>(i)] = static_cast<int>(q);
    }
    std::vector<int> sorted = dealt;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(targets.size());
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all) << "a permutation";
    // Folds in order, each in permutation order, and the runs are exactly the non-empty folds.
    std::vector<int64_t> runs = {0};
    for (size_t q = 1; q < dealt.size(); ++q) {
      const int a = dealt[q - 1], b = dealt[q];
      EXPECT_LE(fold[a], fold[b]);
      if (fold[a] == fold[b]) {
        EXPECT_LT(place[a], place[b]);
      } else {
        runs.push_back(static_cast<int64_t>(q));
      }
    }
    runs.push_back(static_cast<int64_t>(dealt.size()));
    EXPECT_EQ(start, runs);
  }
}

// Stratification reorders the drawn permutation; it draws nothing more.
TEST(StratifiedFolds, DrawsNoMoreThanPlainFolds) {
  data_set d = make_set(37, 3, false, 2);
  const corvafit::problem prob = d.prob();
  corvafit::cv_options kind;
  for (const int stratified : {0, 1}) {
    kind.stratified = stratified;
    corvafit::set_random_state(99);
    const corvafit::cv_point point{1, 0.5, 0.05};
    corvafit::cv_plan* plan =
        corvafit::create_cv_plan_with(prob, params_of(corvafit::c_svc, 0), 4, &point, 1, kind);
    // Only the plan is created and no item is run, so the state shows the cost of the permutation
    // alone: as many draws as there are instances, 37 here, with or without stratification.
    EXPECT_EQ(corvafit::random_state(), test_support::state_after_draws(99, prob.count));
    corvafit::destroy_cv_plan(plan);
  }
}

TEST(RandomSeed, ASeedIsAStartState) {
  data_set d = make_set(40, 2, false, 4);
  const corvafit::problem prob = d.prob();
  const corvafit::train_params params = params_of(corvafit::c_svc, 0);
  std::vector<double> first(40), again(40), unseeded(40);
  // The first run advances the generator, so the seed has to be set again before the second.
  // Without that the second run would get other folds.
  corvafit::set_random_seed(77);
  corvafit::cross_validate(prob, params, 5, first.data());
  corvafit::set_random_seed(77);
  corvafit::cross_validate(prob, params, 5, again.data());
  EXPECT_EQ(bit_patterns(first), bit_patterns(again));
  // A thread that has drawn nothing is where seed 1 puts it.
  std::thread([&] { corvafit::cross_validate(prob, params, 5, unseeded.data()); }).join();
  // The thread is joined in the statement that starts it, so its predictions are complete here. It
  // ran on its own generator state, untouched by the seeds set on this thread.
  std::vector<double> seed_one(40);
  corvafit::set_random_seed(1);
  corvafit::cross_validate(prob, params, 5, seed_one.data());
  EXPECT_EQ(bit_patterns(unseeded), bit_patterns(seed_one));
}

// --- the programs ---------------------------------------------------------------------------

std::string data_path(const std::string& name) {
  return std::string(CORVAFIT_DATA_DIR) + "/" + name;
}

std::string write_fixture(const std::filesystem::path& dir, const data_set& d) {
  const std::filesystem::path path = dir / "train.txt";
  test_support::spill(path, d.text());
  return path.string();
}

// Only the program's path is quoted. The arguments go to the shell as they are, so several can be
// passed in one string, and a caller has to quote file names itself.
test_support::shell_result run(const std::filesystem::path& dir, const std::string& program,
                               const std::string& args) {
  return test_support::run_in(dir, test_support::shell_quote(program) + " " + args);
}

// The newline is put back so that the result can be compared with the trainer's whole output. From
// a row ending in a tab and 93.3, this returns 93.3 and a newline.
std::string grid_figure(const std::string& out) {
  // The one row after the header: its last field.
  const size_t row = out.find('\n') + 1;
  const std::string line = out.substr(row, out.find('\n', row) - row);
  return line.substr(line.rfind('\t') + 1) + "\n";
}

TEST(EstimateWords, SeedsAndFoldsOfTheTrainerAndTheGrid) {
  test_support::temp_dir dir("/tmp/corvafit-estimates-");
  ASSERT_FALSE(dir.path.empty());
  const std::string train = write_fixture(dir.path, make_set(60, 3, false, 21));
  const std::string file = test_support::shell_quote(train);

  // Leaving out --seed must give the same output as --seed=1 for each of these kinds of folds.
  for (const std::string kind : {"", "--global ", "--stratified "}) {
    const auto plain = run(dir.path, CORVAFIT_BIN, kind + "-v 5 " + file);
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(run(dir.path, CORVAFIT_BIN, kind + "--seed=1 -v 5 " + file).out, plain.out) << kind;
  }
  // The kind is part of the stored string, so the four kinds alone give four entries. More than
  // four therefore means that at least one kind changed its figure with the seed.
  std::set<std::string> figures;
  for (const std::string kind : {"", "--global ", "--stratified ", "--global --stratified "}) {
    for (int seed = 2; seed <= 7; ++seed) {
      // A single value each for C and gamma makes the grid print just one row, which is what
      // grid_figure expects.
      const std::string setting = "-c 1 -g 0.5 -v 5 --seed=" + std::to_string(seed) + " " + file;
      const std::string args = kind + setting;
      const auto once = run(dir.path, CORVAFIT_BIN, args);
      ASSERT_EQ(once.code, 0) << args << ": " << once.err;
      EXPECT_EQ(run(dir.path, CORVAFIT_BIN, args).out, once.out) << args;
      figures.insert(kind + once.out);
      // The grid's row is the lone run's figure: --cv=local for -v, the default for --global.
      const bool global = kind.find("--global") != std::string::npos;
      const bool stratified = kind.find("--stratified") != std::string::npos;
      const std::string grid_kind =
          std::string(global ? "" : "--cv=local ") + (stratified ? "--stratified " : "");
      const auto grid = run(dir.path, CORVAFIT_GRID_BIN, grid_kind + setting);
      ASSERT_EQ(grid.code, 0) << grid.err;
      EXPECT_EQ(grid_figure(grid.out), once.out) << args;
    }
  }
  // The seed moves the folds: not every run of a kind gives the same figure.
  EXPECT_GT(figures.size(), 4u);

  struct refusal {
    std::string args;
    std::string message;
  };
  // The seed must fit in 32 bits: 4294967296 is 2^32 and is refused, while 4294967295 is accepted
  // further down. Each message is only a part of the expected error text.
  const refusal refusals[] = {
      {"--seed= -v 5 " + file, "--seed: '' is not a whole number"},
      {"--seed=-1 -v 5 " + file, "--seed: '-1' is not a whole number"},
      {"--seed=4294967296 -v 5 " + file, "--seed: '4294967296'"},
      {"--seed=12x -v 5 " + file, "--seed: '12x'"},
      {"--stratified -s 3 -v 5 " + file, "--stratified needs classification"},
      {"--global " + file + " out.model", "--global needs cross-validation"},
      {"--stratified " + file + " out.model", "--stratified needs cross-validation"},
  };
  for (const refusal& r : refusals) {
    const auto got = run(dir.path, CORVAFIT_BIN, r.args);
    EXPECT_EQ(got.code, 1) << r.args;
    EXPECT_NE(got.err.find(r.message), std::string::npos) << r.args << ": " << got.err;
    // A refused run must stop before it writes a model, which matters for the two cases that name
    // one.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.model")) << r.args;
  }
  EXPECT_EQ(run(dir.path, CORVAFIT_BIN, "--seed=4294967295 -v 5 " + file).code, 0);
  EXPECT_EQ(run(dir.path, CORVAFIT_GRID_BIN, "--seed=x -c 1 -g 0.5 " + file).code, 1);
}

// Leave-one-out against one training per instance: the folds no longer depend on the draw, only
// the order of each training set does.
TEST(GlobalCrossValidation, WineLeaveOneOutEqualsOneTrainingPerInstance) {
  const std::string path = data_path("wine.scaled.txt");
  // The data file is optional, so its absence skips the test instead of failing it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
  corvafit::training_set set;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(path, set, error)) << error;
  corvafit::train_params params = test_support::default_params();
  // The program is run below without -g, so gamma has to be set here to the value it then uses.
  params.gamma = 1.0 / set.max_index;
  const int n = set.prob.count;
  // State 1 is where a freshly started program begins, so these trainings can be compared with the
  // program's run without passing it a seed.
  corvafit::set_random_state(1);
  const std::vector<int> perm = corvafit::draw_permutation(n);
  const std::vector<double> expected = by_hand(set.prob, params, perm, corvafit::plain_folds(n, n));
  int correct = 0;
  for (int i = 0; i < n; ++i) correct += expected[i] == set.prob.targets[i];
  char figure[32];
  // The figure is formatted as the program prints it, percentage and newline, and then compared as
  // text.
  std::snprintf(figure, sizeof figure, "%g\n", correct * 100.0 / n);

  test_support::temp_dir dir("/tmp/corvafit-estimates-");
  const auto got = run(dir.path, CORVAFIT_BIN,
                       "--global -v " + std::to_string(n) + " " + test_support::shell_quote(path));
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, figure);
  EXPECT_EQ(bit_patterns(global_cv(set.prob, params, n, false, 1)), bit_patterns(expected));

  // Trained in file order instead, the held-out labels come out the same.
  int agree = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    for (int j = 0; j < n; ++j) {
      // Leaving out instance i gives n - 1 rows in file order, whereas by_hand used the permuted
      // order. Only the predicted labels are compared here, since rounding in the solver may
      // differ between the two orders.
      if (j == i) continue;
      targets.push_back(set.prob.targets[j]);
      rows.push_back(set.prob.rows[j]);
    }
    const corvafit::problem part{n - 1, targets.data(), rows.data()};
    const model_ptr m(corvafit::train_model(part, params));
    agree += corvafit::predict(m.get(), set.prob.rows[i]) == expected[i];
  }
  EXPECT_EQ(agree, n);
}

}  // namespace
