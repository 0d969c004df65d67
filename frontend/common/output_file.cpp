#include "common/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corvafit/support.h"
#include "corvafit/svm.h"

namespace corvafit {

namespace {

// ---------------------------------------------------------------------------------------------
// What SIGINT and SIGTERM undo. The handler may only touch lock-free atomics and fixed buffers.

constexpr int slot_count = 8;
constexpr size_t slot_path_size = PATH_MAX + 1;

struct temporary_slot {
  std::atomic<bool> taken{false};  // owned by an output_file
  std::atomic<bool> live{false};   // path names a file to remove
  char path[slot_path_size];
};

temporary_slot slots[slot_count];
std::atomic<int> erase_width{0};
std::atomic<bool> handlers_installed{false};

void write_fully(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void on_interrupt(int signal_number) {
  const int saved_errno = errno;
  for (temporary_slot& s : slots) {
    if (s.live.load()) ::unlink(s.path);
  }
  int width = erase_width.exchange(0);
  if (width > 0) {
    char blanks[256];
    std::memset(blanks, ' ', sizeof(blanks));
    write_fully(STDERR_FILENO, "\r", 1);
    while (width > 0) {
      const int n =
          width < static_cast<int>(sizeof(blanks)) ? width : static_cast<int>(sizeof(blanks));
      write_fully(STDERR_FILENO, blanks, static_cast<size_t>(n));
      width -= n;
    }
    write_fully(STDERR_FILENO, "\r", 1);
  }
  errno = saved_errno;
  // The handler was reset to the default on entry: this ends the process by the same signal, so
  // that the exit status stays 128 + the signal's number.
  ::raise(signal_number);
}

void install_handlers() {
  if (handlers_installed.exchange(true)) return;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
    // A run started with the signal ignored (nohup, a background job) keeps ignoring it.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal_number, &action, nullptr);
  }
}

int take_slot() {
  for (int i = 0; i < slot_count; ++i) {
    if (!slots[i].taken.exchange(true)) return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot < 0) return;
  slots[slot].live.store(false);
  slots[slot].taken.store(false);
}

// ---------------------------------------------------------------------------------------------
// Where an output name leads.

using destination = file_destination;

// "-" as standard output, where the program allows it; any other name as the library resolves it.
bool resolve(const output_name& name, destination& out, int& code) {
  if (name.dash == dash_name::standard_stream && name.path == "-") {
    out = destination{};
    out.kind = destination::descriptor;
    out.fd = STDOUT_FILENO;
    return true;
  }
  code = resolve_destination(name.path.c_str(), out);
  return code == 0;
}

// The same file as an input, by device and inode; only regular files can be destroyed this way.
struct file_id {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
};

file_id id_of(const std::string& path, dash_name dash, int standard_fd) {
  struct stat st {};
  const bool ok = dash == dash_name::standard_stream && path == "-"
                      ? ::fstat(standard_fd, &st) == 0
                      : ::stat(path.c_str(), &st) == 0;
  if (!ok || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino, st.st_size};
}

std::string shown_name(const std::string& path, dash_name dash, const char* stream) {
  return dash == dash_name::standard_stream && path == "-" ? std::string(stream) : path;
}

// ---------------------------------------------------------------------------------------------
// The kind of an existing file, from its first bytes.

// The first line is judged from the head; a first line that is a bare number, from the lines after
// it too, up to kind_bytes.
constexpr size_t head_bytes = 512;
constexpr size_t kind_bytes = 64 * 1024;

const char* kind_words(file_kind kind) {
  switch (kind) {
    case file_kind::model:
      return "a model file";
    case file_kind::predictions:
      return "a predictions file";
    case file_kind::ranges:
      return "a range file";
    case file_kind::svg:
      return "an SVG file";
    case file_kind::grid_table:
      return "a corvafit-grid table";
    case file_kind::html:
      return "a web page";
    case file_kind::data:
      return "a data file";
    case file_kind::onnx:
      return "an ONNX model";
    case file_kind::any:
      break;
  }
  return "a file";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A word the training-file reader reads as a number; white space before it (only \r, \v or \f
// can be left there) is blank to that reader.
bool is_number(std::string_view word) {
  const char* first = word.data();
  const char* last = first + word.size();
  while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  double ignored = 0;
  return first < last && parse_real_number(first, last, ignored) == last;
}

// "index:value", as training files pair them.
bool is_pair(std::string_view word) {
  const size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (word[i] < '0' || word[i] > '9') return false;
  return is_number(word.substr(colon + 1));
}

enum class text_kind {
  model,
  predictions,
  ranges,
  svg,
  grid_table,
  html,
  data,
  lone_numbers,
  other
};

// The kind of one line of numbers: a label with pairs, a lone number, or other (empty too). A
// line cut short by the end of what was read (whole false) may end in a cut word.
text_kind kind_of_line(std::string_view line, bool whole) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < line.size();) {
    const size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", begin), line.size());
    fields.push_back(line.substr(begin, end - begin));
    at = end;
  }
  if (!whole && fields.size() > 1) fields.pop_back();
  if (fields.empty() || !is_number(fields[0])) return text_kind::other;
  for (size_t i = 1; i < fields.size(); ++i)
    if (!is_pair(fields[i])) return text_kind::other;
  return fields.size() == 1 ? text_kind::lone_numbers : text_kind::data;
}

// text: the file's first bytes; words: how to name an other kind, where there is a better name.
text_kind kind_of_text(std::string_view text, std::string& words) {
  if (starts_with(text, "svm_type ")) return text_kind::model;
  if (starts_with(text, "bounds ")) return text_kind::ranges;
  if (starts_with(text, "<?xml") || starts_with(text, "<svg")) return text_kind::svg;
  if (starts_with(text, "# corvafit-grid table")) return text_kind::grid_table;
  if (starts_with(text, "<!DOCTYPE html") || starts_with(text, "<!doctype html") ||
      starts_with(text, "<html"))
    return text_kind::html;
  if (starts_with(text, "labels ")) return text_kind::predictions;
  const std::string_view head = text.substr(0, head_bytes);
  if (starts_with(head, "\x1f\x8b")) {
    words = "a compressed file";
    return text_kind::other;
  }
  if (head.find('\0') != std::string_view::npos) {
    words = "a binary file";
    return text_kind::other;
  }
  const size_t line_end = head.find('\n');
  const std::string_view line = head.substr(0, line_end);
  const text_kind first = kind_of_line(line, line_end != std::string_view::npos);
  if (first == text_kind::lone_numbers) {
    // A bare label is also a training instance without features: any later line with pairs
    // makes the file a training file, which no prediction may replace.
    for (size_t at = line_end; at != std::string_view::npos && at + 1 < text.size();) {
      const size_t end = text.find('\n', at + 1);
      if (kind_of_line(text.substr(at + 1, end - at - 1), end != std::string_view::npos) ==
          text_kind::data)
        return text_kind::data;
      at = end;
    }
  }
  if (first != text_kind::other) return first;
  if (line.find(',') != std::string_view::npos || line.find(';') != std::string_view::npos ||
      line.find('\t') != std::string_view::npos)
    words = "a CSV file";
  return text_kind::other;
}

bool read_first_bytes(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bytes.resize(kind_bytes);
  size_t got = 0;
  while (got < kind_bytes) {
    const ssize_t n = ::read(fd, bytes.data() + got, kind_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return true;
}

// The refusal for an output that would replace a file of another kind, or empty.
std::string kind_refusal(const output_name& out) {
  if (out.kind == file_kind::any || (out.dash == dash_name::standard_stream && out.path == "-"))
    return {};
  destination where;
  int code = 0;
  if (!resolve(out, where, code) || where.kind != destination::replace || !where.existed) return {};
  std::string bytes;
  // A file that cannot be read cannot be judged; writing it fails or succeeds on its own.
  if (!read_first_bytes(where.path, bytes)) return {};
  const std::string words = other_kind(bytes, out.kind);
  if (words.empty()) return {};
  // Removing is advice for an output of the programs, not for what may be the user's own data.
  const bool made_by_us = words == "a model file" || words == "a predictions file" ||
                          words == "a range file" || words == "an SVG file" ||
                          words == "a corvafit-grid table";
  return "Error: " + out.path + " exists and looks like " + words + ", not " +
         kind_words(out.kind) +
         (made_by_us ? "; give another name or remove it" : "; give another name");
}

// Where an output lands, to tell two outputs that are one file through different names or links:
// the file's device and inode, or for a name that does not exist yet its directory's and its
// base name. Devices, pipes and terminals may take several outputs.
struct place {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string base;

  bool operator==(const place& o) const {
    return known && o.known && device == o.device && inode == o.inode && base == o.base;
  }
};

place place_of(const output_name& out) {
  destination where;
  int code = 0;
  if (!resolve(out, where, code)) return {};
  struct stat st {};
  switch (where.kind) {
    case destination::descriptor:
      if (::fstat(where.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
      return {true, st.st_dev, st.st_ino, {}};
    case destination::in_place:
      return {};
    case destination::replace:
      break;
  }
  if (where.existed) {
    if (::stat(where.path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, {}};
  }
  const std::filesystem::path name = where.path;
  const std::filesystem::path directory = name.has_parent_path() ? name.parent_path() : ".";
  if (::stat(directory.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, name.filename().string()};
}

}  // namespace

bool arguments_look_swapped(const std::string& training_path, const std::string& model_path) {
  // Only regular files: a pipe's first bytes, once read here, would be lost to the reader.
  struct stat st {};
  for (const std::string* path : {&training_path, &model_path})
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string training;
  std::string model;
  if (!read_first_bytes(training_path, training) || !read_first_bytes(model_path, model))
    return false;
  std::string ignored;
  return kind_of_text(training, ignored) == text_kind::model &&
         kind_of_text(model, ignored) == text_kind::data;
}

std::string other_kind(std::string_view first_bytes, file_kind kind) {
  if (first_bytes.empty() || kind == file_kind::any) return {};
  // A model's first field is its IR version: tag 0x08, then a small varint.
  if (kind == file_kind::onnx && first_bytes.size() >= 2 && first_bytes[0] == '\x08' &&
      first_bytes[1] > 0 && first_bytes[1] < 0x40)
    return {};
  std::string words;
  const text_kind found = kind_of_text(first_bytes, words);
  switch (found) {
    case text_kind::model:
      return kind == file_kind::model ? "" : "a model file";
    case text_kind::predictions:
      return kind == file_kind::predictions ? "" : "a predictions file";
    case text_kind::ranges:
      return kind == file_kind::ranges ? "" : "a range file";
    case text_kind::svg:
      return kind == file_kind::svg ? "" : "an SVG file";
    case text_kind::grid_table:
      return kind == file_kind::grid_table ? "" : "a corvafit-grid table";
    case text_kind::html:
      return kind == file_kind::html ? "" : "a web page";
    case text_kind::data:
      return kind == file_kind::data ? "" : "a training file";
    case text_kind::lone_numbers:
      // Predictions without probabilities (or a rare training file whose first instance has no
      // feature, which only a predictions file may replace then).
      return kind == file_kind::predictions ? "" : "a predictions file";
    case text_kind::other:
      break;
  }
  return words.empty() ? "a file of another kind" : words;
}

bool check_outputs(const std::vector<input_name>& inputs, const std::vector<output_name>& outputs,
                   std::string& error) {
  for (const output_name& out : outputs) {
    const file_id out_id = id_of(out.path, out.dash, STDOUT_FILENO);
    if (!out_id.known) continue;
    for (const input_name& in : inputs) {
      const file_id in_id = id_of(in.path, in.dash, STDIN_FILENO);
      if (in_id.known && in_id.device == out_id.device && in_id.inode == out_id.inode) {
        const bool standard_output = out.dash == dash_name::standard_stream && out.path == "-";
        if (standard_output && out_id.size == 0 &&
            (::fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) == 0) {
          // `prog x > x`: the shell emptied x before the program started.
          error = "Error: standard output is the input " +
                  shown_name(in.path, in.dash, "(standard input)") +
                  ", which the shell emptied before the program started (\"> file\" empties the "
                  "file first); write the output to another name";
        } else {
          error = "Error: the output " + shown_name(out.path, out.dash, "(standard output)") +
                  " is the same file as the input " +
                  shown_name(in.path, in.dash, "(standard input)") + "; refusing to overwrite it";
        }
        return false;
      }
    }
  }
  std::vector<place> places;
  for (const output_name& out : outputs) places.push_back(place_of(out));
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (!(places[i] == places[j])) continue;
      error = "Error: the outputs " +
              shown_name(outputs[i].path, outputs[i].dash, "(standard output)") + " and " +
              shown_name(outputs[j].path, outputs[j].dash, "(standard output)") +
              " are the same file; give each output its own name";
      return false;
    }
  }
  for (const output_name& out : outputs) {
    error = kind_refusal(out);
    if (!error.empty()) return false;
  }
  return true;
}

bool check_standard_output(std::string& error) {
  if (::fcntl(STDOUT_FILENO, F_GETFL) != -1) return true;
  error =
      "Error: standard output is closed; the results are printed there (give >/dev/null to "
      "discard them)";
  return false;
}

std::string standard_output_failure() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int code = errno;
  if (flushed && std::ferror(stdout) == 0) return {};
  return std::string("can't write to standard output: ") + std::strerror(code != 0 ? code : EIO);
}

output_file::~output_file() { discard(); }

void output_file::discard() {
  file_.discard();
  release_slot(slot_);
  slot_ = -1;
}

// The temporary's name goes to a slot of the interrupt handler before the file exists.
void output_file::note_temporary(void* user, const char* temporary) {
  output_file& self = *static_cast<output_file*>(user);
  if (temporary == nullptr) {
    if (self.slot_ >= 0) slots[self.slot_].live.store(false);
    return;
  }
  if (self.slot_ < 0) {
    install_handlers();
    self.slot_ = take_slot();
  }
  const size_t size = std::strlen(temporary);
  if (self.slot_ >= 0 && size < slot_path_size) {
    std::memcpy(slots[self.slot_].path, temporary, size + 1);
    slots[self.slot_].live.store(true);
  }
}

bool output_file::open(const output_name& name, std::string& error) {
  discard();
  shown_ = shown_name(name.path, name.dash, "standard output");
  file_.set_temporary_hook(note_temporary, this);
  const int code = name.dash == dash_name::standard_stream && name.path == "-"
                       ? file_.open_descriptor(STDOUT_FILENO)
                       : file_.open(name.path.c_str());
  if (code != 0) {
    error = "can't write output file " + shown_ + ": " + std::strerror(code);
    discard();
    return false;
  }
  // What the program printed through stdio so far comes first.
  if (file_.descriptor() == STDOUT_FILENO) std::fflush(stdout);
  if (file_.descriptor() == STDERR_FILENO) std::fflush(stderr);
  return true;
}

bool output_file::write(std::string_view text) { return file_.write(text.data(), text.size()); }

bool output_file::commit(std::string& error) {
  const int code = file_.commit();
  discard();
  if (code != 0) {
    error = "can't write output file " + shown_ + ": " + std::strerror(code);
    return false;
  }
  return true;
}

bool write_output(const output_name& name, std::string_view text, std::string& error) {
  output_file out;
  if (!out.open(name, error)) return false;
  out.write(text);
  return out.commit(error);
}

bool probe_output(const output_name& name, std::string& error) {
  destination where;
  int code = 0;
  if (!name.path.empty() && resolve(name, where, code) && where.kind == destination::in_place) {
    if (::access(where.path.c_str(), W_OK) == 0) return true;
    error = "can't write output file " + name.path + ": " + std::strerror(errno);
    return false;
  }
  // The temporary that open makes is removed again when out goes out of scope.
  output_file out;
  return out.open(name, error);
}

void set_interrupt_erase_width(int columns) {
  if (columns > 0) install_handlers();
  erase_width.store(columns > 0 ? columns : 0);
}

}  // namespace corvafit
