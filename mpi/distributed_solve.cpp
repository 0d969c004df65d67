/*
 * Lets all ranks work on one training: train_together installs a collective over MPI_COMM_WORLD,
 * runs train_model and then puts the previous collective back. Every rank has to call it, with MPI
 * initialised, since a gather completes only when all take part.
 */
#include "distributed_solve.h"

#include <mpi.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvafit::mpi {
namespace {

class world_collective : public corvafit::solve_collective {
 public:
  world_collective() {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
  }
  int size() const override { return size_; }
  int rank() const override { return rank_; }
  void all_gather(const void* mine, void* all, size_t bytes) override {
    // MPI_Allgather takes its counts as int, so a larger size would be mangled by the cast.
    if (bytes > static_cast<size_t>(INT32_MAX))
      throw std::runtime_error("a solver record of " + std::to_string(bytes) +
                               " bytes is too large for one message");
    const int n = static_cast<int>(bytes);
    if (MPI_Allgather(mine, n, MPI_BYTE, all, n, MPI_BYTE, MPI_COMM_WORLD) != MPI_SUCCESS)
      throw std::runtime_error("MPI_Allgather failed");
  }

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace

corvafit::model* train_together(const corvafit::problem& prob,
                                const corvafit::train_params& params) {
  world_collective group;
  // Declared after group, so it is destroyed first: the library lets go of group before that ends,
  // even when train_model throws.
  struct together {
    corvafit::solve_collective* previous;
    ~together() { corvafit::set_solve_collective(previous); }
  } scope{corvafit::set_solve_collective(&group)};
  return corvafit::train_model(prob, params);
}

}  // namespace corvafit::mpi
