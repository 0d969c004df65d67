// Cross-validation with neighbourhood-local models: the pieces that the library's own callers
// and the tests reach below the public cross_validate.
#pragma once

#include <cstdint>
#include <vector>

#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit {

// The cross-validation that training runs for itself (the Laplace scale): the same results as
// cross_validate, without progress reports, drawing from ctx.random and training with ctx's
// instance weights.
void cross_validate_quiet(const problem& prob, const train_params& params, int fold_count,
                          double* predictions, const training_context& ctx);

// A random order of 0 .. count - 1: one draw per position, each swapping it with a later one.
std::vector<int> draw_permutation(int count, generator& random);
// The same from this thread's generator.
inline std::vector<int> draw_permutation(int count) {
  return draw_permutation(count, thread_generator());
}

// Held-out positions [begin, end) of fold f; 64-bit so that f * count cannot overflow.
struct fold_range {
  int64_t begin;
  int64_t end;
};
fold_range fold_bounds(int count, int fold_count, int fold);

// The folds of fold_bounds that hold instances, as the runs of the permutation between
// consecutive entries (the first 0, the last count): at most count + 1 entries, whatever the
// fold count.
std::vector<int64_t> plain_folds(int count, int fold_count);

// Reorders a drawn permutation of the instances whose targets are given into stratified folds
// and returns the runs of those that hold instances, as plain_folds does: each class (labels
// truncated as training truncates them) is dealt out in permutation order as plain folds of that
// class alone, the j-th of n_c instances to the fold f with floor(f n_c / k) <= j < floor((f + 1)
// n_c / k); each fold lists its instances in permutation order. Folds are empty where k exceeds a
// class's size.
std::vector<int64_t> stratify_folds(std::vector<int>& perm, const double* targets, int fold_count);

// Local training set size for n fold-training instances: floor(n * ratio), never below 1 while
// n >= 1 and never above n, whatever ratio holds (not-a-number included).
int neighbourhood_size(int n, double ratio);

// One fold-training instance seen from a held-out one: position is its place in the fold's
// training part (permuted order), which breaks ties between equal distances.
struct neighbour {
  double distance;
  int position;
};

// Estimated kernel evaluations below which a fold's independent items stay on the calling
// thread: starting a parallel region costs about as much as a few thousand of them, far more
// where idle threads spin. Results are the same either way; tests lower it to reach the
// parallel code with small fixtures.
double& parallel_work_threshold();

// Moves the m nearest to the front, in ascending distance, equal distances by position, every
// not-a-number after every number: what a stable sort of the whole list would give there. The
// list comes in position order (list[k].position == k).
void select_nearest(std::vector<neighbour>& list, int m);

// The same order on integers: key ascending as the distance, the two zeros equal, every
// not-a-number equal and above every number.
uint64_t distance_key(double distance);

struct keyed_neighbour {
  uint64_t key;
  int position;
};

// select_nearest on keys.
void select_nearest_keys(std::vector<keyed_neighbour>& list, int m);

}  // namespace corvafit
