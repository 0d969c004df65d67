// What one run of the library carries from its public entry point down to the kernel matrices:
// the generator it draws from, its worker threads and the data its trainings share. Passed as
// arguments, so that nothing a training computes depends on what another call on any thread has
// set.
#pragma once

#include <cstdint>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

class prepared_rows;
class local_kernel_table;
class instance_weights;

// The pseudo-random generator; its draws follow a fixed order from the state it starts in.
class generator {
 public:
  explicit generator(uint32_t state = 1) : state_(state) {}
  int draw() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7fffu);
  }
  uint32_t state() const { return state_; }
  void set_state(uint32_t state) { state_ = state; }

 private:
  uint32_t state_;
};

// The generator that the public functions without run_options draw from: one per thread, in
// the state of seed 1 until set_random_seed or a draw changes it.
generator& thread_generator();

// A random order of 0 .. count - 1: one draw per position, each swapping it with a later one.
std::vector<int> draw_permutation(int count, generator& random);
// The same from this thread's generator.
inline std::vector<int> draw_permutation(int count) {
  return draw_permutation(count, thread_generator());
}

// What the trainings of one run share beyond their problem and settings. Copies are cheap and
// point at data owned by the run; every pointer but `random` may be null.
struct training_context {
  // Where the run's draws come from. Work done side by side never draws from one generator:
  // each item that draws starts its own from a state fixed in advance.
  generator* random = nullptr;
  // Worker threads of the run's parallel loops and solver teams, 0 for thread_count().
  int threads = 0;
  // Norms, summaries and dense copy of the vectors that the evaluators' rows are taken from.
  const prepared_rows* prepared = nullptr;
  // The kernel values of one neighbourhood, for the matrices of trainings on exactly it.
  const local_kernel_table* table = nullptr;
  // Each instance's weight on its C during a weighted training, for every subset it trains.
  const instance_weights* weights = nullptr;
  // Set while local models of neighbourhoods of this whole set train: their weight warning is
  // said once per process, and names the local models when the whole set has the class.
  const problem* local_whole = nullptr;
};

// train_model inside a run: the same model, drawing from ctx.random.
model* train_in(const problem& prob, const train_params& params, const training_extras& extras,
                const training_context& ctx);

// The context of a public call: the calling thread's generator and thread_count(), or, given
// run_options, a generator of its own from run.seed and run.threads.
struct run_source {
  generator own;
  training_context ctx;
  run_source() { ctx.random = &thread_generator(); }
  explicit run_source(const run_options& run) : own(run.seed) {
    ctx.random = &own;
    ctx.threads = run.threads;
  }
  run_source(const run_source&) = delete;
  run_source& operator=(const run_source&) = delete;
};

}  // namespace corvafit
