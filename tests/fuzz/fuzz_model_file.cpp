// load_model on arbitrary bytes. Whatever it accepts must be usable for prediction and must
// survive a write and a read back; after two such round trips the text is a fixed point.
#include <cstdint>
#include <string>
#include <vector>

#include "corvafit/svm.h"
#include "fuzz_common.h"

namespace {

// Feeds the input to load_model as a file and, if a model comes back, predicts with it and then
// writes and reads it twice more. The chain is input, loaded, first file, reread, second file,
// again, third file. The loaded model and the reread one are compared by structure, while the
// second and third files are compared as text. Each broken requirement aborts the process, so the
// models are released only on the path where all of them hold.
bool is_classification(int type) { return type == corvafit::c_svc || type == corvafit::nu_svc; }

// The number of unordered class pairs. The cast widens before multiplying: 100000 classes give
// 4999950000 pairs, which an int cannot hold.
long long pair_count(const corvafit::model* m) {
  return static_cast<long long>(m->nr_class) * (m->nr_class - 1) / 2;
}

// The part of a model that a write and a read back keep exactly.
void require_same_shape(const corvafit::model* a, const corvafit::model* b) {
  FUZZ_REQUIRE(a->params.svm_type == b->params.svm_type);
  FUZZ_REQUIRE(a->params.kernel_type == b->params.kernel_type);
  FUZZ_REQUIRE(a->nr_class == b->nr_class);
  FUZZ_REQUIRE(a->total_sv == b->total_sv);
  // Both pointers must be null or both set. The loop below relies on this when it tests only a's
  // pointer before reading from b.
  FUZZ_REQUIRE((a->label == nullptr) == (b->label == nullptr));
  FUZZ_REQUIRE((a->nr_sv == nullptr) == (b->nr_sv == nullptr));
  FUZZ_REQUIRE((a->probA == nullptr) == (b->probA == nullptr));
  FUZZ_REQUIRE((a->probB == nullptr) == (b->probB == nullptr));
  for (int c = 0; c < a->nr_class; ++c) {
    if (a->label != nullptr) FUZZ_REQUIRE(a->label[c] == b->label[c]);
    if (a->nr_sv != nullptr) FUZZ_REQUIRE(a->nr_sv[c] == b->nr_sv[c]);
  }
  for (int i = 0; i < a->total_sv; ++i) {
    const corvafit::sparse_entry* x = a->SV[i];
    const corvafit::sparse_entry* y = b->SV[i];
    // If b's row is shorter, its -1 meets a real index of a and the check stops there, so y never
    // runs past its terminator. Values are not compared, only indices.
    for (; x->feature_index != -1; ++x, ++y) FUZZ_REQUIRE(x->feature_index == y->feature_index);
    FUZZ_REQUIRE(y->feature_index == -1);
  }
}

void exercise_prediction(const corvafit::model* m) {
  FUZZ_REQUIRE(m->owns_vectors == 1);
  FUZZ_REQUIRE(m->rho != nullptr);
  if (is_classification(m->params.svm_type)) {
    FUZZ_REQUIRE(m->label != nullptr);
    FUZZ_REQUIRE(m->nr_sv != nullptr);
  }
  const corvafit::sparse_entry empty[] = {{-1, 0}};
  // Squaring 1e300 overflows to infinity and squaring -1e-300 underflows to zero, so kernels meet
  // both extremes.
  const corvafit::sparse_entry wide[] = {{1, 1e300}, {2, -1e-300}, {7, 3}, {1000, 0.5}, {-1, 0}};
  std::vector<const corvafit::sparse_entry*> queries{empty, wide};
  for (int i = 0; i < m->total_sv && i < 4; ++i) queries.push_back(m->SV[i]);

  const long long pairs = pair_count(m);
  // With fewer than two classes there are no pairs, yet the buffer keeps one element so that there
  // is room for a single value.
  std::vector<double> values(pairs > 0 ? pairs : 1);
  std::vector<double> estimates(m->nr_class > 0 ? m->nr_class : 1);
  for (const corvafit::sparse_entry* x : queries) {
    corvafit::decision_values(m, x, values.data());
    const double answer = corvafit::predict(m, x);
    const double probable = corvafit::predict_probability(m, x, estimates.data());
    if (is_classification(m->params.svm_type)) {
      bool known = false;
      bool known_probable = false;
      for (int c = 0; c < m->nr_class; ++c) {
        known = known || answer == m->label[c];
        known_probable = known_probable || probable == m->label[c];
      }
      // A NaN answer equals no label, so it fails here too.
      FUZZ_REQUIRE(known);
      FUZZ_REQUIRE(known_probable);
    } else if (m->params.svm_type == corvafit::one_class) {
      FUZZ_REQUIRE(answer == 1 || answer == -1);
    }
  }
  if (m->label != nullptr) {
    std::vector<int> labels(m->nr_class);
    corvafit::get_labels(m, labels.data());
  }
  corvafit::get_svr_sigma(m);
  corvafit::has_probability_model(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input_path = fuzz::scratch_path("in.model");
  static const std::string first_path = fuzz::scratch_path("first.model");
  static const std::string second_path = fuzz::scratch_path("second.model");
  static const std::string third_path = fuzz::scratch_path("third.model");
  fuzz::write_file(input_path, data, size);

  corvafit::model* loaded = corvafit::load_model(input_path.c_str());
  // Refusing the input is a normal outcome, not a finding.
  if (loaded == nullptr) return 0;
  exercise_prediction(loaded);

  FUZZ_REQUIRE(corvafit::save_model(first_path.c_str(), loaded) == 0);
  corvafit::model* reread = corvafit::load_model(first_path.c_str());
  FUZZ_REQUIRE(reread != nullptr);
  require_same_shape(loaded, reread);

  // A number that came from text reads back as itself once written again (whether the first
  // write's digits were coarser or finer than the double), so the second and third writes agree.
  FUZZ_REQUIRE(corvafit::save_model(second_path.c_str(), reread) == 0);
  corvafit::model* again = corvafit::load_model(second_path.c_str());
  FUZZ_REQUIRE(again != nullptr);
  FUZZ_REQUIRE(corvafit::save_model(third_path.c_str(), again) == 0);
  FUZZ_REQUIRE(fuzz::read_file(second_path) == fuzz::read_file(third_path));

  corvafit::destroy_model(again);
  corvafit::destroy_model(reread);
  corvafit::destroy_model(loaded);
  return 0;
}
