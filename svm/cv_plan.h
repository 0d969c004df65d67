// The inside of a cross-validation plan that cross_validate itself runs through.
#pragma once

#include "svm.h"

namespace corvafit {

struct cv_run_options {
  // Report every predicted instance to the progress callback.
  bool report_progress = false;
};

// Runs every item of the plan on this process's threads and stores the results. Warnings reach
// standard error (or the enclosing item's capture) in item order, and the calling thread's
// generator is left where the last drawing item left it, as one sequential run would leave it.
void cv_run_whole_plan(cv_plan* plan, const cv_run_options& options);

}  // namespace corvafit
