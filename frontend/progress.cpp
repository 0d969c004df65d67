/*
 * Draws a one-line progress display that overwrites itself on a terminal and is wiped at the end.
 * Worker threads call update, which takes the mutex, drops reports that are early or out of order,
 * and has draw write the line. The last part keeps one process-wide meter behind plain functions,
 * so that code without a meter object can report to it.
 */
#include "progress.h"

#include <unistd.h>

#include <atomic>

namespace corvafit {

progress_meter::progress_meter(std::string label, progress_options options)
    : label_(std::move(label)),
      options_(options),
      enabled_(options.stream != nullptr &&
               (options.force || ::isatty(::fileno(options.stream)) == 1)),
      next_draw_(clock::now() + options.delay) {}

progress_meter::~progress_meter() { finish(); }

void progress_meter::update(long long done, long long total) {
  if (!enabled_) return;
  // A thread that finds the lock taken drops its report instead of waiting, so drawing does not
  // hold up the work.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  const clock::time_point now = clock::now();
  // The baseline is taken before the delay test, so time_text measures the rate from the first
  // report, not from the first drawing.
  if (first_done_ < 0) {
    first_done_ = done;
    first_time_ = now;
  }
  if (now < next_draw_) return;
  // Reports from several threads arrive out of order; never let the count run backwards.
  if (done <= shown_done_) return;
  shown_done_ = done;
  draw(done, total);
  next_draw_ = now + options_.interval;
}

void progress_meter::draw(long long done, long long total) {
  const int percent = total > 0 ? static_cast<int>(done * 100.0 / static_cast<double>(total)) : 0;
  char numbers[80];
  std::snprintf(numbers, sizeof(numbers), ": %lld/%lld (%d%%)", done, total, percent);
  std::string times;
  if (options_.show_times) times = time_text(done, total);
  std::string line;
  line.reserve(1 + label_.size() + sizeof(numbers) + drawn_width_);
  line += '\r';
  line += label_;
  line += numbers;
  line += times;
  const size_t width = line.size() - 1;
  // Blank out what a longer earlier line left behind.
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
  drawn_width_ = width > drawn_width_ ? width : drawn_width_;
  std::fwrite(line.data(), 1, line.size(), options_.stream);
  std::fflush(options_.stream);
}

namespace {

std::string minutes_text(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  char text[40];
  std::snprintf(text, sizeof(text), "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

std::string progress_meter::time_text(long long done, long long total) const {
  const double elapsed = std::chrono::duration<double>(clock::now() - first_time_).count();
  std::string text = ", " + minutes_text(elapsed) + " elapsed";
  const long long since = done - first_done_;
  // The rate counts from the first report: starting at 10, 40 of 100 after 30 s leaves 30 * 60 /
  // 30 = 60 s.
  if (since > 0 && total >= done)
    text += ", about " +
            minutes_text(elapsed * static_cast<double>(total - done) / static_cast<double>(since)) +
            " left";
  return text;
}

void progress_meter::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (drawn_width_ == 0) return;
  // A carriage return at each end: blanks cover the widest line drawn, then the cursor goes back
  // to column 0.
  std::string blank(drawn_width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  std::fwrite(blank.data(), 1, blank.size(), options_.stream);
  std::fflush(options_.stream);
}

namespace {
std::atomic<progress_meter*> process_meter{nullptr};
}  // namespace

void start_terminal_progress(const char* label) {
  // Deleting the replaced meter runs finish, which wipes its line.
  delete process_meter.exchange(new progress_meter(label));
}

void terminal_progress(long long done, long long total) {
  if (progress_meter* meter = process_meter.load()) meter->update(done, total);
}

void end_terminal_progress() { delete process_meter.exchange(nullptr); }

}  // namespace corvafit
