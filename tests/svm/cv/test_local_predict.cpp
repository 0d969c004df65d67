// Local prediction of new instances against local models trained by hand on each instance's
// nearest training instances, and against cross-validation's local models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/random.h"
#include "corvafit/svm.h"
#include "cv/cross_validation.h"
#include "kernel/kernel.h"
#include "predict/predict_tool.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;
using test_support::bits;

using test_support::model_ptr;

using data_set = test_support::owned_set;

// Points on a coarse lattice, so that many distances tie, and repeated vectors with other labels,
// so that the order of equal distances decides which neighbours are kept.
data_set make_set(int count, bool regression, uint64_t seed) {
  // The seed fixes the whole set, so training and test sets made with different seeds differ but
  // stay the same from run to run.
  test_support::splitmix64 rng(seed);
  data_set d;
  for (int i = 0; i < count; ++i) {
    std::vector<sparse_entry> v;
    // The first four vectors are new ones, so there is something to copy from. Later, about one in
    // five repeats an earlier vector.
    if (i > 3 && rng.below(5) == 0) {
      v = d.vectors[static_cast<size_t>(rng.below(i))];
    } else {
      // a runs from -2 to 2 and b from -1 to 2, which makes only 20 lattice points. A set of 70
      // therefore has to contain repeats even without the copying branch. Zero coordinates are
      // left out, and the origin is just the terminating entry.
      const int a = rng.below(5) - 2, b = rng.below(4) - 1;
      if (a != 0) v.push_back({1, 0.5 * a});
      if (b != 0) v.push_back({3, 0.5 * b});
      v.push_back({-1, 0});
    }
    d.vectors.push_back(v);
    // v[0] exists even for the origin, where it is the terminator. Checking the index gives x = 0
    // when the first feature was left out, instead of reading the value of feature 3.
    const double x = v[0].feature_index == 1 ? v[0].feature_value : 0;
    // Labels are drawn from 1 to 3 regardless of position, so equal vectors can disagree, and
    // picking another one of them as neighbour can change the prediction.
    d.targets.push_back(regression ? x + rng.uniform(-0.2, 0.2) : 1 + rng.below(3));
  }
  return d;
}

corvafit::train_params params_of(int svm_type, int kernel, double ratio) {
  corvafit::train_params p = test_support::default_params();
  p.svm_type = svm_type;
  p.kernel_type = kernel;
  p.ratio = ratio;
  p.C = 2;
  return p;
}

// Each test instance by hand: distances K(b, b) + (K(a, a) - 2 K(a, b)), a stable sort (equal
// distances in training order), a model on the first m in that order.
std::vector<double> by_hand(const corvafit::problem& train, const corvafit::train_params& params,
                            const std::vector<const sparse_entry*>& tests) {
  const int n = train.count;
  // The product is cut down to a whole number and kept between 1 and n. For 70 instances, a ratio
  // of 0.15 gives 10 neighbours, 0.001 gives 0 and is raised to 1, and 1 takes all 70.
  const int m = std::max(1, std::min(n, static_cast<int>(n * params.ratio)));
  std::vector<double> out;
  for (const sparse_entry* x : tests) {
    std::vector<double> distance(static_cast<size_t>(n));
    // The grouping of the terms is deliberate: floating-point addition is not associative, and
    // another grouping could round differently, split ties and change which neighbours are chosen.
    for (int b = 0; b < n; ++b)
      distance[b] = corvafit::kernel_value(train.rows[b], train.rows[b], params) +
                    (corvafit::kernel_value(x, x, params) -
                     2 * corvafit::kernel_value(x, train.rows[b], params));
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // The sort has to be stable, since many distances are exactly equal here. An unstable one
    // could pick other neighbours or put them in another order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return distance[a] < distance[b]; });
    std::vector<double> targets;
    std::vector<const sparse_entry*> rows;
    for (int r = 0; r < m; ++r) {
      // Neighbours enter the model nearest first, not in training order, because the order of the
      // rows can affect the last bits of the result.
      targets.push_back(train.targets[order[r]]);
      rows.push_back(train.rows[order[r]]);
    }
    const corvafit::problem local{m, targets.data(), rows.data()};
    const model_ptr model(corvafit::train_model(local, params));
    out.push_back(corvafit::predict(model.get(), x));
  }
  return out;
}

