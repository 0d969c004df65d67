// corvafit-grid as an MPI program: rank 0 runs the search and writes every output; the items of
// each column's plan are shared by every rank.
#include "cluster.h"
#include "common/memory_policy.h"
#include "common/program_failure.h"
#include "grid/grid.h"

namespace {

// mpirun gives its ranks a pseudo-terminal for standard output wherever mpirun's own output
// goes; the output is then taken to go to a file or a pipe.
class launched_executor : public corvafit::local_executor {
 public:
  bool output_is_terminal() const override { return false; }
};

class shared_executor : public corvafit::grid_executor {
 public:
  bool output_is_terminal() const override { return false; }

  corvafit::cv_plan* create_plan(const corvafit::problem& prob,
                                 const corvafit::train_params& params, int fold_count,
                                 const std::vector<corvafit::cv_point>& points,
                                 const corvafit::cv_options& kind,
                                 const corvafit::run_options& run) override {
    // The shared plan starts from this thread's generator, on every rank.
    corvafit::set_random_seed(run.seed);
    const corvafit::mpi::cv_job job{
        &prob, &params, fold_count, points.data(), static_cast<int>(points.size()), kind};
    return corvafit::mpi::create_plan(job);
  }

  void run_items(corvafit::cv_plan& plan, long long begin, long long end) override {
    // The grid writes each point's warnings itself, once the point is complete.
    corvafit::mpi::run_items(&plan, begin, end, nullptr, false);
  }
};

}  // namespace

int main(int argc, char** argv) {
  corvafit::keep_freed_memory();
  corvafit::mpi::session session(&argc, &argv);
  if (session.size() == 1 && !session.launched()) {
    corvafit::local_executor executor;
    return corvafit::run_program([&] { return corvafit::run_grid(argc, argv, executor); });
  }
  if (session.size() == 1) {
    launched_executor executor;
    return corvafit::run_program([&] { return corvafit::run_grid(argc, argv, executor); });
  }
  if (session.rank() != 0) {
    corvafit::mpi::serve();
    return 0;
  }
  shared_executor executor;
  return corvafit::run_program([&] { return corvafit::run_grid(argc, argv, executor); });
}
