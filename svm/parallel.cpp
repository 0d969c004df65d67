#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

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

namespace {
std::atomic<progress_callback> progress_sink{nullptr};
}  // namespace

void set_progress_callback(progress_callback callback) { progress_sink.store(callback); }

namespace {
std::atomic<long long> solver_updates{0};
}  // namespace

void count_solver_updates(long long updates) { solver_updates.fetch_add(updates); }

long long solver_update_count() { return solver_updates.load(); }

void report_progress(long long done, long long total) {
  if (progress_callback callback = progress_sink.load()) callback(done, total);
}

namespace detail {

std::string*& warning_capture() {
  thread_local std::string* capture = nullptr;
  return capture;
}

const instance_weights*& weights_slot() {
  thread_local const instance_weights* weights = nullptr;
  return weights;
}

void flush_warnings(std::vector<std::string>& captured) {
  for (const std::string& text : captured) {
    if (text.empty()) continue;
    if (std::string* outer = warning_capture()) {
      *outer += text;
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }
}

}  // namespace detail

void emit_warning(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  const size_t len =
      static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  if (std::string* capture = detail::warning_capture()) {
    capture->append(buffer, len);
  } else {
    std::fwrite(buffer, 1, len, stderr);
  }
}

}  // namespace svm
