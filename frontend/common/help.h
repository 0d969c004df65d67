// --help and --version, the same way for every program.
#pragma once

namespace corvafit {

struct program_help {
  const char* name;     // as the user types it: "corvafit-predict"
  const char* usage;    // the usage text, ended by a line feed
  const char* details;  // more for --help, after a blank line; may be null
};

// When some argument is exactly "--help" or "--version" (whole words, looked for before any
// option is parsed, so that every other command line keeps its meaning), prints the usage text
// and details, or "<name> <version>", on standard output and returns the exit code: 0, or 1 when
// standard output cannot be written. Returns -1 when neither word is there.
int answer_help_or_version(int argc, const char* const* argv, const program_help& help);

// Removes every argument that is exactly `word` (an extension read before option parsing, as
// --help is) and says whether there was one.
bool take_whole_word(int& argc, char** argv, const char* word);

}  // namespace corvafit
