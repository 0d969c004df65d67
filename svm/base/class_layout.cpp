/*
 * Sorts a classification problem's rows into classes and works out what one-against-one training
 * needs from them: a cost per class and the list of class pairs. Everything is keyed by a class's
 * index in first-appearance order, so labels, counts, starts, costs and pairs must stay aligned.
 * The layout is built first; its label order and pair order then fix how the model's labels and
 * sigmoid arrays are filled. Rows are grouped as pointers, so the problem's row data must outlive
 * the layout.
 */
#include "base/class_layout.h"

#include "base/labels.h"
#include "base/parallel.h"

namespace corvafit {

namespace {

bool has_class(const problem& prob, int label) {
  for (int i = 0; i < prob.count; ++i)
    if (class_label(prob.targets[i]) == label) return true;
  return false;
}

}  // namespace

// local_whole: see training_context.
class_layout layout_classes(const problem& prob, const train_params& params,
                            const problem* local_whole) {
  class_layout c;
  c.count = prob.count > 0 ? prob.count : 0;
  const int count = c.count;

  // Labels in order of first appearance; the room doubles from 16 like the count list.
  c.labels.reserve(16);
  c.class_counts.reserve(16);
  std::vector<int> class_of(count);
  for (int i = 0; i < count; ++i) {
    const int label = class_label(prob.targets[i]);
    int j = 0;
    const int k_now = static_cast<int>(c.labels.size());
    while (j < k_now && c.labels[j] != label) ++j;
    if (j == k_now) {
      c.labels.push_back(label);
      c.class_counts.push_back(1);
    } else {
      ++c.class_counts[j];
    }
    class_of[i] = j;
  }
  const int k = static_cast<int>(c.labels.size());

  c.start.assign(k, 0);
  // Running sum of the counts: classes of 3, 2 and 4 rows start at 0, 3 and 5.
  for (int j = 1; j < k; ++j) c.start[j] = c.start[j - 1] + c.class_counts[j - 1];
  c.grouped.resize(count);
  {
    // The cursors advance on a copy because start must keep each class's first position; rows keep
    // their input order within a class.
    std::vector<int> cursor = c.start;
    for (int i = 0; i < count; ++i) c.grouped[cursor[class_of[i]]++] = prob.rows[i];
  }

  c.cost.assign(k, params.C);
  // The weights' warnings are kept with the layout, to be written where the model is assembled.
  std::string* const outer = detail::warning_capture();
  detail::warning_capture() = &c.warnings;
  for (int w = 0; w < params.weight_count && params.weight_labels && params.weight; ++w) {
    int j = 0;
    while (j < k && c.labels[j] != params.weight_labels[w]) ++j;
    if (j == k && local_whole != nullptr) {
      // Told once: a neighbourhood without the class is common, one line per model is noise.
      if (has_class(*local_whole, params.weight_labels[w])) {
        emit_warning_once(
            "warning: class label %d specified in weight is not found in the neighbourhood of "
            "some local models; the weight has no effect in those\n",
            params.weight_labels[w]);
      } else {
        emit_warning_once("warning: class label %d specified in weight is not found\n",
                          params.weight_labels[w]);
      }
    } else if (j == k) {
      emit_warning("warning: class label %d specified in weight is not found\n",
                   params.weight_labels[w]);
    } else {
      // Factors multiply, so a label listed twice with weights 2 and 3 gets 6 times C.
      c.cost[j] *= params.weight[w];
    }
  }
  // Restores the enclosing capture; otherwise later warnings would be written through a pointer
  // into this layout.
  detail::warning_capture() = outer;

  // Three classes give pairs (0,1), (0,2), (1,2); zero or one class gives none.
  const int pair_count = k * (k - 1) / 2;
  c.pair_first.resize(pair_count);
  c.pair_second.resize(pair_count);
  for (int i = 0, p = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j, ++p) {
      c.pair_first[p] = i;
      c.pair_second[p] = j;
    }
  return c;
}

void pass_on_warnings(const std::string& text) {
  if (text.empty()) return;
  std::vector<std::string> one{text};
  detail::flush_warnings(one);
}

void set_labels_and_sigmoids(model& m, const class_layout& c, const train_params& params,
                             const std::vector<double>& prob_a, const std::vector<double>& prob_b) {
  const int k = static_cast<int>(c.labels.size());
  m.nr_class = k;
  m.label = new int[k];
  for (int j = 0; j < k; ++j) m.label[j] = c.labels[j];
  // Without probability estimates prob_a and prob_b are never read, so they may be empty;
  // otherwise each needs an entry per pair.
  if (params.probability == 0) return;
  const int pair_count = c.pair_count();
  m.probA = new double[pair_count];
  m.probB = new double[pair_count];
  for (int p = 0; p < pair_count; ++p) {
    m.probA[p] = prob_a[p];
    m.probB[p] = prob_b[p];
  }
}

}  // namespace corvafit
