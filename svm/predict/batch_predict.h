// The batch prediction functions of svm.h with the choice of threads, for the library's own
// callers that already run on worker threads or predict few instances.
#pragma once

#include "corvafit/svm.h"

namespace corvafit {

enum class batch_threads { spread, this_thread };

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values, batch_threads threads);
void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates,
                               batch_threads threads);

// The answer of predict for a classification model of at least one class from an instance's
// decision values; votes: nr_class ints of scratch.
double answer_from_votes(const model* m, const double* values, int* votes);

}  // namespace corvafit
