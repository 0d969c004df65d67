// A whole small run: a tiny training set and parameters decoded from the input, kept only when the
// checks of the library and the front end pass, then training, writing, reading back, prediction
// and a small cross-validation. Sizes stay small so that one execution is quick: a run that takes
// seconds is a solver that does not end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"
#include "corvafit/svm.h"
#include "fuzz_common.h"
#include "solver/solver.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// One byte picks a value from the palette, or takes the next eight bytes as a double.
template <size_t n>
double pick(FuzzedDataProvider& in, const double (&palette)[n], bool finite_only) {
  const size_t k = in.ConsumeIntegralInRange<size_t>(0, n);
  if (k < n) return palette[k];
  const double raw = in.ConsumeFloatingPoint<double>();
  if (finite_only && !std::isfinite(raw)) return 1;
  return raw;
}

constexpr double feature_values[] = {1,       -1,       0.5,     0,      3,      -7,
                                     1e10,    1e-10,    1e300,   -1e300, 1e-300, 5e-324,
                                     DBL_MAX, -DBL_MAX, DBL_MIN, 1e154,  0.1,    2};
constexpr double class_labels[] = {1, -1, 2, 3, 0, 2147483647, -2147483648.0, 1.5, -0.5, 1e9};
constexpr double targets[] = {0, 1, -1, 0.5, 100, 1e300, -1e300, 1e-300, 3.25, DBL_MAX};
constexpr int indices[] = {1, 2, 3, 5, 8, 1000, 65536, 2147483647};

double pick_label(FuzzedDataProvider& in) {
  return class_labels[in.ConsumeIntegralInRange<size_t>(0, std::size(class_labels) - 1)];
}

constexpr double degrees[] = {3, 1, 2, 0, -1, 0.5, 10, 1e10, -1e10, 1e300, not_a_number, inf, 30};
constexpr double gammas[] = {0, 1, 0.5, 1e-300, 1e300, -1, inf, -inf, not_a_number, 1e10, 0.01};
constexpr double coef0s[] = {0, 1, -1, 1e300, -1e300, inf, not_a_number, 0.5};
constexpr double costs[] = {1, 1e-300, 1e300, inf, 10, 5e-324, 1e10, 0.01, DBL_MAX};
constexpr double tolerances[] = {0.001, 1e-300, 5e-324, 1e-12, 1, 1e300, inf, 1e-6, 0.1};
constexpr double cache_sizes[] = {40, 1e-300, 0.001, 1, 1e300, inf, 5e-324};
constexpr double nus[] = {0.5, 0, 1, 1e-300, 0.999, 0.01, 0.9};
constexpr double epsilons[] = {0.1, 0, 1e300, inf, 1e-300, 1, 0.5};
constexpr double weights[] = {1, 0, -1, 1e300, inf, not_a_number, 1e-300, 2, 0.5};
constexpr double ratios[] = {0.05, 1, 0.5, 1e-300, 0.3, 0.99};

struct fuzzed_set {
  std::vector<double> targets;
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<const corvafit::sparse_entry*> rows;
  corvafit::problem prob{};
  int max_index = 0;
};

bool is_classification(int type) { return type == corvafit::c_svc || type == corvafit::nu_svc; }
bool is_regression(int type) { return type == corvafit::epsilon_svr || type == corvafit::nu_svr; }

