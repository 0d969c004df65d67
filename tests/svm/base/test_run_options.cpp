// Calls given run_options: each gets what the same call gets after set_random_seed on a thread
// of its own, whatever other calls run beside it, and leaves the caller's generator and the
// process's thread count alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvafit/svm.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;

// unique_ptr doesn't run its deleter on a null pointer, so a training that gave no model needs no
// check here.
struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
using model_ptr = std::unique_ptr<corvafit::model, model_deleter>;

// Three overlapping classes (or a noisy regression target) in three dimensions.
struct data_set {
  std::vector<std::vector<sparse_entry>> vectors;
  // These point into the buffers of vectors, and prob points into rows and targets. A copied
  // data_set would still point at the original's storage, so it is passed by reference or pointer
  // and must outlive the calls that use it.
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  corvafit::problem prob{};

  // Row i belongs to class i % 3, which gets the label -1, 1 or 3 and shifts the first coordinate
  // by 0, 0.5 or 1. A regression target takes one more draw than a label does, so the same seed
  // gives the two kinds different points from the second row on.
  data_set(int count, bool regression, uint64_t seed) {
    test_support::splitmix64 random(seed);
    for (int i = 0; i < count; ++i) {
      const int c = i % 3;
      const double a = c * 0.5 + random.uniform(-1, 1);
      const double b = random.uniform(-1, 1);
      // Entries go in with ascending indices, and index -1 marks the end of the row.
      vectors.push_back({{1, a}, {2, b}, {3, random.uniform(-1, 1)}, {-1, 0}});
      targets.push_back(regression ? a - 2 * b + random.uniform(-0.3, 0.3) : c * 2 - 1);
    }
    // The pointers are taken after the filling loop, because targets may move its buffer whenever
    // it grows.
    for (auto& v : vectors) rows.push_back(v.data());
    prob = {count, targets.data(), rows.data()};
  }
};

// One set of values serves classifiers and regressions alike, so the calls below differ in type
// and probability alone. The empty braces initialise the fields not set here, so no run depends on
// leftover memory.
corvafit::train_params params_for(int svm_type, int probability) {
  corvafit::train_params p{};
  p.svm_type = svm_type;
  p.kernel_type = corvafit::rbf;
  p.gamma = 0.7;
  p.degree = 3;
  p.cache_size = 10;
  p.eps = 1e-3;
  p.C = 2;
  p.nu = 0.5;
  p.p = 0.1;
  p.shrinking = 1;
  p.probability = probability;
  // Half of the training instances form a neighbourhood in the local runs: of 90 points in 3
  // folds, 60 train and 30 of those go into a local model.
  p.ratio = 0.5;
  return p;
}

// A null array becomes "-" and an empty one ";", so the two stay apart in a comparison, and the
// comma keeps neighbouring numbers from running together. Working on bits tells 0.0 from -0.0 and
// lets a not-a-number equal itself.
void add_bits(std::string& out, const double* v, int n) {
  if (v == nullptr) {
    out += "-";
    return;
  }
  for (int i = 0; i < n; ++i) out += std::to_string(test_support::bits(v[i])) + ",";
  out += ";";
}

// Every number a model holds, as bits, and which training rows are its support vectors.
std::string fingerprint(const corvafit::model* m, const corvafit::problem& prob) {
  if (m == nullptr) return "no model";
  std::string out = std::to_string(m->nr_class) + "/" + std::to_string(m->total_sv) + ":";
  const int k = m->nr_class;
  // Types up to nu_svc are the classifiers, with one decision function per pair of classes and k -
  // 1 rows of coefficients: three classes give 3 pairs and 2 rows. The other types have one of
  // each.
  const int pairs = corvafit::get_svm_type(m) <= corvafit::nu_svc ? k * (k - 1) / 2 : 1;
  add_bits(out, m->rho, pairs);
  add_bits(out, m->probA, m->probA == nullptr ? 0 : pairs);
  add_bits(out, m->probB, m->probB == nullptr ? 0 : pairs);
  const int rows = corvafit::get_svm_type(m) <= corvafit::nu_svc ? k - 1 : 1;
  for (int r = 0; r < rows; ++r) add_bits(out, m->coef[r], m->total_sv);
  // Rows are matched by address, so two training rows with equal contents keep their own numbers.
  // This needs prob to be the very problem the model was trained on; a model of other rows would
  // add nothing here.
  for (int s = 0; s < m->total_sv; ++s)
    for (int i = 0; i < prob.count; ++i)
      if (prob.rows[i] == m->SV[s]) out += std::to_string(i) + " ";
  return out;
}