std::vector<uint64_t> bit_patterns(const std::vector<double>& v) {
  std::vector<uint64_t> b;
  for (double x : v) b.push_back(bits(x));
  return b;
}

// nu-SVC neighbourhoods whose classes cannot meet nu give models with undefined offsets, which
// predict all the same.
std::vector<double> predicted(const corvafit::problem& train, const corvafit::train_params& params,
                              const std::vector<const sparse_entry*>& tests) {
  std::vector<double> out(tests.size());
  // The return value names a test instance whose local model is not finite, or is -1 if there is
  // none. For nu-SVC it is not checked, so the caller judges those runs by their predictions
  // alone.
  const int bad = corvafit::local_predict(train, params, tests.data(),
                                          static_cast<int>(tests.size()), out.data());
  if (params.svm_type != corvafit::nu_svc) {
    EXPECT_EQ(bad, -1);
  }
  return out;
}

// The hand-made predictions are computed once per case, then compared with the library on one and
// on three threads. The cases vary SVM type, kernel and neighbourhood size, from a single
// neighbour up to the whole training set.
TEST(LocalPredict, EachInstanceAsAModelOfItsNeighboursTrainedByHand) {
  struct case_t {
    const char* name;
    int svm_type;
    int kernel;
    double ratio;
  };
  const case_t cases[] = {
      {"C-SVC rbf", corvafit::c_svc, corvafit::rbf, 0.15},
      {"nu-SVC polynomial", corvafit::nu_svc, corvafit::polynomial, 0.3},
      {"C-SVC linear, one neighbour", corvafit::c_svc, corvafit::linear, 0.001},
      {"epsilon-SVR rbf", corvafit::epsilon_svr, corvafit::rbf, 0.2},
      {"nu-SVR sigmoid", corvafit::nu_svr, corvafit::sigmoid, 0.25},
      {"one-class rbf", corvafit::one_class, corvafit::rbf, 0.2},
      {"C-SVC every neighbour", corvafit::c_svc, corvafit::rbf, 1},
  };
  // The thread count is kept so it can be put back at the end. The checks in the loop are EXPECTs,
  // which do not leave the test early.
  const int threads = corvafit::thread_count();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const bool regression = c.svm_type == corvafit::epsilon_svr || c.svm_type == corvafit::nu_svr;
    data_set train_data = make_set(70, regression, 3);
    data_set test_data = make_set(45, regression, 4);
    const corvafit::problem train = train_data.prob();
    const corvafit::problem test = test_data.prob();
    // This copies only the row pointers. The entries still belong to test_data, which has to
    // outlive them.
    const std::vector<const sparse_entry*> tests(test.rows, test.rows + test.count);
    const corvafit::train_params params = params_of(c.svm_type, c.kernel, c.ratio);
    const std::vector<uint64_t> expected = bit_patterns(by_hand(train, params, tests));
    for (const int t : {1, 3}) {
      corvafit::set_thread_count(t);
      EXPECT_EQ(bit_patterns(predicted(train, params, tests)), expected) << t << " threads";
    }
  }
  corvafit::set_thread_count(threads);
}

// A held-out instance of -v is predicted from its fold's training part in permuted order: local
// prediction on that part gives the same bits.
TEST(LocalPredict, PredictsAsCrossValidationPredictsAHeldOutInstance) {
  for (const int svm_type : {corvafit::c_svc, corvafit::epsilon_svr}) {
    data_set d = make_set(90, svm_type == corvafit::epsilon_svr, 9);
    const corvafit::problem prob = d.prob();
    const corvafit::train_params params = params_of(svm_type, corvafit::rbf, 0.1);
    constexpr int folds = 4;
    // Cross-validation draws its permutation from this state. The same state is set again
    // afterwards, so that draw_permutation returns the same order for rebuilding the folds.
    corvafit::set_random_state(1);
    std::vector<double> cv(static_cast<size_t>(prob.count));
    corvafit::cross_validate(prob, params, folds, cv.data());
    corvafit::set_random_state(1);
    const std::vector<int> perm = corvafit::draw_permutation(prob.count);
    for (int f = 0; f < folds; ++f) {
      const corvafit::fold_range r = corvafit::fold_bounds(prob.count, folds, f);
      std::vector<double> targets;
      std::vector<const sparse_entry*> rows, held;
      std::vector<double> expected;
      for (int q = 0; q < prob.count; ++q) {
        // Held-out rows and their expected values are collected together, so entry j of one
        // belongs to entry j of the other.
        if (q >= r.begin && q < r.end) {
          held.push_back(prob.rows[perm[q]]);
          expected.push_back(cv[perm[q]]);
        } else {
          // The training part is gathered in permuted order because equal distances are resolved
          // by position. Taking the rows in file order could keep other neighbours.
          targets.push_back(prob.targets[perm[q]]);
          rows.push_back(prob.rows[perm[q]]);
        }
      }
      const corvafit::problem part{static_cast<int>(rows.size()), targets.data(), rows.data()};
      EXPECT_EQ(bit_patterns(predicted(part, params, held)), bit_patterns(expected))
          << "fold " << f << " type " << svm_type;
    }
  }
}