void decode_set(FuzzedDataProvider& in, int type, fuzzed_set& set) {
  const int count = in.ConsumeIntegralInRange<int>(1, 16);
  set.vectors.resize(count);
  for (int i = 0; i < count; ++i) {
    // Class labels stay in the int range, as the front end requires.
    set.targets.push_back(is_regression(type) ? pick(in, targets, true) : pick_label(in));
    // A duplicate of an earlier instance now and then: zero curvature in the solver.
    if (i > 0 && in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      set.vectors[i] = set.vectors[in.ConsumeIntegralInRange<int>(0, i - 1)];
      continue;
    }
    const unsigned present = in.ConsumeIntegral<uint8_t>();
    for (int k = 0; k < 8; ++k) {
      if ((present >> k & 1u) == 0) continue;
      set.vectors[i].push_back({indices[k], pick(in, feature_values, true)});
    }
  }
  for (auto& v : set.vectors) {
    if (!v.empty() && v.back().feature_index > set.max_index)
      set.max_index = v.back().feature_index;
    v.push_back({-1, 0});
    set.rows.push_back(v.data());
  }
  set.prob.count = count;
  set.prob.targets = set.targets.data();
  set.prob.rows = set.rows.data();
}

void decode_params(FuzzedDataProvider& in, corvafit::train_params& p,
                   std::vector<int>& weight_labels, std::vector<double>& weight_values) {
  p.svm_type = in.ConsumeIntegralInRange<int>(0, 4);
  p.kernel_type = in.ConsumeIntegralInRange<int>(0, 3);
  p.degree = pick(in, degrees, false);
  p.gamma = pick(in, gammas, false);
  p.coef0 = pick(in, coef0s, false);
  p.C = pick(in, costs, false);
  p.eps = pick(in, tolerances, false);
  p.cache_size = pick(in, cache_sizes, false);
  p.nu = pick(in, nus, false);
  p.p = pick(in, epsilons, false);
  p.shrinking = in.ConsumeBool() ? 1 : 0;
  p.probability = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0;
  p.ratio = pick(in, ratios, false);
  const int weight_count = in.ConsumeIntegralInRange<int>(0, 3);
  for (int k = 0; k < weight_count; ++k) {
    weight_labels.push_back(static_cast<int>(pick_label(in)));
    weight_values.push_back(pick(in, weights, false));
  }
  p.weight_count = weight_count;
  p.weight_labels = weight_labels.empty() ? nullptr : weight_labels.data();
  p.weight = weight_values.empty() ? nullptr : weight_values.data();
}

// Class labels the way training groups them: truncated toward zero.
std::set<double> labels_of(const fuzzed_set& set, int type) {
  std::set<double> labels;
  if (!is_classification(type)) return labels;
  for (const double t : set.targets) labels.insert(static_cast<double>(static_cast<int>(t)));
  return labels;
}

void check_answers(const corvafit::model* m, const fuzzed_set& set,
                   const std::set<double>& labels) {
  const int type = m->params.svm_type;
  std::vector<double> estimates(m->nr_class > 0 ? m->nr_class : 1);
  const long long pairs = static_cast<long long>(m->nr_class) * (m->nr_class - 1) / 2;
  std::vector<double> values(pairs > 0 ? pairs : 1);
  for (const corvafit::sparse_entry* x : set.rows) {
    corvafit::decision_values(m, x, values.data());
    const double answer = corvafit::predict(m, x);
    if (is_classification(type)) FUZZ_REQUIRE(labels.count(answer) == 1);
    if (type == corvafit::one_class) FUZZ_REQUIRE(answer == 1 || answer == -1);
    if (is_classification(type) && m->probA != nullptr) {
      const double probable = corvafit::predict_probability(m, x, estimates.data());
      FUZZ_REQUIRE(labels.count(probable) == 1);
    }
  }
}

