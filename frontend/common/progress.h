// A progress line on standard error for long work, drawn only on a terminal so that pipes, files
// and every other output of the programs stay exactly as they are.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace corvafit {

struct progress_options {
  std::FILE* stream = stderr;
  // Draw even when the stream is not a terminal; for tests of the drawing itself.
  bool force = false;
  // Nothing is drawn before this much time has passed, so that short runs stay silent.
  std::chrono::milliseconds delay{300};
  // Least time between two redraws, however often progress is reported.
  std::chrono::milliseconds interval{100};
  // Add the time elapsed and an estimate of the time left, from the pace since the first update
  // (so that work done before this run, such as resumed points, does not count).
  bool show_times = false;
  // The terminal's width, to which the line is cut so that it never wraps; 0 asks the terminal.
  int columns = 0;
};

// One line "<label>: <done>/<total> (<percent>%)" (with show_times, then ", <m:ss> elapsed, about
// <m:ss> left"), cut to the terminal's width, redrawn in place and erased when done; on standard
// error, SIGINT and SIGTERM erase it too.
class progress_meter {
 public:
  explicit progress_meter(std::string label, progress_options options = {});
  ~progress_meter();
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

  bool enabled() const { return enabled_; }

  // Safe to call from any thread; a call that comes too soon after the last redraw, or while
  // another thread is drawing, returns at once.
  void update(long long done, long long total);

  // Text drawn after the numbers (such as the state of the work within one step), redrawn at
  // most every note_interval while the count stands still. Safe from any thread, as update.
  void note(const std::string& detail);

  // The time left to show from now on, in place of the pace since the first update: for work
  // whose steps differ in cost. Negative: not known yet (no estimate is shown).
  void set_time_left(double seconds);

  // Redraws the line with what it last showed (the elapsed time moves on), at most every
  // interval; for a caller that ticks while the count stands still. Safe from any thread.
  void refresh();

  // Erases the line if one was drawn; later updates draw nothing.
  void finish();

 private:
  using clock = std::chrono::steady_clock;

  void draw(long long done, long long total);
  std::string time_text(long long done, long long total) const;

  std::string label_;
  progress_options options_;
  bool enabled_;
  std::mutex mutex_;
  clock::time_point next_draw_;   // guarded by mutex_
  long long shown_done_ = -1;     // guarded by mutex_
  size_t drawn_width_ = 0;        // guarded by mutex_
  clock::time_point first_time_;  // guarded by mutex_
  long long first_done_ = -1;     // guarded by mutex_
  bool finished_ = false;         // guarded by mutex_
  long long latest_done_ = -1;    // guarded by mutex_
  long long latest_total_ = 0;    // guarded by mutex_
  std::string detail_;            // guarded by mutex_
  bool time_left_given_ = false;  // guarded by mutex_
  double time_left_ = -1;         // guarded by mutex_
};

// Notes come from inside long work, often; a few redraws a second are enough to read them.
constexpr std::chrono::milliseconds note_interval{250};

// corvafit::set_progress_callback takes a plain function, so these drive one process-wide meter:
//   start_terminal_progress("cross-validation");
//   corvafit::set_progress_callback(terminal_progress);
//   ... the work ...
//   corvafit::set_progress_callback(nullptr);
//   end_terminal_progress();  // before printing results, so that the line is gone
// end_terminal_progress must come after the reporting work has returned.
void start_terminal_progress(const char* label);
void terminal_progress(long long done, long long total);
void end_terminal_progress();

// For corvafit::set_training_progress_callback: "training: <phase>: <done>/<total> ..." on the same
// process-wide meter, a fresh line for each phase. Close with end_terminal_progress.
void terminal_training_progress(const char* phase, long long done, long long total);

// For corvafit::set_solver_progress_callback, beside terminal_training_progress: the phase's line
// goes on with ", <updates> solver updates, violation <v> (eps <eps>)".
void terminal_solver_progress(long long updates, double violation, double eps);
// That text.
std::string solver_progress_text(long long updates, double violation, double eps);

}  // namespace corvafit
