// corvafit-grid: cross-validation of every point of a grid of C, gamma and neighbourhood ratio,
// with a resumable results table, a heat map and the best point.
#pragma once

#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

// How the work items of a cross-validation plan are computed: on this process's threads, or
// spread over the ranks of an MPI job that all run the same command line.
class grid_executor {
 public:
  virtual ~grid_executor() = default;

  // False on a process that only computes for another one (an MPI worker rank): it writes no
  // file, prints nothing and trains no model.
  virtual bool leads() const { return true; }

  // Makes every process hold the leading process's list of points still to compute, and its
  // verdict on whether the run goes on (false after a refusal that only the leader can see,
  // such as a results table of other settings).
  virtual void share_pending(std::vector<long long>& pending, bool& proceed) {
    (void)pending;
    (void)proceed;
  }

  // Whether standard output is a terminal, for what only a terminal is shown.
  virtual bool output_is_terminal() const;

  // Creates the plan of points on the training set, its permutation drawn from run.seed. An
  // executor that hands the items to other processes has them create the same plan here, from
  // what only this process read.
  virtual corvafit::cv_plan* create_plan(const corvafit::problem& prob,
                                         const corvafit::train_params& params, int fold_count,
                                         const std::vector<corvafit::cv_point>& points,
                                         const corvafit::cv_options& kind,
                                         const corvafit::run_options& run) {
    return corvafit::create_cv_plan_with(prob, params, fold_count, points.data(),
                                         static_cast<int>(points.size()), kind, run);
  }

  // Computes items [begin, end) of plan and stores their results in it, at least on the
  // leading process. Every process calls it with the same plan and range.
  virtual void run_items(corvafit::cv_plan& plan, long long begin, long long end) = 0;

  // Held-out instances predicted by run_items so far, over all its calls, for the progress line
  // within a batch; -1 where the executor cannot tell. Safe from any thread.
  virtual long long predictions_made() const { return -1; }
};

// Runs every item on this process's threads.
class local_executor : public grid_executor {
 public:
  void run_items(corvafit::cv_plan& plan, long long begin, long long end) override;
  long long predictions_made() const override;
};

// The whole program; returns the exit code.
int run_grid(int argc, const char* const* argv, grid_executor& executor);

}  // namespace corvafit
