// Cross-validation with neighbourhood-local models, and the generator whose draws fix the folds.
#include "cv/cross_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/labels.h"
#include "base/random.h"
#include "base/run_context.h"
#include "base/trace.h"
#include "corvafit/svm.h"
#include "cv/cv_plan.h"
#include "train/probability.h"

namespace corvafit {

namespace {

// One point of a plan: the single code path of every cross-validation. The scores are kept
// when `scored` is given.
void run_cross_validation(const problem& prob, const train_params& params, int fold_count,
                          const cv_options& kind, double* predictions, bool report,
                          const training_context& ctx, cv_outcome* scored = nullptr) {
  // The point repeats the three settings already in params because point_params overwrites C,
  // gamma and ratio with the point's values before each training.
  const cv_point point{params.C, params.gamma, params.ratio};
  // Creating the plan draws the fold permutation at once, so ctx.random must not be null. The plan
  // copies only the problem struct and still points at the caller's rows and targets, which must
  // stay alive until the results are read below.
  const cv_plan_owner plan(create_plan_in(prob, params, fold_count, &point, 1, kind, ctx));
  cv_run_options options;
  options.report_progress = report;
  options.threads = ctx.threads;
  // This must be the generator that drew the permutation. It is left in the state the last drawing
  // item ended in, or unchanged if no item draws, so a later run continues the sequence.
  cv_run_whole_plan(plan.get(), options, *ctx.random);
  if (scored != nullptr) {
    // The outcome sizes its own vectors and holds zeros where nothing ran. The plain predictions
    // array needs room for prob.count values and stays untouched if the plan has no items, as with
    // fold_count below 1.
    cv_point_outcome(plan.get(), 0, *scored);
  } else {
    cv_point_predictions(plan.get(), 0, predictions);
  }
}

}  // namespace

void cross_validate(const problem& prob, const train_params& params, int fold_count,
                    double* predictions) {
  run_source source;
  run_cross_validation(prob, params, fold_count, cv_options{}, predictions, true, source.ctx);
}

void cross_validate_with(const problem& prob, const train_params& params, int fold_count,
                         const cv_options& options, double* predictions) {
  run_source source;
  run_cross_validation(prob, params, fold_count, options, predictions, true, source.ctx);
}

void cross_validate_with(const problem& prob, const train_params& params, int fold_count,
                         const cv_options& options, double* predictions, const run_options& run) {
  run_source source(run);
  run_cross_validation(prob, params, fold_count, options, predictions, true, source.ctx);
}

void cross_validate_scored(const problem& prob, const train_params& params, int fold_count,
                           cv_outcome& out) {
  run_source source;
  run_cross_validation(prob, params, fold_count, cv_options{}, nullptr, true, source.ctx, &out);
}

void cross_validate_scored_with(const problem& prob, const train_params& params, int fold_count,
                                const cv_options& options, cv_outcome& out) {
  run_source source;
  run_cross_validation(prob, params, fold_count, options, nullptr, true, source.ctx, &out);
}

void cross_validate_scored_with(const problem& prob, const train_params& params, int fold_count,
                                const cv_options& options, cv_outcome& out,
                                const run_options& run) {
  run_source source(run);
  run_cross_validation(prob, params, fold_count, options, nullptr, true, source.ctx, &out);
}

void cross_validate_quiet(const problem& prob, const train_params& params, int fold_count,
                          double* predictions, const training_context& ctx) {
  run_cross_validation(prob, params, fold_count, cv_options{}, predictions, false, ctx);
}

double estimate_laplace_sigma(const problem& prob, const train_params& params) {
  training_context ctx;
  ctx.random = &thread_generator();
  return estimate_laplace_sigma(prob, params, ctx);
}

double estimate_laplace_sigma(const problem& prob, const train_params& params,
                              const training_context& ctx) {
  // A negative count becomes 0, since it would otherwise convert to a huge vector size.
  const int n = prob.count > 0 ? prob.count : 0;
  train_params newparam = params;
  // With probability left on, every local training would estimate a Laplace scale through a
  // cross-validation of its own.
  newparam.probability = 0;
  std::vector<double> residuals(n);
  // The buffer first receives the held-out predictions, stored by instance index rather than
  // permuted position, so the next loop can pair them with targets in place: target 3.0 and
  // prediction 2.5 leave 0.5.
  cross_validate_quiet(prob, newparam, 5, residuals.data(), ctx);
  for (int i = 0; i < n; ++i) residuals[i] = prob.targets[i] - residuals[i];
  const double sigma = laplace_scale(n, residuals.data());
  trace(
      "Prob. model for test data: target value = predicted value + z,\nz: Laplace distribution "
      "e^(-|z|/sigma)/(2sigma),sigma= %g\n",
      sigma);
  return sigma;
}

}  // namespace corvafit
