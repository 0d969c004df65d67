// The generators: each thread's own, and the permutations drawn from one.
#include "base/random.h"

#include <utility>
#include <vector>

#include "base/run_context.h"

namespace corvafit {

generator& thread_generator() {
  // One per thread: calls without run_options on other threads never disturb it.
  thread_local generator state;
  return state;
}

int random_draw() { return thread_generator().draw(); }

uint32_t random_state() { return thread_generator().state(); }

void set_random_state(uint32_t state) { thread_generator().set_state(state); }

void set_random_seed(uint32_t seed) { thread_generator().set_state(seed); }

uint32_t next_random_seed() { return thread_generator().state(); }

std::vector<int> draw_permutation(int count, generator& random) {
  std::vector<int> perm(count > 0 ? count : 0);
  for (int p = 0; p < count; ++p) perm[p] = p;
  for (int p = 0; p < count; ++p) {
    const int q = p + random.draw() % (count - p);
    std::swap(perm[p], perm[q]);
  }
  return perm;
}

}  // namespace corvafit