// With probability estimates classification predicts as -v -b 1 does in a fold: one model of
// the whole training set; regression's predictions are those without.
TEST(LocalPredict, ProbabilityAsCrossValidationTakesIt) {
  data_set train_data = make_set(60, false, 5);
  data_set test_data = make_set(20, false, 6);
  const corvafit::problem train = train_data.prob();
  const corvafit::problem test = test_data.prob();
  const std::vector<const sparse_entry*> tests(test.rows, test.rows + test.count);
  corvafit::train_params params = params_of(corvafit::c_svc, corvafit::rbf, 0.2);
  params.probability = 1;
  // Training with probability estimates draws random numbers, so the state is set to 1 here and
  // once more before the library call. Otherwise the second training would continue from a
  // different state.
  corvafit::set_random_state(1);
  const model_ptr whole(corvafit::train_model(train, params));
  std::vector<double> expected;
  // The buffer is needed for the call, but only the returned label is compared.
  std::vector<double> estimates(static_cast<size_t>(whole->nr_class));
  for (const sparse_entry* x : tests)
    expected.push_back(corvafit::predict_probability(whole.get(), x, estimates.data()));
  corvafit::set_random_state(1);
  EXPECT_EQ(bit_patterns(predicted(train, params, tests)), bit_patterns(expected));

  // The test vectors made for classification are used again here. Their labels play no part, since
  // only the rows are passed on.
  data_set train_r = make_set(60, true, 5);
  const corvafit::problem regression = train_r.prob();
  corvafit::train_params with = params_of(corvafit::epsilon_svr, corvafit::rbf, 0.2);
  // The copy is taken before probability is switched on, so the two structs differ in that field
  // alone.
  corvafit::train_params without = with;
  with.probability = 1;
  EXPECT_EQ(bit_patterns(predicted(regression, with, tests)),
            bit_patterns(predicted(regression, without, tests)));
}

// With a gamma this large the polynomial kernel exceeds the range of a double, so the local models
// cannot be finite. The first test instance is already affected, and its index, 0, is returned.
TEST(LocalPredict, NonFiniteLocalModelNamed) {
  data_set train_data = make_set(40, false, 7);
  data_set test_data = make_set(6, false, 8);
  const corvafit::problem train = train_data.prob();
  const corvafit::problem test = test_data.prob();
  corvafit::train_params params = params_of(corvafit::c_svc, corvafit::polynomial, 0.2);
  params.gamma = 1e300;  // kernel values overflow
  std::vector<double> out(6);
  EXPECT_EQ(corvafit::local_predict(train, params, test.rows, 6, out.data()), 0);
}

// --- the program ----------------------------------------------------------------------------

test_support::shell_result run(const std::filesystem::path& dir, const std::string& program,
                               const std::string& args) {
  return test_support::run_in(dir, test_support::shell_quote(program) + " " + args);
}

