/*
 * Lets a caller read an input several times whether or not it can be rewound. open goes by the
 * type of the file: a regular one stays open, anything else is read whole into contents_.
 * start_pass then rewinds the first kind or opens a memory stream over the second. The stream
 * belongs to file_, so callers must not close it.
 */
#include "input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace corvafit {

namespace {

// Reads f to its end; false on a read error.
bool read_all(std::FILE* f, std::string& out) {
  out.clear();
  size_t size = 0;
  size_t capacity = size_t{1} << 16;
  for (;;) {
    out.resize(capacity);
    size += std::fread(out.data() + size, 1, capacity - size, f);
    // A short count means the end or an error, told apart by ferror below; a full buffer doubles,
    // from 64 KiB to 128 KiB and so on.
    if (size < capacity) break;
    capacity *= 2;
  }
  out.resize(size);
  return std::ferror(f) == 0;
}

}  // namespace

bool input_file::open(const std::string& path, dash_name dash, std::string& error) {
  const bool standard_input = dash == dash_name::standard_stream && path == "-";
  name_ = standard_input ? "standard input" : path;
  file_.reset();
  contents_.clear();
  in_memory_ = false;
  const std::string cannot_open = "can't open input file " + name_;

  std::FILE* f = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = cannot_open;
    return false;
  }
  // stdin is not handed to file_, which would close it.
  if (!standard_input) file_.reset(f);
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    error = cannot_open;
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    if (standard_input) {
      // A regular file behind standard input can be rewound like any other.
      const int fd = ::dup(STDIN_FILENO);
      // The duplicate gives file_ something of its own to close while descriptor 0 stays open. If
      // fdopen fails, nobody owns fd yet, so it is closed by hand.
      file_.reset(fd < 0 ? nullptr : ::fdopen(fd, "rb"));
      if (!file_) {
        if (fd >= 0) ::close(fd);
        error = cannot_open;
        return false;
      }
    }
    return true;
  }

  in_memory_ = true;
  try {
    const bool ok = read_all(f, contents_);
    file_.reset();
    if (!ok) {
      error = name_ + ": read error";
      return false;
    }
  } catch (const std::bad_alloc&) {
    file_.reset();
    contents_ = std::string();
    error = name_ + ": not enough memory to hold the file";
    return false;
  }
  return true;
}

std::FILE* input_file::start_pass() {
  if (!in_memory_) {
    if (!file_ || std::fseek(file_.get(), 0, SEEK_SET) != 0) return nullptr;
    std::clearerr(file_.get());
    return file_.get();
  }
  // The previous pass is closed first; its pointer is invalid from here on.
  file_.reset();
  // fmemopen reads size bytes, NUL bytes included; size 0 gives an empty stream.
  file_.reset(::fmemopen(contents_.data(), contents_.size(), "r"));
  return file_.get();
}

}  // namespace corvafit
