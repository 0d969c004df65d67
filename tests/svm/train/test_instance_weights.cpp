/*
 * Checks how per-instance weights passed through training_extras change training, and how the
 * count of solver updates is reported. Whole models are compared as saved text, so two trainings
 * count as equal only if every stored parameter and support vector is written the same. The random
 * state is shared by the process, so the test that compares probability models sets the seed again
 * before each training. Further tests look at the coefficients of single rows and at the weights
 * that have to be refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;

using test_support::model_ptr;

// Three overlapping classes in two dimensions (targets double as regression values), so that
// many coefficients sit at their bound and a changed bound shows in the model.
struct data_set {
  // rows points into the inner buffers of vectors, and prob points into targets and rows, so the
  // object has to outlive every model trained on it.
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  corvafit::problem prob{};

  explicit data_set(int count) {
    // A generator with a fixed start gives the same data on every run and platform. The lowest
    // eight bits are dropped because they repeat with short periods in such a generator; the
    // result lies from -0.5 up to but not including 0.5.
    unsigned state = 11;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return static_cast<double>((state >> 8) & 0xffff) / 65536.0 - 0.5;
    };
    for (int i = 0; i < count; ++i) {
      const int c = i % 3;
      vectors.push_back({{1, 0.6 * c + next()}, {2, 0.3 * c + next()}, {-1, 0}});
      targets.push_back(c + 1);
    }
    // Taken only after all rows are in place, so growth of vectors cannot invalidate the pointers.
    for (auto& v : vectors) rows.push_back(v.data());
    prob = {count, targets.data(), rows.data()};
  }
};

// The process id in the file name keeps test processes running side by side from overwriting each
// other's file. Calls within one process reuse the name, which works because each removes the file
// before returning.
std::string text_of(const corvafit::model* m) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("instance_weights_" + std::to_string(::getpid()));
  EXPECT_EQ(corvafit::save_model(path.string().c_str(), m), 0);
  const std::string text = test_support::slurp(path);
  std::filesystem::remove(path);
  return text;
}

// Null weights train without any. A failed training is reported and gives an empty string, so the
// caller's comparison can still go on.
std::string trained(const data_set& data, const corvafit::train_params& params,
                    const std::vector<double>* weights) {
  corvafit::training_extras extras;
  extras.instance_weights = weights != nullptr ? weights->data() : nullptr;
  model_ptr m(corvafit::train_model(data.prob, params, extras));
  EXPECT_NE(m, nullptr);
  return m ? text_of(m.get()) : std::string();
}

struct weighted_case {
  const char* name;
  int svm_type;
  int probability;
  double ratio;
};

// Weights of 1 are no weights; weights of 2 are C doubled, for each formulation bounded by C,
// with the probability estimates' folds (whose rows are subsets) and with class weights.
TEST(InstanceWeights, OnesAreNoWeightsAndTwosAreDoubleC) {
  const data_set data(150);
  std::vector<int> labels = {2};
  std::vector<double> class_weights = {3};
  // Regression's probability cross-validates with local models (ratio) inside training.
  for (const weighted_case c :
       {weighted_case{"c_svc", corvafit::c_svc, 0, 0},
        weighted_case{"c_svc, probability", corvafit::c_svc, 1, 0},
        weighted_case{"epsilon_svr", corvafit::epsilon_svr, 0, 0},
        weighted_case{"epsilon_svr, probability", corvafit::epsilon_svr, 1, 0},
        weighted_case{"epsilon_svr, probability, local", corvafit::epsilon_svr, 1, 0.2}}) {
    SCOPED_TRACE(c.name);
    corvafit::train_params params = test_support::default_params();
    params.svm_type = c.svm_type;
    params.probability = c.probability;
    params.gamma = 0.5;
    params.C = 3;
    params.ratio = c.ratio;
    if (c.svm_type == corvafit::c_svc) {
      params.weight_count = 1;
      params.weight_labels = labels.data();
      params.weight = class_weights.data();
    }
    const std::vector<double> ones(data.targets.size(), 1.0);
    const std::vector<double> twos(data.targets.size(), 2.0);
    // With probability estimates, training draws random numbers for its folds. Without the same
    // seed before each call, the texts could differ for reasons that have nothing to do with
    // weights.
    corvafit::set_random_seed(1);
    const std::string plain = trained(data, params, nullptr);
    corvafit::set_random_seed(1);
    EXPECT_EQ(trained(data, params, &ones), plain);
    corvafit::set_random_seed(1);
    const std::string doubled_weights = trained(data, params, &twos);
    corvafit::train_params doubled = params;
    doubled.C = 2 * params.C;
    corvafit::set_random_seed(1);
    EXPECT_EQ(trained(data, doubled, nullptr), doubled_weights);
    // Guards against an empty success: if the bound had no effect on this data, the equalities
    // above would hold even for weights that were ignored.
    EXPECT_NE(doubled_weights, plain);
  }
}

// A weight bounds its own instance: weight 0 keeps it out of the expansion, and unequal weights
// give a model that neither uniform weighting gives.
TEST(InstanceWeights, AWeightBoundsItsOwnInstance) {
  const data_set data(90);
  corvafit::train_params params = test_support::default_params();
  params.svm_type = corvafit::c_svc;
  params.gamma = 0.5;
  std::vector<double> weights(data.targets.size(), 1.0);
  // Even rows get weight 0. Classes repeat every three rows, so each class still keeps 15 of its
  // 30 rows.
  for (size_t i = 0; i < weights.size(); i += 2) weights[i] = 0;
  corvafit::training_extras extras;
  extras.instance_weights = weights.data();
  model_ptr m(corvafit::train_model(data.prob, params, extras));
  ASSERT_NE(m, nullptr);
  ASSERT_GT(m->total_sv, 0);
  for (int s = 0; s < m->total_sv; ++s) {
    // Support vectors are matched to rows by pointer, not by content. A pointer that is not found
    // gives 90, the row count, which is even and so also fails the check below.
    const ptrdiff_t row =
        std::find(data.rows.begin(), data.rows.end(), m->SV[s]) - data.rows.begin();
    EXPECT_EQ(row % 2, 1) << "support vector " << s << " has weight 0";
    for (int r = 0; r < m->nr_class - 1; ++r) EXPECT_LE(std::fabs(m->coef[r][s]), 1.0);
  }
}

TEST(InstanceWeights, UpdatesPerDecision) {
  const data_set data(120);
  corvafit::train_params params = test_support::default_params();
  params.svm_type = corvafit::c_svc;
  params.gamma = 0.5;
  std::vector<long long> updates;
  corvafit::training_extras extras;
  extras.updates = &updates;
  // The counter runs on across trainings, so only the difference belongs to this one.
  const long long before = corvafit::solver_update_count();
  model_ptr m(corvafit::train_model(data.prob, params, extras));
  const long long total = corvafit::solver_update_count() - before;
  // Three classes make three pairs, each with its own decision.
  ASSERT_EQ(updates.size(), 3u);
  long long sum = 0;
  for (const long long u : updates) {
    EXPECT_GT(u, 0);
    sum += u;
  }
  EXPECT_EQ(sum, total);
  params.svm_type = corvafit::one_class;
  m.reset(corvafit::train_model(data.prob, params, extras));
  // The same vector is passed again: the old three counts must be replaced, not added to.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_GT(updates[0], 0);
}

TEST(InstanceWeights, RefusedWeights) {
  const data_set data(6);
  corvafit::train_params params = test_support::default_params();
  params.svm_type = corvafit::c_svc;
  params.gamma = 0.5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {-1.0, nan, inf}) {
    std::vector<double> weights(6, 1.0);
    weights[4] = bad;
    // The check returns a reason when it refuses and null when it accepts. Training must refuse
    // the same weights by itself, without relying on the caller to have asked first.
    EXPECT_NE(corvafit::check_instance_weights(data.prob, params, weights.data()), nullptr) << bad;
    corvafit::training_extras extras;
    extras.instance_weights = weights.data();
    EXPECT_EQ(corvafit::train_model(data.prob, params, extras), nullptr);
  }
  // Single zeros are allowed, as the test above uses them, but all zeros would leave nothing to
  // train on.
  const std::vector<double> zeros(6, 0.0);
  EXPECT_NE(corvafit::check_instance_weights(data.prob, params, zeros.data()), nullptr);
  const std::vector<double> ones(6, 1.0);
  EXPECT_EQ(corvafit::check_instance_weights(data.prob, params, ones.data()), nullptr);
  for (const int type : {corvafit::nu_svc, corvafit::one_class, corvafit::nu_svr}) {
    params.svm_type = type;
    // Even weights of 1 are refused for these types, so the refusal depends on the formulation and
    // not on the values.
    EXPECT_NE(corvafit::check_instance_weights(data.prob, params, ones.data()), nullptr) << type;
  }
  // Two rows on one vector cannot carry two weights.
  params.svm_type = corvafit::c_svc;
  std::vector<const sparse_entry*> rows = data.rows;
  rows[5] = rows[2];
  const corvafit::problem shared{6, data.prob.targets, rows.data()};
  std::vector<double> weights(6, 1.0);
  // Sharing a vector is accepted as long as both rows carry the same weight; it is the change of
  // row 5 to 2, against 1 for row 2, that makes them conflict.
  EXPECT_EQ(corvafit::check_instance_weights(shared, params, weights.data()), nullptr);
  weights[5] = 2;
  EXPECT_NE(corvafit::check_instance_weights(shared, params, weights.data()), nullptr);
}

}  // namespace
