// Metrics of predictions: hand-computed fixtures, the held-out scores that cross-validation
// keeps for them, and --metrics of the programs against the prediction file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/cv_report.h"
#include "common/metrics.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Compares exactly, except that two NaNs count as equal. The tables use NaN for an undefined
// figure, and a plain == would reject it even where it is expected.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// One row of the classification table. The vectors precision, recall and f1 run parallel to
// classes, so entry k of each belongs to classes[k]. Accuracy is a percentage (0 to 100), while
// the other figures are fractions.
struct classification_case {
  const char* what;
  std::vector<double> targets;
  std::vector<double> predicted;
  std::vector<double> classes;
  std::vector<double> precision, recall, f1;
  double macro_f1, balanced_accuracy, accuracy;
};

// Checks each per-class figure and the three averages against values worked out by hand. In the
// last case class -1 is predicted twice and is right once, so its precision is 0.5 and its recall
// 1, which gives an F1 of 2 * 0.5 * 1 / 1.5 = 2/3. Class 3 has the two values swapped and the same
// F1. Balanced accuracy is the mean recall, (1 + 0.5) / 2 = 0.75.
TEST(metrics, classification_table) {
  const double nan = NAN;
  const classification_case cases[] = {
      {"perfect", {1, 1, 2, 2}, {1, 1, 2, 2}, {1, 2}, {1, 1}, {1, 1}, {1, 1}, 1, 1, 100},
      // Class 3 is never predicted: its precision is undefined, its F1 is 0.
      {"class never predicted",
       {1, 1, 2, 3},
       {1, 2, 2, 2},
       {1, 2, 3},
       {1, 1.0 / 3, nan},
       {0.5, 1, 0},
       {2.0 / 3, 0.5, 0},
       (2.0 / 3 + 0.5 + 0) / 3,
       0.5,
       50},
      // A predicted label that never occurs: undefined recall, left out of balanced accuracy.
      {"label only predicted",
       {1, 1},
       {1, 5},
       {1, 5},
       {1, 0},
       {0.5, nan},
       {2.0 / 3, 0},
       1.0 / 3,
       0.5,
       50},
      {"ascending classes whatever the order",
       {3, -1, 3},
       {-1, -1, 3},
       {-1, 3},
       {0.5, 1},
       {1, 0.5},
       {2.0 / 3, 2.0 / 3},
       2.0 / 3,
       0.75,
       200.0 / 3},
  };
  for (const classification_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Classes, scores and score width stay at their defaults here, which stands for a prediction
    // that kept labels and nothing else. The pointers set below borrow the vectors of the case,
    // which outlive the call.
    corvafit::scored_predictions in;
    in.targets = c.targets.data();
    in.predicted = c.predicted.data();
    in.count = static_cast<int>(c.targets.size());
    const corvafit::classification_metrics m = corvafit::classify_metrics(in);
    EXPECT_EQ(m.classes, c.classes);
    // The loop below indexes by the expected size, so a wrong number of classes has to end the
    // test before an element is read.
    ASSERT_EQ(m.precision.size(), c.precision.size());
    for (size_t k = 0; k < c.precision.size(); ++k) {
      // Precision and recall go through same() because either can be NaN, which EXPECT_DOUBLE_EQ
      // would report as a failure. F1 needs no such care: the table expects 0 for a class whose
      // precision or recall is undefined.
      EXPECT_TRUE(same(m.precision[k], c.precision[k])) << k << ": " << m.precision[k];
      EXPECT_TRUE(same(m.recall[k], c.recall[k])) << k << ": " << m.recall[k];
      EXPECT_DOUBLE_EQ(m.f1[k], c.f1[k]) << k;
    }
    // The two averages treat undefined classes differently. For the label that is only predicted,
    // macro F1 still divides by both classes, (2/3 + 0) / 2 = 1/3, while balanced accuracy skips
    // the undefined recall and stays at 0.5 instead of dropping to 0.25.
    EXPECT_DOUBLE_EQ(m.macro_f1, c.macro_f1);
    EXPECT_DOUBLE_EQ(m.balanced_accuracy, c.balanced_accuracy);
    EXPECT_DOUBLE_EQ(m.accuracy, c.accuracy);
    // Without scores there is nothing to rank or to take a logarithm of, so both flags must be off
    // and readers must not use the two figures.
    EXPECT_FALSE(m.has_auc);
    EXPECT_FALSE(m.has_log_loss);
  }
}

