// What the programs built on the library share with it beyond SVM work: the number syntax of
// the model file and the data files, the rule for replacing an output file, and the quoting of
// file text in messages. Installed beside svm.h for programs that want the same rules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "corvafit/svm.h"

namespace corvafit {

// A real number as "%lf" reads it from [first, last), looking no further than last: optional
// sign (a leading '+' too), decimal, exponent or hexadecimal notation, inf and nan; an overflow
// gives an infinity and an underflow zero or a subnormal. Returns where the number ends, or null
// when none starts at first. What may follow the number is the caller's rule.
CORVAFIT_API const char* parse_real_number(const char* first, const char* last, double& out);

// Where writing a file named path leads. Symbolic links are followed one at a time, so that a
// link to a name that does not exist yet leads to that name and a link to /dev/stdout is seen as
// such. A regular file or a new name is replaced; a name that exists and is not a regular file
// (a device, a pipe) is written in place; /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N are their descriptor.
struct file_destination {
  enum kind_type { replace, in_place, descriptor } kind = replace;
  std::string path;  // replace and in_place: the name at the end of any links
  int fd = -1;       // descriptor
  bool existed = false;
  unsigned mode = 0;  // st_mode of what exists
};
// 0, or the errno value that stopped the resolution.
CORVAFIT_API int resolve_destination(const char* path, file_destination& out);

// A file replaced whole or not at all, at the place resolve_destination gives. A regular file (or
// a new name) is written to a hidden temporary in the target's directory, synced and renamed over
// the target on commit, keeping the replaced file's permission bits; the target is untouched until
// then, and an uncommitted temporary is removed by discard and the destructor. In place and on a
// descriptor the bytes go straight to the file (a descriptor stays open).
class CORVAFIT_API replacement_file {
 public:
  // Told the temporary's name just before the file is created, and null once no file of that
  // name is left to remove: a signal handler can then remove what an interrupted run leaves.
  // The name is valid until the next call.
  using temporary_hook = void (*)(void* user, const char* temporary);

  replacement_file() = default;
  ~replacement_file();
  replacement_file(const replacement_file&) = delete;
  replacement_file& operator=(const replacement_file&) = delete;

  void set_temporary_hook(temporary_hook hook, void* user);

  // Each returns 0, or the errno value of the failure (ENOENT for an empty or null path), and
  // discards what was open before.
  int open(const char* path);
  int open_descriptor(int fd);  // an open descriptor, which stays open

  // Where to write while open; -1 otherwise.
  int descriptor() const { return fd_; }
  // Writes all n bytes; false on a failure, whose errno value commit returns.
  bool write(const void* data, size_t n);
  // Closes the file and moves the temporary into place: 0, or the errno value of the first
  // failure (a write, the sync, the close, the rename), which leaves the target as it was.
  int commit();
  void discard();

 private:
  void forget_temporary();

  std::string target_;
  std::string temporary_;  // empty when written in place
  temporary_hook hook_ = nullptr;
  void* user_ = nullptr;
  int fd_ = -1;
  bool owns_fd_ = false;
  int error_ = 0;
};

// Text of a file quoted for a message, as the model reader quotes it: in double quotes, at most
// 40 bytes, each byte that is not printable ASCII (and '"', '\\') as \xNN, and "..." before the
// closing quote when the text is longer.
CORVAFIT_API std::string quote_text(const char* text, size_t size);

// The reader under read_problem, for the programs, which open their inputs themselves. start_pass
// gives a stream at the start of the data, once for a counting pass and once for the parse, or
// null for a read error; stop, when given, may be set by another thread to end the reading (with
// "<name>: reading stopped"). Running out of memory reaches the caller as std::bad_alloc.
using data_pass = std::FILE* (*)(void* user);
CORVAFIT_API bool read_problem_passes(data_pass start_pass, void* user, const std::string& name,
                                      training_set& out, std::string& error,
                                      const std::atomic<bool>* stop = nullptr);
// The grammar of a data-file line's fields, which the reader above reads its lines with: the label
// at p, or the index:value pair at p after one of index `previous` on its line (0 for the first).
// A field ends at the first blank or line feed, which must lie in readable memory at or before
// end; numbers look no further than end. Each returns where the field ends, or null with the
// reason it is refused ("label \"x\" is not a number", "feature index 2 is not greater than the
// previous one, 3", ...).
CORVAFIT_API const char* read_data_label(const char* p, const char* end, double& label,
                                         std::string& reason);
CORVAFIT_API const char* read_data_pair(const char* p, const char* end, int previous,
                                        int32_t& index, double& value, std::string& reason);
// Whether the reader refuses line (its complete fields, without a line feed), with the message it
// would give in error.
CORVAFIT_API bool data_line_refused(std::string_view line, const std::string& name,
                                    std::string& error);

}  // namespace corvafit
