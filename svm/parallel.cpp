/*
 * Keeps the process-wide settings and counters that parallel training shares, and routes warning
 * text. The thread count, callbacks and update totals are atomics, so threads can read and change
 * them without a lock. A warning is formatted into a fixed buffer, then appended to the calling
 * thread's capture string if one is set, or else written to stderr. Captured texts are later
 * replayed in vector order by flush_warnings, and once-only lines are filtered just before
 * writing, under a mutex.
 */
#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <string>

namespace corvafit {

namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// 0 means no count is chosen, and the next thread_count call then measures the affinity mask and
// keeps the result.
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

namespace {
std::atomic<solver_progress_callback> solver_sink{nullptr};
std::atomic<bool> solvers_watched{false};
std::atomic<long long> watched_updates{0};
std::atomic<int> watched_runs{0};  // watched solver runs going on now
}  // namespace

void set_solver_progress_callback(solver_progress_callback callback) {
  solver_sink.store(callback);
}

// The sink must be installed before watching is turned on: with no sink the flag stays false. Each
// call, on or off, restarts the total from 0.
void watch_solvers(bool on) {
  watched_updates.store(0);
  solvers_watched.store(on && solver_sink.load() != nullptr);
}

bool solver_progress_watched() { return solvers_watched.load(std::memory_order_relaxed); }

// Every call with true needs a matching call with false, or the count never returns to 1 for a
// lone run and its violation is reported as NaN.
void watched_run(bool starts) { watched_runs.fetch_add(starts ? 1 : -1); }

void report_solver_progress(long long new_updates, double violation, double eps) {
  // fetch_add returns the value before the addition, so 100 earlier updates and 20 new ones give
  // 120.
  const long long total = watched_updates.fetch_add(new_updates) + new_updates;
  // Runs side by side (class pairs, folds) each have their own violation.
  const bool alone = watched_runs.load() == 1;
  if (solver_progress_callback callback = solver_sink.load())
    callback(total, alone ? violation : std::numeric_limits<double>::quiet_NaN(), eps);
}

long long solver_update_count() { return solver_updates.load(); }

void report_progress(long long done, long long total) {
  if (progress_callback callback = progress_sink.load()) callback(done, total);
}

namespace {

// The warnings of emit_warning_once already written by this process.
std::mutex once_mutex;
std::set<std::string> once_written;

void write_warnings(const std::string& text) {
  const std::string out = warnings_to_write(text);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

// A line marked by emit_warning_once loses its mark and stays only the first time.
std::string warnings_to_write(const std::string& text) {
  if (text.find(detail::once_mark) == std::string::npos) return text;
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    // The line keeps its newline, and a last line without one runs to the end of the text. It is
    // never empty, so line[0] exists.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line[0] != detail::once_mark) {
      out += line;
      continue;
    }
    const std::lock_guard<std::mutex> lock(once_mutex);
    // The key is the whole formatted line, so one format with different numbers is written once
    // per distinct result.
    if (once_written.insert(line).second) out += line.substr(1);
  }
  return out;
}

namespace detail {

int& item_depth() {
  thread_local int depth = 0;
  return depth;
}

std::string*& warning_capture() {
  thread_local std::string* capture = nullptr;
  return capture;
}

void flush_warnings(std::vector<std::string>& captured) {
  for (const std::string& text : captured) {
    if (text.empty()) continue;
    // Text passed to an outer capture keeps its once marks, which leaves the filtering to the
    // final write.
    if (std::string* outer = warning_capture()) {
      *outer += text;
    } else {
      write_warnings(text);
    }
  }
}

}  // namespace detail

namespace {

void emit_text(const char* text, size_t len) {
  if (std::string* capture = detail::warning_capture()) {
    capture->append(text, len);
  } else {
    write_warnings(std::string(text, len));
  }
}

}  // namespace

void emit_warning(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length: a 600-character message is cut to 511, losing any
  // final newline.
  const size_t len =
      static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  emit_text(buffer, len);
}

void emit_warning_once(const char* format, ...) {
  char buffer[512];
  buffer[0] = detail::once_mark;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer + 1, sizeof(buffer) - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // The mark takes one byte, so a 600-character message keeps the mark and 510 characters.
  const size_t len = static_cast<size_t>(n) + 1 < sizeof(buffer) ? static_cast<size_t>(n) + 1
                                                                  : sizeof(buffer) - 1;
  emit_text(buffer, len);
}

}  // namespace corvafit