std::string values_bits(const std::vector<double>& v) {
  std::string out;
  add_bits(out, v.data(), static_cast<int>(v.size()));
  return out;
}

// One run of each entry point that draws, through run_options (given) or through the calling
// thread's generator after set_random_seed(seed) (run == nullptr).
struct call {
  const char* what;
  // Gives the outcome as text, so that models and prediction arrays can be compared with the same
  // EXPECT_EQ and a mismatch can be kept in a plain string.
  std::function<std::string(uint32_t seed, const corvafit::run_options* run)> result;
};

// The lambdas hold references to the data sets and weights, which must therefore outlive the
// returned list. Without run, each seeds the calling thread right before its first library call
// that can draw; with run, none touches that generator, which lets the tests check that the
// library leaves it alone too.
std::vector<call> drawing_calls(const data_set& classes, const data_set& regression,
                                const std::vector<double>& weights) {
  std::vector<call> calls;
  calls.push_back({"multi-class training with probability estimates",
                   [&classes](uint32_t seed, const corvafit::run_options* run) {
                     const auto params = params_for(corvafit::c_svc, 1);
                     if (run == nullptr) corvafit::set_random_seed(seed);
                     const model_ptr m(run ? corvafit::train_model(classes.prob, params, {}, *run)
                                           : corvafit::train_model(classes.prob, params));
                     return fingerprint(m.get(), classes.prob);
                   }});
  calls.push_back({"weighted regression with its Laplace scale",
                   [&regression, &weights](uint32_t seed, const corvafit::run_options* run) {
                     const auto params = params_for(corvafit::epsilon_svr, 1);
                     corvafit::training_extras extras;
                     // extras carries just a pointer, one weight per regression row, so weights
                     // has to stay in place until the training returns.
                     extras.instance_weights = weights.data();
                     if (run == nullptr) corvafit::set_random_seed(seed);
                     const model_ptr m(
                         run ? corvafit::train_model(regression.prob, params, extras, *run)
                             : corvafit::train_model(regression.prob, params, extras));
                     return fingerprint(m.get(), regression.prob);
                   }});
  calls.push_back({"local cross-validation of regression with probability (whole points)",
                   [&regression](uint32_t seed, const corvafit::run_options* run) {
                     // With probability on, the local regression models cross-validate inside and
                     // draw as well, so this covers draws made within a fold besides the
                     // permutation of the instances.
                     const auto params = params_for(corvafit::epsilon_svr, 1);
                     corvafit::cv_outcome out;
                     if (run == nullptr) corvafit::set_random_seed(seed);
                     if (run)
                       corvafit::cross_validate_scored_with(regression.prob, params, 4, {}, out,
                                                            *run);
                     else
                       corvafit::cross_validate_scored_with(regression.prob, params, 4, {}, out);
                     return values_bits(out.predictions);
                   }});
  calls.push_back({"stratified global cross-validation with scores",
                   [&classes](uint32_t seed, const corvafit::run_options* run) {
                     const auto params = params_for(corvafit::c_svc, 1);
                     corvafit::cv_options options;
                     options.kind = corvafit::global_cv;
                     options.stratified = 1;
                     corvafit::cv_outcome out;
                     if (run == nullptr) corvafit::set_random_seed(seed);
                     if (run)
                       corvafit::cross_validate_scored_with(classes.prob, params, 5, options, out,
                                                            *run);
                     else
                       corvafit::cross_validate_scored_with(classes.prob, params, 5, options, out);
                     return values_bits(out.predictions) + values_bits(out.scores);
                   }});
  calls.push_back(
      {"local cross-validation of a classifier, predictions only",
       [&classes](uint32_t seed, const corvafit::run_options* run) {
         const auto params = params_for(corvafit::nu_svc, 0);
         std::vector<double> predictions(classes.prob.count);
         if (run == nullptr) corvafit::set_random_seed(seed);
         if (run)
           corvafit::cross_validate_with(classes.prob, params, 3, {}, predictions.data(), *run);
         else
           corvafit::cross_validate_with(classes.prob, params, 3, {}, predictions.data());
         return values_bits(predictions);
       }});
  calls.push_back({"local prediction with probability estimates",
                   [&classes](uint32_t seed, const corvafit::run_options* run) {
                     const auto params = params_for(corvafit::c_svc, 1);
                     // The first 20 rows are asked about, out of the same rows the models train
                     // on. The other 70 slots keep their initial 0 in both ways of calling, so
                     // they can't cause a difference.
                     std::vector<double> predictions(classes.prob.count);
                     if (run == nullptr) corvafit::set_random_seed(seed);
                     if (run)
                       corvafit::local_predict(classes.prob, params, classes.prob.rows, 20,
                                               predictions.data(), *run);
                     else
                       corvafit::local_predict(classes.prob, params, classes.prob.rows, 20,
                                               predictions.data());
                     return values_bits(predictions);
                   }});
  calls.push_back(
      {"a cross-validation plan run item by item",
       [&classes](uint32_t seed, const corvafit::run_options* run) {
         const auto params = params_for(corvafit::c_svc, 0);
         const corvafit::cv_point points[] = {{1, 0.5, 0.4}, {4, 0.5, 0.8}};
         // Seeding comes before the plan is created, so that creation and the running of items
         // both follow from it.
         if (run == nullptr) corvafit::set_random_seed(seed);
         corvafit::cv_plan* plan =
             run ? corvafit::create_cv_plan_with(classes.prob, params, 4, points, 2, {}, *run)
                 : corvafit::create_cv_plan_with(classes.prob, params, 4, points, 2, {});
         const long long items = corvafit::cv_item_count(plan);
         // The caller owns the results: the plan tells how many items it has, the items write into
         // this array, and storing hands them back to the plan. Predictions are read after that
         // and before the plan is destroyed.
         std::vector<corvafit::cv_item_result> results(static_cast<size_t>(items));
         if (run)
           corvafit::cv_run_items(plan, 0, items, results.data(), *run);
         else
           corvafit::cv_run_items(plan, 0, items, results.data());
         corvafit::cv_store_results(plan, 0, items, results.data());
         // The two points' predictions lie back to back: with 90 instances, point 0 fills slots 0
         // to 89 and point 1 slots 90 to 179.
         std::vector<double> p(2 * static_cast<size_t>(classes.prob.count));
         corvafit::cv_point_predictions(plan, 0, p.data());
         corvafit::cv_point_predictions(plan, 1, p.data() + classes.prob.count);
         corvafit::destroy_cv_plan(plan);
         return values_bits(p);
       }});
  calls.push_back({"a training plan of class pairs with probability estimates",
                   [&classes](uint32_t seed, const corvafit::run_options* run) {
                     const auto params = params_for(corvafit::c_svc, 1);
                     if (run == nullptr) corvafit::set_random_seed(seed);
                     corvafit::train_plan* plan =
                         run ? corvafit::create_train_plan(classes.prob, params, *run)
                             : corvafit::create_train_plan(classes.prob, params);
                     const long long items = corvafit::train_item_count(plan);
                     // Same order as with the cross-validation plan: run the items into the
                     // caller's array, store them, and then assemble the model from the plan.
                     std::vector<corvafit::cv_item_result> results(static_cast<size_t>(items));
                     if (run)
                       corvafit::train_run_items(plan, 0, items, results.data(), *run);
                     else
                       corvafit::train_run_items(plan, 0, items, results.data());
                     corvafit::train_store_results(plan, 0, items, results.data());
                     const model_ptr m(corvafit::train_assemble(plan));
                     // The text is complete before the plan is destroyed, so the returned value
                     // refers to neither plan nor model.
                     const std::string out = fingerprint(m.get(), classes.prob);
                     corvafit::destroy_train_plan(plan);
                     return out;
                   }});
  return calls;
}

