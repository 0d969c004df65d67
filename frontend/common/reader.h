// Strict reader of the sparse training-file format.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvafit/svm.h"

namespace corvafit {

class input_file;

// A field of a data file quoted for a message: at most 40 bytes (then "..."), and bytes that are
// not printable as \xNN.
std::string quote_field(std::string_view text);

// A second line for a refusal of input's data, when its first line looks like CSV, a header or
// a model file: "  <what it looks like>: <the way out>". Empty otherwise.
std::string refusal_hint(input_file& input);
// The same for a file's first bytes; it also tells compressed files, UTF-16 text, a byte order
// mark and line ends of a lone carriage return.
std::string refusal_hint_for(std::string_view start, const std::string& name);

// The first line of a data file judged from its start (see first_check in input_file.h), so that
// a file wrong from its first bytes is refused before it is read: false with the message that
// reading it whole would give, and a hint.
bool data_start_passes(std::string_view start, bool whole, const std::string& name,
                       std::string& error);

// Reads the file at path ("-" is standard input). On failure returns false with one message in
// error, without a line feed: "can't open input file <path>: <reason>", "<path>:<line>:
// <reason>" for a
// malformed line, or
// "<path>: <reason>" for the file as a whole (no instance at all, a read error, not enough memory).
// A refused line may be followed by a second line from refusal_hint. Blank lines at the end of
// the file are not instances; a blank line followed by an instance is refused.
// The storage is sized by a first pass over the file and never reallocated; a first line that
// is refused is refused before that pass, whatever follows it.
// text_hash, when given, receives input_file::hash of the text that was read: a pipe cannot be
// read again to identify it.
// stop, when given, may be set by another thread to end the reading early: it is looked at
// between reads of at most a megabyte, and the reading then fails with "<path>: reading
// stopped".
bool read_training_file(const std::string& path, training_set& out, std::string& error,
                        uint64_t* text_hash = nullptr, const std::atomic<bool>* stop = nullptr);

}  // namespace corvafit
