// Where the library's warnings go: the capture of a parallel item, or the calling thread's sink.
// standard_error_sink is the only code of the library that writes to a stream.
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/parallel.h"

namespace corvafit {

namespace {

struct thread_sink {
  warning_sink sink = nullptr;  // null: standard_error_sink
  void* user_data = nullptr;
  // An installed sink's own record of the lines it was given once.
  std::set<std::string> once_written;
  // The lines of emit_warning_once this thread wrote to standard error, through the default
  // sink or warnings_to_write: each caller's thread is told once, whatever other threads said.
  std::set<std::string> error_written;
  // Where warnings go instead of the sink while set: a parallel item's, or a quiet member's.
  std::string* capture = nullptr;
};

thread_sink& current_sink() {
  thread_local thread_sink sink;
  return sink;
}

// Marked lines lose their mark and stay only the first time first_time sees them.
template <class Insert>
std::string drop_repeats(const std::string& text, const Insert& first_time) {
  if (text.find(detail::once_mark) == std::string::npos) return text;
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line[0] != detail::once_mark) {
      out += line;
    } else if (first_time(line)) {
      out += line.substr(1);
    }
  }
  return out;
}

void deliver(const std::string& text) {
  thread_sink& s = current_sink();
  if (s.sink == nullptr) {
    const std::string out = warnings_to_write(text);
    if (!out.empty()) standard_error_sink(out.c_str(), nullptr);
    return;
  }
  const std::string out = drop_repeats(
      text, [&s](const std::string& line) { return s.once_written.insert(line).second; });
  if (!out.empty()) s.sink(out.c_str(), s.user_data);
}

void emit_text(const char* text, size_t len) {
  if (std::string* capture = detail::warning_capture()) {
    capture->append(text, len);
  } else {
    deliver(std::string(text, len));
  }
}

}  // namespace

void standard_error_sink(const char* text, void* /*user_data*/) { std::fputs(text, stderr); }

warning_sink_setting set_warning_sink(warning_sink sink, void* user_data) {
  thread_sink& s = current_sink();
  const warning_sink_setting previous{s.sink, s.user_data};
  s.sink = sink;
  s.user_data = sink == nullptr ? nullptr : user_data;
  s.once_written.clear();
  return previous;
}

std::string warnings_to_write(const std::string& text) {
  thread_sink& s = current_sink();
  return drop_repeats(
      text, [&s](const std::string& line) { return s.error_written.insert(line).second; });
}

namespace detail {

std::string*& warning_capture() { return current_sink().capture; }

void flush_warnings(std::vector<std::string>& captured) {
  for (const std::string& text : captured) {
    if (text.empty()) continue;
    if (std::string* outer = warning_capture()) {
      *outer += text;
    } else {
      deliver(text);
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
  const size_t len =
      static_cast<size_t>(n) + 1 < sizeof(buffer) ? static_cast<size_t>(n) + 1 : sizeof(buffer) - 1;
  emit_text(buffer, len);
}

}  // namespace corvafit
