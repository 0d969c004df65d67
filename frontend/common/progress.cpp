/*
 * Draws a one-line progress report over itself with carriage returns and blanks it out at the end.
 * Counts and notes go into state under one mutex, a shared next_draw_ time limits how often they
 * reach draw, and finish shuts the meter for good. The free functions keep one process-wide meter
 * in an atomic pointer, so that plain callbacks can feed it; replacing or ending it deletes the
 * old meter, which erases its line.
 */
#include "common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/output_file.h"

namespace corvafit {

namespace {

// A failed ioctl gives 0, with which draw leaves the line uncut.
int terminal_columns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

// A null stream disables the meter before fileno is reached.
progress_meter::progress_meter(std::string label, progress_options options)
    : label_(std::move(label)),
      options_(options),
      enabled_(options.stream != nullptr &&
               (options.force || ::isatty(::fileno(options.stream)) == 1)),
      next_draw_(clock::now() + options.delay) {}

progress_meter::~progress_meter() { finish(); }

void progress_meter::update(long long done, long long total) {
  if (!enabled_) return;
  // A thread that finds the lock taken drops its report, so that workers do not queue behind a
  // slow terminal write.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  if (done > latest_done_) latest_done_ = done;
  latest_total_ = total;
  const clock::time_point now = clock::now();
  // Kept even while the delay holds back drawing, so that the pace in time_text counts from the
  // first report that got the lock.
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

void progress_meter::note(const std::string& detail) {
  if (!enabled_) return;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  // Stored before the time check, so that a note that comes too soon still appears with the next
  // draw.
  detail_ = detail;
  const clock::time_point now = clock::now();
  if (now < next_draw_ || latest_done_ < 0) return;
  shown_done_ = latest_done_;
  draw(latest_done_, latest_total_);
  // By default 250 ms rather than 100; next_draw_ is shared, so update waits as long after a note.
  next_draw_ = now + std::max<clock::duration>(options_.interval, note_interval);
}

void progress_meter::set_time_left(double seconds) {
  if (!enabled_) return;
  // Waits for the lock, unlike update: a dropped estimate would leave the old one on show.
  std::lock_guard<std::mutex> lock(mutex_);
  time_left_given_ = true;
  time_left_ = seconds;
}

void progress_meter::refresh() {
  if (!enabled_) return;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_ || latest_done_ < 0) return;
  const clock::time_point now = clock::now();
  if (now < next_draw_) return;
  shown_done_ = std::max(shown_done_, latest_done_);
  draw(shown_done_, latest_total_);
  next_draw_ = now + options_.interval;
}

void progress_meter::draw(long long done, long long total) {
  // Truncated, so 999 of 1000 shows 99%; a total of 0 shows 0% instead of dividing by it.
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
  line += detail_;
  // A line as wide as the terminal would wrap, and every redraw would start a new line. Three
  // columns stay free: the terminal echoes Ctrl-C as "^C" after the line, and the erasing on
  // SIGINT must still find the line where the cursor is.
  const int columns = options_.columns > 0 ? options_.columns : terminal_columns(options_.stream);
  // The leading carriage return takes no column, hence size() - 1. At 80 columns a longer line is
  // cut to 78 characters: the return and 77 visible ones.
  if (columns > 3 && line.size() - 1 > static_cast<size_t>(columns - 3))
    line.resize(static_cast<size_t>(columns - 2));
  const size_t width = line.size() - 1;
  // Blank out what a longer earlier line left behind.
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
  // Never shrinks: after lines of 50 and then 40 characters, ten blanks follow the text and finish
  // still erases 50.
  drawn_width_ = width > drawn_width_ ? width : drawn_width_;
  std::fwrite(line.data(), 1, line.size(), options_.stream);
  std::fflush(options_.stream);
  if (options_.stream == stderr) set_interrupt_erase_width(static_cast<int>(drawn_width_));
}

namespace {

std::string minutes_text(double seconds) {
  // Fractions are dropped and hours stay in minutes: 125.7 gives "2:05", 3725 gives "62:05".
  const auto whole = static_cast<long long>(seconds);
  char text[40];
  std::snprintf(text, sizeof(text), "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

std::string progress_meter::time_text(long long done, long long total) const {
  const double elapsed = std::chrono::duration<double>(clock::now() - first_time_).count();
  std::string text = ", " + minutes_text(elapsed) + " elapsed";
  if (time_left_given_) {
    if (time_left_ >= 0) text += ", about " + minutes_text(time_left_) + " left";
    return text;
  }
  // With a first count of 20, now 30 of 50 after 10 seconds, the estimate is 10 * 20 / 10 = 20
  // seconds.
  const long long since = done - first_done_;
  if (since > 0 && total >= done)
    text += ", about " +
            minutes_text(elapsed * static_cast<double>(total - done) / static_cast<double>(since)) +
            " left";
  return text;
}

void progress_meter::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The destructor comes here again after an explicit finish.
  if (finished_) return;
  finished_ = true;
  if (drawn_width_ == 0) return;
  if (options_.stream == stderr) set_interrupt_erase_width(0);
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
  progress_options options;
  options.show_times = true;
  // The new meter's constructor draws nothing, so building it before the old one is deleted leaves
  // the old line intact for erasing.
  delete process_meter.exchange(new progress_meter(label, options));
}

void terminal_progress(long long done, long long total) {
  if (progress_meter* meter = process_meter.load()) meter->update(done, total);
}

namespace {
// The training phase on the meter; changed only between the library's parallel sections.
std::string training_phase;
}  // namespace

void end_terminal_progress() {
  delete process_meter.exchange(nullptr);
  // Otherwise a later training that begins with the same phase name would see no change and start
  // no meter.
  training_phase.clear();
}

std::string solver_progress_text(long long updates, double violation, double eps) {
  char text[120];
  if (std::isnan(violation)) {
    std::snprintf(text, sizeof(text), ", %lld solver updates", updates);
  } else {
    std::snprintf(text, sizeof(text), ", %lld solver updates, violation %.3g (eps %g)", updates,
                  violation, eps);
  }
  return text;
}

void terminal_solver_progress(long long updates, double violation, double eps) {
  if (progress_meter* meter = process_meter.load())
    meter->note(solver_progress_text(updates, violation, eps));
}

void terminal_training_progress(const char* phase, long long done, long long total) {
  // A fresh meter for each phase matters because update ignores counts not above the last one
  // shown.
  if (training_phase != phase) {
    training_phase = phase;
    start_terminal_progress(("training: " + training_phase).c_str());
  }
  terminal_progress(done, total);
}

}  // namespace corvafit
