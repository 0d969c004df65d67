// Output files that appear complete or not at all.
#pragma once

#include <string>
#include <string_view>

namespace corvafit {

// Writes text to a temporary file beside path and renames it over path once it is complete, so
// that a failed run leaves no partial file (and an older file at path stays as it was). On failure
// returns false with a message naming path in error, without a line feed.
bool write_file_atomically(const std::string& path, std::string_view text, std::string& error);

}  // namespace corvafit