// Pins the layout of the matrix: row by row in ascending class order, with the true class choosing
// the row and the predicted class the column. The data are deliberately asymmetric, so a
// transposed matrix would fail.
TEST(metrics, confusion_matrix_rows_are_true_classes) {
  const std::vector<double> t = {1, 1, 2, 3}, p = {1, 2, 2, 2};
  corvafit::scored_predictions in;
  in.targets = t.data();
  in.predicted = p.data();
  in.count = 4;
  const corvafit::classification_metrics m = corvafit::classify_metrics(in);
  // Class 1 is predicted once as 1 and once as 2, giving the row 1 1 0. The single instances of
  // classes 2 and 3 are both predicted as 2, giving 0 1 0 twice.
  EXPECT_EQ(m.confusion, (std::vector<long long>{1, 1, 0, 0, 1, 0, 0, 1, 0}));
  const std::string text = corvafit::format_metrics(m);
  // The printed row starts with its class label, so this is class 3 followed by its counts 0 1 0.
  // The column widths are part of what is checked.
  EXPECT_NE(text.find("    3     0     1     0\n"), std::string::npos) << text;
  // Class 3 is never predicted and has no precision, so the text has to hold a marker for an
  // undefined figure.
  EXPECT_NE(text.find("n/a"), std::string::npos) << text;
}

// The area equals the share of positive-negative pairs in which the positive scores higher, with a
// tie worth one half. In the first case 0.9 beats 0.8 and 0.6, and 0.7 beats 0.6 but loses to 0.8,
// so 3 of 4 pairs are won. With one class only, or no instance, there are no pairs and the result
// is NaN.
TEST(metrics, roc_auc_table) {
  const double inf = INFINITY;
  struct auc_case {
    const char* what;
    std::vector<double> scores;
    std::vector<bool> positive;
    double expected;
  };
  const auc_case cases[] = {
      {"three of four pairs", {0.9, 0.8, 0.7, 0.6}, {true, false, true, false}, 0.75},
      {"a tie counts half", {1, 1, 0}, {true, false, false}, 0.75},
      {"all tied", {2, 2, 2, 2}, {true, false, true, false}, 0.5},
      {"reversed", {0, 1, 2}, {true, false, false}, 0},
      {"infinities rank as numbers", {inf, -inf, 0}, {true, false, true}, 1},
      {"not-a-number below every number", {NAN, 1}, {true, false}, 0},
      {"one class only", {1, 2}, {true, true}, NAN},
      {"no instance", {}, {}, NAN},
  };
  for (const auc_case& c : cases) {
    SCOPED_TRACE(c.what);
    const double auc = corvafit::roc_auc(c.scores, c.positive);
    // An exact comparison is possible because the expected areas, 0, 0.5, 0.75 and 1, are all
    // exact in binary.
    EXPECT_TRUE(same(auc, c.expected)) << auc;
  }
}

