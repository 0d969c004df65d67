// One training whose large solves every rank shares (the model of a single class pair, or of
// regression and one-class), over MPI_COMM_WORLD.
#pragma once

#include "corvafit/svm.h"

namespace corvafit::mpi {

// Every rank at once, on the same data and parameters: train_model with each large solve
// shared out, its records exchanged over every rank. The same model on every rank.
corvafit::model* train_together(const corvafit::problem& prob,
                                const corvafit::train_params& params);

}  // namespace corvafit::mpi
