/*
 * Trains models on small generated data and compares them exactly with a reference built from
 * direct calls to train_decision, one for each class pair or one for the whole problem. Both sides
 * must number the classes by first appearance and visit the pairs in the same order, since the
 * places of rho, coefficients and support vectors all follow from it. The trained models point
 * into the rows of the data set, which therefore has to outlive them. The last test saves the same
 * training run under two thread counts and compares the files and the warnings.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "test_support.h"
#include "train/formulations.h"

namespace {

using corvafit::sparse_entry;

using test_support::model_ptr;

// A training set of two-dimensional points around one centre per class, from a portable
// generator so that every platform trains the same problem.
struct data_set {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  // Borrows the vectors above, so a copied data_set would hold a problem that still points into
  // the original.
  corvafit::problem prob{};

  // targets[i] is instance i's label; its class centre is taken from the label's integer part.
  explicit data_set(const std::vector<double>& labels, unsigned seed = 7) {
    unsigned state = seed;
    // A step wraps in unsigned arithmetic, and bits 8 to 23 of the state give a value from -0.5 up
    // to but not including 0.5.
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return static_cast<double>((state >> 8) & 0xffff) / 65536.0 - 0.5;
    };
    for (const double label : labels) {
      // Labels 2.7 and 2.2 share the centre of 2, in line with the way training groups them into
      // one class.
      const double c = std::trunc(label);
      // Braced lists are evaluated from left to right, so the first coordinate always takes the
      // earlier draw. As plain function arguments the two draws could swap between compilers.
      vectors.push_back({{1, std::cos(c) + next()}, {2, std::sin(c) + next()}, {-1, 0}});
      targets.push_back(label);
    }
    for (auto& v : vectors) rows.push_back(v.data());
    prob = {static_cast<int>(targets.size()), targets.data(), rows.data()};
  }
};

corvafit::train_params params_for(int type) {
  corvafit::train_params p = test_support::default_params();
  p.svm_type = type;
  p.cache_size = 100;
  p.C = 1.5;
  // A class pair of sizes a and b admits nu up to 2 * min(a, b) / (a + b). The tightest pair
  // trained with nu_svc here has 9 and 18 instances and admits 2/3.
  p.nu = 0.3;
  p.ratio = 0;  // regression with probability cross-validates inside training: neighbourhoods of 1
  return p;
}

// The label list must not be empty, as its size is the divisor. A count that is not a multiple of
// it cuts the last round short.
std::vector<double> cycle(const std::vector<double>& labels, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(labels[i % labels.size()]);
  return out;
}

// Rebuilds the model from one train_decision per class pair, independently of train_model's
// bookkeeping, and compares every field.
void expect_pairwise_model(const corvafit::problem& prob, const corvafit::train_params& params,
                           const std::vector<int>& labels, const std::vector<double>& costs,
                           const corvafit::model& m) {
  const int k = static_cast<int>(labels.size());
  // A failed ASSERT leaves only this function, and the calling test goes on.
  ASSERT_EQ(m.nr_class, k);
  for (int c = 0; c < k; ++c) EXPECT_EQ(m.label[c], labels[c]) << "class " << c;

  // Instances of each class in training-set order.
  std::vector<std::vector<int>> members(k);
  for (int i = 0; i < prob.count; ++i) {
    int c = 0;
    while (c < k && labels[c] != static_cast<int>(prob.targets[i])) ++c;
    // A label missing from the list leaves c at k, so this has to come before members is indexed.
    ASSERT_LT(c, k);
    members[c].push_back(i);
  }

  // There is one column per training instance rather than per support vector, because which
  // instances are support vectors is known only after all pairs have been trained.
  std::vector<std::vector<double>> coef(k - 1, std::vector<double>(prob.count, 0.0));
  std::vector<bool> support(prob.count, false);
  std::vector<double> rho;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j) {
      std::vector<const sparse_entry*> rows;
      std::vector<double> targets;
      // Class i goes first with target +1, so the first members[i].size() values of alpha belong
      // to class i and the rest to class j.
      for (const int t : members[i]) rows.push_back(prob.rows[t]), targets.push_back(+1);
      for (const int t : members[j]) rows.push_back(prob.rows[t]), targets.push_back(-1);
      const corvafit::problem sub{static_cast<int>(rows.size()), targets.data(), rows.data()};
      const corvafit::pair_decision d = corvafit::train_decision(sub, params, costs[i], costs[j]);
      rho.push_back(d.rho);
      for (size_t t = 0; t < members[i].size(); ++t) {
        // A class has one row for each opponent and skips itself: class i meets j in row j - 1,
        // and class j meets i in row i. With three classes, pair (0, 2) fills row 1 for class 0
        // and row 0 for class 2.
        coef[j - 1][members[i][t]] = d.alpha[t];
        // One nonzero coefficient in any pair makes the instance a support vector of the whole
        // model.
        if (d.alpha[t] != 0) support[members[i][t]] = true;
      }
      for (size_t t = 0; t < members[j].size(); ++t) {
        coef[i][members[j][t]] = d.alpha[members[i].size() + t];
        if (d.alpha[members[i].size() + t] != 0) support[members[j][t]] = true;
      }
      // The caller owns the alpha array of each decision.
      delete[] d.alpha;
    }
  }
  for (size_t p = 0; p < rho.size(); ++p) EXPECT_EQ(m.rho[p], rho[p]) << "pair " << p;

  // SV: class by class in label order, within a class in training-set order.
  std::vector<int> expected_sv;
  for (int c = 0; c < k; ++c) {
    int n = 0;
    for (const int t : members[c])
      if (support[t]) expected_sv.push_back(t), ++n;
    EXPECT_EQ(m.nr_sv[c], n) << "class " << c;
  }
  ASSERT_EQ(m.total_sv, static_cast<int>(expected_sv.size()));
  for (int s = 0; s < m.total_sv; ++s) {
    const int t = expected_sv[s];
    // This compares addresses, not contents: the model shares the rows of the training set.
    ASSERT_EQ(m.SV[s], prob.rows[t]) << "support vector " << s << " points into the training set";
    // An instance that supports one pair only has zeros in its other rows, and those are compared
    // too.
    for (int r = 0; r < k - 1; ++r)
      EXPECT_EQ(m.coef[r][s], coef[r][t]) << "row " << r << ", support vector " << s;
  }
}

TEST(TrainModel, ClassesInFirstAppearanceOrderWithPairLayout) {
  struct case_t {
    const char* name;
    std::vector<double> labels;  // cycled over the instances
    std::vector<int> classes;
    int count;
  };
  const case_t cases[] = {
      {"two classes", {1, -1}, {1, -1}, 40},
      {"3, 1, 2 interleaved", {3, 1, 3, 2, 1, 2, 2}, {3, 1, 2}, 42},
      {"truncation toward zero", {2.7, -1.5, 2.2, -1.9, 0.5}, {2, -1, 0}, 45},
      {"four classes", {4, 3, 2, 1}, {4, 3, 2, 1}, 48},
  };
  for (const int type : {corvafit::c_svc, corvafit::nu_svc}) {
    for (const case_t& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << corvafit::svm_type_words[type]);
      const data_set data(cycle(c.labels, c.count));
      const corvafit::train_params params = params_for(type);
      model_ptr m(corvafit::train_model(data.prob, params));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->owns_vectors, 0);
      EXPECT_EQ(m->probA, nullptr);
      EXPECT_EQ(m->probB, nullptr);
      expect_pairwise_model(data.prob, params, c.classes,
                            std::vector<double>(c.classes.size(), params.C), *m);
    }
  }
}

TEST(TrainModel, WeightsScaleTheCostOfTheirClass) {
  const data_set data(cycle({1, 2, 3}, 45));
  struct case_t {
    const char* name;
    std::vector<int> labels;
    std::vector<double> weights;
    std::vector<double> costs;  // per class 1, 2, 3
    std::string warning;
  };
  // With C = 1.5, the second case gives label 3 the cost 1.5 * 2 * 0.75 = 2.25 and label 1 the
  // cost 1.5 * 0.5 = 0.75, while label 2 keeps 1.5.
  const case_t cases[] = {
      {"one weight", {2}, {4}, {1.5, 6, 1.5}, ""},
      {"two entries for one label multiply", {3, 1, 3}, {2, 0.5, 0.75}, {0.75, 1.5, 2.25}, ""},
      {"unknown labels warn and change nothing",
       {7, 2, -2},
       {10, 2, 3},
       {1.5, 3, 1.5},
       "warning: class label 7 specified in weight is not found\n"
       "warning: class label -2 specified in weight is not found\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    corvafit::train_params params = params_for(corvafit::c_svc);
    // The parameters take pointers, so these copies must live until the model's own pointer is
    // compared below.
    std::vector<int> labels = c.labels;
    std::vector<double> weights = c.weights;
    params.weight_count = static_cast<int>(labels.size());
    params.weight_labels = labels.data();
    params.weight = weights.data();
    testing::internal::CaptureStderr();
    model_ptr m(corvafit::train_model(data.prob, params));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    expect_pairwise_model(data.prob, params, {1, 2, 3}, c.costs, *m);
    EXPECT_EQ(m->params.weight_labels, labels.data())
        << "the model's parameters are a shallow copy";
  }
}

TEST(TrainModel, SingleClassTrainsNoPair) {
  const data_set data(std::vector<double>(10, 5.0));
  for (const int probability : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "probability " << probability);
    corvafit::train_params params = params_for(corvafit::c_svc);
    params.probability = probability;
    model_ptr m(corvafit::train_model(data.prob, params));
    ASSERT_EQ(m->nr_class, 1);
    EXPECT_EQ(m->label[0], 5);
    EXPECT_EQ(m->nr_sv[0], 0);
    EXPECT_EQ(m->total_sv, 0);
    // With no pairs the array has no entries, so only the pointer may be checked. The same holds
    // for probA and probB.
    EXPECT_NE(m->rho, nullptr);
    EXPECT_EQ(m->probA != nullptr, probability == 1);
    EXPECT_EQ(m->probB != nullptr, probability == 1);
    const sparse_entry x[] = {{1, 0.5}, {-1, 0}};
    // With one class there is no decision to evaluate, and its label is the answer for whatever
    // query.
    EXPECT_EQ(corvafit::predict(m.get(), x), 5);
  }
}

TEST(TrainModel, ManyLabelsGrowTheLabelList) {
  // 40 labels, first seen in a scrambled order: 0, 17, 34, 11, ...
  std::vector<double> order;
  // 17 and 40 have no common factor, so the forty products give each label from 0 to 39 exactly
  // once.
  for (int i = 0; i < 40; ++i) order.push_back((i * 17) % 40);
  // Three instances per label, and 40 * 39 / 2 = 780 pairs of six instances each.
  const data_set data(cycle(order, 120));
  const corvafit::train_params params = params_for(corvafit::c_svc);
  model_ptr m(corvafit::train_model(data.prob, params));
  std::vector<int> classes(order.begin(), order.end());
  expect_pairwise_model(data.prob, params, classes, std::vector<double>(40, params.C), *m);
}

TEST(TrainModel, SingleProblemFormulations) {
  struct case_t {
    int type;
    int probability;
    bool has_prob_a;
  };
  const case_t cases[] = {
      {corvafit::one_class, 0, false},   {corvafit::one_class, 1, false},
      {corvafit::epsilon_svr, 0, false}, {corvafit::epsilon_svr, 1, true},
      {corvafit::nu_svr, 0, false},      {corvafit::nu_svr, 1, true},
  };
  std::vector<double> targets;
  for (int i = 0; i < 40; ++i) targets.push_back(std::sin(0.3 * i) * 2);
  const data_set data(targets);
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << corvafit::svm_type_words[c.type] << ", probability " << c.probability);
    corvafit::train_params params = params_for(c.type);
    params.probability = c.probability;
    model_ptr m(corvafit::train_model(data.prob, params));
    // These formulations have no classes, yet the model reports two and has a single row of
    // coefficients and one rho.
    ASSERT_EQ(m->nr_class, 2);
    EXPECT_EQ(m->label, nullptr);
    EXPECT_EQ(m->nr_sv, nullptr);
    EXPECT_EQ(m->probB, nullptr);
    EXPECT_EQ(m->probA != nullptr, c.has_prob_a);

    // The reference is trained with probability off, so this also shows that estimating the scale
    // does not alter the decision itself.
    params.probability = 0;
    // No class costs apply here, so both are passed as 0. If they bounded the multipliers, no
    // support vector would remain and the last count check would fail.
    const corvafit::pair_decision d = corvafit::train_decision(data.prob, params, 0, 0);
    EXPECT_EQ(m->rho[0], d.rho);
    int s = 0;
    for (int i = 0; i < data.prob.count; ++i) {
      if (std::fabs(d.alpha[i]) == 0) continue;
      // Stops before SV is read past its end when the model has too few support vectors.
      ASSERT_LT(s, m->total_sv);
      EXPECT_EQ(m->SV[s], data.prob.rows[i]) << "training-set order";
      EXPECT_EQ(m->coef[0][s], d.alpha[i]);
      ++s;
    }
    // Catches the opposite error, support vectors in the model that the reference does not have.
    EXPECT_EQ(s, m->total_sv);
    EXPECT_GT(s, 0);
    delete[] d.alpha;
  }
}

// The pairs may train side by side: the model and the warnings must not depend on it.
TEST(TrainModel, SameModelWhateverTheThreadCount) {
  // Six classes of 40 instances give 15 pairs, enough to keep six threads busy together.
  const data_set data(cycle({6, 5, 4, 3, 2, 1}, 240), 99);
  corvafit::train_params params = params_for(corvafit::c_svc);
  // Unknown labels stand on both sides of a known one, so the order of the two warnings can be
  // checked.
  std::vector<int> labels = {9, 3, 8};
  std::vector<double> weights = {2, 0.5, 2};
  params.weight_count = 3;
  params.weight_labels = labels.data();
  params.weight = weights.data();

  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string name = "train_model_threads_" + std::to_string(::getpid());
  std::string files[2];
  std::string warnings[2];
  const int threads[2] = {1, 6};
  for (int r = 0; r < 2; ++r) {
    corvafit::set_thread_count(threads[r]);
    testing::internal::CaptureStderr();
    model_ptr m(corvafit::train_model(data.prob, params));
    warnings[r] = testing::internal::GetCapturedStderr();
    const std::string path = (dir / (name + "_" + std::to_string(r))).string();
    ASSERT_EQ(corvafit::save_model(path.c_str(), m.get()), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[r] = text.str();
    std::filesystem::remove(path);
  }
  // Later tests in this process should not inherit the six threads.
  corvafit::set_thread_count(0);
  EXPECT_EQ(warnings[0],
            "warning: class label 9 specified in weight is not found\n"
            "warning: class label 8 specified in weight is not found\n");
  EXPECT_EQ(warnings[1], warnings[0]);
  // Two empty files would compare equal, so a minimum size is required first.
  EXPECT_GT(files[0].size(), 1000u);
  // EXPECT_EQ would print both model files in full on a failure.
  EXPECT_TRUE(files[0] == files[1]) << "model files differ between 1 and 6 threads";
}

}  // namespace
