/*
 * Turns a command line into training settings and explains the settings it refuses. parse_options
 * fills an options object and keeps, beside the parsed values, the words they came from, a note on
 * ignored text and the index of the warning. check_run tests the settings and refusal_of
 * translates a library check code; both give a settings_refusal, a message plus option letters.
 * cause_of_refusal looks those letters up to quote the options at fault, and warnings_beside drops
 * the warnings already quoted there. Parsing must come first, since the checks and both lookups
 * read what it stored.
 */
#include "common/options.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace corvafit {

// The defaults and type numbers are plain text here, not taken from default_params or the name
// tables, so a change there has to be made in this text too.
const char usage_text[] =
    "Usage: corvafit [options] training_set_file [model_file]\n"
    "options:\n"
    "-s svm_type : set type of SVM (default 0)\n"
    "\t0 -- C-SVC\n"
    "\t1 -- nu-SVC\n"
    "\t2 -- one-class SVM\n"
    "\t3 -- epsilon-SVR\n"
    "\t4 -- nu-SVR\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "\t3 -- sigmoid: tanh(gamma*u'*v + coef0)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma in kernel function (default 1/k)\n"
    "-r coef0 : set coef0 in kernel function (default 0)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-n nu : set the parameter nu of nu-SVC, one-class SVM, and nu-SVR (default 0.5)\n"
    "-p epsilon : set the epsilon in loss function of epsilon-SVR (default 0.1)\n"
    "-m cachesize : set cache memory size in MB (default 40)\n"
    "-e epsilon : set tolerance of termination criterion (default 0.001)\n"
    "-h shrinking: whether to use the shrinking heuristics, 0 or 1 (default 1)\n"
    "-b probability_estimates: whether to train a SVC or SVR model for probability estimates, 0 "
    "or 1 (default 0)\n"
    "-wi weight: set the parameter C of class i to weight*C, for C-SVC (default 1)\n"
    "-v n: n-fold cross validation mode\n"
    "-f ratio\n";

const char help_details[] =
    "-s and -t take names as well as numbers: -s c_svc, nu_svc, one_class, epsilon_svr or\n"
    "nu_svr (C-SVC, epsilon-SVR ... as above, too); -t linear, polynomial (or poly), rbf or\n"
    "sigmoid.\n"
    "\n"
    "-v n is the local estimate: it predicts each held-out instance with a local model, trained\n"
    "on its nearest neighbours (distance in the kernel's feature space) among the training\n"
    "instances of its fold. --global (below) predicts each fold with one model instead, the\n"
    "estimate of the model that training writes.\n"
    "-f ratio sets the neighbourhood of those local models: max(1, floor(n x ratio)) of the\n"
    "fold's n training instances (default 0.05). A larger ratio is slower and less local; -f 1\n"
    "trains on the whole fold. Regression with -b 1 cross-validates inside training, so -f\n"
    "applies there too.\n"
    "\n"
    "Whole words, read before the options:\n"
    "--global : with -v n, predict each fold with one model trained on all the other folds\n"
    "  (the same folds, in the same order), which estimates the model that training writes\n"
    "--stratified : with -v n, classification only: the permutation is drawn as always, then\n"
    "  each class's instances, in permutation order, are dealt to the folds, the j-th of a\n"
    "  class of c to fold f where floor(f c / n) <= j < floor((f + 1) c / n); each fold keeps\n"
    "  its instances in permutation order\n"
    "--seed=N : start the generator (folds, probability estimates) at N, 0 to 4294967295;\n"
    "  without it every run starts where --seed=1 does\n"
    "--solver=linear : with -t 0, C-SVC or epsilon-SVR: train by dual coordinate descent,\n"
    "  visiting the instances in an order drawn from the generator; it stops once the spread\n"
    "  of the projected gradient is at most -e (or after 10000 passes, with a warning). The\n"
    "  bias is the weight of one more feature, whose value is the largest magnitude of a\n"
    "  feature value in the pair's instances (1 for data scaled to [-1, 1]), regularised like\n"
    "  the others. The model holds one weight vector per class pair. --solver=exact is the\n"
    "  default solver.\n"
    "--landmarks=M : with -t 1, 2 or 3, C-SVC or epsilon-SVR: approximate the kernel on M\n"
    "  training instances drawn from the generator (about M/2 of each class with more than\n"
    "  two classes), and train the linear solver on the features they give; eigenvalues of\n"
    "  their kernel matrix below 1e-6 of the largest are dropped. The model holds the\n"
    "  landmarks as support vectors. M beyond the training set uses all of it, with a\n"
    "  warning.\n"
    "\n"
    "Memory: -m caps the kernel cache of each two-class training at that many megabytes of\n"
    "float32 kernel values (16 bytes per instance of it are charged within the cap, and it\n"
    "never holds less than two full columns); class pairs trained at the same time on several\n"
    "CPUs hold one cache each. Beyond 40 MB the cap is used only where kernel values are\n"
    "expensive (many non-zeros a line, polynomial or sigmoid on wide data): fresh memory costs\n"
    "about as much as cheap values. The model is the same at every size. -b 1 adds an internal\n"
    "5-fold cross-validation for every pair.\n"
    "\n"
    "The solver stops early, with a warning on standard error, after max(10^7, 100 x\n"
    "variables) updates:\n"
    "  warning: the solver stopped after <n> updates before reaching the tolerance; the model\n"
    "  may be inaccurate (check the scale of the data and of C, gamma and eps)\n"
    "or at a step that rounding cannot resolve:\n"
    "  warning: the solver stopped at a step that rounding cannot resolve; the model may be\n"
    "  inaccurate (check the scale of the data and of C, gamma and eps)\n"
    "The model is still written and the exit code is 0.\n"
    "\n"
    "--metrics (with -v) writes more figures of the held-out predictions on standard error,\n"
    "after the figures of -v on standard output: the confusion matrix, per-class precision,\n"
    "recall and F1, macro F1 and balanced accuracy (classification), ROC AUC for two classes\n"
    "(from decision values, or probabilities with -b 1) and log loss with -b 1; or for\n"
    "regression the mean absolute error and R^2 (the mean squared error and the squared\n"
    "correlation are the figures of -v).\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

void print_usage_and_exit() {
  std::fputs(usage_text, stdout);
  std::fflush(stdout);
  std::exit(1);
}

void set_default_params(corvafit::train_params& params) { params = corvafit::default_params(); }

// strtol saturates at the limits of long and the comparisons then clamp to int, so 3000000000
// becomes 2147483647 instead of wrapping to a negative number. Text that starts with no integer
// gives 0.
int to_int(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A value too large for a double, such as 1e999, comes back as infinity, which check_run refuses
// later.
double to_real(const char* text) { return std::strtod(text, nullptr); }

// Only the directory part is removed, so data/train.txt gives train.txt.model, a name relative to
// the current directory and not beside the input.
std::string default_model_file_name(const std::string& input_file_name) {
  const std::string::size_type slash = input_file_name.rfind('/');
  const std::string base =
      slash == std::string::npos ? input_file_name : input_file_name.substr(slash + 1);
  return base + ".model";
}

namespace {

// Adds one label and weight at the end; a repeated label gets a further entry, not a replacement.
// realloc on a null pointer allocates, which covers the first -w. weight_count rises only once
// both arrays are filled, so after a failure the old count still fits both.
bool append_weight(corvafit::train_params& params, int label, double weight) {
  const auto n = static_cast<size_t>(params.weight_count) + 1;
  // Each array is grown on its own so that a failure leaves both valid for destroy_params.
  int* labels = static_cast<int*>(std::realloc(params.weight_labels, n * sizeof(int)));
  if (labels == nullptr) return false;
  params.weight_labels = labels;
  double* weights = static_cast<double*>(std::realloc(params.weight, n * sizeof(double)));
  if (weights == nullptr) return false;
  params.weight = weights;
  params.weight_labels[n - 1] = label;
  params.weight[n - 1] = weight;
  params.weight_count = static_cast<int>(n);
  return true;
}

// A value that atoi or atof reads only in part is still taken as they read it (the command line's
// meaning stays as it is), but the user hears of it. shown is how the value appears on the command
// line ("-c 10x", or "-w1x" for the label of a weight). A value's note and warning are recorded in
// given, for a refusal's cause line.
void check_number(const std::string& shown, const char* text, bool integer, options& out,
                  given_option* given = nullptr) {
  // Reads with the same functions as to_int and to_real, so that the part reported is the part
  // used: 2.5 for an integer option stops after 2 and leaves ".5".
  char* end = nullptr;
  if (integer) {
    (void)std::strtol(text, &end, 10);
  } else {
    (void)std::strtod(text, &end);
  }
  const char* rest = end;
  while (*rest == ' ' || *rest == '\t' || *rest == '\n') ++rest;
  if (*rest == '\0') return;
  std::string note = "the value used is ";
  note.append(text, static_cast<size_t>(end - text));
  note += "; the rest (\"";
  note += end;
  note += "\") is ignored";
  if (given != nullptr) {
    given->note = note;
    // The index the warning is about to get, which is why the size is read before the push_back
    // below. warnings_beside finds the warning again by it.
    given->warning = static_cast<int>(out.warnings.size());
  }
  out.warnings.push_back("warning: " + shown + ": " + note +
                         " (an option reads the number its value starts with, and the run goes "
                         "on with that)");
}

// One accepted spelling and its number. The name must be in folded form, lower case with
// underscores, because find_name folds only the user's text.
struct type_name {
  const char* name;
  int value;
};

// Lower case, '-' and ' ' as '_': "C-SVC" and "epsilon-SVR" as the usage text writes them.
std::string folded_name(const std::string& name) {
  std::string folded;
  for (const char c : name) {
    if (c == '-' || c == ' ') {
      folded += '_';
    } else {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded;
}

// Gives -1 for text that is no name, which includes plain numbers such as "2"; parse_options then
// reads the value as a number. Whole names are compared, so "lin" does not match linear.
int find_name(const type_name* names, size_t count, const std::string& name) {
  const std::string folded = folded_name(name);
  for (size_t k = 0; k < count; ++k)
    if (folded == names[k].name) return names[k].value;
  return -1;
}

constexpr type_name svm_type_names[] = {
    {"c_svc", 0}, {"nu_svc", 1}, {"one_class", 2}, {"epsilon_svr", 3}, {"nu_svr", 4},
};
constexpr type_name kernel_names[] = {
    {"linear", 0}, {"polynomial", 1}, {"poly", 1}, {"rbf", 2}, {"sigmoid", 3},
};

// A value whose leading-number reading cannot be what anyone meant: no number at its start, which
// reads as 0 (so -t rbf would train a linear kernel), or a decimal comma (-g 0,5 reads as 0,
// the default gamma). The message to refuse it with; empty when the value may be read.
std::string unmeant_value(char letter, const char* word, const char* text) {
  const std::string shown = std::string(word) + " " + text;
  char* end = nullptr;
  (void)std::strtod(text, &end);
  if (end == text) {
    if (letter == 's')
      return shown +
             ": not a formulation: give c_svc, nu_svc, one_class, epsilon_svr, nu_svr "
             "or 0 to 4";
    if (letter == 't')
      return shown + ": not a kernel: give linear, polynomial (poly), rbf, sigmoid or 0 to 3";
    return shown + ": not a number (read as a number it would be 0)";
  }
  // A digit must follow the comma: "0,5" is refused with the suggestion 0.5, while "1,x" passes
  // here and gets the warning of check_number.
  if (*end == ',' && end[1] >= '0' && end[1] <= '9') {
    std::string pointed = text;
    pointed[static_cast<size_t>(end - text)] = '.';
    return shown + ": read only up to the comma, as " +
           std::string(text, static_cast<size_t>(end - text)) +
           "; write the number with a decimal point (" + pointed + ")";
  }
  return {};
}

// The class label of -w<label>: "-wi 2", as the usage text writes it, would weight class 0.
std::string unmeant_label(const char* word) {
  const char* text = word + 2;
  char* end = nullptr;
  (void)std::strtol(text, &end, 10);
  if (end != text) return {};
  return std::string(word) + ": the class label goes in place of i (-w1 2 weights class 1 by 2)";
}

// Common exit of a failed parse: frees the weights collected so far and hands status back. The
// pointers and the count are cleared too, so a loop over weight_count finds nothing to read.
// stopped_at and value_error stay for the message.
parse_status fail(options& out, parse_status status) {
  corvafit::destroy_params(&out.params);
  out.params.weight_labels = nullptr;
  out.params.weight = nullptr;
  out.params.weight_count = 0;
  return status;
}

}  // namespace

// On ok the weight arrays belong to out.params and are released with destroy_params. Only the form
// of the command line is judged here: ranges are left to later checks, and an option placed after
// the training file to check_after_training_file.
parse_status parse_options(int argc, const char* const* argv, options& out) {
  set_default_params(out.params);
  out.validation_mode = false;
  out.fold_count = 0;
  out.input_file_name.clear();
  out.model_file_name.clear();
  out.given = {};
  out.weights_given.clear();
  out.stopped_at.clear();
  out.value_error.clear();
  out.after_training.clear();
  out.warnings.clear();

  corvafit::train_params& p = out.params;
  int i = 1;
  // Options come as a word and a value, hence the step of 2; a value may itself begin with '-', as
  // in -r -1. The first word without a leading '-' is the training file. Words such as --global
  // have to be taken out beforehand: here their letter is '-' and they stop the parse as unknown.
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char letter = argv[i][1];
    // strchr also finds the terminating null, so a lone "-" needs the second test. What passes
    // both is a lower-case letter, which the index letter - 'a' below depends on.
    if (std::strchr("bcdefghmnprstvw", letter) == nullptr || letter == '\0') {
      out.stopped_at = argv[i];
      return fail(out, parse_status::unknown_option);
    }
    if (i + 1 >= argc) {
      out.stopped_at = argv[i];
      return fail(out, parse_status::usage);
    }
    const char* value = argv[i + 1];
    given_option& given = out.given[static_cast<size_t>(letter - 'a')];
    // A repeated option overwrites its record, so the last one counts; the warning of an earlier
    // one stays in out.warnings with no link to it. -1 means no warning yet.
    given = {argv[i], value, {}, -1};
    // Names are tried first, and only for -s and -t. A match skips the number checks below, which
    // would refuse "rbf" for having no number at its start.
    const int named = letter == 's'   ? svm_type_named(value)
                      : letter == 't' ? kernel_type_named(value)
                                      : -1;
    if (named < 0) {
      out.value_error = letter == 'w' ? unmeant_label(argv[i]) : std::string();
      if (out.value_error.empty()) out.value_error = unmeant_value(letter, argv[i], value);
      if (!out.value_error.empty()) {
        out.stopped_at = argv[i];
        return fail(out, parse_status::refused);
      }
      if (letter == 'w') check_number(argv[i], argv[i] + 2, true, out);
      // The letters listed are those whose case below uses to_int. The list and the switch have to
      // agree, or the warning would report a different number from the one used.
      check_number(std::string(argv[i]) + " " + value, value,
                   std::strchr("bhstv", letter) != nullptr, out, &given);
    }
    // Copied after check_number so that the note goes with it. Case 'w' below appends one weight
    // for each entry, so index k means the same -w in weights_given and in params.weight;
    // given_for depends on this.
    if (letter == 'w') out.weights_given.push_back(given);
    switch (letter) {
      case 's':
        p.svm_type = named >= 0 ? named : to_int(value);
        break;
      case 't':
        p.kernel_type = named >= 0 ? named : to_int(value);
        break;
      case 'd':
        p.degree = to_real(value);
        break;
      case 'g':
        p.gamma = to_real(value);
        break;
      case 'r':
        p.coef0 = to_real(value);
        break;
      case 'c':
        p.C = to_real(value);
        break;
      case 'n':
        p.nu = to_real(value);
        break;
      case 'p':
        p.p = to_real(value);
        break;
      case 'm':
        p.cache_size = to_real(value);
        break;
      case 'e':
        p.eps = to_real(value);
        break;
      case 'h':
        p.shrinking = to_int(value);
        break;
      case 'b':
        p.probability = to_int(value);
        break;
      case 'f':
        p.ratio = to_real(value);
        break;
      case 'v':
        out.validation_mode = true;
        out.fold_count = to_int(value);
        break;
      case 'w':
        if (!append_weight(p, to_int(argv[i] + 2), to_real(value)))
          return fail(out, parse_status::no_memory);
        break;
      default:
        break;
    }
  }
  if (i >= argc) return fail(out, parse_status::usage);

  out.input_file_name = argv[i];
  out.model_file_name =
      i + 1 < argc ? std::string(argv[i + 1]) : default_model_file_name(out.input_file_name);
  // Holds the model file too, at index 0 if given. It has to be filled before
  // check_after_training_file, which reads it together with input_file_name and validation_mode.
  out.after_training.assign(argv + i + 1, argv + argc);
  // An option among them is refused (check_after_training_file), and then no warning is needed.
  if (i + 2 < argc && check_after_training_file(out).empty()) {
    std::string ignored;
    for (int k = i + 2; k < argc; ++k) ignored += std::string(" ") + argv[k];
    out.warnings.push_back("warning: ignored the arguments after the model file:" + ignored +
                           " (options go before the training file)");
  }
  return parse_status::ok;
}

// Gives the message for the first word after the training file that looks like an option, or an
// empty string; a lone "-" does not count. For -c 10 after a training file named data it says "-c
// 10 comes after data", taking the next word for the value unchecked.
std::string check_after_training_file(const options& opts) {
  for (size_t k = 0; k < opts.after_training.size(); ++k) {
    const std::string& word = opts.after_training[k];
    if (word.size() < 2 || word[0] != '-') continue;
    std::string shown = word;
    if (k + 1 < opts.after_training.size()) shown += " " + opts.after_training[k + 1];
    std::string error = "Error: options go before the training file (" + shown + " comes after " +
                        opts.input_file_name;
    // Index 0 is the place of the model file, whose name may really start with '-'; hence the hint
    // to write ./ before it, left out with -v.
    if (k == 0 && !opts.validation_mode)
      error += "; write ./" + word + " for a model file of that name";
    return error + ")";
  }
  return {};
}

int svm_type_named(const std::string& name) {
  return find_name(svm_type_names, std::size(svm_type_names), name);
}

int kernel_type_named(const std::string& name) {
  return find_name(kernel_names, std::size(kernel_names), name);
}

namespace {

// The options behind each check_code, in the enumeration's order.
constexpr const char* check_letters[] = {
    "",    // ok
    "s",   // unknown_svm_type
    "t",   // unknown_kernel_type
    "m",   // cache_size_not_positive
    "e",   // eps_not_positive
    "c",   // C_not_positive
    "n",   // nu_out_of_range
    "p",   // p_negative
    "h",   // shrinking_not_boolean
    "b",   // probability_not_boolean
    "sb",  // one_class_probability
    "n",   // nu_infeasible
    "",    // unknown_solver
    "t",   // linear_solver_kernel
    "s",   // linear_solver_formulation
    "",    // landmarks_negative
    "t",   // landmarks_kernel
    "s",   // landmarks_formulation
    "",    // landmarks_with_linear_solver
    "g",   // gamma_zero
};
// Catches a missing or surplus row as long as gamma_zero is the last code. It cannot see two rows
// in the wrong order, which would blame the wrong option.
static_assert(sizeof(check_letters) / sizeof(check_letters[0]) ==
              static_cast<size_t>(corvafit::check_code::gamma_zero) + 1);

// The first class weight that is not a finite number of 0 or more; -1 when none.
int first_bad_weight(const corvafit::train_params& p) {
  for (int k = 0; k < p.weight_count; ++k)
    if (!(std::isfinite(p.weight[k]) && p.weight[k] >= 0)) return k;
  return -1;
}

// The option behind a refusal as given: a class weight is the one refused, not the last -w.
const given_option& given_for(const options& opts, char letter) {
  if (letter == 'w') {
    // The record under 'w' is that of the last -w. With -w1 -5 -w2 3 the one wanted is -w1, found
    // at index 0 in weights_given as in params.weight.
    const int k = first_bad_weight(opts.params);
    if (k >= 0 && static_cast<size_t>(k) < opts.weights_given.size())
      return opts.weights_given[static_cast<size_t>(k)];
  }
  return opts.given[static_cast<size_t>(letter - 'a')];
}

// Called for an option that was not given, whose setting still holds the default. Letters without
// a case print 0; for g that reads "-g 0 (the default)", 0 being the value that leaves gamma to
// the file.
std::string default_text(const corvafit::train_params& p, char letter) {
  double value = 0;
  switch (letter) {
    case 's':
      value = p.svm_type;
      break;
    case 't':
      value = p.kernel_type;
      break;
    case 'm':
      value = p.cache_size;
      break;
    case 'e':
      value = p.eps;
      break;
    case 'c':
      value = p.C;
      break;
    case 'n':
      value = p.nu;
      break;
    case 'p':
      value = p.p;
      break;
    case 'h':
      value = p.shrinking;
      break;
    case 'b':
      value = p.probability;
      break;
    case 'f':
      value = p.ratio;
      break;
    default:
      break;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "-%c %g (the default)", letter, value);
  return text;
}

}  // namespace

// The number of the code is its row in check_letters. A code beyond the table gives an empty
// refusal instead of a read past the end.
settings_refusal refusal_of(corvafit::check_code code) {
  const auto i = static_cast<size_t>(code);
  if (i >= sizeof(check_letters) / sizeof(check_letters[0])) return {};
  return {corvafit::check_text(code), check_letters[i]};
}

// Builds the line that goes with a refusal by walking its letters. For one_class_probability, with
// letters "sb", the options -s 2 -b 1 give "  from: -s 2, -b 1". The result is empty when nothing
// was refused or the refusal names no option.
std::string cause_of_refusal(const options& opts, const settings_refusal& refusal) {
  if (refusal.message == nullptr || *refusal.letters == '\0') return {};
  std::string line = "  from:";
  for (const char* l = refusal.letters; *l != '\0'; ++l) {
    const given_option& g = given_for(opts, *l);
    line += l == refusal.letters ? " " : ", ";
    line += g.word.empty() ? default_text(opts.params, *l) : g.word + " " + g.value;
    if (!g.note.empty()) line += " (" + g.note + ")";
  }
  return line;
}

// Stops at the first failed test, so the order here decides which message the user sees; an empty
// refusal means that none failed. instance_count matters only with -v.
settings_refusal check_run(const options& opts, int instance_count) {
  // The negated test also refuses a ratio that is not a number.
  if (!(opts.params.ratio > 0 && opts.params.ratio <= 1))
    return {"neighbourhood ratio (-f) must be greater than 0 and at most 1", "f"};
  if (opts.validation_mode && opts.fold_count < 2)
    return {"n-fold cross validation (-v n) needs n >= 2", "v"};
  if (opts.validation_mode && instance_count < 2)
    return {"cross validation needs at least 2 instances", ""};
  // Every setting reaches the arithmetic of training, whatever the formulation uses. gamma is
  // left to the file when given as 0 (or not at all), which has its own rules.
  const corvafit::train_params& p = opts.params;
  if (!std::isfinite(p.degree)) return {"degree is not a finite number", "d"};
  const given_option& g = opts.given['g' - 'a'];
  // The text of -g is read again because 0 is a valid request there and not a final value. -g nan
  // and -g 1e999 both differ from 0 and are refused.
  if (!g.word.empty() && to_real(g.value.c_str()) != 0 && !std::isfinite(p.gamma))
    return {"gamma is not a finite number", "g"};
  if (!std::isfinite(p.coef0)) return {"coef0 is not a finite number", "r"};
  if (!std::isfinite(p.C)) return {"C is not a finite number", "c"};
  if (!std::isfinite(p.nu)) return {"nu is not a finite number", "n"};
  if (!std::isfinite(p.p)) return {"p is not a finite number", "p"};
  if (!std::isfinite(p.cache_size)) return {"cache_size is not a finite number", "m"};
  if (!std::isfinite(p.eps)) return {"eps is not a finite number", "e"};
  if (first_bad_weight(p) >= 0)
    return {"a class weight (-wi) must be a finite number of 0 or more", "w"};
  return {};
}

// The cause line already quotes the note of a partly read value, so its warning would say the same
// twice. With -n 2x refused under letter n, the note stands after "from:" and the warning is left
// out here; the others keep their order.
std::vector<std::string> warnings_beside(const options& opts, const settings_refusal& refusal) {
  std::vector<bool> folded(opts.warnings.size(), false);
  if (refusal.message != nullptr) {
    for (const char* l = refusal.letters; *l != '\0'; ++l) {
      const int w = given_for(opts, *l).warning;
      if (w >= 0 && static_cast<size_t>(w) < folded.size()) folded[static_cast<size_t>(w)] = true;
    }
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < opts.warnings.size(); ++i)
    if (!folded[i]) kept.push_back(opts.warnings[i]);
  return kept;
}

}  // namespace corvafit
