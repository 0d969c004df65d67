// The linear solver and the landmark approximation, through the public training entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "kernel/kernel.h"
#include "test_support.h"

namespace {

using test_support::model_ptr;
using test_support::owned_set;

// Points of `classes` classes around centres on a circle, two features, plus a third feature
// that carries nothing (so some weights are small but not zero).
owned_set clouds(int count, int classes, double spread, uint64_t seed) {
  test_support::splitmix64 random(seed);
  owned_set set;
  // Classes take turns by index, so their sizes differ by one at most, and labels run from 1. The
  // spread is the full width of the noise: with two classes and 1.5, x lies within 0.75 of 2 or
  // -2.
  for (int i = 0; i < count; ++i) {
    const int c = i % classes;
    const double angle = 6.283185307179586 * c / classes;
    const double x = 2 * std::cos(angle) + spread * (random.uniform() - 0.5);
    const double y = 2 * std::sin(angle) + spread * (random.uniform() - 0.5);
    set.vectors.push_back({{1, x}, {2, y}, {3, 0.1 * (random.uniform() - 0.5)}, {-1, 0}});
    set.targets.push_back(c + 1);
  }
  return set;
}

// Inside a ring against outside it: no linear model separates them.
owned_set ring(int count, uint64_t seed) {
  test_support::splitmix64 random(seed);
  owned_set set;
  // Points fill the square from -2 to 2, and the circle covers about 3.77 of its 16 units of area.
  // Answering -1 everywhere would thus already be right about 76% of the time, which accuracy
  // limits have to exceed clearly.
  for (int i = 0; i < count; ++i) {
    const double x = 4 * random.uniform() - 2;
    const double y = 4 * random.uniform() - 2;
    set.vectors.push_back({{1, x}, {2, y}, {-1, 0}});
    set.targets.push_back(x * x + y * y < 1.2 ? 1 : -1);
  }
  return set;
}

// The solver is chosen by its own field, but it is accepted only together with the linear kernel,
// so both are set here.
corvafit::train_params linear_params(int svm_type = corvafit::c_svc) {
  corvafit::train_params p = test_support::default_params();
  p.svm_type = svm_type;
  p.kernel_type = corvafit::linear;
  p.solver = corvafit::linear_solver;
  return p;
}

// A positive landmark count is what turns the approximation on; the solver field keeps its
// default, as the linear solver cannot be combined with landmarks.
corvafit::train_params landmark_params(int landmarks) {
  corvafit::train_params p = test_support::default_params();
  p.kernel_type = corvafit::rbf;
  p.gamma = 1;
  p.landmarks = landmarks;
  return p;
}

model_ptr train(const corvafit::problem& prob, const corvafit::train_params& p, uint32_t seed = 1,
                int threads = 0) {
  corvafit::run_options run;
  // The seed is part of the result: another seed may give another model, while the thread count
  // must not change a byte.
  run.seed = seed;
  run.threads = threads;
  return model_ptr(corvafit::train_model(prob, p, {}, run));
}

std::string bytes_of(const corvafit::model* m) {
  std::string text;
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns one.
  EXPECT_EQ(corvafit::save_model_to_string(m, text), 0);
  return text;
}

double accuracy(const corvafit::model* m, owned_set& set) {
  const corvafit::problem prob = set.prob();
  // Counted on the instances passed in, which in these tests are the training data. Predicted
  // labels are compared exactly, being copies of class labels and not computed numbers.
  int right = 0;
  for (int i = 0; i < prob.count; ++i)
    right += corvafit::predict(m, prob.rows[i]) == prob.targets[i];
  return static_cast<double>(right) / prob.count;
}

// Entries are matched by index, so features missing on either side add nothing. The products are
// summed in the order of w; another order could round differently and upset the exact comparison
// with decision_values.
double dot(const corvafit::sparse_entry* w, const corvafit::sparse_entry* x) {
  double sum = 0;
  for (; w->feature_index != -1; ++w)
    for (const corvafit::sparse_entry* e = x; e->feature_index != -1; ++e)
      if (e->feature_index == w->feature_index) sum += w->feature_value * e->feature_value;
  return sum;
}

TEST(LinearSolver, TwoClassModelIsOneWeightVectorWhoseDecisionIsWDotXMinusRho) {
  // At this spread the two clouds are separated by a gap of 2.5 along the first feature, so a
  // correct solver has little excuse for errors.
  owned_set set = clouds(200, 2, 1.5, 7);
  const corvafit::problem prob = set.prob();
  const model_ptr m = train(prob, linear_params());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->total_sv, 1);
  // Two classes make one pair, whose single weight vector is stored as a support vector of the
  // first class with coefficient 1. The general prediction code then yields w . x - rho unchanged.
  EXPECT_EQ(m->nr_sv[0], 1);
  EXPECT_EQ(m->nr_sv[1], 0);
  EXPECT_EQ(m->coef[0][0], 1.0);
  EXPECT_GT(accuracy(m.get(), set), 0.97);
  // The stored vector's non-zero entries only, the bias left in rho.
  for (const corvafit::sparse_entry* e = m->SV[0]; e->feature_index != -1; ++e) {
    EXPECT_NE(e->feature_value, 0.0);
    EXPECT_GE(e->feature_index, 1);
    EXPECT_LE(e->feature_index, 3);
  }
  // Every 17th instance, 12 in all. One double is enough room, as two classes have a single
  // decision value.
  for (int i = 0; i < prob.count; i += 17) {
    double value = 0;
    corvafit::decision_values(m.get(), prob.rows[i], &value);
    EXPECT_EQ(value, dot(m->SV[0], prob.rows[i]) - m->rho[0]) << i;
  }
  // What the file holds is what trained.
  const std::string text = bytes_of(m.get());
  // Saving the loaded model again must reproduce the text, which fails if a number loses digits or
  // a field is dropped on the way.
  const model_ptr back(corvafit::load_model_from_string(text, nullptr));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(bytes_of(back.get()), text);
}

