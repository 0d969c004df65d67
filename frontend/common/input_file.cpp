#include "common/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/program_failure.h"

namespace corvafit {

namespace {

// Appends f's bytes up to its end, or up to limit bytes in all; false on a read error.
bool read_into(std::FILE* f, std::string& out, size_t limit) {
  size_t size = out.size();
  size_t capacity = size < (size_t{1} << 16) ? size_t{1} << 16 : 2 * size;
  for (;;) {
    if (capacity > limit) capacity = limit;
    out.resize(capacity);
    size += std::fread(out.data() + size, 1, capacity - size, f);
    if (size < capacity || capacity == limit) break;
    capacity *= 2;
  }
  out.resize(size);
  return std::ferror(f) == 0;
}

// The start that a first check sees: the first line when it fits, else the first bytes.
std::string_view check_window(std::string_view text) {
  const size_t feed = text.find('\n');
  return feed == std::string_view::npos ? text : text.substr(0, feed + 1);
}

}  // namespace

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

bool input_file::open(const std::string& path, dash_name dash, std::string& error,
                      const first_check& check) {
  const bool standard_input = dash == dash_name::standard_stream && path == "-";
  name_ = standard_input ? "standard input" : path;
  file_.reset();
  contents_.clear();
  start_.clear();
  in_memory_ = false;
  const auto cannot_open = [&](int code) {
    error = "can't open input file " + name_ + ": " + std::strerror(code);
    return false;
  };

  std::FILE* f = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return cannot_open(errno);
  if (!standard_input) file_.reset(f);
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return cannot_open(errno);
  if (S_ISDIR(st.st_mode)) return cannot_open(EISDIR);

  const bool opened = read_within_memory(name_, "hold the file", error, [&] {
    if (S_ISREG(st.st_mode)) {
      if (standard_input) {
        // A regular file behind standard input can be rewound like any other.
        const int fd = ::dup(STDIN_FILENO);
        file_.reset(fd < 0 ? nullptr : ::fdopen(fd, "rb"));
        if (!file_) {
          const int code = errno;
          if (fd >= 0) ::close(fd);
          return cannot_open(code);
        }
      }
      if (!read_into(file_.get(), start_, first_check_size)) {
        error = name_ + ": read error";
        return false;
      }
      const bool whole = start_.size() < first_check_size;
      if (check && !check(check_window(start_), whole, error)) return false;
      return true;
    }

    in_memory_ = true;
    const auto read_error = [&]() {
      file_.reset();
      error = name_ + ": read error";
      return false;
    };
    if (!read_into(f, contents_, first_check_size)) return read_error();
    start_ = contents_;
    if (check && !check(check_window(start_), contents_.size() < first_check_size, error)) {
      file_.reset();
      return false;
    }
    if (contents_.size() == first_check_size && !read_into(f, contents_, SIZE_MAX))
      return read_error();
    file_.reset();
    return true;
  });
  // A failed open holds neither the file nor any of its text.
  if (!opened) {
    file_.reset();
    contents_ = std::string();
  }
  return opened;
}

std::FILE* input_file::start_pass() {
  if (!in_memory_) {
    if (!file_ || std::fseek(file_.get(), 0, SEEK_SET) != 0) return nullptr;
    std::clearerr(file_.get());
    return file_.get();
  }
  file_.reset();
  // fmemopen reads size bytes, NUL bytes included; size 0 gives an empty stream.
  file_.reset(::fmemopen(contents_.data(), contents_.size(), "r"));
  return file_.get();
}

bool input_file::hash(uint64_t& out) {
  std::FILE* f = start_pass();
  if (f == nullptr) return false;
  uint64_t h = 0xcbf29ce484222325ULL;
  unsigned char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
    for (size_t i = 0; i < n; ++i) h = (h ^ buffer[i]) * 0x100000001b3ULL;
  if (std::ferror(f) != 0) return false;
  out = h;
  return true;
}

}  // namespace corvafit
