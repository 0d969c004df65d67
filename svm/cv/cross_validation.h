// Cross-validation with neighbourhood-local models: the pieces that the library's own callers
// and the tests reach below the public cross_validate.
#pragma once

#include "base/parallel.h"
#include "base/run_context.h"
#include "corvafit/svm.h"
#include "cv/folds.h"

namespace corvafit {

// The cross-validation that training runs for itself (the Laplace scale): the same results as
// cross_validate, without progress reports, drawing from ctx.random and training with ctx's
// instance weights.
void cross_validate_quiet(const problem& prob, const train_params& params, int fold_count,
                          double* predictions, const training_context& ctx);

}  // namespace corvafit
