// What every program that trains shares: the checked training set, the model file written
// under the output rules, the summary line and the messages of a model that is not finite.
#include "common/training.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/output_file.h"
#include "corvafit/svm.h"

namespace corvafit {
namespace {

// A class label reaches an int conversion in training, which no value beyond the int range
// survives without undefined behaviour.
bool labels_fit_int(const training_set& set, const std::string& path, std::string& error) {
  for (int i = 0; i < set.prob.count; ++i) {
    const double label = set.prob.targets[i];
    if (!corvafit::label_fits_int(label)) {
      char text[64];
      std::snprintf(text, sizeof(text), "%g", label);
      error = path + ":" + std::to_string(i + 1) + ": class label " + text +
              " is outside the int range";
      return false;
    }
  }
  return true;
}

}  // namespace

corvafit::cv_options cv_options_of(const estimate_words& words) {
  corvafit::cv_options kind;
  kind.kind = words.global ? corvafit::global_cv : corvafit::local_cv;
  kind.stratified = words.stratified ? 1 : 0;
  return kind;
}

bool read_checked_training_set(options& opts, training_set& set, std::string& error,
                               uint64_t* text_hash) {
  if (!read_training_file(opts.input_file_name, set, error, text_hash)) return false;
  // An explicit -g 0 is taken like the default. A file without any pair would make it 1/0; every
  // kernel value is then the same for any finite gamma, and 1 keeps the model finite.
  if (opts.params.gamma == 0) opts.params.gamma = corvafit::default_gamma(set.prob);

  const int type = opts.params.svm_type;
  if (corvafit::is_classification(type) && !labels_fit_int(set, opts.input_file_name, error))
    return false;

  settings_refusal refusal = refusal_of(corvafit::check_params_code(set.prob, opts.params));
  if (refusal.message == nullptr) refusal = check_run(opts, set.prob.count);
  if (refusal.message == nullptr)
    refusal.message = check_estimate_words(opts.estimate, type, opts.validation_mode);
  if (refusal.message != nullptr) {
    // The message line is as scripts expect it; the next says which setting caused it.
    opts.refusal = refusal;
    error = std::string("Error: ") + refusal.message;
    const std::string cause = cause_of_refusal(opts, refusal);
    if (!cause.empty()) error += "\n" + cause;
    return false;
  }
  return true;
}

const char non_finite_training_message[] =
    "training produced non-finite values; the feature values are too large (scale the data with "
    "corvafit-scale)";

namespace {

bool within_unit_range(const corvafit::problem& prob) {
  for (int i = 0; i < prob.count; ++i)
    for (const corvafit::sparse_entry* e = prob.rows[i]; e->feature_index != -1; ++e)
      if (!(std::fabs(e->feature_value) <= 1)) return false;
  return true;
}

// The kernel and the settings it computes with, as "the sigmoid kernel with gamma 0.5 and
// coef0 -1 (C 1)".
std::string kernel_settings(const corvafit::train_params& p) {
  char text[200];
  switch (p.kernel_type) {
    case corvafit::linear:
      std::snprintf(text, sizeof(text), "the linear kernel (C %g)", p.C);
      break;
    case corvafit::polynomial:
      std::snprintf(text, sizeof(text),
                    "the polynomial kernel with degree %g, gamma %g and coef0 %g (C %g)", p.degree,
                    p.gamma, p.coef0, p.C);
      break;
    case corvafit::rbf:
      std::snprintf(text, sizeof(text), "the radial basis function kernel with gamma %g (C %g)",
                    p.gamma, p.C);
      break;
    default:
      std::snprintf(text, sizeof(text), "the sigmoid kernel with gamma %g and coef0 %g (C %g)",
                    p.gamma, p.coef0, p.C);
      break;
  }
  return text;
}

}  // namespace

std::string non_finite_training_message_for(const corvafit::train_params& params,
                                            const corvafit::problem& prob) {
  if (params.svm_type == corvafit::c_svc)
    for (int k = 0; k < params.weight_count; ++k)
      if (params.weight[k] == 0)
        return "training produced non-finite values: a class weight of 0 leaves the offset of "
               "that class's pairs infinite (leave the class out of the training file, or give "
               "it a small positive weight)";
  // nu = 0 passes the parameter check, but leaves no coefficient to carry the offset.
  if ((params.svm_type == corvafit::nu_svc || params.svm_type == corvafit::one_class ||
       params.svm_type == corvafit::nu_svr) &&
      params.nu == 0)
    return "training produced non-finite values: nu = 0 leaves every coefficient at 0 (give nu "
           "a value above 0)";
  bool any_value = false;
  for (int i = 0; i < prob.count && !any_value; ++i)
    for (const corvafit::sparse_entry* e = prob.rows[i]; e->feature_index != -1; ++e)
      any_value = any_value || e->feature_value != 0;
  if (!any_value)
    return "training produced non-finite values: no instance has a feature value, so every "
           "instance looks the same to the kernel and the offsets are undefined";
  // Scaled data cannot overflow: the kernel's settings did it.
  if (within_unit_range(prob)) {
    std::string text =
        "training produced non-finite values with every feature value within "
        "[-1, 1]: the cause is " +
        kernel_settings(params);
    if (params.kernel_type == corvafit::polynomial && params.degree != std::floor(params.degree))
      text +=
          "; a degree that is not a whole number has no value where gamma*u'*v + coef0 is "
          "negative";
    else if (params.kernel_type == corvafit::sigmoid)
      text += ", whose kernel matrix need not be positive semi-definite";
    return text + " (give other settings or another kernel)";
  }
  return non_finite_training_message;
}

std::string training_summary(const corvafit::model& m, long long updates, double seconds) {
  const int type = m.params.svm_type;
  std::string text = "trained ";
  if (corvafit::is_classification(type)) {
    const int k = m.nr_class;
    const int pairs = k * (k - 1) / 2;
    text += std::to_string(k) + (k == 1 ? " class, " : " classes, ") + std::to_string(pairs) +
            (pairs == 1 ? " pair" : " pairs");
  } else {
    text += corvafit::svm_type_words[type];
  }
  char tail[160];
  std::snprintf(tail, sizeof(tail), ": %d support vector%s, %lld solver update%s, %.3g s",
                m.total_sv, m.total_sv == 1 ? "" : "s", updates, updates == 1 ? "" : "s", seconds);
  return text + tail;
}

// Through the programs' shared output rules rather than corvafit::save_model, so that the model
// file is guarded like every other output (links, devices, interrupts).
bool save_model_file(const std::string& path, const corvafit::model* m, std::string& error) {
  output_file out;
  errno = 0;
  bool ok = out.open({path}, error);
  if (ok && corvafit::save_model_to_descriptor(out.descriptor(), m) != 0) {
    error = std::strerror(errno != 0 ? errno : EIO);
    ok = false;
  } else if (ok && !out.commit(error)) {
    ok = false;
  }
  if (ok) return true;
  // The output guard names the file an output file; this message has always said model file.
  const std::string guard_prefix = "can't write output file " + path + ": ";
  if (error.compare(0, guard_prefix.size(), guard_prefix) == 0) error.erase(0, guard_prefix.size());
  error = "can't write model file " + path + ": " + error;
  return false;
}

bool save_model_file(const std::string& path, const corvafit::model* m) {
  std::string ignored;
  return save_model_file(path, m, ignored);
}

}  // namespace corvafit