struct fixture {
  data_set classes{90, false, 3};
  data_set regression{60, true, 4};
  std::vector<double> weights;
  // Runs after both data sets are built, so the count is known: 60 weights, one per regression
  // row. The added 0.25 keeps them all above zero.
  fixture() {
    test_support::splitmix64 random(9);
    for (int i = 0; i < regression.prob.count; ++i) weights.push_back(0.25 + random.uniform(0, 2));
  }
};

// The seed and threads of the call, not the thread's generator or the process's thread count.
TEST(run_options, a_call_draws_from_its_seed_and_leaves_the_callers_settings_alone) {
  const fixture f;
  const int saved_threads = corvafit::thread_count();
  for (const call& c : drawing_calls(f.classes, f.regression, f.weights)) {
    SCOPED_TRACE(c.what);
    // The expected text is made first, with the process's usual thread count. Then the generator
    // is set to 12345, which is none of the seeds, and the count to 3, which is none of the counts
    // tried, so a call that wrote its own values over either would show.
    for (uint32_t seed : {1u, 77u, 0xdeadbeefu}) {
      const std::string expected = c.result(seed, nullptr);
      corvafit::set_random_seed(12345);
      corvafit::set_thread_count(3);
      for (int threads : {0, 1, 4}) {
        const corvafit::run_options run{seed, threads};
        EXPECT_EQ(c.result(seed, &run), expected) << "seed " << seed << ", threads " << threads;
        EXPECT_EQ(corvafit::next_random_seed(), 12345u) << "the caller's generator is untouched";
        EXPECT_EQ(corvafit::thread_count(), 3) << "the process's thread count is untouched";
      }
      // The next seed's expected text runs without run_options and so must see the usual count
      // again.
      corvafit::set_thread_count(saved_threads);
    }
  }
  // 1 is where a new thread's generator starts, so tests that run later on this thread find the
  // usual state.
  corvafit::set_random_seed(1);
}

