/*
 * Keeps the process-wide thread count, progress callbacks and update counters, nearly all in
 * atomics so that threads can use them without a lock. The thread count is resolved on first use
 * and then remembered. Solver progress needs its callback installed before watch_solvers(true),
 * which restarts the total; runs then bracket themselves with watched_run and report increments
 * that are summed across threads. The item depth is separate for each thread.
 */
#include "base/parallel.h"

#include <sched.h>

#include <atomic>
#include <limits>

namespace corvafit {

namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

std::atomic<int> chosen_threads{0};

}  // namespace

int thread_count() {
  // Zero means not resolved yet, so set_thread_count(0) or a negative count makes the next call
  // read the affinity mask again.
  int n = chosen_threads.load(std::memory_order_relaxed);
  if (n > 0) return n;
  n = affinity_cpus();
  chosen_threads.store(n, std::memory_order_relaxed);
  return n;
}

void set_thread_count(int count) { chosen_threads.store(count > 0 ? count : 0); }

namespace {
std::atomic<progress_callback> progress_sink{nullptr};
}  // namespace

void set_progress_callback(progress_callback callback) { progress_sink.store(callback); }

namespace {
std::atomic<long long> solver_updates{0};
}  // namespace

void count_solver_updates(long long updates) { solver_updates.fetch_add(updates); }

namespace {
std::atomic<solver_progress_callback> solver_sink{nullptr};
std::atomic<bool> solvers_watched{false};
std::atomic<long long> watched_updates{0};
std::atomic<int> watched_runs{0};  // watched solver runs going on now
}  // namespace

void set_solver_progress_callback(solver_progress_callback callback) {
  solver_sink.store(callback);
}

void watch_solvers(bool on) {
  watched_updates.store(0);
  // The sink is tested only here: a callback installed later is not noticed until the next
  // watch_solvers(true).
  solvers_watched.store(on && solver_sink.load() != nullptr);
}

bool solver_progress_watched() { return solvers_watched.load(std::memory_order_relaxed); }

void watched_run(bool starts) { watched_runs.fetch_add(starts ? 1 : -1); }

void report_solver_progress(long long new_updates, double violation, double eps) {
  // fetch_add returns the sum before this report, hence the second addition.
  const long long total = watched_updates.fetch_add(new_updates) + new_updates;
  // Runs side by side (class pairs, folds) each have their own violation.
  const bool alone = watched_runs.load() == 1;
  if (solver_progress_callback callback = solver_sink.load())
    callback(total, alone ? violation : std::numeric_limits<double>::quiet_NaN(), eps);
}

long long solver_update_count() { return solver_updates.load(); }

bool progress_wanted() { return progress_sink.load() != nullptr; }

void report_progress(long long done, long long total) {
  if (progress_callback callback = progress_sink.load()) callback(done, total);
}

namespace detail {

int& item_depth() {
  thread_local int depth = 0;
  return depth;
}

}  // namespace detail

double& parallel_work_threshold() {
  // 262144 evaluations. This is a plain double, so change it only while no other thread reads it.
  static double threshold = 1 << 18;
  return threshold;
}

}  // namespace corvafit
