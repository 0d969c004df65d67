/*
 * Takes whole-word options off the command line and turns them into settings for a run.
 * take_estimate_words reads the raw arguments and fills an estimate_words, which the other
 * functions then read without changing it. check_estimate_words needs the parsed SVM type and
 * mode, and landmark_count_warning the number of training instances, so both come after the words
 * are taken.
 */
#include "common/estimate_words.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "corvafit/svm.h"

namespace corvafit {

namespace {

// Ten characters are the length of 4294967295, so the sum cannot overflow 64 bits; 4294967296
// passes the loop and fails the final comparison. Signs and spaces are refused, and seed is
// written on success alone.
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

// Works like read_seed but refuses 0, which in landmarks stands for the exact kernel.
bool read_count(std::string_view text, int& count) {
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT32_MAX) return false;
  count = static_cast<int>(value);
  return true;
}

}  // namespace

// A repeated word overwrites the earlier one, and on failure args may already be partly shifted.
bool take_estimate_words(std::vector<const char*>& args, bool take_global, estimate_words& out,
                         std::string& error) {
  constexpr std::string_view seed_word = "--seed=";
  constexpr std::string_view solver_word = "--solver=";
  constexpr std::string_view landmarks_word = "--landmarks=";
  size_t kept = args.empty() ? 0 : 1;
  for (size_t i = kept; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // Where take_global is unset, --global matches none of the branches and stays in args.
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
    } else if (word.substr(0, solver_word.size()) == solver_word) {
      const std::string_view name = word.substr(solver_word.size());
      if (name == "linear") {
        out.solver = corvafit::linear_solver;
      } else if (name == "exact") {
        out.solver = corvafit::exact_solver;
      } else {
        error = "--solver: '" + std::string(name) + "' is not a solver (exact or linear)";
        return false;
      }
    } else if (word.substr(0, landmarks_word.size()) == landmarks_word) {
      const std::string_view count = word.substr(landmarks_word.size());
      if (!read_count(count, out.landmarks)) {
        error =
            "--landmarks: '" + std::string(count) + "' is not a whole number from 1 to 2147483647";
        return false;
      }
    } else {
      // Shifts the remaining arguments down in place; kept never passes i, so no unread argument
      // is overwritten.
      args[kept++] = args[i];
    }
  }
  args.resize(kept);
  return true;
}

void apply_solver_words(const estimate_words& words, corvafit::train_params& params) {
  params.solver = words.solver;
  params.landmarks = words.landmarks;
}

std::string landmark_count_warning(const estimate_words& words, int instance_count) {
  if (words.landmarks <= instance_count) return {};
  return "warning: --landmarks=" + std::to_string(words.landmarks) + " is more than the " +
         std::to_string(instance_count) + " training instances; all of them are landmarks";
}

// The class check comes first, so --stratified on a regression run without -v gets the
// classification message.
const char* check_estimate_words(const estimate_words& words, int svm_type, bool validation_mode) {
  if (words.stratified && !corvafit::is_classification(svm_type))
    return "--stratified needs classification (-s 0 or -s 1)";
  if ((words.global || words.stratified) && !validation_mode)
    return words.global ? "--global needs cross-validation (-v n)"
                        : "--stratified needs cross-validation (-v n)";
  return nullptr;
}

}  // namespace corvafit