// Two threads running different calls with different seeds and thread counts at the same time,
// each several times over: every result is the one it has alone.
TEST(run_options, calls_running_at_once_get_what_each_gets_alone) {
  const fixture f;
  const std::vector<call> calls = drawing_calls(f.classes, f.regression, f.weights);
  const int n = static_cast<int>(calls.size());
  // One side of a concurrent pair: the index of a call, the options it gets and the text it gives
  // when nothing runs beside it.
  struct lane {
    int call;
    corvafit::run_options run;
    std::string expected;
  };
  std::vector<lane> lanes;
  // Lanes 2k and 2k + 1 run beside each other. For k = 0, call 0 with seed 5 and 1 thread meets
  // call 1 with seed 900 and 4 threads; the modulo pairs the last call with call 0. So each call
  // runs twice, beside two different others.
  for (int k = 0; k < n; ++k) {
    lanes.push_back({k, {static_cast<uint32_t>(5 + k), 1 + k % 3}, {}});
    lanes.push_back({(k + 1) % n, {static_cast<uint32_t>(900 + 7 * k), 4 - k % 3}, {}});
  }
  // All expected texts are computed one after another, before a side thread exists.
  for (lane& l : lanes) l.expected = calls[l.call].result(l.run.seed, nullptr);
  for (size_t pair = 0; pair + 1 < lanes.size(); pair += 2) {
    std::string got[2];
    std::thread side[2];
    for (int t = 0; t < 2; ++t) {
      const lane& l = lanes[pair + t];
      // l refers to an element of lanes, which no longer grows, so the captured reference stays
      // good after the loop variable is gone. Each thread writes to its own string, so no lock is
      // needed.
      side[t] = std::thread([&calls, &l, &out = got[t]] {
        // A thread whose own generator stands elsewhere: the call must not read it.
        corvafit::set_random_seed(424242);
        // An empty out means that no repeat has differed yet. The first differing text is kept and
        // ends the loop; otherwise out becomes the expected text below.
        for (int repeat = 0; repeat < 3 && out.empty(); ++repeat) {
          const std::string r = calls[l.call].result(l.run.seed, &l.run);
          if (r != l.expected) out = r;
        }
        if (out.empty()) out = l.expected;
      });
    }
    // Both threads are joined before got is read, and the comparison is left to the main thread.
    for (std::thread& t : side) t.join();
    for (int t = 0; t < 2; ++t)
      EXPECT_EQ(got[t], lanes[pair + t].expected)
          << calls[lanes[pair + t].call].what << " beside " << calls[lanes[pair + 1 - t].call].what;
  }
  corvafit::set_random_seed(1);
}

// The seed a thread's runs continue from, handed to a call: the call continues the thread's run.
TEST(run_options, next_random_seed_hands_on_where_the_thread_stands) {
  const fixture f;
  const auto params = params_for(corvafit::c_svc, 1);
  // 4000000000 is above 2147483647, so a seed squeezed through a signed 32-bit value would show.
  for (uint32_t seed : {1u, 3u, 4000000000u}) {
    corvafit::set_random_seed(seed);
    EXPECT_EQ(corvafit::next_random_seed(), seed);
    std::vector<double> first(f.classes.prob.count);
    corvafit::cross_validate(f.classes.prob, params, 3, first.data());
    // Reading the seed doesn't draw, so the training on the next lines starts exactly at this
    // value. It has to be read before that training, which moves the thread's generator on; the
    // second training gets the same start through run.
    const uint32_t after = corvafit::next_random_seed();
    EXPECT_NE(after, seed) << "the cross-validation drew";
    const model_ptr legacy(corvafit::train_model(f.classes.prob, params));
    const corvafit::run_options run{after, 2};
    const model_ptr handed(corvafit::train_model(f.classes.prob, params, {}, run));
    EXPECT_EQ(fingerprint(handed.get(), f.classes.prob), fingerprint(legacy.get(), f.classes.prob));
  }
  corvafit::set_random_seed(1);
}