TEST(LinearSolver, MultiClassPairsLieInTheirFirstClassGroup) {
  owned_set set = clouds(300, 4, 1.0, 3);
  const corvafit::problem prob = set.prob();
  const model_ptr m = train(prob, linear_params());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->nr_class, 4);
  ASSERT_EQ(m->total_sv, 6);
  // Four classes make 6 pairs, one vector each. Class 0 comes first in three of them, class 1 in
  // two, class 2 in one and class 3 in none.
  const int expected_nr_sv[4] = {3, 2, 1, 0};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(m->nr_sv[j], expected_nr_sv[j]);
  // Pair p = (i, j): coefficient 1 in row j - 1 of vector p, 0 everywhere else.
  const int firsts[6] = {0, 0, 0, 1, 1, 2};
  // For example p = 4 is the pair (1, 3), so its only coefficient of 1 stands in row 2.
  const int seconds[6] = {1, 2, 3, 2, 3, 3};
  for (int p = 0; p < 6; ++p)
    for (int r = 0; r < 3; ++r)
      EXPECT_EQ(m->coef[r][p], r == seconds[p] - 1 ? 1.0 : 0.0) << p << " " << r << firsts[p];
  EXPECT_GT(accuracy(m.get(), set), 0.97);
}

// On data far from [-1, 1] the bias feature grows with the values, so that the offset costs
// the regularisation no more than on scaled data.
TEST(LinearSolver, RegressionFindsALinearRuleAtAnyScale) {
  for (const double scale : {1.0, 100.0}) {
    test_support::splitmix64 random(11);
    owned_set set;
    for (int i = 0; i < 300; ++i) {
      const double a = 2 * random.uniform() - 1;
      const double b = 2 * random.uniform() - 1;
      // Features start at 0 and reach 2 * scale, so at 100 they run up to 200 and the weights
      // shrink to about 0.02 and -0.01. Multiplying by scale below makes both runs comparable.
      set.vectors.push_back({{1, scale * (a + 1)}, {2, scale * (b + 1)}, {-1, 0}});
      // The noise stays within 0.01, the width p of the tube set below, so the exact rule fits
      // without any loss.
      set.targets.push_back(2 * a - b + 20 + 0.02 * (random.uniform() - 0.5));
    }
    const corvafit::problem prob = set.prob();
    corvafit::train_params p = linear_params(corvafit::epsilon_svr);
    p.C = 10;
    p.p = 0.01;
    const model_ptr m = train(prob, p);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->total_sv, 1);
    const corvafit::sparse_entry* w = m->SV[0];
    // The ASSERTs come before the values are read: a dropped weight would shift the entries, and
    // w[1] might then be the terminator.
    ASSERT_EQ(w[0].feature_index, 1);
    ASSERT_EQ(w[1].feature_index, 2);
    EXPECT_NEAR(w[0].feature_value * scale, 2, 0.05) << scale;
    EXPECT_NEAR(w[1].feature_value * scale, -1, 0.05) << scale;
    // 2a - b + 20 with a = x1 / scale - 1, b = x2 / scale - 1.
    EXPECT_NEAR(-m->rho[0], 19, 0.05) << scale;
  }
}