// The same score matrix feeds both figures, but they treat the label 9, which is not among the
// model's classes, differently: the log loss charges it as a certain mistake and still divides by
// all 5 instances, while the AUC drops the instance.
TEST(metrics, log_loss_and_auc_from_probabilities) {
  // Probabilities of classes 2 and 7 (in that order), one row per instance.
  const std::vector<double> targets = {2, 7, 2, 7, 9};
  const std::vector<double> predicted = {2, 7, 7, 2, 2};
  const std::vector<double> scores = {0.8, 0.2, 0.4, 0.6, 0.0, 1.0, 1.0, 0.0, 0.5, 0.5};
  corvafit::scored_predictions in;
  in.targets = targets.data();
  in.predicted = predicted.data();
  in.count = 5;
  // This order gives the columns of scores their meaning: column 0 belongs to class 2 and column 1
  // to class 7. The first entry is also the positive class of the AUC.
  in.classes = {2, 7};
  in.score_width = 2;
  // This flag tells probabilities from decision values. Without it the scores could be ranked but
  // would give no log loss, as the next test shows.
  in.probabilities = true;
  in.scores = scores.data();
  const corvafit::classification_metrics m = corvafit::classify_metrics(in);
  ASSERT_TRUE(m.has_log_loss);
  // A certain mistake and an unknown class cost ln(1e15) each, not infinity.
  const double expected =
      (-std::log(0.8) - std::log(0.6) - std::log(1e-15) - std::log(1e-15) - std::log(1e-15)) / 5;
  // The sum is about 0.223 + 0.511 + 3 * 34.539 = 104.35, so the mean is near 20.87. The tolerance
  // leaves room for a different order of summation.
  EXPECT_NEAR(m.log_loss, expected, 1e-12);
  ASSERT_TRUE(m.has_auc);
  // Class 9 is left out; scores of class 2: 0.8, 0.0 (positives), 0.4, 1.0 (negatives).
  EXPECT_DOUBLE_EQ(m.auc, 0.25);
}

// One decision value per instance is enough to rank, but it is not a probability, so no log loss
// may be reported. A larger value speaks for the first entry of classes, here 1.
TEST(metrics, decision_values_give_auc_not_log_loss) {
  const std::vector<double> targets = {1, -1, 1};
  const std::vector<double> predicted = {1, -1, -1};
  const std::vector<double> scores = {2.5, -1, -0.5};
  corvafit::scored_predictions in;
  in.targets = targets.data();
  in.predicted = predicted.data();
  in.count = 3;
  in.classes = {1, -1};
  in.score_width = 1;
  in.scores = scores.data();
  const corvafit::classification_metrics m = corvafit::classify_metrics(in);
  EXPECT_TRUE(m.has_auc);
  // The third instance is misclassified, yet the area is 1: the AUC looks at the order of the
  // scores and not at their sign, and both positives (2.5 and -0.5) lie above the single negative
  // (-1).
  EXPECT_DOUBLE_EQ(m.auc, 1.0);
  EXPECT_FALSE(m.has_log_loss);
}

// In the first case the only error is 3 against 5, so the squared errors sum to 4 and the absolute
// errors to 2, each divided by 3. The targets have mean 8/3 and a squared spread of 30 - 64/3 =
// 78/9, which is the divisor in R^2. A constant target has spread 0 and leaves R^2 undefined.
TEST(metrics, regression_table) {
  struct regression_case {
    const char* what;
    std::vector<double> predicted, targets;
    double mse, mae, r2;
  };
  const regression_case cases[] = {
      {"hand sums", {1, 2, 3}, {1, 2, 5}, 4.0 / 3, 2.0 / 3, 1 - 4.0 / (78.0 / 9)},
      {"exact fit", {0.5, -2}, {0.5, -2}, 0, 0, 1},
      {"constant target: R^2 undefined", {1, 2}, {3, 3}, 2.5, 1.5, NAN},
      {"no instance", {}, {}, NAN, NAN, NAN},
  };
  for (const regression_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Predictions come first and targets second. Swapping them would leave both error figures
    // unchanged and show up in R^2 alone, as its spread is taken from the targets.
    const corvafit::regression_metrics m = corvafit::regress_metrics(
        c.predicted.data(), c.targets.data(), static_cast<int>(c.targets.size()));
    // same() has to come first for the undefined cases, because a difference of NaNs is never
    // below the tolerance.
    EXPECT_TRUE(same(m.mse, c.mse) || std::fabs(m.mse - c.mse) < 1e-15) << m.mse;
    EXPECT_TRUE(same(m.mae, c.mae) || std::fabs(m.mae - c.mae) < 1e-15) << m.mae;
    EXPECT_TRUE(same(m.r2, c.r2) || std::fabs(m.r2 - c.r2) < 1e-15) << m.r2;
  }
}

