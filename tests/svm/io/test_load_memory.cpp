// load and load_from_string when memory runs out at each of their allocations in turn: the failure
// says so, not that the file is unreadable, and nothing reaches the warning sink. The allocations
// of this program go through a counter that can be told to fail the n-th one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "counted_new.h"
#include "test_support.h"

using counted_new::allocations_left;
using counted_new::allocations_made;

namespace {

// A two-class model of three support vectors.
const std::string two_model =
    "svm_type c_svc\nkernel_type rbf\ngamma 0.5\nnr_class 2\ntotal_sv 3\nrho 0.25\n"
    "label 1 -1\nnr_sv 2 1\nSV\n1 1:0.5 3:-1\n0.5 2:0.25\n-1.5 1:-0.75 2:1\n";

TEST(load_memory, out_of_memory_at_any_allocation_is_reported_as_such) {
  if (!COUNTED_NEW) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  const test_support::temp_dir dir("/tmp/corvafit-load-memory-");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = (dir.path / "two.model").string();
  test_support::spill(path, two_model);
  corvafit::status result;
  allocations_made = 0;
  ASSERT_TRUE(corvafit::load(path.c_str(), result)) << result.message;
  const long long allocations = allocations_made;
  ASSERT_GT(allocations, 3);
  for (long long fail_at = 0; fail_at < allocations; ++fail_at) {
    SCOPED_TRACE(fail_at);
    test_support::warning_text sink;
    allocations_left = fail_at;
    corvafit::model_owner m = corvafit::load(path.c_str(), result);
    allocations_left = -1;
    if (m) {
      EXPECT_TRUE(result.ok());
      EXPECT_EQ(m->total_sv, 3);
      continue;
    }
    EXPECT_EQ(result.code, corvafit::failure::out_of_memory) << result.message;
    EXPECT_EQ(result.message, "out of memory");
    EXPECT_EQ(sink.text, "");
  }
}

TEST(load_memory, out_of_memory_reading_a_text_is_reported_as_such) {
  if (!COUNTED_NEW) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  const std::string& text = two_model;
  corvafit::status result;
  allocations_made = 0;
  ASSERT_TRUE(corvafit::load_from_string(text, "two.model", result)) << result.message;
  const long long allocations = allocations_made;
  for (long long fail_at = 0; fail_at < allocations; ++fail_at) {
    SCOPED_TRACE(fail_at);
    test_support::warning_text sink;
    allocations_left = fail_at;
    corvafit::model_owner m = corvafit::load_from_string(text, "two.model", result);
    allocations_left = -1;
    if (m) continue;
    EXPECT_EQ(result.code, corvafit::failure::out_of_memory) << result.message;
    EXPECT_EQ(sink.text, "");
  }
  // A text that is not a model: its reasons, the line feeds inside kept, the last one dropped.
  EXPECT_FALSE(corvafit::load_from_string("svm_type c_svc\nbogus 1\n", "bad.model", result));
  EXPECT_EQ(result.code, corvafit::failure::unreadable);
  EXPECT_NE(result.message.find("bad.model"), std::string::npos) << result.message;
  EXPECT_NE(result.message.back(), '\n');
}

}  // namespace
