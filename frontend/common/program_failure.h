// How the programs end when memory runs out, or another exception leaves their work: one line
// naming what they were doing and the file, exit status 1, and no output left half-written (the
// output guard's temporaries go with the unwinding).
#pragma once

#include <exception>
#include <new>
#include <string>

namespace corvafit {

// "<name>: not enough memory to <what>": the readers' words for a file too large for memory.
std::string not_enough_memory(const std::string& name, const char* what);

// Runs read, which returns false with its message in error; running out of memory in it gives
// false with not_enough_memory(name, what) in error instead.
template <class reading>
bool read_within_memory(const std::string& name, const char* what, std::string& error,
                        reading&& read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    error = not_enough_memory(name, what);
    return false;
  }
}

// What the program is doing while this lives, such as ("training on", "heart_scale"), for the
// line that run_program writes: the innermost step that an exception unwinds is named. Set on
// the main thread.
class program_step {
 public:
  explicit program_step(const char* doing, const std::string& file = std::string());
  ~program_step();
  program_step(const program_step&) = delete;
  program_step& operator=(const program_step&) = delete;

 private:
  std::string text_;
  int unwinding_;  // exceptions in flight when the step began
};

// The line for an exception that ended a program: "Error: out of memory while training on
// heart_scale", "Error: <what()> while ...", or without the step when none is set. Allocates
// nothing for running out of memory.
void write_failure_line(const std::exception_ptr& failure);

// A program's main: body's exit status, or 1 after write_failure_line when an exception leaves
// it (any progress line erased first).
template <class program>
int run_program(program&& body) {
  try {
    return body();
  } catch (...) {
    write_failure_line(std::current_exception());
    return 1;
  }
}

}  // namespace corvafit
