#include "common/estimate_words.h"

#include <cstring>
#include <string_view>

#include "corvafit/svm.h"

namespace corvafit {

namespace {

bool read_seed(std::string_view text, uint32_t& seed) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  seed = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool take_estimate_words(std::vector<const char*>& args, bool take_global, estimate_words& out,
                         std::string& error) {
  constexpr std::string_view seed_word = "--seed=";
  size_t kept = args.empty() ? 0 : 1;
  for (size_t i = kept; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (take_global && word == "--global") {
      out.global = true;
    } else if (word == "--stratified") {
      out.stratified = true;
    } else if (word.substr(0, seed_word.size()) == seed_word) {
      if (!read_seed(word.substr(seed_word.size()), out.seed)) {
        error = "--seed: '" + std::string(word.substr(seed_word.size())) +
                "' is not a whole number from 0 to 4294967295";
        return false;
      }
      out.seeded = true;
    } else {
      args[kept++] = args[i];
    }
  }
  args.resize(kept);
  return true;
}

const char* check_estimate_words(const estimate_words& words, int svm_type, bool validation_mode) {
  if (words.stratified && !corvafit::is_classification(svm_type))
    return "--stratified needs classification (-s 0 or -s 1)";
  if ((words.global || words.stratified) && !validation_mode)
    return words.global ? "--global needs cross-validation (-v n)"
                        : "--stratified needs cross-validation (-v n)";
  return nullptr;
}

}  // namespace corvafit