// The program's files and streams are compared as exact text with results computed in this
// process, first for plain local prediction, then with -b 1, and finally for command lines it has
// to refuse.
TEST(LocalProgram, OutputAndSummaryAsCorvafitPredictWritesThem) {
  test_support::temp_dir dir("/tmp/corvafit-local-");
  ASSERT_FALSE(dir.path.empty());
  data_set train_data = make_set(80, false, 12);
  data_set test_data = make_set(30, false, 13);
  test_support::spill(dir.path / "train.txt", train_data.text());
  test_support::spill(dir.path / "test.txt", test_data.text());

  // The options match params_of with a ratio of 0.1 and its C of 2. With 80 training instances
  // that means 8 neighbours.
  const auto got = run(dir.path, CORVAFIT_LOCAL_BIN, "-f 0.1 -c 2 train.txt test.txt out.txt");
  ASSERT_EQ(got.code, 0) << got.err;
  corvafit::train_params params = params_of(corvafit::c_svc, corvafit::rbf, 0.1);
  params.gamma = 1.0 / 3;  // the default: 1 / the largest index
  const corvafit::problem train = train_data.prob();
  const corvafit::problem test = test_data.prob();
  const std::vector<double> expected =
      by_hand(train, params, std::vector<const sparse_entry*>(test.rows, test.rows + test.count));
  std::string lines;
  int correct = 0;
  for (size_t t = 0; t < expected.size(); ++t) {
    char buffer[32];
    // The expected file is built line by line, one prediction each, with 17 significant digits,
    // which is enough to tell any two doubles apart.
    std::snprintf(buffer, sizeof buffer, "%.17g\n", expected[t]);
    lines += buffer;
    correct += expected[t] == test.targets[t];
  }
  EXPECT_EQ(test_support::slurp(dir.path / "out.txt"), lines);
  char summary[96];
  std::snprintf(summary, sizeof summary, "accuracy: %g%% (%d of 30 correct)\n",
                correct * 100.0 / 30, correct);
  EXPECT_EQ(got.out, summary);

  // Without an output file only the summary; "-" puts the predictions on standard output.
  const auto alone = run(dir.path, CORVAFIT_LOCAL_BIN, "-f 0.1 -c 2 train.txt test.txt");
  EXPECT_EQ(alone.out, summary);
  // With predictions on standard output the summary moves to standard error, so a pipe receives
  // the predictions only.
  const auto dash = run(dir.path, CORVAFIT_LOCAL_BIN, "-f 0.1 -c 2 train.txt test.txt -");
  EXPECT_EQ(dash.out, lines);
  EXPECT_EQ(dash.err, summary);

  // -b 1: what corvafit-predict -b 1 writes for the -b 1 model of the whole file (in memory: the
  // model file rounds the sigmoid's parameters).
  const auto local = run(dir.path, CORVAFIT_LOCAL_BIN, "-b 1 train.txt test.txt l.txt");
  ASSERT_EQ(local.code, 0) << local.err;
  // This run passes neither -f nor -c, so it is matched by the plain defaults rather than by
  // params_of, whose C is 2.
  corvafit::train_params with = test_support::default_params();
  with.gamma = 1.0 / 3;
  with.probability = 1;
  // A newly started program begins at state 1. This process has to be set to it for the
  // probability training to draw the same numbers.
  corvafit::set_random_state(1);
  const model_ptr whole(corvafit::train_model(train, with));
  const corvafit::prediction_result expected_b =
      corvafit::predict_instances(*whole, test, corvafit::prediction_kind::probability, nullptr);
  EXPECT_EQ(test_support::slurp(dir.path / "l.txt"), expected_b.text);
  EXPECT_EQ(local.out, corvafit::summarize_predictions(*whole, test, expected_b.predicted));

  struct refusal {
    std::string args;
    std::string message;
  };
  // The refusals range from option errors to a failure found only while predicting. One case names
  // the training file as its own output, and an error has to come before that file is opened for
  // writing.
  const refusal refusals[] = {
      {"-v 5 train.txt test.txt r.txt", "-v has no meaning"},
      {"-f 2 train.txt test.txt r.txt", "neighbourhood ratio (-f)"},
      {"train.txt absent.txt r.txt", "absent.txt"},
      {"train.txt test.txt train.txt", "train.txt"},
      {"-s 2 -b 1 train.txt test.txt r.txt", "probability output not supported"},
      {"-s 0 -c 1e-300 -t 1 -g 1e300 train.txt test.txt r.txt", "non-finite values"},
  };
  for (const refusal& r : refusals) {
    const auto refused = run(dir.path, CORVAFIT_LOCAL_BIN, r.args);
    EXPECT_EQ(refused.code, 1) << r.args;
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
    // No output file may be left behind, even where the non-finite values only come to light after
    // models have been trained.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "r.txt")) << r.args;
  }
  // Confirms that the case with train.txt as output left the training data as it was.
  EXPECT_EQ(test_support::slurp(dir.path / "train.txt"), train_data.text());
  EXPECT_EQ(run(dir.path, CORVAFIT_LOCAL_BIN, "train.txt").code, 1);
}

}  // namespace
