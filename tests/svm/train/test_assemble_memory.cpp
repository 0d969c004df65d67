// train_assemble when memory runs out at each of its allocations in turn: a null model with the
// reason, nothing leaked (the sanitizer build checks), no warning written, and the plan then
// assembles the model that train_model gives. The allocations of this program go through a
// counter that can be told to fail the n-th one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "counted_new.h"
#include "test_support.h"

using counted_new::allocations_left;

namespace {

struct plan_deleter {
  void operator()(corvafit::train_plan* p) const { corvafit::destroy_train_plan(p); }
};
using plan_ptr = std::unique_ptr<corvafit::train_plan, plan_deleter>;

std::string bytes_of(const corvafit::model* m) {
  std::string text;
  EXPECT_EQ(corvafit::save_model_to_string(m, text), 0);
  return text;
}

TEST(train_assemble, out_of_memory_at_any_allocation_leaves_the_plan_to_assemble_again) {
  if (!COUNTED_NEW) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  // Three classes of unequal sizes, a weight for a label that no class has (a warning).
  test_support::splitmix64 random(7);
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<double> targets;
  for (int i = 0; i < 90; ++i) {
    const int c = i % 3 == 2 && i % 2 == 0 ? 0 : i % 3;
    vectors.push_back({{1, c * 0.5 + random.uniform(-1, 1)}, {3, random.uniform(-1, 1)}, {-1, 0}});
    targets.push_back(c + 1);
  }
  std::vector<const corvafit::sparse_entry*> rows;
  for (const auto& v : vectors) rows.push_back(v.data());
  const corvafit::problem prob{static_cast<int>(targets.size()), targets.data(), rows.data()};
  corvafit::train_params params = test_support::default_params();
  params.probability = 1;
  int label = 99;
  double weight = 2;
  params.weight_count = 1;
  params.weight_labels = &label;
  params.weight = &weight;

  std::string expected_warnings;
  std::string expected;
  {
    const test_support::warning_text sink;
    corvafit::set_random_seed(3);
    const test_support::model_ptr m(corvafit::train_model(prob, params));
    ASSERT_NE(m, nullptr);
    expected = bytes_of(m.get());
    expected_warnings = sink.text;
  }
  ASSERT_NE(expected_warnings.find("label 99"), std::string::npos);

  corvafit::set_random_seed(3);
  const plan_ptr plan(corvafit::create_train_plan(prob, params));
  ASSERT_NE(plan, nullptr);
  const long long items = corvafit::train_item_count(plan.get());
  corvafit::assemble_code code = corvafit::assemble_code::ok;
  EXPECT_EQ(corvafit::train_assemble(plan.get(), nullptr, code), nullptr);
  EXPECT_EQ(code, corvafit::assemble_code::item_missing);
  std::vector<corvafit::cv_item_result> results(static_cast<size_t>(items));
  corvafit::train_run_items(plan.get(), 0, items, results.data());
  corvafit::train_store_results(plan.get(), 0, items, results.data());

  int failures = 0;
  for (long long fail_at = 0;; ++fail_at) {
    const test_support::warning_text sink;
    std::vector<long long> updates;
    allocations_left = fail_at;
    corvafit::model* m = corvafit::train_assemble(plan.get(), &updates, code);
    allocations_left = -1;
    const test_support::model_ptr got(m);
    if (got == nullptr) {
      EXPECT_EQ(code, corvafit::assemble_code::out_of_memory) << fail_at;
      EXPECT_EQ(sink.text, "") << "allocation " << fail_at;
      ++failures;
      continue;
    }
    EXPECT_EQ(code, corvafit::assemble_code::ok);
    EXPECT_EQ(bytes_of(got.get()), expected) << "after " << fail_at << " allocations";
    EXPECT_EQ(sink.text, expected_warnings);
    EXPECT_EQ(updates.size(), 3u);
    break;
  }
  EXPECT_GT(failures, 5);
  EXPECT_STREQ(corvafit::assemble_text(corvafit::assemble_code::ok), nullptr);
  EXPECT_STREQ(corvafit::assemble_text(corvafit::assemble_code::item_missing),
               "a class pair's result is missing");
  EXPECT_STREQ(corvafit::assemble_text(corvafit::assemble_code::out_of_memory), "out of memory");
}

}  // namespace
