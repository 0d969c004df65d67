#include <sched.h>

#include <atomic>

#include "parallel.h"

namespace svm {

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
  int n = chosen_threads.load(std::memory_order_relaxed);
  if (n > 0) return n;
  n = affinity_cpus();
  chosen_threads.store(n, std::memory_order_relaxed);
  return n;
}

void set_thread_count(int count) { chosen_threads.store(count > 0 ? count : 0); }

}  // namespace svm