// Weights reach every training that a weighted one runs inside, its probability estimates' folds
// included: weights all 2 give the model of twice the C (doubling is exact) to the last bit.
TEST(run_options, instance_weights_reach_the_nested_trainings) {
  const fixture f;
  struct case_ {
    const char* what;
    // A pointer rather than a copy, because a copied data_set would keep pointing into the
    // original.
    const data_set* data;
    int svm_type;
  };
  const case_ cases[] = {
      {"C-SVC with sigmoid estimates", &f.classes, corvafit::c_svc},
      {"epsilon-SVR with its Laplace scale", &f.regression, corvafit::epsilon_svr},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> twos(c.data->prob.count, 2.0);
    corvafit::train_params weighted = params_for(c.svm_type, 1);
    corvafit::train_params doubled = weighted;
    // Weight 2 times C = 2 and weight 1 times C = 4 give the same bound of 4 with no rounding. The
    // shared seed gives both trainings the same folds, and the fingerprint includes probA and
    // probB, so a fold trained without weights would show.
    doubled.C = 2 * weighted.C;
    corvafit::training_extras extras;
    extras.instance_weights = twos.data();
    const corvafit::run_options run{31, 2};
    const model_ptr a(corvafit::train_model(c.data->prob, weighted, extras, run));
    const model_ptr b(corvafit::train_model(c.data->prob, doubled, {}, run));
    EXPECT_EQ(fingerprint(a.get(), c.data->prob), fingerprint(b.get(), c.data->prob));
  }
}

// The threads that progress callbacks were called from.
std::mutex seen_mutex;
std::set<std::thread::id> seen_threads;
void note_thread() {
  const std::lock_guard<std::mutex> lock(seen_mutex);
  seen_threads.insert(std::this_thread::get_id());
}
void note_progress(long long, long long) { note_thread(); }
void note_training(const char*, long long, long long) { note_thread(); }

// A call given one thread keeps all its work on the calling thread, however many the process
// has: the count reaches the loops inside (class pairs, folds, held-out instances), not only
// the outermost one.
TEST(run_options, one_thread_keeps_the_whole_call_on_the_calling_thread) {
  // Two large sets replace the small fixture, since with too little work the loops might stay on
  // one thread whatever count they were given.
  const data_set classes(300, false, 21);  // enough instances for the class pairs to spread
  const data_set regression(300, true, 22);
  const int saved_threads = corvafit::thread_count();
  corvafit::set_thread_count(4);
  corvafit::set_progress_callback(note_progress);
  corvafit::set_training_progress_callback(note_training);
  // Seed 1 and one thread, against the 4 threads that the process allows.
  const corvafit::run_options one{1, 1};
  const std::function<void()> calls[] = {
      [&] {
        // The temporary owner destroys the model at the end of the statement; the callbacks are
        // all that matters here.
        model_ptr(corvafit::train_model(classes.prob, params_for(corvafit::c_svc, 0), {}, one));
      },
      [&] {
        std::vector<double> out(classes.prob.count);
        corvafit::cross_validate_with(classes.prob, params_for(corvafit::c_svc, 0), 5, {},
                                      out.data(), one);
      },
      [&] {
        std::vector<double> out(regression.prob.count);
        corvafit::cv_options global;
        global.kind = corvafit::global_cv;
        corvafit::cross_validate_with(regression.prob, params_for(corvafit::epsilon_svr, 1), 5,
                                      global, out.data(), one);
      },
      [&] {
        std::vector<double> out(160);
        corvafit::local_predict(classes.prob, params_for(corvafit::c_svc, 0), classes.rows.data(),
                                160, out.data(), one);
      },
  };
  int k = 0;
  for (const std::function<void()>& run : calls) {
    // Clearing the set judges each call alone. No lock is taken because no call is running at this
    // point.
    seen_threads.clear();
    run();
    // Equality with a set of one also fails when no callback came at all, so a silent call can't
    // pass.
    EXPECT_EQ(seen_threads, std::set<std::thread::id>{std::this_thread::get_id()})
        << "call " << k++;
  }
  // Later tests must not go on recording threads or run with the count of 4.
  corvafit::set_progress_callback(nullptr);
  corvafit::set_training_progress_callback(nullptr);
  corvafit::set_thread_count(saved_threads);
}

}  // namespace
