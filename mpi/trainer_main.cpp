// corvafit as an MPI program: the cross-validation of -v and the class pairs of a training are
// shared by every rank; anything else runs on rank 0 as in the plain program.
#include <cstdio>

#include "cluster.h"
#include "common/memory_policy.h"
#include "common/program_failure.h"
#include "common/progress.h"
#include "train/trainer.h"

namespace {

void shared_cross_validate(const corvafit::problem& prob, const corvafit::train_params& params,
                           int fold_count, const corvafit::cv_options& kind,
                           corvafit::cv_outcome& out) {
  const corvafit::cv_point point{params.C, params.gamma, params.ratio};
  const corvafit::mpi::cv_job job{&prob, &params, fold_count, &point, 1, kind};
  // Rank 0's own items would count only its share; the progress line counts every rank's.
  corvafit::set_progress_callback(nullptr);
  corvafit::cv_plan* plan = corvafit::mpi::create_plan(job);
  corvafit::mpi::run_items(plan, 0, corvafit::cv_item_count(plan), corvafit::terminal_progress,
                           true);
  corvafit::cv_point_outcome(plan, 0, out);
  corvafit::destroy_cv_plan(plan);
  corvafit::mpi::release_workers();
}

void class_pairs_progress(long long done, long long total) {
  corvafit::terminal_training_progress("class pairs", done, total);
}

// The class pairs of a multi-class model go out over the ranks; anything else trains here.
corvafit::model* shared_train(const corvafit::problem& prob, const corvafit::train_params& params) {
  corvafit::model* m = corvafit::mpi::train_model(prob, params, class_pairs_progress);
  corvafit::mpi::release_workers();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  corvafit::mpi::session session(&argc, &argv);
  if (session.size() == 1)
    return corvafit::run_program([&] { return corvafit::run_trainer(argc, argv); });
  if (session.rank() != 0) {
    corvafit::mpi::serve();
    return 0;
  }
  corvafit::trainer_hooks hooks;
  hooks.cross_validate = shared_cross_validate;
  hooks.train = shared_train;
  return corvafit::run_program([&] { return corvafit::run_trainer(argc, argv, hooks); });
}
