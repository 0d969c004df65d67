// The rules every program follows for the files it writes, so that no run destroys a user's file
// by accident:
// - an output that is the same file as one of the run's inputs (same device and inode, through any
//   path or link) is refused before anything large is read;
// - a regular file (or a name that does not exist yet) is written to a hidden temporary beside
//   it and renamed over it only once complete; a symbolic link is followed, so the temporary goes
//   beside the file it names and the link stays a link;
// - a name that exists and is not a regular file (a device, a pipe, /dev/stdout) is written in
//   place, never renamed over;
// - "-" is standard output where the program allows it;
// - SIGINT and SIGTERM remove the temporaries still open and end the process by the signal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvafit/support.h"
#include "corvafit/svm.h"

namespace corvafit {

enum class dash_name {
  file,             // "-" is a file of that name
  standard_stream,  // "-" is standard input or standard output
};

// One file a program reads, for the same-file check.
struct input_name {
  std::string path;
  dash_name dash = dash_name::file;
};

// What an output holds. An existing file that is not empty is replaced only by an output of its
// own kind, as its first bytes show: a model never replaces the training file named by mistake.
enum class file_kind {
  any,  // not checked
  model,
  predictions,
  ranges,  // corvafit-scale -s
  svg,
  grid_table,
  html,  // corvafit-grid --html
  data,  // the training-file format
  onnx,  // a serialised ONNX model (corvafit-export)
};

// One file a program writes.
struct output_name {
  std::string path;
  dash_name dash = dash_name::file;
  file_kind kind = file_kind::any;
};

// The kind of a file's text judged from its first bytes, in words for a message ("a training
// file", "a model file", "a compressed file", ...); empty when the text could be of kind (or the
// file is empty).
std::string other_kind(std::string_view first_bytes, file_kind kind);

// True when the training file named is a model file and the model file named a training file:
// `corvafit pen.model pen.scaled`.
bool arguments_look_swapped(const std::string& training_path, const std::string& model_path);

// Standard output counts as an output here too when it is a regular file and the program writes
// its data there (corvafit-scale): reading and appending to the same file would never end.
// Two outputs that are one file (by device and inode, links followed; or one name not yet made)
// are refused, and so is an output of a kind other than any that names an existing regular file
// of another kind. On a refusal returns false with "Error: ..." in error, without a line feed.
// Names that do not exist yet cannot clash and pass.
bool check_outputs(const std::vector<input_name>& inputs, const std::vector<output_name>& outputs,
                   std::string& error);

// Standard output must be open for a program that prints its results there: when closed (`>&-`)
// its descriptor goes to the next file opened, whose content the results would then replace.
// False with "Error: standard output is closed ..." in error.
bool check_standard_output(std::string& error);

// Flushes standard output; on a failure (now or in an earlier write) returns "can't write to
// standard output: <reason>", otherwise an empty string.
std::string standard_output_failure();

// An output being written. Nothing appears under the name before commit(); destroying an
// uncommitted file removes its temporary, and so does SIGINT or SIGTERM.
class output_file {
 public:
  output_file() = default;
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Opens name for writing under the rules above. On failure returns false with
  // "can't write output file <path>: <reason>" in error.
  bool open(const output_name& name, std::string& error);

  // The descriptor to write to while the file is open; -1 otherwise.
  int descriptor() const { return file_.descriptor(); }

  // Writes all of text; false (with errno set) on a failed write.
  bool write(std::string_view text);

  // Closes the file and moves the temporary into place. On failure the previous file stays as it
  // was; the message is as for open.
  bool commit(std::string& error);

 private:
  void discard();
  static void note_temporary(void* user, const char* temporary);

  std::string shown_;  // the name as given, for messages
  replacement_file file_;
  int slot_ = -1;  // where the interrupt handler finds the temporary
};

// Whether name could be written now, without changing anything there: for a run that writes it
// only after hours of work. A device or a pipe is only checked for permission (opening a pipe
// would wait for its reader). On failure the message is as for open.
bool probe_output(const output_name& name, std::string& error);

// Writes text to name as a whole through output_file; on failure the message is as for open.
bool write_output(const output_name& name, std::string_view text, std::string& error);

// How the interrupt handler erases a progress line on standard error: the number of columns the
// line covers now (0 when none is drawn). Safe to call from any thread.
void set_interrupt_erase_width(int columns);

}  // namespace corvafit