// A name is judged together with the kind of model, so mse is refused for classification and
// accuracy for regression. Per-class names need a numeric label after the colon, and auc takes
// none. For refused rows the last column has no meaning and is not checked.
TEST(metrics, metric_names_and_directions) {
  struct name_case {
    const char* name;
    bool regression;
    bool accepted;
    bool higher_is_better;
  };
  const name_case cases[] = {
      {"accuracy", false, true, true},
      {"macro_f1", false, true, true},
      {"balanced_accuracy", false, true, true},
      {"auc", false, true, true},
      {"log_loss", false, true, false},
      {"recall:2", false, true, true},
      {"precision:-1", false, true, true},
      {"f1:3", false, true, true},
      {"mse", true, true, false},
      {"mae", true, true, false},
      {"r2", true, true, true},
      {"squared_correlation", true, true, true},
      {"recall", false, false, false},
      {"recall:x", false, false, false},
      {"auc:1", false, false, false},
      {"mse", false, false, false},
      {"accuracy", true, false, false},
      {"rmse", true, false, false},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    corvafit::metric_choice choice;
    std::string error;
    EXPECT_EQ(corvafit::choose_metric(c.name, c.regression, choice, error), c.accepted) << error;
    if (c.accepted) {
      EXPECT_EQ(choice.higher_is_better, c.higher_is_better);
    } else {
      // The message has to repeat the name as it was given, so that a user can see which argument
      // was wrong.
      EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
  }
}

// A two-class set whose classes overlap, so that held-out scores are not all extreme.
corvafit::problem two_classes(std::vector<std::vector<corvafit::sparse_entry>>& store,
                              std::vector<const corvafit::sparse_entry*>& rows,
                              std::vector<double>& y, int count) {
  // The fixed seed gives the same set on every call, so the tests that share this helper stay
  // repeatable.
  test_support::splitmix64 random(41);
  // The outer vector gets its full size before the row pointers are taken below. Growing it later
  // could move the storage and would make that scheme fragile.
  store.assign(static_cast<size_t>(count), {});
  rows.clear();
  y.clear();
  for (int i = 0; i < count; ++i) {
    const double a = random.uniform(-1, 1), b = random.uniform(-1, 1);
    // Each row ends with an entry of index -1, which marks its end, since the row pointers carry
    // no length.
    store[static_cast<size_t>(i)] = {{1, a}, {2, b}, {-1, 0}};
    // The noise term of up to 0.4 in either direction makes the classes overlap near the boundary.
    // The labels 4 and -3 are neither consecutive nor the usual 1 and -1, so code that confuses a
    // label with a class position is caught.
    y.push_back(a + 0.6 * b + 0.4 * random.uniform(-1, 1) > 0 ? 4 : -3);
    rows.push_back(store[static_cast<size_t>(i)].data());
  }
  // The result borrows all three vectors, so the caller has to keep store, rows and y alive and
  // unchanged while the problem is in use. The pointers are taken after the last push_back, which
  // could otherwise reallocate.
  return corvafit::problem{count, y.data(), rows.data()};
}

// The scores agree with the predictions they came with: a decision value is positive exactly
// where the first class is predicted, and the predicted class has the largest probability.
TEST(cv_scores, agree_with_the_predictions) {
  std::vector<std::vector<corvafit::sparse_entry>> store;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> y;
  const corvafit::problem prob = two_classes(store, rows, y, 160);
  for (int probability : {0, 1}) {
    SCOPED_TRACE(probability);
    corvafit::train_params params = test_support::default_params();
    params.gamma = 0.5;
    params.probability = probability;
    params.ratio = 0.2;
    // The generator is reset to the same seed before each of the two runs. Without that they could
    // split the folds differently, and the comparison of predictions would say nothing about the
    // scores.
    corvafit::set_random_seed(1);
    corvafit::cv_outcome out;
    corvafit::cross_validate_scored(prob, params, 4, out);
    std::vector<double> plain(160);
    corvafit::set_random_seed(1);
    corvafit::cross_validate(prob, params, 4, plain.data());
    EXPECT_EQ(out.predictions, plain);
    // The classes follow their order of appearance in the data, not their numeric order: the label
    // of the first instance comes first, whichever of 4 and -3 it is.
    ASSERT_EQ(out.score_classes, (std::vector<double>{y[0], y[0] == 4 ? -3.0 : 4.0}));
    // Two classes need one decision value per instance but two probabilities. The size check that
    // follows protects the pointer arithmetic in the loop.
    ASSERT_EQ(out.score_width, probability ? 2 : 1);
    ASSERT_EQ(out.scores.size(), 160u * out.score_width);
    int finite = 0;
    for (int i = 0; i < 160; ++i) {
      const double* s = out.scores.data() + i * out.score_width;
      const bool first = out.predictions[i] == out.score_classes[0];
      if (probability) {
        EXPECT_NEAR(s[0] + s[1], 1.0, 1e-12) << i;
        EXPECT_EQ(s[0] > s[1], first) << i;
      } else {
        // A value of exactly 0 counts for the second class.
        EXPECT_EQ(s[0] > 0, first) << i << ": " << s[0];
        finite += std::isfinite(s[0]);
      }
    }
    if (!probability) {
      // An infinite value has a sign too and would pass the check above, so more than half of the
      // 160 scores must be finite for the agreement to mean something.
      EXPECT_GT(finite, 80);
    }
  }
}

// Items run in slices (as the grid and MPI ranks run them) keep the same scores.
TEST(cv_scores, items_in_slices_as_whole) {
  std::vector<std::vector<corvafit::sparse_entry>> store;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> y;
  const corvafit::problem prob = two_classes(store, rows, y, 90);
  corvafit::train_params params = test_support::default_params();
  params.gamma = 1;
  const std::vector<corvafit::cv_point> points = {{1, 1, 0.1}, {4, 1, 0.3}};
  corvafit::set_random_seed(1);
  // The plan is made right after seeding, and the whole runs below reseed with the same value, so
  // both sides start from the same random state.
  corvafit::cv_plan* plan = corvafit::create_cv_plan(prob, params, 5, points.data(), 2);
  const long long items = corvafit::cv_item_count(plan);
  // Seven items per slice need not match the folds or the points, so slices can cut across both,
  // and the last one may be shorter. Results are stored slice by slice, and outcomes are read only
  // after the loop has stored them all.
  for (long long begin = 0; begin < items; begin += 7) {
    const long long end = std::min(items, begin + 7);
    std::vector<corvafit::cv_item_result> results(static_cast<size_t>(end - begin));
    corvafit::cv_run_items(plan, begin, end, results.data());
    corvafit::cv_store_results(plan, begin, end, results.data());
  }
  for (int k = 0; k < 2; ++k) {
    corvafit::cv_outcome sliced;
    corvafit::cv_point_outcome(plan, k, sliced);
    corvafit::train_params p = params;
    // The two points differ in C and ratio, so those are the settings that turn the shared
    // parameters into the ones for point k.
    p.C = points[k].C;
    p.ratio = points[k].ratio;
    corvafit::set_random_seed(1);
    corvafit::cv_outcome whole;
    corvafit::cross_validate_scored(prob, p, 5, whole);
    EXPECT_EQ(sliced.predictions, whole.predictions) << k;
    ASSERT_EQ(sliced.scores.size(), whole.scores.size());
    // Comparing bit patterns is stricter than ==: it tells 0 from -0 and accepts equal NaNs, so
    // slicing may not change even the last digit.
    for (size_t i = 0; i < whole.scores.size(); ++i)
      EXPECT_EQ(test_support::bits(sliced.scores[i]), test_support::bits(whole.scores[i])) << i;
  }
  corvafit::destroy_cv_plan(plan);
}

// --- the programs --------------------------------------------------------------------------

std::string two_class_file(int count, uint64_t seed) {
  // Different seeds give different draws from the same rule, which is how the tests below get a
  // training and a test file that belong together.
  test_support::splitmix64 random(seed);
  std::ostringstream s;
  s.precision(6);
  for (int i = 0; i < count; ++i) {
    const double a = random.uniform(-1, 1), b = random.uniform(-1, 1);
    s << (a - 0.5 * b + 0.5 * random.uniform(-1, 1) > 0 ? 1 : 2) << " 1:" << a << " 2:" << b
      << "\n";
  }
  return s.str();
}

// The figure after "name: " in text.
double figure(const std::string& text, const std::string& name) {
  // Returns NaN when the name does not occur, which the tests below use to mean "not reported". A
  // name followed by text that is no number gives 0 instead, because strtod converts nothing
  // there.
  const size_t at = text.find(name + ": ");
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// From the prediction file ("labels a b", then "label p_a p_b" per instance) and the test
// file's labels: the ROC AUC of the first class and the log loss, computed pair by pair.
void expect_auc_and_log_loss_of_file(const fs::path& predictions, const fs::path& test,
                                     const std::string& report) {
  std::istringstream file(test_support::slurp(predictions));
  std::istringstream truth(test_support::slurp(test));
  std::string word;
  double first = 0, second = 0;
  // The header fixes which class owns the first probability column, so the check does not assume
  // that it is class 1.
  file >> word >> first >> second;
  std::vector<double> p_first, label;
  std::string line;
  // Line i of the test file goes with the i-th triple of the prediction file, so the two are read
  // in step. strtod stops after the label and ignores the features.
  while (std::getline(truth, line)) {
    double predicted = 0, a = 0, b = 0;
    file >> predicted >> a >> b;
    p_first.push_back(a);
    label.push_back(std::strtod(line.c_str(), nullptr));
  }
  double wins = 0, pairs = 0, loss = 0;
  for (size_t i = 0; i < label.size(); ++i) {
    // With two classes the second probability is 1 minus the first, so storing one column is
    // enough. The clamp on the next line keeps log away from 0, with the same 1e-15 as the fixture
    // above.
    const double p_true = label[i] == first ? p_first[i] : 1 - p_first[i];
    loss -= std::log(std::min(std::max(p_true, 1e-15), 1 - 1e-15));
    if (label[i] != first) continue;
    for (size_t j = 0; j < label.size(); ++j) {
      if (label[j] == first) continue;
      pairs += 1;
      // Each instance of the first class meets each one of the other class: 1 for a higher
      // probability, 0.5 for a tie and 0 otherwise. This takes quadratic time but is independent
      // of any ranking code.
      wins += p_first[i] > p_first[j] ? 1 : p_first[i] == p_first[j] ? 0.5 : 0;
    }
  }
  // The comparison is between figures read back from text, so the tolerance leaves room for
  // rounding in print.
  EXPECT_NEAR(figure(report, "ROC AUC"), wins / pairs, 1e-5) << report;
  EXPECT_NEAR(figure(report, "log loss"), loss / static_cast<double>(label.size()), 1e-5) << report;
}

TEST(metrics_cli, auc_and_log_loss_equal_the_prediction_file) {
  test_support::temp_dir dir("/tmp/corvafit-metrics-");
  ASSERT_FALSE(dir.path.empty());
  test_support::spill(dir.path / "train", two_class_file(200, 3));
  test_support::spill(dir.path / "test", two_class_file(150, 4));
  const std::string trainer = CORVAFIT_BIN, predictor = CORVAFIT_PREDICT_BIN;
  // Probabilities have to be asked for in training as well as in prediction, hence -b 1 in both
  // commands.
  ASSERT_EQ(test_support::run_in(dir.path, trainer + " -b 1 train m").code, 0);
  const test_support::shell_result r =
      test_support::run_in(dir.path, predictor + " --metrics -b 1 test m out");
  ASSERT_EQ(r.code, 0) << r.err;
  // The plain summary comes first, unchanged.
  const test_support::shell_result plain =
      test_support::run_in(dir.path, predictor + " -b 1 test m out");
  ASSERT_EQ(plain.code, 0) << plain.err;
  // The added figures may only follow the summary, so the plain output has to be an exact prefix.
  EXPECT_EQ(r.out.substr(0, plain.out.size()), plain.out);
  // The run without --metrics has written out again by now, so this compares its probabilities
  // with the report of the first run. Both runs therefore have to give the same predictions.
  expect_auc_and_log_loss_of_file(dir.path / "out", dir.path / "test", r.out);

  const std::string local = CORVAFIT_LOCAL_BIN;
  const test_support::shell_result l =
      test_support::run_in(dir.path, local + " --metrics -b 1 train test local_out");
  ASSERT_EQ(l.code, 0) << l.err;
  expect_auc_and_log_loss_of_file(dir.path / "local_out", dir.path / "test", l.out);
  // Without probabilities the local models give the labels' metrics only.
  const test_support::shell_result labels =
      test_support::run_in(dir.path, local + " --metrics train test");
  ASSERT_EQ(labels.code, 0) << labels.err;
  EXPECT_FALSE(std::isnan(figure(labels.out, "macro F1"))) << labels.out;
  EXPECT_TRUE(std::isnan(figure(labels.out, "ROC AUC"))) << labels.out;
}

// Without probabilities the two-class prediction comes from the decision value kept for the
// AUC: the output file must not change.
TEST(metrics_cli, predict_file_unchanged_by_metrics) {
  test_support::temp_dir dir("/tmp/corvafit-metrics-");
  ASSERT_FALSE(dir.path.empty());
  test_support::spill(dir.path / "train", two_class_file(200, 6));
  test_support::spill(dir.path / "test", two_class_file(300, 7));
  const std::string trainer = CORVAFIT_BIN, predictor = CORVAFIT_PREDICT_BIN;
  ASSERT_EQ(test_support::run_in(dir.path, trainer + " -c 100 train m").code, 0);
  const test_support::shell_result plain = test_support::run_in(dir.path, predictor + " test m a");
  // Here --metrics stands after the file names, unlike in the other tests, so this also checks
  // that the predictor accepts it there.
  const test_support::shell_result with =
      test_support::run_in(dir.path, predictor + " test m b --metrics");
  ASSERT_EQ(with.code, 0) << with.err;
  EXPECT_EQ(test_support::slurp(dir.path / "a"), test_support::slurp(dir.path / "b"));
  EXPECT_EQ(with.out.substr(0, plain.out.size()), plain.out);
  // The decision value is enough for the AUC, but a log loss needs probabilities, which this model
  // was not trained for.
  EXPECT_FALSE(std::isnan(figure(with.out, "ROC AUC"))) << with.out;
  EXPECT_TRUE(std::isnan(figure(with.out, "log loss"))) << with.out;
}

// A one-class model has no class labels: its metrics count the values it predicts, as -v does,
// and the prediction file is the one written without --metrics.
TEST(metrics_cli, one_class_model_gives_the_metrics_of_its_values) {
  test_support::temp_dir dir("/tmp/corvafit-metrics-");
  ASSERT_FALSE(dir.path.empty());
  test_support::spill(dir.path / "train", two_class_file(100, 8));
  test_support::spill(dir.path / "test", two_class_file(80, 9));
  const std::string trainer = CORVAFIT_BIN, predictor = CORVAFIT_PREDICT_BIN;
  // -s 2 trains a one-class model, so the labels 1 and 2 of the training file play no part in what
  // it can predict.
  ASSERT_EQ(test_support::run_in(dir.path, trainer + " -s 2 train m").code, 0);
  const test_support::shell_result plain = test_support::run_in(dir.path, predictor + " test m a");
  ASSERT_EQ(plain.code, 0) << plain.err;
  const test_support::shell_result with =
      test_support::run_in(dir.path, predictor + " --metrics test m b");
  ASSERT_EQ(with.code, 0) << with.err;
  EXPECT_EQ(test_support::slurp(dir.path / "a"), test_support::slurp(dir.path / "b"));
  EXPECT_EQ(with.out.substr(0, plain.out.size()), plain.out);
  // Classes -1, 1 and 2 (the test file's own labels beside the predicted -1 and 1).
  EXPECT_NE(with.out.find("confusion matrix"), std::string::npos) << with.out;
  EXPECT_FALSE(std::isnan(figure(with.out, "macro F1"))) << with.out;
  EXPECT_EQ(with.out.find("ROC AUC"), std::string::npos) << with.out;
}

// Regression's summary has the mean squared error and the squared correlation; --metrics adds
// the other figures without saying those again.
TEST(metrics_cli, regression_figures_are_said_once) {
  test_support::temp_dir dir("/tmp/corvafit-metrics-");
  ASSERT_FALSE(dir.path.empty());
  test_support::spill(dir.path / "train", two_class_file(100, 8));
  const std::string trainer = CORVAFIT_BIN, predictor = CORVAFIT_PREDICT_BIN;
  // -s 3 selects a regression, which takes the labels 1 and 2 as plain numeric targets.
  ASSERT_EQ(test_support::run_in(dir.path, trainer + " -s 3 train m").code, 0);
  const test_support::shell_result r =
      test_support::run_in(dir.path, predictor + " --metrics train m out");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    // Each search resumes one character after the last hit, so the loop moves on and ends when
    // find reports npos.
    for (size_t at = r.out.find(what); at != std::string::npos; at = r.out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("mean squared error: "), 1u) << r.out;
  EXPECT_EQ(count("squared correlation coefficient: "), 1u) << r.out;
  EXPECT_EQ(count("mean absolute error: "), 1u) << r.out;
  EXPECT_EQ(count("R^2: "), 1u) << r.out;
}

TEST(metrics_cli, cross_validation_keeps_standard_output_alone) {
  test_support::temp_dir dir("/tmp/corvafit-metrics-");
  ASSERT_FALSE(dir.path.empty());
  test_support::spill(dir.path / "train", two_class_file(120, 5));
  const std::string trainer = CORVAFIT_BIN;
  // The list covers classification with and without probabilities, regression, and the --global
  // runs, since each has to keep its standard output free of the extra figures.
  for (const char* options :
       {"-v 4", "-v 4 -b 1", "-s 3 -v 4", "--global -v 4", "--global -v 4 -b 1"}) {
    SCOPED_TRACE(options);
    const test_support::shell_result plain =
        test_support::run_in(dir.path, trainer + " " + options + " train");
    const test_support::shell_result with =
        test_support::run_in(dir.path, trainer + " --metrics " + options + " train");
    ASSERT_EQ(with.code, 0) << with.err;
    // The extra figures go to standard error, so scripts that read standard output see the same
    // bytes with and without --metrics.
    EXPECT_EQ(with.out, plain.out);
    const bool regression = std::string(options).find("-s 3") != std::string::npos;
    if (regression) {
      // The figures of standard output are not said again.
      EXPECT_EQ(with.err.find("mean squared error"), std::string::npos) << with.err;
      EXPECT_EQ(with.err.find("squared correlation"), std::string::npos) << with.err;
      EXPECT_FALSE(std::isnan(figure(with.err, "mean absolute error"))) << with.err;
      EXPECT_FALSE(std::isnan(figure(with.err, "R^2"))) << with.err;
    } else {
      EXPECT_FALSE(std::isnan(figure(with.err, "ROC AUC"))) << with.err;
      // The log loss must be missing exactly when -b 1 is: both sides are true without
      // probabilities and false with them.
      EXPECT_EQ(std::isnan(figure(with.err, "log loss")),
                std::string(options).find("-b 1") == std::string::npos)
          << with.err;
    }
  }
}

}  // namespace
