// Trains, saves, loads and predicts through the installed header and library alone.
#include <corvafit/svm.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int class_count = 3;
constexpr int per_class = 20;
constexpr int feature_count = 2;

// Instances scattered around one centre per class, the same on every machine.
struct instances {
  std::vector<svm::sparse_entry> entries;
  std::vector<double> targets;
  std::vector<const svm::sparse_entry*> rows;
};

instances generate() {
  instances data;
  uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  const int count = class_count * per_class;
  data.entries.reserve(count * (feature_count + 1));
  for (int i = 0; i < count; ++i) {
    int label = i % class_count;
    for (int f = 0; f < feature_count; ++f) {
      double centre = f == label % feature_count ? 1.0 + label : -1.0;
      data.entries.push_back({f + 1, centre + 0.6 * (uniform() - 0.5)});
    }
    data.entries.push_back({-1, 0.0});
    data.targets.push_back(label + 1);
  }
  for (int i = 0; i < count; ++i) data.rows.push_back(&data.entries[i * (feature_count + 1)]);
  return data;
}

svm::train_params classifier_params() {
  svm::train_params params{};
  params.svm_type = svm::c_svc;
  params.kernel_type = svm::rbf;
  params.degree = 3;
  params.gamma = 0.5;
  params.coef0 = 0;
  params.cache_size = 10;
  params.eps = 0.001;
  params.C = 10;
  params.nu = 0.5;
  params.p = 0.1;
  params.shrinking = 1;
  params.probability = 1;
  params.ratio = 0.5;
  return params;
}

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "downstream: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: downstream model_file\n");
    return 2;
  }
  instances data = generate();
  svm::problem prob{static_cast<int>(data.targets.size()), data.targets.data(), data.rows.data()};
  svm::train_params params = classifier_params();

  if (const char* refusal = svm::check_params(prob, params)) {
    std::fprintf(stderr, "downstream: settings refused: %s\n", refusal);
    return 1;
  }
  svm::model* trained = svm::train_model(prob, params);
  check(trained != nullptr, "train_model gave no model");
  if (!trained) return 1;
  check(svm::save_model(argv[1], trained) == 0, "save_model failed");
  svm::model* loaded = svm::load_model(argv[1]);
  check(loaded != nullptr, "load_model refused the saved model");
  if (!loaded) return 1;

  check(svm::get_nr_class(loaded) == class_count, "loaded model has the wrong class count");
  check(svm::has_probability_model(loaded) == 1, "loaded model lost its probability information");
  int labels[class_count];
  svm::get_labels(loaded, labels);
  check(labels[0] == 1 && labels[1] == 2 && labels[2] == 3, "loaded model has other labels");

  // The model file keeps 16 significant digits of the coefficients and 8 of the vectors: the
  // loaded model decides like the trained one, up to that rounding.
  int correct = 0;
  const int pairs = class_count * (class_count - 1) / 2;
  for (int i = 0; i < prob.count; ++i) {
    double before[pairs], after[pairs];
    svm::decision_values(trained, prob.rows[i], before);
    svm::decision_values(loaded, prob.rows[i], after);
    for (int k = 0; k < pairs; ++k)
      check(std::fabs(before[k] - after[k]) <= 1e-6 * (1 + std::fabs(before[k])),
            "decision values differ after loading");
    check(svm::predict(trained, prob.rows[i]) == svm::predict(loaded, prob.rows[i]),
          "the loaded model predicts another label");
    double label = svm::predict(loaded, prob.rows[i]);
    correct += label == prob.targets[i];
    double estimates[class_count];
    double probable = svm::predict_probability(loaded, prob.rows[i], estimates);
    double sum = estimates[0] + estimates[1] + estimates[2];
    check(probable >= 1 && probable <= class_count, "probability prediction is not a label");
    check(std::fabs(sum - 1) < 1e-9, "class probabilities do not add up to 1");
  }
  check(correct >= prob.count * 9 / 10, "fewer than 90% of the training instances predicted");

  std::vector<double> predictions(prob.count);
  params.probability = 0;
  svm::cross_validate(prob, params, 4, predictions.data());
  int cv_correct = 0;
  for (int i = 0; i < prob.count; ++i) cv_correct += predictions[i] == prob.targets[i];
  check(cv_correct >= prob.count * 3 / 4, "cross-validation accuracy below 75%");

  std::printf("trained %d classes, %d of %d correct, cross-validation %d of %d\n",
              svm::get_nr_class(loaded), correct, prob.count, cv_correct, prob.count);
  svm::destroy_model(loaded);
  svm::destroy_model(trained);
  return failures == 0 ? 0 : 1;
}
