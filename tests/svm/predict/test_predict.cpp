/*
 * Checks single-instance decision values and predictions against results worked out by hand. Each
 * test fills a hand_model, whose linear kernel and short binary fractions make the sums exact, so
 * results are compared with == and no tolerance. Classification is covered from the sums of each
 * class pair, through voting and ties, down to a model with one class. One-class and regression
 * models share a single expansion and differ in how its value becomes the answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvafit/svm.h"

namespace {

using corvafit::sparse_entry;

const double nan = std::numeric_limits<double>::quiet_NaN();

// A model typed in by hand over the linear kernel, so that every decision value is a short sum
// of exactly representable products.
struct hand_model {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> sv;
  std::vector<std::vector<double>> rows;
  std::vector<double*> coef;
  std::vector<double> rho;
  std::vector<int> label;
  std::vector<int> nr_sv;
  // Every pointer in m leads into the vectors above, so the object must outlive all use of m, and
  // the m of a copy would still point into the source.
  corvafit::model m{};

  hand_model(int type, int nr_class, std::vector<std::vector<sparse_entry>> vectors_in,
             std::vector<std::vector<double>> rows_in, std::vector<double> rho_in,
             std::vector<int> label_in = {}, std::vector<int> nr_sv_in = {})
      : vectors(std::move(vectors_in)),
        rows(std::move(rows_in)),
        rho(std::move(rho_in)),
        label(std::move(label_in)),
        nr_sv(std::move(nr_sv_in)) {
    for (auto& v : vectors) {
      // The terminator goes in before the address is taken, because push_back may move the buffer.
      v.push_back({-1, 0});
      sv.push_back(v.data());
    }
    for (auto& r : rows) coef.push_back(r.data());
    m.params.svm_type = type;
    m.params.kernel_type = corvafit::linear;
    m.nr_class = nr_class;
    m.total_sv = static_cast<int>(sv.size());
    m.SV = sv.data();
    m.coef = coef.data();
    m.rho = rho.data();
    // Regression and one-class models pass no labels or counts and get null pointers here.
    m.label = label.empty() ? nullptr : label.data();
    m.nr_sv = nr_sv.empty() ? nullptr : nr_sv.data();
  }
};

// Classes 10, 20, 30 with 1, 2 and 1 support vectors. Every coefficient is distinct, so a wrong
// row or a wrong class block changes the sums.
hand_model three_classes() {
  return hand_model(corvafit::c_svc, 3, {{{1, 1}}, {{1, 2}}, {{2, 1}}, {{1, 1}, {2, 1}}},
                    {{1, -2, -4, -8}, {0.5, 0.25, 3, -1.5}}, {0.5, 1, -2}, {10, 20, 30}, {1, 2, 1});
}

TEST(DecisionValues, ThreeClassLayout) {
  hand_model h = three_classes();
  struct case_t {
    double x1, x2;
    double d01, d02, d12;
    double label;
  };
  // For the first case the kernel values are 1, 2, 0, 1. Pair 01 is 1*1 - 2*2 - 4*0 - 0.5 = -3.5,
  // pair 02 is 0.5*1 - 8*1 - 1 = -8.5, and pair 12 is 0.25*2 + 3*0 - 1.5*1 + 2 = 1. The votes go
  // to the second, third and second class, hence label 20.
  const case_t cases[] = {
      {1, 0, -3.5, -8.5, 1.0, 20},
      {0, 1, -4.5, -9.0, 3.5, 20},
      {2, -1, -2.5, -8.0, -1.5, 30},
      {0, 0, -0.5, -1.0, 2.0, 20},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "query 1:" << c.x1 << " 2:" << c.x2);
    const sparse_entry x[] = {{1, c.x1}, {2, c.x2}, {-1, 0}};
    double out[3] = {};
    corvafit::decision_values(&h.m, x, out);
    EXPECT_EQ(out[0], c.d01);
    EXPECT_EQ(out[1], c.d02);
    EXPECT_EQ(out[2], c.d12);
    EXPECT_EQ(corvafit::predict(&h.m, x), c.label);
  }
}

// Without support vectors every decision value is -rho, which sets up any vote directly.
TEST(Predict, VotingAndTies) {
  struct case_t {
    const char* name;
    std::vector<double> decisions;  // in pair order
    double expected;
  };
  // The labels are not sorted, so a tie settled by the smallest label instead of the earliest
  // class would answer -3 where 7 is expected.
  const std::vector<int> labels = {7, -3, 5, 9};
  // Pairs run 01, 02, 03, 12, 13, 23. The three-way tie of four classes votes 1, 2, 3, 1, 3, 2:
  // two votes each for the last three classes, and the earliest of them, -3, wins.
  const case_t cases[] = {
      {"two classes, positive value", {1}, 7},
      {"two classes, zero goes to the second", {0}, -3},
      {"two classes, not a number goes to the second", {nan}, -3},
      {"three classes, one win each: earliest", {1, -1, 1}, 7},
      {"three classes, one win each the other way", {-1, 1, -1}, 7},
      {"three classes, second class wins twice", {-1, -1, 1}, -3},
      {"three classes, third wins twice", {1, -1, -1}, 5},  // votes 1, 0, 2
      {"four classes, three-way tie among the last three", {-1, -1, -1, 1, -1, 1}, -3},
      {"four classes, last wins all", {-1, -1, -1, -1, -1, -1}, 9},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const int pairs = static_cast<int>(c.decisions.size());
    // Inverts k * (k - 1) / 2: 1 pair means 2 classes, 3 pairs 3, and 6 pairs 4.
    const int k = pairs == 1 ? 2 : pairs == 3 ? 3 : 4;
    std::vector<double> rho;
    // Negating NaN leaves NaN, and a decision of 0 becomes a rho of -0, whose decision value still
    // compares equal to 0.
    for (const double d : c.decisions) rho.push_back(-d);
    hand_model h(corvafit::c_svc, k, {}, std::vector<std::vector<double>>(k - 1), rho,
                 std::vector<int>(labels.begin(), labels.begin() + k), std::vector<int>(k, 0));
    const sparse_entry x[] = {{1, 1}, {-1, 0}};
    std::vector<double> out(pairs);
    corvafit::decision_values(&h.m, x, out.data());
    for (int p = 0; p < pairs; ++p) {
      if (std::isnan(c.decisions[p])) {
        EXPECT_TRUE(std::isnan(out[p]));
      } else {
        EXPECT_EQ(out[p], c.decisions[p]) << "pair " << p;
      }
    }
    EXPECT_EQ(corvafit::predict(&h.m, x), c.expected);
  }
}

TEST(Predict, SingleClassModelAnswersItsLabel) {
  hand_model h(corvafit::nu_svc, 1, {}, {}, {}, {42}, {0});
  const sparse_entry x[] = {{3, 2}, {-1, 0}};
  // One class makes 1 * 0 / 2 = 0 pairs, so nothing may be written here.
  double sentinel = 123;
  corvafit::decision_values(&h.m, x, &sentinel);
  EXPECT_EQ(sentinel, 123) << "a model without pairs has no decision value";
  EXPECT_EQ(corvafit::predict(&h.m, x), 42);
}

TEST(Predict, OneClassAndRegression) {
  // Support vectors 1:1 and 1:2 with coefficients -1.5 and 0.25.
  struct case_t {
    const char* name;
    int type;
    double rho;
    double x1;
    double expected;
  };
  // The kernel values are x1 and 2 * x1, so the expansion is -1.5 * x1 + 0.5 * x1 = -x1.
  // Regression at x1 = 2 with rho 0.5 gives -2.5. One-class at x1 = 1 gives -1 - rho: 0.5 for rho
  // -1.5, which is inside, and exactly 0 for rho -1, which is outside.
  const case_t cases[] = {
      {"regression value is the expansion minus rho", corvafit::epsilon_svr, 0.5, 2, -2.5},
      {"nu regression the same", corvafit::nu_svr, -0.5, 1, -0.5},
      {"one-class positive", corvafit::one_class, -1.5, 1, 1},
      {"one-class zero is outside", corvafit::one_class, -1.0, 1, -1},
      {"one-class negative", corvafit::one_class, 0, 1, -1},
      {"one-class not a number is outside", corvafit::one_class, nan, 1, -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    hand_model h(c.type, 2, {{{1, 1}}, {{1, 2}}}, {{-1.5, 0.25}}, {c.rho});
    const sparse_entry x[] = {{1, c.x1}, {-1, 0}};
    EXPECT_EQ(corvafit::predict(&h.m, x), c.expected);
    double value = 0;
    corvafit::decision_values(&h.m, x, &value);
    // A NaN rho makes the value NaN, which equals nothing, so that case is judged by its
    // prediction alone.
    if (!std::isnan(c.rho)) {
      EXPECT_EQ(value, -1.5 * c.x1 + 0.25 * 2 * c.x1 - c.rho);
    }
  }
}

}  // namespace
