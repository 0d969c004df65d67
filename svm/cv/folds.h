// The folds of a cross-validation and the nearest neighbours of a held-out instance: the pieces
// that every cross-validation, its plans and the local models share.
#pragma once

#include <cstdint>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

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

// select_nearest on keys; scratch is working space that a caller may keep from one list to the
// next.
void select_nearest_keys(std::vector<keyed_neighbour>& list, int m,
                         std::vector<keyed_neighbour>& scratch);
inline void select_nearest_keys(std::vector<keyed_neighbour>& list, int m) {
  std::vector<keyed_neighbour> scratch;
  select_nearest_keys(list, m, scratch);
}

}  // namespace corvafit