// With CORVAFIT_FUZZ_VERBOSE set, the decoded case goes to standard error: the way to turn a
// finding into a typed regression case.
void describe(const corvafit::train_params& p, const fuzzed_set& set, int fold_count) {
  std::fprintf(stderr,
               "svm_type %d kernel_type %d degree %.17g gamma %.17g coef0 %.17g C %.17g eps %.17g "
               "cache_size %.17g nu %.17g p %.17g shrinking %d probability %d ratio %.17g "
               "folds %d\n",
               p.svm_type, p.kernel_type, p.degree, p.gamma, p.coef0, p.C, p.eps, p.cache_size,
               p.nu, p.p, p.shrinking, p.probability, p.ratio, fold_count);
  for (int k = 0; k < p.weight_count; ++k)
    std::fprintf(stderr, "weight %d %.17g\n", p.weight_labels[k], p.weight[k]);
  for (int i = 0; i < set.prob.count; ++i) {
    std::fprintf(stderr, "%.17g", set.targets[i]);
    for (const corvafit::sparse_entry* e = set.rows[i]; e->feature_index != -1; ++e)
      std::fprintf(stderr, " %d:%.17g", e->feature_index, e->feature_value);
    std::fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvafit::set_thread_count(1);
  // Extreme inputs often end at the solver's update cap; a low one keeps such executions short,
  // and a solver that ignored the cap would still show up as a timeout.
  corvafit::set_update_floor(5000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string model_path = fuzz::scratch_path("run.model");
  FuzzedDataProvider in(data, size);

  corvafit::train_params params{};
  std::vector<int> weight_labels;
  std::vector<double> weight_values;
  decode_params(in, params, weight_labels, weight_values);
  fuzzed_set set;
  decode_set(in, params.svm_type, set);
  const int fold_count = in.ConsumeIntegralInRange<int>(2, 5);

  // What the front end does between reading and training.
  if (params.gamma == 0) params.gamma = 1.0 / set.max_index;
  if (corvafit::check_params(set.prob, params) != nullptr) return 0;
  if (!(params.ratio > 0 && params.ratio <= 1)) return 0;
  // The programs refuse settings that are not finite and negative class weights.
  for (double v : {params.degree, params.gamma, params.coef0, params.cache_size, params.eps,
                   params.C, params.nu, params.p})
    if (!std::isfinite(v)) return 0;
  for (int w = 0; w < params.weight_count; ++w)
    if (!(std::isfinite(params.weight[w]) && params.weight[w] >= 0)) return 0;
  static const bool verbose = std::getenv("CORVAFIT_FUZZ_VERBOSE") != nullptr;
  if (verbose) describe(params, set, fold_count);

  // Every execution draws the same folds for the same input.
  corvafit::set_random_state(1);
  const std::set<double> labels = labels_of(set, params.svm_type);

  corvafit::model* trained = corvafit::train_model(set.prob, params);
  FUZZ_REQUIRE(trained != nullptr);
  FUZZ_REQUIRE(trained->total_sv >= 0 && trained->total_sv <= set.prob.count);
  if (is_classification(params.svm_type))
    FUZZ_REQUIRE(trained->nr_class == static_cast<int>(labels.size()));
  check_answers(trained, set, labels);

  // The programs write no model with a non-finite offset or coefficient (nu 0, huge values), and
  // the reader refuses one, so the round trip is for finite models only.
  if (!corvafit::model_is_finite(trained)) {
    corvafit::destroy_model(trained);
    return 0;
  }
  FUZZ_REQUIRE(corvafit::save_model(model_path.c_str(), trained) == 0);
  corvafit::model* loaded = corvafit::load_model(model_path.c_str());
  FUZZ_REQUIRE(loaded != nullptr);
  FUZZ_REQUIRE(loaded->nr_class == trained->nr_class);
  FUZZ_REQUIRE(loaded->total_sv == trained->total_sv);
  check_answers(loaded, set, labels);
  corvafit::destroy_model(loaded);
  corvafit::destroy_model(trained);

  if (set.prob.count >= 2) {
    std::vector<double> predictions(set.prob.count, not_a_number);
    corvafit::cross_validate(set.prob, params, fold_count, predictions.data());
    if (is_classification(params.svm_type))
      for (const double v : predictions) FUZZ_REQUIRE(labels.count(v) == 1);
    if (params.svm_type == corvafit::one_class)
      for (const double v : predictions) FUZZ_REQUIRE(v == 1 || v == -1);
  }
  return 0;
}
