// Trains, saves, loads and predicts through the installed header and library alone.
#include <corvafit/svm.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Other code in this file assumes three classes: main compares labels[0] to labels[2] with 1, 2, 3
// and sums estimates[0] to estimates[2], so a new value here means editing those checks too.
constexpr int class_count = 3;
constexpr int per_class = 20;
constexpr int feature_count = 2;

// Instances scattered around one centre per class, the same on every machine.
struct instances {
  // Owns the storage that rows points into. Moving the struct keeps those pointers good, but a
  // copy's rows would still point into the original's entries.
  std::vector<corvafit::sparse_entry> entries;
  std::vector<double> targets;
  std::vector<const corvafit::sparse_entry*> rows;
};

instances generate() {
  instances data;
  // A linear congruential generator whose unsigned arithmetic wraps modulo 2^64. The top 53 bits
  // divided by 2^53 convert exactly to a double in [0, 1), so no platform's random library affects
  // the data.
  uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / 9007199254740992.0;  // 2^53
  };
  const int count = class_count * per_class;
  data.entries.reserve(count * (feature_count + 1));
  for (int i = 0; i < count; ++i) {
    // Labels cycle 0, 1, 2, so each class gets exactly per_class instances and the first three
    // rows already show every class.
    int label = i % class_count;
    for (int f = 0; f < feature_count; ++f) {
      // The centres are (1, -1) for label 0, (-1, 2) for label 1 and (3, -1) for label 2. The
      // noise stays within 0.3 of them, so the classes never overlap and the accuracy thresholds
      // in main leave ample room.
      double centre = f == label % feature_count ? 1.0 + label : -1.0;
      data.entries.push_back({f + 1, centre + 0.6 * (uniform() - 0.5)});
    }
    // Index -1 ends a row; feature indices start at 1. Each row therefore takes feature_count + 1
    // entries, the stride used for the row pointers below.
    data.entries.push_back({-1, 0.0});
    data.targets.push_back(label + 1);
  }
  // Row addresses are taken only once entries is complete, since a push_back that reallocates
  // would leave earlier pointers dangling.
  for (int i = 0; i < count; ++i) data.rows.push_back(&data.entries[i * (feature_count + 1)]);
  return data;
}

corvafit::train_params classifier_params() {
  corvafit::train_params params{};
  params.svm_type = corvafit::c_svc;
  params.kernel_type = corvafit::rbf;
  params.degree = 3;
  params.gamma = 0.5;
  params.coef0 = 0;
  params.cache_size = 10;
  params.eps = 0.001;
  params.C = 10;
  params.nu = 0.5;
  params.p = 0.1;
  params.shrinking = 1;
  // The probability checks in main depend on this; main clears it again before cross-validation.
  params.probability = 1;
  params.ratio = 0.5;
  return params;
}

int failures = 0;

// Counts a failure and carries on, so one run can report several; main turns the count into the
// exit status.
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
  // A program built against one release and run with another library would see the two differ.
  check(std::strcmp(corvafit::version(), CORVAFIT_VERSION) == 0,
        "the library's version differs from its header's");
  instances data = generate();
  corvafit::problem prob{static_cast<int>(data.targets.size()), data.targets.data(),
                         data.rows.data()};
  corvafit::train_params params = classifier_params();

  // Owners release what the library hands out: no destroy_* below.
  corvafit::status status;
  const corvafit::model_owner trained = corvafit::train(prob, params, status);
  if (!trained) {
    std::fprintf(stderr, "downstream: no model: %s\n", status.message.c_str());
    return 1;
  }
  check(corvafit::save_model(argv[1], trained.get()) == 0, "save_model failed");
  const corvafit::model_owner loaded = corvafit::load(argv[1], status);
  if (!loaded) {
    std::fprintf(stderr, "downstream: the saved model does not load: %s\n", status.message.c_str());
    return 1;
  }

  // The same text without a file of the library's choosing.
  std::string text;
  check(corvafit::save_model_to_string(trained.get(), text) == 0, "save_model_to_string failed");
  std::string file_text;
  if (std::FILE* file = std::fopen(argv[1], "rb")) {
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) file_text.append(chunk, n);
    std::fclose(file);
  }
  check(!text.empty() && text == file_text, "save_model_to_string differs from save_model");
  const corvafit::model_owner from_text(corvafit::load_model_from_string(text, "model text"));
  check(static_cast<bool>(from_text), "load_model_from_string refused the model text");
  corvafit::train_params defaults = corvafit::default_params();
  check(defaults.svm_type == corvafit::c_svc && defaults.C == 1,
        "default_params are not C-SVC, C 1");

  check(corvafit::get_nr_class(loaded.get()) == class_count,
        "loaded model has the wrong class count");
  check(corvafit::has_probability_model(loaded.get()) == 1,
        "loaded model lost its probability information");
  int labels[class_count];
  corvafit::get_labels(loaded.get(), labels);
  check(labels[0] == 1 && labels[1] == 2 && labels[2] == 3, "loaded model has other labels");

  // The model file keeps 16 significant digits of the coefficients and 8 of the vectors: the
  // loaded model decides like the trained one, up to that rounding.
  int correct = 0;
  const int pairs = class_count * (class_count - 1) / 2;
  for (int i = 0; i < prob.count; ++i) {
    double before[pairs], after[pairs];
    corvafit::decision_values(trained.get(), prob.rows[i], before);
    corvafit::decision_values(loaded.get(), prob.rows[i], after);
    for (int k = 0; k < pairs; ++k)
      check(std::fabs(before[k] - after[k]) <= 1e-6 * (1 + std::fabs(before[k])),
            "decision values differ after loading");
    check(corvafit::predict(trained.get(), prob.rows[i]) ==
              corvafit::predict(loaded.get(), prob.rows[i]),
          "the loaded model predicts another label");
    double label = corvafit::predict(loaded.get(), prob.rows[i]);
    correct += label == prob.targets[i];
    double estimates[class_count];
    double probable = corvafit::predict_probability(loaded.get(), prob.rows[i], estimates);
    double sum = estimates[0] + estimates[1] + estimates[2];
    check(probable >= 1 && probable <= class_count, "probability prediction is not a label");
    check(std::fabs(sum - 1) < 1e-9, "class probabilities do not add up to 1");
  }
  check(correct >= prob.count * 9 / 10, "fewer than 90% of the training instances predicted");

  const corvafit::prepared_model_owner prepared = corvafit::prepare(*loaded, status);
  check(status.ok(), "prepare failed");
  std::vector<double> batch(prob.count);
  corvafit::predict_batch(prepared.get(), prob.count, prob.rows, batch.data());
  for (int i = 0; i < prob.count; ++i)
    check(batch[i] == corvafit::predict(loaded.get(), prob.rows[i]),
          "batch prediction differs from predict");

  std::vector<double> predictions(prob.count);
  params.probability = 0;
  corvafit::cross_validate(prob, params, 4, predictions.data());
  int cv_correct = 0;
  for (int i = 0; i < prob.count; ++i) cv_correct += predictions[i] == prob.targets[i];
  check(cv_correct >= prob.count * 3 / 4, "cross-validation accuracy below 75%");

  std::printf("trained %d classes, %d of %d correct, cross-validation %d of %d\n",
              corvafit::get_nr_class(loaded.get()), correct, prob.count, cv_correct, prob.count);
  return failures == 0 ? 0 : 1;
}