TEST(LinearSolver, ClassWeightMovesTheBoundaryTowardTheLighterClass) {
  // With spread 4 the two clouds touch at x = 0, so there is no gap in which the boundary could
  // move without changing predictions.
  owned_set set = clouds(400, 2, 4.0, 5);
  const corvafit::problem prob = set.prob();
  corvafit::train_params p = linear_params();
  const model_ptr plain = train(prob, p);
  // The parameters only point at these two arrays, which therefore have to live until training is
  // done. Errors on label 1 now cost ten times as much, so more points near the boundary are given
  // that label.
  int labels[1] = {1};
  double weights[1] = {10};
  p.weight_count = 1;
  p.weight_labels = labels;
  p.weight = weights;
  const model_ptr weighted = train(prob, p);
  int plain_ones = 0;
  int weighted_ones = 0;
  for (int i = 0; i < prob.count; ++i) {
    plain_ones += corvafit::predict(plain.get(), prob.rows[i]) == 1;
    weighted_ones += corvafit::predict(weighted.get(), prob.rows[i]) == 1;
  }
  EXPECT_GT(weighted_ones, plain_ones + 10);
}

TEST(LinearSolver, ProbabilityAndGlobalCrossValidationUseIt) {
  owned_set set = clouds(300, 3, 2.0, 9);
  const corvafit::problem prob = set.prob();
  corvafit::train_params p = linear_params();
  p.probability = 1;
  const model_ptr m = train(prob, p);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->probA, nullptr);
  // Three classes still give one vector for each of the 3 pairs; asking for probabilities adds no
  // support vectors.
  EXPECT_EQ(m->total_sv, 3);
  // One estimate for each class, so the array needs nr_class places.
  double estimates[3];
  const double label = corvafit::predict_probability(m.get(), prob.rows[0], estimates);
  EXPECT_EQ(label, prob.targets[0]);
  EXPECT_NEAR(estimates[0] + estimates[1] + estimates[2], 1, 1e-9);

  p.probability = 0;
  corvafit::cv_options global;
  global.kind = corvafit::global_cv;
  std::vector<double> first(prob.count);
  std::vector<double> again(prob.count);
  corvafit::run_options run;
  run.seed = 4;
  // Both runs share seed 4 and differ only in the thread count, so each prediction has to agree
  // exactly. The limit of 270 is 90% of the 300 instances.
  corvafit::cross_validate_with(prob, p, 5, global, first.data(), run);
  run.threads = 1;
  corvafit::cross_validate_with(prob, p, 5, global, again.data(), run);
  int right = 0;
  for (int i = 0; i < prob.count; ++i) {
    right += first[i] == prob.targets[i];
    EXPECT_EQ(first[i], again[i]) << i;
  }
  EXPECT_GT(right, 270);
}

