#include "common/program_failure.h"

#include <cstdio>
#include <exception>
#include <new>

#include "common/progress.h"

namespace corvafit {

namespace {

// The step that the exception in flight left, moved out of it so that naming it needs no memory.
std::string failed_step;

}  // namespace

std::string not_enough_memory(const std::string& name, const char* what) {
  return name + ": not enough memory to " + what;
}

program_step::program_step(const char* doing, const std::string& file)
    : text_(file.empty() ? std::string(doing) : std::string(doing) + " " + file),
      unwinding_(std::uncaught_exceptions()) {
  // A failure that was caught and handled inside an earlier step names nothing.
  failed_step.clear();
}

program_step::~program_step() {
  if (std::uncaught_exceptions() > unwinding_ && failed_step.empty()) failed_step.swap(text_);
}

void write_failure_line(const std::exception_ptr& failure) {
  // A progress line would otherwise stay drawn above the message.
  end_terminal_progress();
  std::fflush(stdout);
  std::fputs("Error: ", stderr);
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory", stderr);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
  } catch (...) {
    std::fputs("unexpected failure", stderr);
  }
  if (!failed_step.empty()) {
    std::fputs(" while ", stderr);
    std::fputs(failed_step.c_str(), stderr);
  }
  std::fputs("\n", stderr);
  failed_step.clear();
}

}  // namespace corvafit
