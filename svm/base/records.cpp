// Records shared by every subsystem: word tables, the version, release functions, accessors
// and the parameter checks.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/labels.h"
#include "base/trace.h"
#include "corvafit/svm.h"

namespace corvafit {

// The closing null lets a reader walk the table without knowing its length.
const char* const svm_type_words[] = {"c_svc",       "nu_svc", "one_class",
                                      "epsilon_svr", "nu_svr", nullptr};
const char* const kernel_type_words[] = {"linear", "polynomial", "rbf", "sigmoid", nullptr};

const char* version() { return CORVAFIT_VERSION; }

// Frees the model and the arrays it owns. The array of vector pointers is always released, but the
// vectors themselves only when owns_vectors is 1; otherwise they are left untouched.
void destroy_model(model* m) {
  if (m == nullptr) return;
  // A loaded model keeps all its support-vector entries in one block that begins at SV[0]; a
  // loaded model without support vectors has no block.
  if (m->owns_vectors == 1 && m->total_sv > 0 && m->SV != nullptr)
    delete[] const_cast<sparse_entry*>(m->SV[0]);
  // There is one coefficient row fewer than there are classes. The rows must go before the array
  // that points to them.
  if (m->coef != nullptr)
    for (int i = 0; i < m->nr_class - 1; ++i) delete[] m->coef[i];
  delete[] m->SV;
  delete[] m->coef;
  delete[] m->rho;
  delete[] m->label;
  delete[] m->probA;
  delete[] m->probB;
  delete[] m->nr_sv;
  delete m;
}

// Releases only the weight arrays, which must come from malloc or its relatives because free takes
// them; the struct stays with the caller. Clearing the pointers and the count makes a second call
// harmless.
void destroy_params(train_params* params) {
  if (params == nullptr) return;
  std::free(params->weight_labels);
  std::free(params->weight);
  params->weight_labels = nullptr;
  params->weight = nullptr;
  params->weight_count = 0;
}

int get_svm_type(const model* m) { return m->params.svm_type; }

int get_nr_class(const model* m) { return m->nr_class; }

void get_labels(const model* m, int* labels) {
  // Without labels the caller's buffer stays as it was; otherwise it needs room for nr_class
  // values.
  if (m->label == nullptr) return;
  for (int i = 0; i < m->nr_class; ++i) labels[i] = m->label[i];
}

// A result of 0 also stands for a missing sigma, and trace discards its message, so ask
// has_probability_model first to tell the cases apart.
double get_svr_sigma(const model* m) {
  const int type = m->params.svm_type;
  if ((type == epsilon_svr || type == nu_svr) && m->probA != nullptr) return m->probA[0];
  trace("Model doesn't contain information for SVR probability inference\n");
  return 0;
}

// Classification needs both arrays, regression only probA; a one-class model always gives 0.
int has_probability_model(const model* m) {
  const int type = m->params.svm_type;
  if ((type == c_svc || type == nu_svc) && m->probA != nullptr && m->probB != nullptr) return 1;
  if ((type == epsilon_svr || type == nu_svr) && m->probA != nullptr) return 1;
  return 0;
}

// Looks for infinities and NaN in rho, probA, probB and the coefficients; the support vectors and
// parameters are not examined. An absent array counts as finite.
bool model_is_finite(const model* m) {
  const auto finite = [](const double* values, long long n) {
    if (values == nullptr) return true;
    for (long long i = 0; i < n; ++i)
      if (!std::isfinite(values[i])) return false;
    return true;
  };
  // One value per pair of classes: 4 classes give 4 * 3 / 2 = 6. Widening before the product
  // matters, since 100000 classes would overflow an int.
  const long long pairs = static_cast<long long>(m->nr_class) * (m->nr_class - 1) / 2;
  if (!finite(m->rho, pairs) || !finite(m->probA, pairs) || !finite(m->probB, pairs)) return false;
  if (m->coef != nullptr)
    for (int i = 0; i < m->nr_class - 1; ++i)
      if (!finite(m->coef[i], m->total_sv)) return false;
  return true;
}

namespace {

// Check 11: for every pair of classes, nu * (a + b) / 2 must not exceed the smaller class.
bool nu_feasible(const problem& prob, double nu) {
  // Labels in order of first appearance.
  std::vector<int> labels;
  // counts[j] belongs to labels[j]; the two vectors must grow together.
  std::vector<int> counts;
  labels.reserve(16);
  counts.reserve(16);
  for (int i = 0; i < prob.count; ++i) {
    // Grouping uses the truncated label, so targets 1.2 and 1.9 count as one class, just as
    // class_label groups them.
    const int label = class_label(prob.targets[i]);
    size_t j = 0;
    while (j < labels.size() && labels[j] != label) ++j;
    if (j == labels.size()) {
      labels.push_back(label);
      counts.push_back(1);
    } else {
      ++counts[j];
    }
  }
  for (size_t i = 0; i < counts.size(); ++i) {
    // With classes of 30 and 10 rows, nu = 0.5 gives 0.5 * 40 / 2 = 10, which equals the smaller
    // class and passes; nu = 0.6 gives 12 and is refused. A single class or an empty problem has
    // no pairs and passes.
    for (size_t j = i + 1; j < counts.size(); ++j) {
      const int a = counts[i];
      const int b = counts[j];
      // a + b in double: two class counts may together exceed the int range.
      if (nu * (static_cast<double>(a) + b) / 2 > (a < b ? a : b)) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The message of each check_code, in the enumeration's order.
constexpr const char* check_texts[] = {
    nullptr,
    "unknown svm type",
    "unknown kernel type",
    "cache_size <= 0",
    "eps <= 0",
    "C <= 0",
    "nu < 0 or nu > 1",
    "p < 0",
    "shrinking != 0 and shrinking != 1",
    "probability != 0 and probability != 1",
    "one-class SVM probability output not supported yet",
    "specified nu is infeasible",
    "unknown solver",
    "--solver=linear needs the linear kernel (-t 0)",
    "--solver=linear trains C-SVC (-s 0) or epsilon-SVR (-s 3)",
    "the number of landmarks is negative",
    "--landmarks needs a non-linear kernel (-t 1, -t 2 or -t 3); a linear model trains with "
    "--solver=linear",
    "--landmarks trains C-SVC (-s 0) or epsilon-SVR (-s 3)",
    "--landmarks and --solver=linear do not go together (the landmarks' features are trained "
    "by the linear solver already)",
    "gamma = 0 (default_gamma gives the programs' 1 / largest feature index)",
};
// Catches a text or code added without its partner, but not two texts in the wrong order. A code
// appended after gamma_zero must replace it here.
static_assert(sizeof(check_texts) / sizeof(check_texts[0]) ==
              static_cast<size_t>(check_code::gamma_zero) + 1);

}  // namespace

// Null comes back both for ok and for a code beyond the table.
const char* check_text(check_code code) {
  const auto i = static_cast<size_t>(code);
  return i < sizeof(check_texts) / sizeof(check_texts[0]) ? check_texts[i] : nullptr;
}

// Returns the first failure found, so the order of the checks decides which message a caller sees
// when several settings are wrong.
check_code check_params_code(const problem& prob, const train_params& params) {
  const int type = params.svm_type;
  if (type != c_svc && type != nu_svc && type != one_class && type != epsilon_svr && type != nu_svr)
    return check_code::unknown_svm_type;

  const int kernel = params.kernel_type;
  if (kernel != linear && kernel != polynomial && kernel != rbf && kernel != sigmoid)
    return check_code::unknown_kernel_type;

  // Negated comparisons, so that a value that is not a number is refused too.
  if (!(params.cache_size > 0)) return check_code::cache_size_not_positive;
  if (!(params.eps > 0)) return check_code::eps_not_positive;

  // C is checked only for the types listed here; nu_svc and one_class pass with any C.
  if ((type == c_svc || type == epsilon_svr || type == nu_svr) && !(params.C > 0))
    return check_code::C_not_positive;

  if ((type == nu_svc || type == one_class || type == nu_svr) &&
      !(params.nu >= 0 && params.nu <= 1))
    return check_code::nu_out_of_range;

  if (type == epsilon_svr && !(params.p >= 0)) return check_code::p_negative;

  if (params.shrinking != 0 && params.shrinking != 1) return check_code::shrinking_not_boolean;

  if (params.probability != 0 && params.probability != 1)
    return check_code::probability_not_boolean;

  if (params.probability == 1 && type == one_class) return check_code::one_class_probability;

  // The only check that reads the problem's rows. It must follow the range check on nu: a NaN
  // would make every comparison in nu_feasible false and so pass.
  if (type == nu_svc && !nu_feasible(prob, params.nu)) return check_code::nu_infeasible;

  if (params.solver != exact_solver && params.solver != linear_solver)
    return check_code::unknown_solver;
  if (params.landmarks < 0) return check_code::landmarks_negative;
  // Tested ahead of the formulation and kernel checks, so asking for both is reported as a
  // conflict even when the svm type suits neither.
  if (params.landmarks > 0 && params.solver == linear_solver)
    return check_code::landmarks_with_linear_solver;
  const bool bounded_by_c = type == c_svc || type == epsilon_svr;
  if (params.solver == linear_solver) {
    // Formulation comes before kernel: nu_svc with an rbf kernel is told about its type first.
    if (!bounded_by_c) return check_code::linear_solver_formulation;
    if (kernel != linear) return check_code::linear_solver_kernel;
  }
  if (params.landmarks > 0) {
    if (!bounded_by_c) return check_code::landmarks_formulation;
    if (kernel == linear) return check_code::landmarks_kernel;
  }

  // default_params leaves gamma 0 for the programs to resolve from the data; taken as it stands,
  // every kernel value would be the same and the model a constant.
  if (kernel != linear && params.gamma == 0) return check_code::gamma_zero;

  return check_code::ok;
}

// Null means the settings are accepted.
const char* check_params(const problem& prob, const train_params& params) {
  return check_text(check_params_code(prob, params));
}

bool is_classification(int svm_type) { return svm_type == c_svc || svm_type == nu_svc; }

bool label_fits_int(double target) { return target > -2147483649.0 && target < 2147483648.0; }

}  // namespace corvafit