TEST(LargeSolvers, SameBytesRunAfterRunAndAtAnyThreadCount) {
  owned_set classes = clouds(900, 3, 2.5, 21);
  owned_set circle = ring(700, 2);
  const struct {
    const char* name;
    owned_set* set;
    corvafit::train_params params;
  } cases[] = {
      {"linear", &classes, linear_params()},
      {"landmarks, three classes", &classes, landmark_params(60)},
      {"landmarks, two classes", &circle, landmark_params(80)},
  };
  for (const auto& c : cases) {
    const corvafit::problem prob = c.set->prob();
    // The single-threaded model is the yardstick. The saved text is compared, so a difference in
    // any stored number shows.
    const std::string one = bytes_of(train(prob, c.params, 1, 1).get());
    EXPECT_EQ(bytes_of(train(prob, c.params, 1, 8).get()), one) << c.name;
    EXPECT_EQ(bytes_of(train(prob, c.params, 1, 3).get()), one) << c.name;
    // A second seed has to change the bytes; otherwise the equalities above would also hold for a
    // solver that ignores the seed.
    EXPECT_NE(bytes_of(train(prob, c.params, 2, 8).get()), one) << c.name << ": the seed";
  }
}

// The features and the solver's sums on wider registers give the bits of two lanes.
TEST(LargeSolvers, SameBytesAtEveryLaneWidth) {
  owned_set circle = ring(600, 9);
  const corvafit::problem prob = circle.prob();
  // Returns the width really in force, which may be below 8. On a processor with two lanes both
  // runs are the same and the test proves nothing, so the message reports the width.
  const int widest = corvafit::limit_dense_lanes(8);
  const std::string wide = bytes_of(train(prob, landmark_params(70)).get());
  corvafit::limit_dense_lanes(2);
  const std::string narrow = bytes_of(train(prob, landmark_params(70)).get());
  // The limit outlives this test, so it is put back before the check, for the tests that follow.
  corvafit::limit_dense_lanes(widest);
  EXPECT_EQ(wide, narrow) << "widest lanes: " << widest;
}

TEST(Landmarks, ApproximateTheKernelWithAtMostTheirCount) {
  owned_set circle = ring(1000, 4);
  const corvafit::problem prob = circle.prob();
  const model_ptr m = train(prob, landmark_params(100));
  ASSERT_NE(m, nullptr);
  EXPECT_LE(m->total_sv, 100);
  EXPECT_EQ(m->nr_sv[0] + m->nr_sv[1], m->total_sv);
  // Every support vector is a training instance of its class's group.
  for (int s = 0; s < m->nr_sv[0]; ++s) {
    bool found = false;
    // Pointers are compared, not contents: the model refers to the training vectors themselves, so
    // the set has to outlive it. The target has to match the label of the first group too.
    for (int i = 0; i < prob.count && !found; ++i)
      found = prob.rows[i] == m->SV[s] && prob.targets[i] == m->label[0];
    EXPECT_TRUE(found) << s;
  }
  EXPECT_GT(accuracy(m.get(), circle), 0.95);

  owned_set classes = clouds(600, 4, 2.5, 8);
  // Each pair gets 40 landmarks, 20 from either class. The total is 80 and not 6 * 40 = 240,
  // because a class uses the same 20 in all its pairs.
  const model_ptr k4 = train(classes.prob(), landmark_params(40));
  ASSERT_NE(k4, nullptr);
  EXPECT_EQ(k4->total_sv, 4 * 20);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(k4->nr_sv[j], 20);
  EXPECT_GT(accuracy(k4.get(), classes), 0.9);
}

