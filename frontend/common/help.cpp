/*
 * Answers --help and --version and strips a given whole word from the argument array, both by
 * exact comparison from argv[1] on.
 */
#include "common/help.h"

#include <cstdio>
#include <cstring>

#include "corvafit/svm.h"

namespace corvafit {

int answer_help_or_version(int argc, const char* const* argv, const program_help& help) {
  for (int i = 1; i < argc; ++i) {
    const bool wants_help = std::strcmp(argv[i], "--help") == 0;
    const bool wants_version = std::strcmp(argv[i], "--version") == 0;
    if (!wants_help && !wants_version) continue;
    if (wants_help) {
      std::fputs(help.usage, stdout);
      if (help.details != nullptr) {
        std::fputs("\n", stdout);
        std::fputs(help.details, stdout);
      }
    } else {
      std::printf("%s %s\n", help.name, version());
    }
    // Flushing here brings a write error, such as a full disk, into the exit code.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  return -1;
}

bool take_whole_word(int& argc, char** argv, const char* word) {
  int kept = 1;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], word) != 0) argv[kept++] = argv[i];
  const bool found = kept != argc;
  if (argc > 0) {
    argc = kept;
    // Restores the null end, so argv needs a slot at index argc.
    argv[argc] = nullptr;
  }
  return found;
}

}  // namespace corvafit
