// Training through a plan of pair items, run in any order and stored one by one, against
// train_model: the same model bytes, the same warnings, the generator left in the same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;

using test_support::model_ptr;

// Releases the plan through the library when plan_ptr goes out of scope, also when a failed ASSERT
// ends the test early. unique_ptr does not call it for a null plan.
struct plan_deleter {
  void operator()(corvafit::train_plan* p) const { corvafit::destroy_train_plan(p); }
};
using plan_ptr = std::unique_ptr<corvafit::train_plan, plan_deleter>;

// Classes of unequal sizes (so that the largest-first order differs from the pair order), their
// instances interleaved, in three overlapping dimensions.
struct data_set {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  corvafit::problem prob{};

  explicit data_set(const std::vector<int>& class_sizes) {
    test_support::splitmix64 random(5);
    std::vector<int> left = class_sizes;
    // Each round takes one instance from every class that has some left; a round that finds none
    // ends the loop. Sizes 10, 30, 20 give ten rounds of three classes, ten of two and ten of the
    // second class alone.
    for (bool any = true; any;) {
      any = false;
      for (size_t c = 0; c < left.size(); ++c) {
        if (left[c] == 0) continue;
        --left[c];
        any = true;
        const double centre = static_cast<double>(c) * 0.4;
        // Index 3 is left out, which a sparse row allows as long as the indices rise and -1 ends
        // it.
        vectors.push_back({{1, centre + random.uniform(-1, 1)},
                           {2, random.uniform(-1, 1)},
                           {4, centre * 0.5 + random.uniform(-1, 1)},
                           {-1, 0}});
        // The labels are -2, 1, 4, 7 and so on, so none equals its class number and a mix-up of
        // the two shows.
        targets.push_back(static_cast<double>(c) * 3 - 2);
      }
    }
    for (auto& v : vectors) rows.push_back(v.data());
    prob = {static_cast<int>(targets.size()), targets.data(), rows.data()};
  }
};

std::string model_bytes(const corvafit::model* m, const std::filesystem::path& dir) {
  // Each call overwrites the same file, so the bytes are read back before returning. The check is
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  const std::filesystem::path path = dir / "out.model";
  EXPECT_EQ(corvafit::save_model(path.c_str(), m), 0);
  return test_support::slurp(path);
}

struct plan_case {
  const char* name;
  int svm_type;
  int probability;
  int shrinking;
  bool unknown_weight;  // a weight for a label no class has: a warning
};

class train_plan_test : public testing::TestWithParam<plan_case> {};

TEST_P(train_plan_test, items_in_any_order_give_train_models_model_and_warnings) {
  const plan_case& c = GetParam();
  const data_set data({70, 25, 110, 40});
  corvafit::train_params params = test_support::default_params();
  params.svm_type = c.svm_type;
  params.probability = c.probability;
  params.shrinking = c.shrinking;
  // The most uneven pair, 25 against 110 instances, admits nu up to 50 / 135 = 0.37.
  params.nu = 0.2;
  // Label 4 belongs to the third class; no class has 99.
  int labels[2] = {4, 99};
  double weights[2] = {2.5, 3};
  if (c.unknown_weight) {
    params.weight_count = 2;
    params.weight_labels = labels;
    params.weight = weights;
  }
  test_support::temp_dir tmp("/tmp/corvafit-train-plan-");

  corvafit::set_random_seed(17);
  testing::internal::CaptureStderr();
  std::vector<long long> expected_updates;
  corvafit::training_extras extras;
  extras.updates = &expected_updates;
  const model_ptr expected(corvafit::train_model(data.prob, params, extras));
  const std::string expected_err = testing::internal::GetCapturedStderr();
  // Read straight after training, before anything else can draw.
  const uint32_t expected_state = corvafit::random_state();
  const std::string expected_bytes = model_bytes(expected.get(), tmp.path);

  corvafit::set_random_seed(17);
  // The capture runs from creating the plan to assembling the model, so a warning counts whichever
  // step prints it.
  testing::internal::CaptureStderr();
  const plan_ptr plan(corvafit::create_train_plan(data.prob, params));
  ASSERT_NE(plan, nullptr);
  // All drawing happens while the plan is created. The items can then run in any order without
  // touching the generator.
  EXPECT_EQ(corvafit::random_state(), expected_state);
  const long long items = corvafit::train_item_count(plan.get());
  ASSERT_EQ(items, 6);
  // Last item first, each alone, with the generator elsewhere: nothing may depend on it.
  corvafit::set_random_seed(12345);
  for (long long item = items - 1; item >= 0; --item) {
    // Assembly gives null as long as a result is missing, here down to the last item still to run.
    EXPECT_EQ(corvafit::train_assemble(plan.get()), nullptr);
    corvafit::cv_item_result result;
    // The range is half open, and the result of its first item goes to the start of the array
    // passed in.
    corvafit::train_run_items(plan.get(), item, item + 1, &result);
    corvafit::train_store_results(plan.get(), item, item + 1, &result);
  }
  EXPECT_EQ(corvafit::random_state(), 12345u);
  std::vector<long long> updates;
  const model_ptr got(corvafit::train_assemble(plan.get(), &updates));
  const std::string got_err = testing::internal::GetCapturedStderr();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(model_bytes(got.get(), tmp.path), expected_bytes);
  EXPECT_EQ(got_err, expected_err);
  // The update counts must come out in train_model's order although the items ran in reverse.
  EXPECT_EQ(updates, expected_updates);
  if (c.unknown_weight) {
    // The comparison above would also hold if neither side had warned.
    EXPECT_NE(got_err.find("label 99"), std::string::npos);
  }
}

