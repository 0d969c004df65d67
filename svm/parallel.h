// Parallel loops over independent items whose results go to their own slots, so that the output
// never depends on the number of threads.
#pragma once

#ifdef _OPENMP
#include <omp.h>
#endif

#include "svm.h"

namespace svm {

// Threads a new parallel loop may use here: 1 inside another parallel loop.
inline int available_threads() {
#ifdef _OPENMP
  if (omp_in_parallel()) return 1;
#endif
  return thread_count();
}

// body(i) for 0 <= i < n; items are handed out one at a time, so uneven items balance.
template <class F>
void parallel_for(int n, const F& body) {
#ifdef _OPENMP
  const int threads = available_threads();
  if (threads > 1 && n > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int i = 0; i < n; ++i) body(i);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) body(i);
}

}  // namespace svm
