/*
 * Checks the probability code from the bottom up: the random draw, then the sigmoid, its fit, the
 * coupling of pairwise estimates and the Laplace scale on inputs with known answers, and last the
 * estimators that train inner models. Hand-built fixtures supply a two-class model, a pairwise
 * table and points on a line; they lend out pointers to their own arrays, so each must outlive the
 * calls that use it. The estimators draw from one global generator, so their tests set its state
 * before each call, and several compare the state afterwards with a replay of the expected number
 * of draws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/random.h"
#include "corvafit/svm.h"
#include "predict/probability.h"
#include "train/probability.h"

namespace {

using corvafit::sparse_entry;

const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(RandomDraw, SequenceFromTheStartState) {
  // state <- state * 214013 + 2531011 (mod 2^32), draw = bits 16..30.
  corvafit::set_random_state(1);
  // From state 1 the first step gives 214013 + 2531011 = 2745024; divided by 65536 that is 41 and
  // a fraction, hence the first draw.
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(corvafit::random_draw(), expected[i]) << "draw " << i;
  // A draw shows only fifteen bits, so the whole state is compared as well. It agrees with the
  // last draw: 1030492215 / 65536 is 15724 and a fraction.
  EXPECT_EQ(corvafit::random_state(), 1030492215u);

  // Bit 31 of the state never reaches the draw.
  corvafit::set_random_state(0x7fffffffu);
  // The multiplier is odd, so modulo 2^32 the product is 2^31 - 214013 and next is 2^31 + 2316998.
  // The draw is therefore 2316998 / 65536 = 35 rounded down; without the mask it would be 32768 +
  // 35.
  const uint32_t next = 0x7fffffffu * 214013u + 2531011u;
  EXPECT_EQ(corvafit::random_draw(), static_cast<int>((next >> 16) & 0x7fff));
  EXPECT_GE(next, 0x80000000u) << "the case should exercise bit 31";
}

TEST(SigmoidProbability, StableFormsAndSymmetry) {
  struct case_t {
    double f, A, B, expected;
  };
  const double e1 = std::exp(-1.0);
  // With z = f * A + B, rows with z >= 0 expect exp(-z) / (1 + exp(-z)) and rows with z < 0 expect
  // 1 / (1 + exp(z)). Neither form has a positive exponent, so at z = 800 and z = -800 the
  // exponential underflows to 0 and the results are exactly 0 and 1.
  const case_t cases[] = {
      {3, 0, 0, 0.5},  // z = 0 takes the first form
      {-7, 0, 0, 0.5},
      {1, 1, 0, e1 / (1 + e1)},   // z = 1
      {1, -1, 0, 1 / (1 + e1)},   // z = -1
      {2, 1, -1, e1 / (1 + e1)},  // z = 2 - 1
      {800, 1, 0, 0},             // exp(800) would overflow
      {800, -1, 0, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "f=" << c.f << " A=" << c.A << " B=" << c.B);
    const double p = corvafit::sigmoid_probability(c.f, c.A, c.B);
    EXPECT_DOUBLE_EQ(p, c.expected);
    EXPECT_FALSE(std::isnan(p));
  }
  // P(f) + P(-f) = 1 for B = 0.
  for (double f : {0.1, 1.0, 5.0, 30.0}) {
    // The two calls have z of opposite sign, so each sum uses both forms. A nonzero B would shift
    // both z the same way and the sum would no longer be 1.
    EXPECT_NEAR(
        corvafit::sigmoid_probability(f, -0.7, 0) + corvafit::sigmoid_probability(-f, -0.7, 0), 1.0,
        1e-15)
        << "f=" << f;
  }
}

TEST(FitSigmoid, EmptyInputGivesZeroParameters) {
  // The 99s show that both outputs are written even when there is nothing to fit. With a count of
  // 0 the null arrays must not be read.
  double A = 99, B = 99;
  corvafit::fit_sigmoid(0, nullptr, nullptr, A, B);
  EXPECT_EQ(A, 0.0);
  EXPECT_EQ(B, 0.0);
}

TEST(FitSigmoid, ZeroDecisionValuesMoveOnlyB) {
  // With every f = 0 only B matters: the optimum makes P equal to the mean smoothed target.
  struct case_t {
    int positives, negatives;
  };
  const case_t cases[] = {{3, 7}, {10, 1}, {5, 5}, {4, 0}, {0, 6}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.positives << " positives, " << c.negatives << " negatives");
    const int n = c.positives + c.negatives;
    std::vector<double> f(n, 0.0), y(n);
    for (int i = 0; i < n; ++i) y[i] = i < c.positives ? 1 : -1;
    double A = 1, B = 1;
    corvafit::fit_sigmoid(n, f.data(), y.data(), A, B);
    // Each term of the derivative in A has a factor f, so here it is exactly 0 and no step can
    // move A. That allows an exact comparison.
    EXPECT_EQ(A, 0.0);
    // Smoothed targets stay strictly between 0 and 1, which keeps B finite even with one class
    // missing. For 3 positives and 7 negatives, hi = 4/5, lo = 1/9 and the mean is (2.4 + 0.778) /
    // 10 = 0.318.
    const double hi = (c.positives + 1.0) / (c.positives + 2.0);
    const double lo = 1.0 / (c.negatives + 2.0);
    const double mean = (c.positives * hi + c.negatives * lo) / n;
    EXPECT_NEAR(corvafit::sigmoid_probability(0, A, B), mean, 1e-5);
  }
}

TEST(FitSigmoid, RecoversAKnownSigmoid) {
  // At each decision value, the share of positives follows P = 1 / (1 + exp(-2 f + 0.5)).
  const double A0 = -2, B0 = 0.5;
  std::vector<double> f, y;
  for (int g = -12; g <= 12; ++g) {
    const double v = g / 4.0;
    // At v = 0 this is 400 / (1 + exp(0.5)) = 151.0, so 151 positives. The ends round to 1
    // positive at v = -3 and 398 at v = 3, so both classes occur at every decision value.
    const int positives = static_cast<int>(std::lround(400 / (1 + std::exp(A0 * v + B0))));
    for (int i = 0; i < 400; ++i) {
      f.push_back(v);
      y.push_back(i < positives ? 1 : -1);
    }
  }
  double A = 0, B = 0;
  corvafit::fit_sigmoid(static_cast<int>(f.size()), f.data(), y.data(), A, B);
  // The match is not exact: the counts were rounded to whole instances and the fit works on
  // smoothed targets.
  EXPECT_NEAR(A, A0, 0.02);
  EXPECT_NEAR(B, B0, 0.02);
}

TEST(FitSigmoid, LabelsCountOnlyBySign) {
  const double f[] = {2.0, 1.5, -0.3, -1.0, 0.4, -2.2};
  const double signs[] = {1, 1, -1, -1, 1, -1};
  const double others[] = {3.5, 0.01, 0, -7, 1, 0};  // 0 counts as negative
  double A1, B1, A2, B2;
  corvafit::fit_sigmoid(6, f, signs, A1, B1);
  corvafit::fit_sigmoid(6, f, others, A2, B2);
  // With equal signs both fits start from the same counts and targets and do the same arithmetic,
  // so the results must be equal, not just close.
  EXPECT_EQ(A1, A2);
  EXPECT_EQ(B1, B2);
  EXPECT_LT(A1, 0) << "larger decision values must mean a larger positive probability";
}

TEST(FitSigmoid, SeparableDataStaysFinite) {
  std::vector<double> f, y;
  for (int i = 1; i <= 50; ++i) {
    f.push_back(i * 0.1);
    y.push_back(1);
    f.push_back(-i * 0.1);
    y.push_back(-1);
  }
  double A, B;
  // Perfectly separated data would push A towards minus infinity if the targets were 1 and 0. The
  // smoothed targets 51/52 and 1/52 give a finite optimum, and since they add up to 1 that optimum
  // has B = 0.
  corvafit::fit_sigmoid(100, f.data(), y.data(), A, B);
  EXPECT_TRUE(std::isfinite(A));
  EXPECT_TRUE(std::isfinite(B));
  EXPECT_LT(A, -1);
  EXPECT_NEAR(B, 0, 1e-6) << "symmetric data gives a centred sigmoid";
}

// Pairwise matrix from a k x k row-major table; the diagonal is left as not-a-number so that a
// read of it shows in the result.
struct pairwise {
  std::vector<double> cells;
  // These point into cells, so a copy of the struct would still refer to the original's table.
  std::vector<const double*> rows;
  // Entry (i, j) is the chance of i given that the class is i or j, so mirrored entries add up to
  // 1: for 0.5 and 0.3 they are 0.625 and 0.375.
  explicit pairwise(int k, const std::vector<double>& p) : cells(k * k, nan), rows(k) {
    for (int i = 0; i < k; ++i) {
      rows[i] = cells.data() + i * k;
      for (int j = 0; j < k; ++j)
        if (i != j) cells[i * k + j] = p[i] / (p[i] + p[j]);
    }
  }
};

TEST(MulticlassProb, CouplesConsistentPairwiseEstimates) {
  struct case_t {
    std::vector<double> p;
    double tolerance;
  };
  const case_t cases[] = {
      {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 0},  // all pairwise 0.5: exact at the first check
      {{0.9, 0.1}, 1e-3},
      {{0.5, 0.3, 0.2}, 1e-3},
      {{0.4, 0.1, 0.25, 0.05, 0.2}, 1e-3},
      {{1.0}, 0},
  };
  for (const case_t& c : cases) {
    const int k = static_cast<int>(c.p.size());
    SCOPED_TRACE(testing::Message() << "k=" << k << " p0=" << c.p[0]);
    pairwise r(k, c.p);
    // No probability is -1, so an entry left unwritten fails the checks below.
    std::vector<double> out(k, -1);
    corvafit::multiclass_prob(k, r.rows.data(), out.data());
    double sum = 0;
    for (int i = 0; i < k; ++i) {
      // A zero tolerance asks for exactly 1 / k, which fits only the uniform table and the single
      // class. A new row with unequal probabilities needs a positive tolerance.
      if (c.tolerance == 0) {
        EXPECT_EQ(out[i], 1.0 / k) << "class " << i;
      } else {
        EXPECT_NEAR(out[i], c.p[i], c.tolerance) << "class " << i;
      }
      sum += out[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST(MulticlassProb, InconsistentEstimatesStillGiveADistribution) {
  // A beats B, B beats C, C beats A.
  const double table[] = {nan, 0.8, 0.2, 0.2, nan, 0.8, 0.8, 0.2, nan};
  const double* rows[] = {table, table + 3, table + 6};
  double out[3];
  corvafit::multiclass_prob(3, rows, out);
  // Renaming A to B, B to C and C to A leaves the table unchanged, so no class can be favoured and
  // the answer is uniform.
  for (double v : out) EXPECT_NEAR(v, 1.0 / 3, 1e-3);
}

// Two classes over the linear kernel: labels 7 and 3, one support vector each at 1:1 and 1:-1,
// coefficients +1 and -1, rho 0. The decision value of 1:v is 2v.
struct two_class_model {
  sparse_entry sv_a[2] = {{1, 1}, {-1, 0}};
  sparse_entry sv_b[2] = {{1, -1}, {-1, 0}};
  const sparse_entry* sv[2] = {sv_a, sv_b};
  double coef_row[2] = {1, -1};
  double* coef[1] = {coef_row};
  double rho[1] = {0};
  // With these parameters z = -2v for the query 1:v, so label 7 has probability 1 / (1 +
  // exp(-2v)).
  double prob_a[1] = {-1};
  double prob_b[1] = {0};
  int label[2] = {7, 3};
  int nr_sv[2] = {1, 1};
  // The model borrows the member arrays above. It must not go to a function that frees a model's
  // arrays, and a copied fixture would hold a model that still points into the source.
  corvafit::model m{};
  two_class_model() {
    m.params.svm_type = corvafit::c_svc;
    m.params.kernel_type = corvafit::linear;
    m.nr_class = 2;
    m.total_sv = 2;
    m.SV = sv;
    m.coef = coef;
    m.rho = rho;
    m.probA = prob_a;
    m.probB = prob_b;
    m.label = label;
    m.nr_sv = nr_sv;
  }
};

TEST(PredictProbability, TwoClassesThroughTheSigmoid) {
  struct case_t {
    double v;
    double label;
    double p7;
  };
  const case_t cases[] = {
      {1, 7, 1 / (1 + std::exp(-2.0))},
      {-1, 3, 1 / (1 + std::exp(2.0))},
      {0, 7, 0.5},         // equal: the first label wins, where voting picks 3
      {100, 7, 1 - 1e-7},  // clamped below 1
      {-100, 3, 1e-7},     // clamped above 0
  };
  two_class_model h;
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "query 1:" << c.v);
    const sparse_entry x[] = {{1, c.v}, {-1, 0}};
    // The estimates follow the model's label order: est[0] is for label 7, est[1] for label 3.
    double est[2] = {-1, -1};
    EXPECT_EQ(corvafit::predict_probability(&h.m, x, est), c.label);
    EXPECT_NEAR(est[0], c.p7, 1e-3);  // the coupling stops within its tolerance
    EXPECT_NEAR(est[0] + est[1], 1.0, 1e-12);
    EXPECT_GT(est[1], 0.0);
    EXPECT_GT(est[0], 0.0);
  }
  // The decision value is 0, and only a value above 0 votes for the first label.
  const sparse_entry zero[] = {{1, 0}, {-1, 0}};
  EXPECT_EQ(corvafit::predict(&h.m, zero), 3) << "the vote differs from the probability's choice";
}

TEST(PredictProbability, WithoutSigmoidParametersFallsBackToPredict) {
  struct case_t {
    const char* what;
    int svm_type;
    bool has_a, has_b;
  };
  const case_t cases[] = {
      {"classifier without probB", corvafit::c_svc, true, false},
      {"classifier without probA", corvafit::nu_svc, false, true},
      {"classifier without either", corvafit::c_svc, false, false},
      {"regression with a Laplace scale", corvafit::epsilon_svr, true, false},
      {"one-class with both arrays", corvafit::one_class, true, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each case, because the case clears pointers in it.
    two_class_model h;
    h.m.params.svm_type = c.svm_type;
    if (c.svm_type != corvafit::c_svc && c.svm_type != corvafit::nu_svc) {
      h.m.label = nullptr;
      h.m.nr_sv = nullptr;
    }
    if (!c.has_a) h.m.probA = nullptr;
    if (!c.has_b) h.m.probB = nullptr;
    // The decision values are -1.5, 0 and 1, which covers both sides and the tie.
    for (double v : {-0.75, 0.0, 0.5}) {
      const sparse_entry x[] = {{1, v}, {-1, 0}};
      double est[2] = {-5, -5};
      EXPECT_EQ(corvafit::predict_probability(&h.m, x, est), corvafit::predict(&h.m, x))
          << "v=" << v;
      // The fallback must leave the caller's estimates untouched.
      EXPECT_EQ(est[0], -5);
      EXPECT_EQ(est[1], -5);
    }
  }
}

TEST(LaplaceScale, MeanAbsoluteResidualWithoutOutliers) {
  struct case_t {
    const char* what;
    std::vector<double> residuals;
    double expected;
  };
  // The scale takes two passes: the mean of the absolute residuals sets the bound, then the
  // residuals within it are averaged over the number kept, 9 / 9 and not 9 / 10 in the third case.
  // When all are 0 the bound is 0 too, so a residual equal to the bound has to be kept or nothing
  // would be left to divide by.
  const case_t cases[] = {
      // mean 20.8, bound 5 * sqrt(2) * 20.8 ~ 147: nothing left out
      {"four 1s and a 100", {1, 1, 1, 1, 100}, 104.0 / 5},
      {"the same, negative", {-1, -1, 1, -1, -100}, 104.0 / 5},
      // mean 10.9, bound ~ 77.1: the 100 is left out
      {"nine 1s and a 100", {1, 1, 1, 1, 1, 1, 1, 1, 1, 100}, 1},
      {"all exact", {0, 0, 0}, 0},
      {"none", {}, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(corvafit::laplace_scale(static_cast<int>(c.residuals.size()), c.residuals.data()),
              c.expected);
  }
}

// Instances on a line: positives at x > 0, negatives at x < 0.
struct line_set {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  line_set(const std::vector<double>& xs, const std::vector<double>& ys) : targets(ys) {
    for (double x : xs) vectors.push_back({{1, x}, {-1, 0}});
    for (auto& v : vectors) rows.push_back(v.data());
  }
  // The returned problem borrows the arrays of this object and is valid only while it lives.
  corvafit::problem prob() { return {static_cast<int>(rows.size()), targets.data(), rows.data()}; }
};

corvafit::train_params classifier_params() {
  corvafit::train_params p{};
  p.svm_type = corvafit::c_svc;
  p.kernel_type = corvafit::rbf;
  p.gamma = 0.5;
  p.cache_size = 10;
  p.eps = 1e-3;
  p.C = 1;
  p.shrinking = 1;
  p.ratio = 0.05;
  return p;
}

// Leaves the global generator at the replayed state, so a caller that goes on drawing has to set
// its own start again.
uint32_t state_after_draws(uint32_t state, int draws) {
  corvafit::set_random_state(state);
  for (int i = 0; i < draws; ++i) corvafit::random_draw();
  return corvafit::random_state();
}

TEST(EstimateSigmoidParams, TwoInstancesUseTheFixedValues) {
  // Each of the two is predicted from the other alone: the positive gets -1, the negative +1.
  line_set s({0.5, -0.5}, {1, -1});
  const corvafit::train_params params = classifier_params();
  // The order drawn must not matter, because either instance is held out alone and its training
  // part has a single class.
  for (uint32_t start : {1u, 12345u}) {
    SCOPED_TRACE(testing::Message() << "start state " << start);
    corvafit::set_random_state(start);
    double A, B;
    corvafit::estimate_sigmoid_params(s.prob(), params, 1, 1, A, B);
    EXPECT_EQ(corvafit::random_state(), state_after_draws(start, 2));
    const double f[] = {-1, 1};
    double A0, B0;
    corvafit::fit_sigmoid(2, f, s.targets.data(), A0, B0);
    EXPECT_EQ(A, A0);
    EXPECT_EQ(B, B0);
  }
}

TEST(EstimateSigmoidParams, DecisionValuesSpeakForThePositiveSide) {
  std::vector<double> xs, ys;
  for (int i = 1; i <= 15; ++i) {
    xs.push_back(0.1 * i);
    ys.push_back(1);
    xs.push_back(-0.1 * i);
    ys.push_back(-1);
  }
  struct case_t {
    const char* what;
    bool negatives_first;
  };
  for (const case_t& c : {case_t{"positive first", false}, case_t{"negative first", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<double> x = xs, y = ys;
    // Mirroring both keeps positives at x > 0 but lists a negative first.
    if (c.negatives_first) {
      for (double& v : x) v = -v;
      for (double& v : y) v = -v;
    }
    line_set s(x, y);
    // The same start gives both cases the same permutation. Mirroring flips the label at each
    // position, so whichever label an inner training meets first in one case, it meets the other
    // first in the second.
    corvafit::set_random_state(1);
    double A, B;
    corvafit::estimate_sigmoid_params(s.prob(), classifier_params(), 1, 1, A, B);
    EXPECT_EQ(corvafit::random_state(), state_after_draws(1, 30)) << "n draws, no more";
    EXPECT_LT(A, 0);
  }
}

TEST(EstimateSigmoidParams, InnerTrainingUsesTheGivenCostsOnly) {
  std::vector<double> xs, ys;
  for (int i = 0; i < 24; ++i) {
    // The labels follow the index and not x, so the classes overlap and the costs can influence
    // the result.
    xs.push_back(std::sin(i * 1.7));
    ys.push_back(i % 3 == 0 ? 1 : -1);
  }
  line_set s(xs, ys);
  corvafit::train_params a = classifier_params();
  a.C = 4;
  int labels[] = {1, -1};
  double weights[] = {2, 3};
  a.weight_count = 2;
  a.weight_labels = labels;
  a.weight = weights;
  corvafit::train_params b = classifier_params();
  b.C = 100;

  double A1, B1, A2, B2, A3, B3;
  // The state is reset before each call. Otherwise the permutations would differ and the results
  // could not be compared.
  corvafit::set_random_state(7);
  corvafit::estimate_sigmoid_params(s.prob(), a, 8, 12, A1, B1);
  corvafit::set_random_state(7);
  corvafit::estimate_sigmoid_params(s.prob(), b, 8, 12, A2, B2);
  corvafit::set_random_state(7);
  // Only the positive cost changes, from 8 to 0.01. Without this run the test would also pass if
  // both costs were ignored.
  corvafit::estimate_sigmoid_params(s.prob(), b, 0.01, 12, A3, B3);
  EXPECT_EQ(A1, A2);
  EXPECT_EQ(B1, B2);
  EXPECT_TRUE(A1 != A3 || B1 != B3) << "the costs given must reach the inner training";
}

TEST(EstimateLaplaceSigma, DrawsOnePermutationAndGivesAScale) {
  std::vector<double> xs, ys;
  for (int i = 0; i < 40; ++i) {
    xs.push_back(i / 20.0 - 1);
    // A line of slope 3 with a repeating offset between -0.2 and 0.2, so the residuals cannot all
    // vanish.
    ys.push_back(3 * (i / 20.0 - 1) + ((i * 7) % 5 - 2) * 0.1);
  }
  line_set s(xs, ys);
  corvafit::train_params p = classifier_params();
  p.svm_type = corvafit::epsilon_svr;
  p.p = 0.01;
  p.ratio = 0.5;
  p.probability = 1;  // must not nest: the inner cross-validation trains without it
  corvafit::set_random_state(99);
  const double sigma = corvafit::estimate_laplace_sigma(s.prob(), p);
  // Forty instances take forty draws; a nested estimate would draw more.
  EXPECT_EQ(corvafit::random_state(), state_after_draws(99, 40));
  EXPECT_TRUE(std::isfinite(sigma));
  EXPECT_GT(sigma, 0.0);
  EXPECT_LT(sigma, 1.0) << "a near-linear target is predicted to well within its range";
}

}  // namespace
