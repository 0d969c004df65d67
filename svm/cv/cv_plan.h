// The inside of a cross-validation plan that cross_validate itself runs through.
#pragma once

#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit {

struct cv_run_options {
  // Report every predicted instance to the progress callback.
  bool report_progress = false;
  // Worker threads of the run, 0 for thread_count().
  int threads = 0;
};

// create_cv_plan_with inside a run: the permutation drawn from ctx.random, the trainings
// weighted by ctx.weights.
cv_plan* create_plan_in(const problem& prob, const train_params& params, int fold_count,
                        const cv_point* points, int point_count, const cv_options& options,
                        const training_context& ctx);

// Runs every item of the plan on options.threads threads and stores the results. Warnings reach
// standard error (or the enclosing item's capture) in item order, and `random` is left where
// the last drawing item left it, as one sequential run would leave it.
void cv_run_whole_plan(cv_plan* plan, const cv_run_options& options, generator& random);

}  // namespace corvafit
