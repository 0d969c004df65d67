// corvafit as an MPI program: the cross-validation of -v is shared by every rank; anything else
// runs on rank 0 as in the plain program.
#include <cstdio>

#include "cluster.h"
#include "memory_policy.h"
#include "progress.h"
#include "trainer.h"

namespace {

int ranks = 1;

void shared_cross_validate(const svm::problem& prob, const svm::train_params& params,
                           int fold_count, const svm::cv_options& kind, svm::cv_outcome& out) {
  const svm::cv_point point{params.C, params.gamma, params.ratio};
  const corvafit::mpi::cv_job job{&prob, &params, fold_count, &point, 1, kind};
  // Rank 0's own items would count only its share; the progress line counts every rank's.
  svm::set_progress_callback(nullptr);
  svm::cv_plan* plan = corvafit::mpi::create_plan(job);
  corvafit::mpi::run_items(plan, 0, svm::cv_item_count(plan), corvafit::terminal_progress, true);
  svm::cv_point_outcome(plan, 0, out);
  svm::destroy_cv_plan(plan);
  corvafit::mpi::release_workers();
}

// Training is not shared. The class pairs of a multi-class model are independent trainings that
// could go out like cross-validation items: it would take the library's pair trainings as work
// items with results that travel (coefficients, offset and support-vector numbers per pair), the
// probability estimates' draws kept in pair order, and enough classes to share.
void train_alone() {
  std::fprintf(stderr, "corvafit: training runs on rank 0 alone; the other %d ranks are idle\n",
               ranks - 1);
  corvafit::mpi::release_workers();
}

}  // namespace

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  corvafit::mpi::session session(&argc, &argv);
  if (session.size() == 1) return corvafit::run_trainer(argc, argv);
  if (session.rank() != 0) {
    corvafit::mpi::serve();
    return 0;
  }
  ranks = session.size();
  corvafit::trainer_hooks hooks;
  hooks.cross_validate = shared_cross_validate;
  hooks.before_training = train_alone;
  return corvafit::run_trainer(argc, argv, hooks);
}
