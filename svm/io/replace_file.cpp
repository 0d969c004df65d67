// Replacing a file whole: the one rule that save_model, the programs' outputs and the Python
// package's save follow, so that no failed or interrupted write leaves half a file or destroys the
// previous one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "corvafit/support.h"
#include "corvafit/svm.h"

namespace corvafit {

namespace {

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor that a name such as /dev/fd/1 or /proc/self/fd/3 stands for, or -1. Writing to
// the descriptor itself keeps its offset and append mode (a shell's ">>"), which opening the name
// afresh would not.
int descriptor_named(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
    int fd = 0;
    for (size_t i = n; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

std::atomic<unsigned> temporary_counter{0};

}  // namespace

int resolve_destination(const char* name, file_destination& out) {
  out = file_destination{};
  if (name == nullptr || *name == '\0') return ENOENT;
  std::string path = name;
  for (int hops = 0;; ++hops) {
    if (const int fd = descriptor_named(path); fd >= 0) {
      out.kind = file_destination::descriptor;
      out.fd = fd;
      return 0;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      out.kind = file_destination::replace;
      out.path = path;
      return 0;
    }
    if (S_ISLNK(st.st_mode)) {
      if (hops >= 40) return ELOOP;
      std::string link(static_cast<size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return errno;
      link.resize(static_cast<size_t>(n));
      path = !link.empty() && link[0] == '/' ? link : directory_of(path) + "/" + link;
      continue;
    }
    out.existed = true;
    out.mode = st.st_mode;
    out.path = path;
    out.kind = S_ISREG(st.st_mode) ? file_destination::replace : file_destination::in_place;
    return 0;
  }
}

replacement_file::~replacement_file() { discard(); }

void replacement_file::set_temporary_hook(temporary_hook hook, void* user) {
  hook_ = hook;
  user_ = user;
}

void replacement_file::forget_temporary() {
  temporary_.clear();
  if (hook_ != nullptr) hook_(user_, nullptr);
}

void replacement_file::discard() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    forget_temporary();
  }
  target_.clear();
}

int replacement_file::open_descriptor(int fd) {
  discard();
  error_ = 0;
  if (fd < 0 || ::fcntl(fd, F_GETFL) == -1) return EBADF;
  fd_ = fd;
  owns_fd_ = false;
  return 0;
}

int replacement_file::open(const char* path) {
  discard();
  error_ = 0;
  file_destination where;
  if (const int code = resolve_destination(path, where); code != 0) return code;

  switch (where.kind) {
    case file_destination::descriptor:
      return open_descriptor(where.fd);
    case file_destination::in_place:
      // A device or a pipe cannot be replaced by renaming.
      fd_ = ::open(where.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return errno;
      owns_fd_ = true;
      return 0;
    case file_destination::replace:
      break;
  }
  if (where.path.back() == '/') return EISDIR;

  target_ = where.path;
  // A hidden name in the target's own directory, so that the rename stays on one file system;
  // the base is shortened so that the name stays within the file system's limit.
  std::string base = base_of(target_);
  if (base.size() > 200) base.resize(200);
  int code = 0;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temporary_ = directory_of(target_) + "/." + base + "." + std::to_string(::getpid()) + "." +
                 std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    // Told before the file exists, so that no interrupt can leave it behind.
    if (hook_ != nullptr) hook_(user_, temporary_.c_str());
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      code = errno;
      forget_temporary();
      if (code != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    target_.clear();
    return code;
  }
  owns_fd_ = true;
  // The replaced file's permissions carry over; a new file gets those of a plain create.
  if (where.existed) ::fchmod(fd_, where.mode & 07777);
  return 0;
}

bool replacement_file::write(const void* data, size_t n) {
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (error_ == 0) error_ = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int replacement_file::commit() {
  int code = error_;
  if (fd_ < 0 && code == 0) code = EBADF;
  // On disk before the rename, so that a crash leaves the old file or the whole new one.
  if (code == 0 && !temporary_.empty() && ::fsync(fd_) != 0 && errno != EINVAL) code = errno;
  if (fd_ >= 0 && owns_fd_ && ::close(fd_) != 0 && code == 0) code = errno;
  fd_ = -1;
  if (code == 0 && !temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      code = errno;
    } else {
      forget_temporary();
    }
  }
  discard();
  return code;
}

}  // namespace corvafit
