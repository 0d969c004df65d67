// Decision values and answers of a trained or loaded model.
#include <algorithm>
#include <vector>

#include "corvafit/svm.h"
#include "kernel/kernel.h"
#include "predict/batch_predict.h"

namespace corvafit {

void decision_values(const model* m, const sparse_entry* x, double* out) {
  const train_params& params = m->params;
  if (!is_classification(params.svm_type)) {
    const double* coef = m->coef[0];
    double sum = 0;
    for (int i = 0; i < m->total_sv; ++i) sum += coef[i] * kernel_value(x, m->SV[i], params);
    out[0] = sum - m->rho[0];
    return;
  }

  const int k = m->nr_class;
  if (k < 2) return;
  // Each kernel value is shared by the k - 1 pairs of its class.
  std::vector<double> kvalue(m->total_sv);
  for (int i = 0; i < m->total_sv; ++i) kvalue[i] = kernel_value(x, m->SV[i], params);
  std::vector<int> start(k);
  for (int c = 1; c < k; ++c) start[c] = start[c - 1] + m->nr_sv[c - 1];

  int p = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j, ++p) {
      const double* coef_i = m->coef[j - 1] + start[i];
      const double* coef_j = m->coef[i] + start[j];
      const double* k_i = kvalue.data() + start[i];
      const double* k_j = kvalue.data() + start[j];
      double sum = 0;
      for (int t = 0; t < m->nr_sv[i]; ++t) sum += coef_i[t] * k_i[t];
      for (int t = 0; t < m->nr_sv[j]; ++t) sum += coef_j[t] * k_j[t];
      out[p] = sum - m->rho[p];
    }
  }
}

double predict(const model* m, const sparse_entry* x) {
  const int type = m->params.svm_type;
  if (!is_classification(type)) {
    double value = 0;
    decision_values(m, x, &value);
    if (type == one_class) return value > 0 ? 1 : -1;
    return value;
  }

  const int k = m->nr_class;
  if (k < 1) return 0;  // a model of no class has no answer; trained only from an empty set
  std::vector<double> values(static_cast<size_t>(k) * (k - 1) / 2);
  decision_values(m, x, values.data());
  std::vector<int> votes(k);
  return answer_from_votes(m, values.data(), votes.data());
}

double answer_from_votes(const model* m, const double* values, int* votes) {
  const int k = m->nr_class;
  std::fill(votes, votes + k, 0);
  int p = 0;
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j, ++p) ++votes[values[p] > 0 ? i : j];
  // Strictly greater only: among equal counts the class earliest in label wins.
  int best = 0;
  for (int c = 1; c < k; ++c)
    if (votes[c] > votes[best]) best = c;
  return m->label[best];
}

}  // namespace corvafit
