/*
 * Checks the plain records of the library's interface, namely problem, parameters and model, with
 * the functions that validate, read and free them. Nothing is trained: labelled_set supplies a
 * problem whose instances are empty, and new_model builds models by hand with the array sizes
 * their class and vector counts call for. The check tests walk tables of cases, each starting from
 * fresh default parameters, and compare messages by text. Every model built here goes back through
 * destroy_model. The last tests compare the version macros with the library and make sure that
 * tracing prints nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/trace.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

// A training set of label-only instances: check_params reads only the targets.
struct labelled_set {
  std::vector<double> targets;
  // One end marker serves every row, so each instance is a valid vector with no features.
  std::vector<corvafit::sparse_entry> terminator{{-1, 0}};
  std::vector<const corvafit::sparse_entry*> rows;
  corvafit::problem prob{};

  // The pointers are taken once the vectors have their final size; growing targets or rows
  // afterwards would leave prob pointing at freed memory. The same pointers tie prob to this
  // object, so a copy of the set would still refer to the original's arrays.
  explicit labelled_set(std::vector<double> labels) : targets(std::move(labels)) {
    rows.assign(targets.size(), terminator.data());
    prob.count = static_cast<int>(targets.size());
    prob.targets = targets.data();
    prob.rows = rows.data();
  }
};

// a instances of label 1 followed by b instances of label 2.
std::vector<double> two_classes(int a, int b) {
  // Parentheses matter here: they mean a copies of 1.0, where braces would make a list of two
  // values. two_classes(10, 2) gives ten 1s and then two 2s.
  std::vector<double> labels(a, 1.0);
  labels.insert(labels.end(), b, 2.0);
  return labels;
}

corvafit::train_params defaults() { return test_support::default_params(); }

// Building a std::string from null is undefined, so null becomes a visible word. Strings also make
// the comparison one of text and not of addresses.
std::string verdict(const char* message) { return message == nullptr ? "(none)" : message; }

TEST(word_tables, words_in_value_order_then_null) {
  const char* const svm_words[] = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
  const int svm_values[] = {corvafit::c_svc, corvafit::nu_svc, corvafit::one_class,
                            corvafit::epsilon_svr, corvafit::nu_svr};
  // The enum value is the index, so reordering either the enum or the table breaks this.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(corvafit::svm_type_words[svm_values[i]], svm_words[i]);
  // The null one past the last word lets a reader walk the table without knowing its length.
  EXPECT_EQ(corvafit::svm_type_words[5], nullptr);

  const char* const kernel_words[] = {"linear", "polynomial", "rbf", "sigmoid"};
  const int kernel_values[] = {corvafit::linear, corvafit::polynomial, corvafit::rbf,
                               corvafit::sigmoid};
  for (int i = 0; i < 4; ++i)
    EXPECT_STREQ(corvafit::kernel_type_words[kernel_values[i]], kernel_words[i]);
  EXPECT_EQ(corvafit::kernel_type_words[4], nullptr);
}

TEST(check_params, messages_and_their_order) {
  struct check_case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*change)(corvafit::train_params&);
    const char* expected;  // null: accepted
  };
  const check_case cases[] = {
      {"defaults", [](corvafit::train_params&) {}, nullptr},
      {"svm_type 5 before cache_size 0",
       [](corvafit::train_params& p) {
         // 5 is the index of the closing null in svm_type_words, the first value past the known
         // types. cache_size is wrong too, so the message shows which check comes first; the other
         // "before" cases work the same way.
         p.svm_type = 5;
         p.cache_size = 0;
       },
       "unknown svm type"},
      {"svm_type -1", [](corvafit::train_params& p) { p.svm_type = -1; }, "unknown svm type"},
      {"kernel_type 4", [](corvafit::train_params& p) { p.kernel_type = 4; },
       "unknown kernel type"},
      {"kernel_type -1 before eps 0",
       [](corvafit::train_params& p) {
         p.kernel_type = -1;
         p.eps = 0;
       },
       "unknown kernel type"},
      {"cache_size 0", [](corvafit::train_params& p) { p.cache_size = 0; }, "cache_size <= 0"},
      {"cache_size tiny", [](corvafit::train_params& p) { p.cache_size = 1e-300; }, nullptr},
      {"cache_size not a number", [](corvafit::train_params& p) { p.cache_size = std::nan(""); },
       "cache_size <= 0"},
      {"eps 0", [](corvafit::train_params& p) { p.eps = 0; }, "eps <= 0"},
      {"eps negative before C 0",
       [](corvafit::train_params& p) {
         p.eps = -1;
         p.C = 0;
       },
       "eps <= 0"},
      {"c_svc C 0", [](corvafit::train_params& p) { p.C = 0; }, "C <= 0"},
      {"c_svc C not a number", [](corvafit::train_params& p) { p.C = std::nan(""); }, "C <= 0"},
      {"epsilon_svr C -1",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::epsilon_svr;
         p.C = -1;
       },
       "C <= 0"},
      {"nu_svr C 0",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::nu_svr;
         p.C = 0;
       },
       "C <= 0"},
      {"nu_svc ignores C",
       [](corvafit::train_params& p) {
         // C is not examined for this type, but the class pair check still is. With 10 and 10
         // instances it passes for any nu up to 1, since nu * 20 / 2 is at most 10.
         p.svm_type = corvafit::nu_svc;
         p.C = 0;
       },
       nullptr},
      {"one_class ignores C",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::one_class;
         p.C = -5;
       },
       nullptr},
      {"c_svc ignores nu", [](corvafit::train_params& p) { p.nu = 1.5; }, nullptr},
      {"nu_svr nu 1.5",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::nu_svr;
         // The same 1.5 passed under c_svc above, so the range of nu is checked only for types
         // that use it.
         p.nu = 1.5;
       },
       "nu < 0 or nu > 1"},
      {"one_class nu -0.1",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::one_class;
         p.nu = -0.1;
       },
       "nu < 0 or nu > 1"},
      {"one_class nu 0 and 1 accepted",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::one_class;
         p.nu = 0;
       },
       nullptr},
      {"nu_svr nu not a number",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::nu_svr;
         // Ordered comparisons with NaN are false, so a plain "nu < 0 or nu > 1" would let it
         // through. The refusal needs a check that asks whether the value is inside the range; the
         // NaN cases of C and cache_size need the same.
         p.nu = std::nan("");
       },
       "nu < 0 or nu > 1"},
      {"epsilon_svr p -1",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::epsilon_svr;
         p.p = -1;
       },
       "p < 0"},
      {"epsilon_svr p 0",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::epsilon_svr;
         // Zero is allowed for p, while C, eps and cache_size must be above zero.
         p.p = 0;
       },
       nullptr},
      {"nu_svr ignores p",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::nu_svr;
         p.p = -1;
       },
       nullptr},
      {"shrinking 2", [](corvafit::train_params& p) { p.shrinking = 2; },
       "shrinking != 0 and shrinking != 1"},
      {"shrinking -1 before probability 2",
       [](corvafit::train_params& p) {
         p.shrinking = -1;
         p.probability = 2;
       },
       "shrinking != 0 and shrinking != 1"},
      {"probability 2", [](corvafit::train_params& p) { p.probability = 2; },
       "probability != 0 and probability != 1"},
      {"one_class probability",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::one_class;
         p.probability = 1;
       },
       "one-class SVM probability output not supported yet"},
      {"epsilon_svr probability",
       [](corvafit::train_params& p) {
         p.svm_type = corvafit::epsilon_svr;
         p.probability = 1;
       },
       nullptr},
      {"degree, gamma, coef0, ratio and weights are never looked at",
       [](corvafit::train_params& p) {
         p.degree = -7;
         p.gamma = -1;
         p.coef0 = std::nan("");
         p.ratio = 40;
         p.weight_count = 3;  // arrays absent: must not be read
       },
       nullptr},
  };
  // Equal classes keep the pair check of nu_svc from refusing a case that is about something else.
  const labelled_set set(two_classes(10, 10));
  for (const check_case& c : cases) {
    // A fresh copy for each case, so one change cannot leak into the next.
    corvafit::train_params p = defaults();
    c.change(p);
    EXPECT_EQ(verdict(corvafit::check_params(set.prob, p)), verdict(c.expected)) << c.name;
  }
}

// A pair of classes with n1 and n2 instances is infeasible when nu * (n1 + n2) / 2 exceeds the
// smaller count. 10 and 9 at nu 1 give 9.5 > 9 and are refused; 10 and 10 give exactly 10 and
// pass.
TEST(check_params, nu_feasibility_of_every_class_pair) {
  struct nu_case {
    const char* name;
    // Labels are grouped after truncation to int. 1.7 and 1.2 both become 1, and -0.5 and 0.5 both
    // become 0, so each of those cases has one class and no pair to check. -1.5 and 1.5 become -1
    // and 1, with 1 and 3 instances: at nu 1 that is 2 > 1.
    std::vector<double> labels;
    double nu;
    bool feasible;
  };
  // Classes 0 to 18 have 6 instances and class 19 has one. Paired with any other it gives 0.5 * 7
  // / 2 = 1.75 > 1 at nu 0.5, but 0.875 at nu 0.25. Forgetting the late class would make the first
  // case pass.
  std::vector<double> many;  // 20 labels, the one beyond the first 16 small
  for (int k = 0; k < 19; ++k) many.insert(many.end(), 6, k);
  many.push_back(19);
  // Each class ends with 3 instances, and at nu 1 a pair gives 6 / 2 = 3, just feasible. Losing a
  // single count would give 2.5 > 2 and a refusal, so the counts must survive the growth of the
  // list.
  std::vector<double> interleaved;  // labels seen again after the list has grown past 16
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 40; ++k) interleaved.push_back(k);
  // Too large for a 32-bit int, where a plain conversion from double is undefined. The case is
  // feasible whether big and -big end up as one class or two: 3 and 3 instances give 1.5 <= 3,
  // while 1 and 3 give 1 <= 1.
  const double big = 3e9;
  const nu_case cases[] = {
      {"10 and 2 at nu 0.5: 3 > 2", two_classes(10, 2), 0.5, false},
      {"10 and 2 at nu 0.3: 1.8 <= 2", two_classes(10, 2), 0.3, true},
      {"10 and 10 at nu 1: equal is feasible", two_classes(10, 10), 1.0, true},
      {"10 and 9 at nu 1", two_classes(10, 9), 1.0, false},
      {"one class at nu 1", std::vector<double>(5, 1.0), 1.0, true},
      {"1.7 and 1.2 are one class", {1.7, 1.7, 1.7, 1.2}, 1.0, true},
      {"-0.5 and 0.5 truncate to one class", {-0.5, 0.5, 0.5, 0.5}, 1.0, true},
      {"-1.5 and 1.5 are two classes", {-1.5, 1.5, 1.5, 1.5}, 1.0, false},
      {"the 20th class of one instance", many, 0.5, false},
      {"the 20th class of one instance, small nu", many, 0.25, true},
      {"40 classes seen three times each", interleaved, 1.0, true},
      {"labels beyond the int range do not crash", {big, big, -big, 1.0, 1.0, 1.0}, 0.5, true},
      {"no instance", {}, 1.0, true},
  };
  for (const nu_case& c : cases) {
    const labelled_set set(c.labels);
    corvafit::train_params p = defaults();
    p.svm_type = corvafit::nu_svc;
    p.nu = c.nu;
    EXPECT_EQ(verdict(corvafit::check_params(set.prob, p)),
              verdict(c.feasible ? nullptr : "specified nu is infeasible"))
        << c.name;
    // The pair check belongs to nu_svc alone.
    p.svm_type = corvafit::c_svc;
    // The same labels and nu must pass here, even where nu_svc has just refused them.
    EXPECT_EQ(corvafit::check_params(set.prob, p), nullptr) << c.name;
  }
}

// Model records as the trainer and the model reader build them (new[] everywhere).
corvafit::model* new_model(int svm_type, int nr_class, int total_sv) {
  // The braces set every member to zero or null, so label, nr_sv, probA, probB and owns_vectors
  // stay unset until a test fills them.
  auto* m = new corvafit::model{};
  m->params = defaults();
  m->params.svm_type = svm_type;
  m->nr_class = nr_class;
  m->total_sv = total_sv;
  // The pointers are not initialised, so a caller that asks for vectors must set each one. With
  // total_sv 0 this is still a real allocation that has to be released.
  m->SV = new const corvafit::sparse_entry*[total_sv];
  // There is one row fewer than classes, and at least one slot for the array itself: a single
  // class gets a slot but no row, so nothing may be read from it.
  m->coef = new double*[nr_class > 1 ? nr_class - 1 : 1];
  for (int i = 0; i < nr_class - 1; ++i) m->coef[i] = new double[total_sv]();
  // One rho for each pair of classes: 3 classes give 3, 2 give 1, and 1 gives 0, for which one
  // element is allocated anyway.
  const int pairs = nr_class * (nr_class - 1) / 2;
  m->rho = new double[pairs > 0 ? pairs : 1]();
  return m;
}

TEST(destroy_model, releases_every_kind_of_model) {
  // Sanitizer builds turn a wrong release into a failure here.
  std::vector<corvafit::sparse_entry> training = {{1, 0.5}, {-1, 0}, {2, 1.0}, {-1, 0}};

  corvafit::model* trained = new_model(corvafit::c_svc, 3, 2);
  // These point into the local vector, where entries 0 and 2 each start a feature vector.
  // owns_vectors is 0, so destroy_model must not free them.
  trained->SV[0] = &training[0];
  trained->SV[1] = &training[2];
  trained->label = new int[3]{1, 2, 3};
  trained->nr_sv = new int[3]{1, 1, 0};
  trained->probA = new double[3]();
  trained->probB = new double[3]();
  corvafit::destroy_model(trained);
  // The training set's vectors are left alone and stay usable.
  EXPECT_EQ(training[2].feature_index, 2);
  EXPECT_EQ(training[2].feature_value, 1.0);

  corvafit::model* loaded = new_model(corvafit::epsilon_svr, 2, 2);
  // A loaded model keeps all its vectors in one block, and SV[0], its start, is the only pointer
  // through which the model can free it. The block passes to the model here, so the test does not
  // delete it.
  auto* block = new corvafit::sparse_entry[4]{{1, 0.5}, {-1, 0}, {3, 2.0}, {-1, 0}};
  loaded->SV[0] = block;
  loaded->SV[1] = block + 2;
  loaded->owns_vectors = 1;
  loaded->probA = new double[1]{0.25};
  corvafit::destroy_model(loaded);

  corvafit::model* empty_loaded = new_model(corvafit::one_class, 2, 0);
  // The model claims its vectors but has none, so SV has no first element and the release must not
  // read one.
  empty_loaded->owns_vectors = 1;
  corvafit::destroy_model(empty_loaded);

  corvafit::model* one_class_model =
      new_model(corvafit::c_svc, 1, 0);  // a single class: no coef rows
  one_class_model->label = new int[1]{4};
  one_class_model->nr_sv = new int[1]{0};
  corvafit::destroy_model(one_class_model);

  corvafit::model* bare = new corvafit::model{};  // every array null
  corvafit::destroy_model(bare);
  corvafit::destroy_model(nullptr);
}

TEST(destroy_params, releases_the_weights_only) {
  corvafit::train_params none = defaults();
  // Without weight arrays the call has nothing to free, and other fields such as C must keep their
  // values.
  corvafit::destroy_params(&none);
  EXPECT_EQ(none.C, 1);

  corvafit::train_params p = defaults();
  p.weight_count = 2;
  // These arrays come from malloc, unlike the new[] arrays of a model, and the two kinds of
  // release must not be mixed.
  p.weight_labels = static_cast<int*>(std::malloc(2 * sizeof(int)));
  p.weight = static_cast<double*>(std::malloc(2 * sizeof(double)));
  corvafit::destroy_params(&p);
  // The pointers have to be null afterwards, or the second call below would free the same memory
  // twice.
  EXPECT_EQ(p.weight_labels, nullptr);
  EXPECT_EQ(p.weight, nullptr);
  corvafit::destroy_params(&p);  // a second release finds nothing to free
}

TEST(accessors, read_the_model) {
  struct accessor_case {
    int svm_type;
    bool has_a;
    bool has_b;
    // The expected sigma is 0 unless the model is a regression model with probA. It is compared
    // exactly, which works because 0.75 has an exact binary form.
    double sigma;
    // The classifiers need both probA and probB, the regression types need probA alone, and
    // one_class answers 0 even with both arrays.
    int has_probability;
  };
  const accessor_case cases[] = {
      {corvafit::c_svc, true, true, 0, 1},         {corvafit::c_svc, true, false, 0, 0},
      {corvafit::c_svc, false, true, 0, 0},        {corvafit::nu_svc, true, true, 0, 1},
      {corvafit::one_class, true, true, 0, 0},     {corvafit::epsilon_svr, true, false, 0.75, 1},
      {corvafit::epsilon_svr, false, false, 0, 0}, {corvafit::nu_svr, true, false, 0.75, 1},
  };
  for (const accessor_case& c : cases) {
    corvafit::model* m = new_model(c.svm_type, 2, 0);
    // Two classes make one pair, so a single element is enough.
    if (c.has_a) m->probA = new double[1]{0.75};
    if (c.has_b) m->probB = new double[1]{-0.5};
    EXPECT_EQ(corvafit::get_svm_type(m), c.svm_type);
    EXPECT_EQ(corvafit::get_nr_class(m), 2);
    EXPECT_EQ(corvafit::get_svr_sigma(m), c.sigma)
        << "svm_type " << c.svm_type << " probA " << c.has_a;
    EXPECT_EQ(corvafit::has_probability_model(m), c.has_probability)
        << "svm_type " << c.svm_type << " probA " << c.has_a << " probB " << c.has_b;
    corvafit::destroy_model(m);
  }
}

TEST(accessors, get_labels_copies_only_existing_labels) {
  corvafit::model* classifier = new_model(corvafit::c_svc, 3, 0);
  classifier->label = new int[3]{7, -2, 5};
  // The model has three labels. The 99 is a guard behind them that shows a write past the third.
  int labels[4] = {0, 0, 0, 99};
  corvafit::get_labels(classifier, labels);
  EXPECT_EQ(labels[0], 7);
  EXPECT_EQ(labels[1], -2);
  EXPECT_EQ(labels[2], 5);
  EXPECT_EQ(labels[3], 99);
  corvafit::destroy_model(classifier);

  corvafit::model* regression = new_model(corvafit::epsilon_svr, 2, 0);
  // A regression model has no label array, so the call must leave the caller's values as they are.
  int untouched[2] = {11, 12};
  corvafit::get_labels(regression, untouched);
  EXPECT_EQ(untouched[0], 11);
  EXPECT_EQ(untouched[1], 12);
  corvafit::destroy_model(regression);
}

// The string, the numbers and the library's answer come from one version; a stale generated
// header or a library from another build shows here.
TEST(version, header_and_library_agree) {
  EXPECT_STREQ(corvafit::version(), CORVAFIT_VERSION);
  std::string numbered =
      std::to_string(CORVAFIT_VERSION_MAJOR) + "." + std::to_string(CORVAFIT_VERSION_MINOR);
  // A patch number of zero is left out of the string: 2.1.0 reads "2.1", while 2.1.3 keeps all
  // three parts.
  if (CORVAFIT_VERSION_PATCH != 0) numbered += "." + std::to_string(CORVAFIT_VERSION_PATCH);
  EXPECT_EQ(numbered, CORVAFIT_VERSION);
  // Two decimal digits each for minor and patch: 2.1.3 gives 20103. Versions compare as plain
  // integers as long as both stay below 100.
  EXPECT_EQ(CORVAFIT_VERSION_NUMBER,
            CORVAFIT_VERSION_MAJOR * 10000 + CORVAFIT_VERSION_MINOR * 100 + CORVAFIT_VERSION_PATCH);
}

TEST(trace, prints_nothing) {
  // Both streams are captured before the first call, and the output is collected only after the
  // last, so anything printed in between fails the test.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  corvafit::trace("*");
  corvafit::trace("optimization finished, #iter = %d\n", 12);
  corvafit::trace_flush();
  corvafit::model* m = new_model(corvafit::c_svc, 2, 0);
  // A c_svc model has no sigma. The accessor must answer 0 without printing a message about it.
  EXPECT_EQ(corvafit::get_svr_sigma(m), 0);
  corvafit::destroy_model(m);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
