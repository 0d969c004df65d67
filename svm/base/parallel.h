// Parallel loops over independent items whose results go to their own slots, so that the output
// never depends on the number of threads.
#pragma once

#ifdef _OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "corvafit/svm.h"

namespace corvafit {

// Hands a warning to the calling thread's warning sink, or, inside a parallel item, keeps it with
// that item so that the warnings reach the sink in item order whatever the scheduling.
void emit_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a one-line warning that a run may meet many times (once per local model): a sink
// is given each distinct text once (see set_warning_sink), where the first falls in item order.
void emit_warning_once(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands progress to the front end's callback, if one is set.
void report_progress(long long done, long long total);
// Whether a progress callback is set.
bool progress_wanted();

// Whether solver runs starting now report their progress: inside a train_model that reports,
// while a solver progress callback is set.
bool solver_progress_watched();
// A watched solver run starts (true) or ends (false).
void watched_run(bool starts);
// A watched solver run's updates since its last report, and its current violation against eps.
void report_solver_progress(long long new_updates, double violation, double eps);
// Marks the reporting train_model's run: its solvers are watched while it lasts.
void watch_solvers(bool on);

// Adds one solver run's updates to the count of solver_update_count.
void count_solver_updates(long long updates);

// Estimated kernel evaluations below which a fold's independent items stay on the calling
// thread: starting a parallel region costs about as much as a few thousand of them, far more
// where idle threads spin. Results are the same either way; tests lower it to reach the
// parallel code with small fixtures.
double& parallel_work_threshold();

namespace detail {
// Marks a captured line of emit_warning_once; no warning text holds this byte.
constexpr char once_mark = '\x01';
std::string*& warning_capture();
void flush_warnings(std::vector<std::string>& captured);
// Nonzero while the calling thread runs the items of a parallel_for of several items, even one
// that runs them all itself: the solves of items are never solved together with other
// processes, which may run the same items on other threads.
int& item_depth();

// The exception of a parallel loop's first item in order that throws.
class loop_failure {
 public:
  explicit loop_failure(int n) : first_(n), n_(n) {}
  // Whether item i comes after one that threw, and need not run.
  bool skips(int i) const { return i > first_.load(std::memory_order_relaxed); }
  void keep(int i, std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (i < first_.load(std::memory_order_relaxed)) {
      first_.store(i, std::memory_order_relaxed);
      error_ = std::move(error);
    }
  }
  int first() const { return first_.load(std::memory_order_relaxed); }
  void rethrow() const {
    if (first() < n_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<int> first_;
  int n_;
  std::mutex mutex_;
  std::exception_ptr error_;
};
}  // namespace detail

// Warnings emitted inside go to `target` instead of the enclosing capture.
class capture_scope {
 public:
  explicit capture_scope(std::string* target) : saved_(detail::warning_capture()) {
    detail::warning_capture() = target;
  }
  ~capture_scope() { detail::warning_capture() = saved_; }
  capture_scope(const capture_scope&) = delete;
  capture_scope& operator=(const capture_scope&) = delete;

 private:
  std::string* saved_;
};

// Threads a new parallel loop of a call given `requested` threads (0: thread_count()) may use
// here: 1 inside another parallel loop.
inline int loop_threads(int requested) {
#ifdef _OPENMP
  if (omp_in_parallel()) return 1;
#endif
  return requested > 0 ? requested : thread_count();
}

// body(i) for 0 <= i < n on up to `threads` threads (0: thread_count()); items are handed out
// one at a time, so uneven items balance. An exception thrown by an item (std::bad_alloc)
// reaches the caller after the loop, as with one thread: that of the first item in order that
// throws, once the items before it are done and their warnings passed on; later items are not
// started.
template <class F>
void parallel_for([[maybe_unused]] int threads_wanted, int n, const F& body) {
#ifdef _OPENMP
  const int threads = loop_threads(threads_wanted);
  if (threads > 1 && n > 1) {
    std::vector<std::string> captured(n);
    detail::loop_failure failure(n);
    // The calling thread runs items too: its own capture must survive them.
    std::string* const outer = detail::warning_capture();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int i = 0; i < n; ++i) {
      if (failure.skips(i)) continue;
      detail::warning_capture() = &captured[i];
      try {
        body(i);
      } catch (...) {
        failure.keep(i, std::current_exception());
      }
      detail::warning_capture() = nullptr;
    }
    detail::warning_capture() = outer;
    if (failure.first() < n) captured.resize(static_cast<size_t>(failure.first()) + 1);
    detail::flush_warnings(captured);
    failure.rethrow();
    return;
  }
#endif
  // A lone item runs on the calling thread wherever it runs.
  if (n == 1) {
    body(0);
    return;
  }
  ++detail::item_depth();
  struct leave {
    ~leave() { --detail::item_depth(); }
  } guard;
  for (int i = 0; i < n; ++i) body(i);
}

}  // namespace corvafit
