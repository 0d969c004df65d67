// Cross-validation and training work items spread over MPI ranks. Rank 0 reads the data, sends
// it to the other ranks and hands out items in chunks on demand; every rank builds the same plan,
// so an item gives the same bits wherever it runs, and only rank 0 stores results and writes
// output.
#pragma once

#include "corvafit/svm.h"
#include "dispatch.h"

namespace corvafit::mpi {

// MPI for the whole process, from the start of main to its end. An exit on rank 0 before the
// other ranks have been let go (a refused input, a usage error) lets them go first.
class session {
 public:
  session(int* argc, char*** argv);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }
  // Started by mpirun (even with one rank), rather than alone.
  bool launched() const;

 private:
  int rank_ = 0;
  int size_ = 1;
};

// Everything a rank needs to build the plan that rank 0 builds.
struct cv_job {
  const corvafit::problem* prob;
  const corvafit::train_params* params;
  int fold_count;
  const corvafit::cv_point* points;
  int point_count;
  corvafit::cv_options kind{};
};

// Rank 0: creates the plan from the generator state as it is now, and has every other rank
// create the same one. The caller destroys it.
corvafit::cv_plan* create_plan(const cv_job& job);

// Rank 0, for the plan created last (any number of times): runs items [begin, end) over every
// rank and stores their results; with write_warnings, writes the warnings that the items
// captured to standard error in item order.
void run_items(corvafit::cv_plan* plan, long long begin, long long end,
               const progress_function& progress, bool write_warnings);

// Rank 0: trains the model of train_model, its class pairs spread over every rank (largest
// first, one per thread that asks) and assembled here; warnings written as train_model writes
// them. One-class, regression and two classes train on rank 0 alone.
corvafit::model* train_model(const corvafit::problem& prob, const corvafit::train_params& params,
                             const progress_function& progress);

// Ranks above 0: runs the jobs that rank 0 sends until it lets this rank go.
void serve();

// Rank 0: lets the other ranks go; no job may follow.
void release_workers();

}  // namespace corvafit::mpi