TEST(Landmarks, MoreThanTheTrainingSetTakesItAll) {
  owned_set circle = ring(50, 6);
  const model_ptr m = train(circle.prob(), landmark_params(500));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->total_sv, 50);

  owned_set small_class = clouds(30, 3, 1.0, 6);  // ten a class
  // Half of 40 is 20, more than the ten instances of a class, so each class gives all it has: 3 *
  // 10 = 30.
  const model_ptr k3 = train(small_class.prob(), landmark_params(40));
  ASSERT_NE(k3, nullptr);
  EXPECT_EQ(k3->total_sv, 30);
}

TEST(Landmarks, RegressionFollowsASmoothTarget) {
  test_support::splitmix64 random(17);
  owned_set set;
  for (int i = 0; i < 600; ++i) {
    const double a = 4 * random.uniform() - 2;
    set.vectors.push_back({{1, a}, {-1, 0}});
    set.targets.push_back(std::sin(a));
  }
  const corvafit::problem prob = set.prob();
  corvafit::train_params p = landmark_params(50);
  p.svm_type = corvafit::epsilon_svr;
  p.C = 10;
  p.p = 0.01;
  const model_ptr m = train(prob, p);
  ASSERT_NE(m, nullptr);
  EXPECT_LE(m->total_sv, 50);
  // The target has no noise, so the largest error is tested and not the mean. It may reach ten
  // times the tube width of 0.01.
  double worst = 0;
  for (int i = 0; i < prob.count; ++i)
    worst = std::max(worst, std::fabs(corvafit::predict(m.get(), prob.rows[i]) - prob.targets[i]));
  EXPECT_LT(worst, 0.1);
}

TEST(LargeSolvers, SettingsTheyDoNotTakeAreRefused) {
  owned_set set = clouds(40, 2, 1.0, 1);
  const corvafit::problem prob = set.prob();
  struct refusal {
    const char* name;
    int svm_type, kernel, solver, landmarks;
    corvafit::check_code code;
  };
  using cc = corvafit::check_code;
  // Each row breaks one rule on otherwise default parameters. The last row breaks two, since the
  // linear solver with rbf is refused as well; the expected code fixes that the clash with
  // landmarks is reported first.
  const refusal cases[] = {
      {"linear, rbf", corvafit::c_svc, corvafit::rbf, corvafit::linear_solver, 0,
       cc::linear_solver_kernel},
      {"linear, nu-SVC", corvafit::nu_svc, corvafit::linear, corvafit::linear_solver, 0,
       cc::linear_solver_formulation},
      {"linear, one-class", corvafit::one_class, corvafit::linear, corvafit::linear_solver, 0,
       cc::linear_solver_formulation},
      {"linear, nu-SVR", corvafit::nu_svr, corvafit::linear, corvafit::linear_solver, 0,
       cc::linear_solver_formulation},
      {"unknown solver", corvafit::c_svc, corvafit::linear, 7, 0, cc::unknown_solver},
      {"landmarks, linear kernel", corvafit::c_svc, corvafit::linear, 0, 10, cc::landmarks_kernel},
      {"landmarks, one-class", corvafit::one_class, corvafit::rbf, 0, 10,
       cc::landmarks_formulation},
      {"landmarks negative", corvafit::c_svc, corvafit::rbf, 0, -1, cc::landmarks_negative},
      {"both", corvafit::c_svc, corvafit::rbf, corvafit::linear_solver, 10,
       cc::landmarks_with_linear_solver},
  };
  for (const refusal& r : cases) {
    corvafit::train_params p = test_support::default_params();
    p.svm_type = r.svm_type;
    p.kernel_type = r.kernel;
    p.solver = r.solver;
    p.landmarks = r.landmarks;
    EXPECT_EQ(corvafit::check_params_code(prob, p), r.code) << r.name;
    EXPECT_NE(corvafit::check_params(prob, p), nullptr) << r.name;
  }
  // The counterpart to the refusals: regression with the linear solver has to pass, so a check
  // that turned down everything but c_svc would fail here.
  corvafit::train_params fine = linear_params(corvafit::epsilon_svr);
  EXPECT_EQ(corvafit::check_params_code(prob, fine), cc::ok);
}

}  // namespace
