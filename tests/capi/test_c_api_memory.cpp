// The C interface when memory runs out at each allocation of a call in turn: every call fails
// cleanly or succeeds, and a model handed out is whole. The allocations of
// this program go through a counter that can be told to fail the n-th one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "corvafit/c_api.h"
#include "counted_new.h"

using counted_new::allocations_left;
using counted_new::allocations_made;

namespace {

// Loading runs the model file's reader, then gives the model its prepared form: a failure in
// either ends in CORVAFIT_ERROR_MEMORY with the model freed once.
TEST(c_api_memory, a_load_out_of_memory_at_any_allocation_fails_cleanly) {
  if (!COUNTED_NEW) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  std::vector<double> values;
  std::vector<double> targets;
  for (int i = 0; i < 40; ++i) {
    values.push_back((i % 7) * 0.25 - 0.75);
    values.push_back(i % 2 == 0 ? 0.5 : -0.5 + (i % 5) * 0.1);
    targets.push_back(i % 2 == 0 ? 1 : 2);
  }
  corvafit_data* data = nullptr;
  ASSERT_EQ(corvafit_data_from_dense(values.data(), 40, 2, targets.data(), &data), CORVAFIT_OK);
  corvafit_params* params = nullptr;
  ASSERT_EQ(corvafit_params_create(&params), CORVAFIT_OK);
  ASSERT_EQ(corvafit_params_set_number(params, "threads", 1), CORVAFIT_OK);
  corvafit_model* model = nullptr;
  ASSERT_EQ(corvafit_train(data, params, &model), CORVAFIT_OK) << corvafit_last_error();
  std::vector<double> expected(40);
  ASSERT_EQ(corvafit_predict(model, data, expected.data()), CORVAFIT_OK);
  char path[] = "/tmp/corvafit-c-api-memory-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(corvafit_model_save(model, path), CORVAFIT_OK) << corvafit_last_error();
  corvafit_model_free(model);

  allocations_made = 0;
  model = nullptr;
  ASSERT_EQ(corvafit_model_load(path, &model), CORVAFIT_OK) << corvafit_last_error();
  const long long allocations = allocations_made;
  corvafit_model_free(model);
  for (long long fail_at = 0; fail_at < allocations; ++fail_at) {
    SCOPED_TRACE(fail_at);
    model = nullptr;
    allocations_left = fail_at;
    const int status = corvafit_model_load(path, &model);
    allocations_left = -1;
    if (status != CORVAFIT_OK) {
      // Memory running out is never taken for a fault of the file.
      EXPECT_EQ(status, CORVAFIT_ERROR_MEMORY) << corvafit_last_error();
      EXPECT_STREQ(corvafit_last_error(), "out of memory");
      EXPECT_EQ(model, nullptr);
      continue;
    }
    std::vector<double> predicted(40);
    ASSERT_EQ(corvafit_predict(model, data, predicted.data()), CORVAFIT_OK);
    EXPECT_EQ(predicted, expected);
    corvafit_model_free(model);
  }
  std::remove(path);
  corvafit_params_free(params);
  corvafit_data_free(data);
}

}  // namespace
