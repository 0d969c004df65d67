// Command line of the trainer: defaults, option parsing, usage text and the checks that belong to
// the front end rather than to the library.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/estimate_words.h"
#include "corvafit/svm.h"

namespace corvafit {

// An option as the user wrote it, for messages that say what caused them.
struct given_option {
  std::string word;  // empty when the option was not given
  std::string value;
  std::string note;  // what a value read in part or not at all became, as its warning says
  int warning = -1;  // that warning's place in options::warnings
};

// A refusal of the settings: its message, without a line feed, and the letters of the options
// behind it (none for a refusal that no single option causes).
struct settings_refusal {
  const char* message = nullptr;  // null: no refusal
  const char* letters = "";
};

// Everything the command line decides for one run.
struct options {
  corvafit::train_params params{};  // owns its weight arrays: release with corvafit::destroy_params
  bool validation_mode = false;
  int fold_count = 0;
  std::string input_file_name;
  std::string model_file_name;
  estimate_words estimate;  // --global, --stratified, --seed=N (not parsed by parse_options)
  std::array<given_option, 26> given;       // the last use of each option letter
  std::vector<given_option> weights_given;  // every -w, in the order of params.weight
  std::string stopped_at;                   // the word that stopped parsing (an unknown option)
  std::string value_error;                  // why a value was refused (parse_status::refused)
  std::vector<std::string> after_training;  // the words after the training file
  std::vector<std::string> warnings;        // lines for standard error, without line feeds
  settings_refusal refusal;                 // the settings' refusal, once a check has made one
};

enum class parse_status {
  ok,
  usage,           // print the usage text, exit code 1
  unknown_option,  // "unknown option" first, then as usage
  no_memory,       // a -w weight could not be stored
  refused,         // a value no one can have meant as read: "Error: " + value_error, exit 1
};

extern const char usage_text[];
// What --help prints after the usage text.
extern const char help_details[];

// Writes the usage text to standard output and ends the process with exit code 1.
[[noreturn]] void print_usage_and_exit();

// The library's defaults (default_params), where every run starts.
void set_default_params(corvafit::train_params& params);

// Fills out from the command line. On any status but ok nothing stays allocated in out.params.
// Never prints and never exits, so that it can be driven by tests and fuzzers.
parse_status parse_options(int argc, const char* const* argv, options& out);

// A word after the training file that begins with '-' is an option in the wrong place
// (`corvafit data.txt -c 10`, `corvafit data.txt m.model -c 8`), which would otherwise name the
// model or be ignored: the refusal to print, or empty when there is none.
std::string check_after_training_file(const options& opts);

// The svm_type or kernel_type a name stands for ("rbf", "c_svc", "C-SVC", "poly"), or -1.
int svm_type_named(const std::string& name);
int kernel_type_named(const std::string& name);

// The model file written when none is named: the training file's last path component (only '/'
// separates components) followed by ".model", in the current directory.
std::string default_model_file_name(const std::string& input_file_name);

// Number conversions with the semantics of atoi and atof, minus the undefined behaviour of
// atoi on overflow: an integer beyond the int range saturates at INT_MIN or INT_MAX.
int to_int(const char* text);
double to_real(const char* text);

// The refusal that a code of corvafit::check_params_code stands for.
settings_refusal refusal_of(corvafit::check_code code);

// The second line for a refusal of the settings: "  from: -c abc", naming every option behind
// it as given, or its default when not given. Empty when no option is behind it.
std::string cause_of_refusal(const options& opts, const settings_refusal& refusal);

// Checks of settings the library leaves to its caller, run after the library's own checks: the
// neighbourhood ratio, the fold count, and settings that are not finite numbers (or negative
// class weights), which would reach the model as infinities or NaN. No message when the run may
// go on.
settings_refusal check_run(const options& opts, int instance_count);

// The warnings to print beside a refusal: those about the values named in its cause line are
// part of that line already. No refusal: every warning.
std::vector<std::string> warnings_beside(const options& opts, const settings_refusal& refusal);

}  // namespace corvafit