const plan_case plan_cases[] = {
    {"c_svc", corvafit::c_svc, 0, 1, false},
    {"c_svc_no_shrinking_weights", corvafit::c_svc, 0, 0, true},
    {"c_svc_probability", corvafit::c_svc, 1, 1, true},
    {"nu_svc_probability_no_shrinking", corvafit::nu_svc, 1, 0, false},
};

INSTANTIATE_TEST_SUITE_P(cases, train_plan_test, testing::ValuesIn(plan_cases),
                         [](const testing::TestParamInfo<plan_case>& info) {
                           // The name becomes part of the test name, so it must be unique and use
                           // only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The largest pairs come first; a result of the wrong shape is not taken.
TEST(train_plan, largest_pairs_first_and_malformed_results_refused) {
  const data_set data({10, 30, 20});
  const corvafit::train_params params = test_support::default_params();
  const plan_ptr plan(corvafit::create_train_plan(data.prob, params));
  ASSERT_EQ(corvafit::train_item_count(plan.get()), 3);
  std::vector<corvafit::cv_item_result> results(3);
  corvafit::train_run_items(plan.get(), 0, 3, results.data());
  // Pairs (0,1) 40, (0,2) 30, (1,2) 50 instances: the items hold 50, 40, 30 alphas.
  EXPECT_EQ(results[0].values.size(), results[1].values.size() + 10);
  // Only differences are compared, so any fixed number of further values in each item cancels out.
  EXPECT_EQ(results[1].values.size(), results[2].values.size() + 10);

  // One value short; the refused result leaves its place empty, so assembly fails until the
  // complete one is stored.
  corvafit::cv_item_result wrong = results[1];
  wrong.values.pop_back();
  corvafit::train_store_results(plan.get(), 0, 1, &results[0]);
  corvafit::train_store_results(plan.get(), 1, 2, &wrong);
  corvafit::train_store_results(plan.get(), 2, 3, &results[2]);
  EXPECT_EQ(corvafit::train_assemble(plan.get()), nullptr);
  corvafit::train_store_results(plan.get(), 1, 2, &results[1]);
  const model_ptr got(corvafit::train_assemble(plan.get()));
  EXPECT_NE(got, nullptr);
}

TEST(train_plan, one_decision_formulations_have_no_plan) {
  const data_set data({30, 30});
  corvafit::train_params params = test_support::default_params();
  for (const int type : {corvafit::one_class, corvafit::epsilon_svr, corvafit::nu_svr}) {
    params.svm_type = type;
    // These types train one decision for the whole problem, so there are no pairs to share out.
    EXPECT_EQ(corvafit::create_train_plan(data.prob, params), nullptr) << type;
  }
}

}  // namespace
