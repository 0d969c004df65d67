// Predictions of a test set as corvafit-predict writes them, with their summary and metrics:
// shared by the programs that predict.
#include "common/predictions.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "common/numbers.h"
#include "common/progress.h"
#include "common/regression_fit.h"
#include "corvafit/svm.h"

namespace corvafit {

namespace {

// Small enough to balance uneven rows over many threads, large enough that a chunk's string
// outweighs handing it out.
constexpr int chunk_size = 256;

bool is_classifier(const corvafit::model& m) {
  return corvafit::is_classification(m.params.svm_type);
}

bool is_regression(const corvafit::model& m) {
  return m.params.svm_type == corvafit::epsilon_svr || m.params.svm_type == corvafit::nu_svr;
}

}  // namespace

prediction_result predict_instances(const corvafit::model& m, const corvafit::problem& prob,
                                    prediction_kind kind, progress_meter* meter, bool keep_scores) {
  const corvafit::prepared_model_owner prepared(corvafit::prepare_model(&m));
  return predict_instances(m, prepared.get(), prob, kind, meter, keep_scores);
}

prediction_result predict_instances(const corvafit::model& m,
                                    const corvafit::prepared_model* prepared,
                                    const corvafit::problem& prob, prediction_kind kind,
                                    progress_meter* meter, bool keep_scores) {
  const int n = prob.count > 0 ? prob.count : 0;
  const bool with_estimates = kind == prediction_kind::probability && is_classifier(m);
  const int k = m.nr_class;
  const bool with_decision = keep_scores && !with_estimates && is_classifier(m) && k == 2;

  prediction_result result;
  result.predicted.assign(static_cast<size_t>(n), 0.0);
  if (keep_scores) result.score_width = with_estimates ? k : with_decision ? 1 : 0;
  const auto width = static_cast<size_t>(result.score_width);
  result.scores.assign(static_cast<size_t>(n) * width, 0.0);
  if (with_estimates) {
    result.text = "labels";
    for (int c = 0; c < k; ++c) {
      result.text += ' ';
      append_int(result.text, m.label[c]);
    }
    result.text += '\n';
  }

  const int chunks = (n + chunk_size - 1) / chunk_size;
  std::vector<std::string> parts(static_cast<size_t>(chunks));
  std::atomic<long long> done{0};
  const auto predict_chunk = [&](int c) {
    const int first = c * chunk_size;
    const int last = first + chunk_size < n ? first + chunk_size : n;
    const size_t per_row = with_estimates ? static_cast<size_t>(k) : 0;
    const int count = last - first;
    std::vector<double> estimates(per_row * static_cast<size_t>(count));
    double* predicted = result.predicted.data() + first;
    // Inside this loop the batch runs on this thread.
    if (with_estimates) {
      corvafit::predict_probability_batch(prepared, count, prob.rows + first, predicted,
                                          estimates.data());
      if (width > 0)
        std::copy(estimates.begin(), estimates.end(),
                  result.scores.begin() +
                      static_cast<std::ptrdiff_t>(static_cast<size_t>(first) * width));
    } else if (with_decision) {
      double* decision = result.scores.data() + first;
      corvafit::decision_values_batch(prepared, count, prob.rows + first, decision);
      // The vote of predict for two classes, without computing the value twice.
      for (int i = 0; i < count; ++i) predicted[i] = decision[i] > 0 ? m.label[0] : m.label[1];
    } else {
      corvafit::predict_batch(prepared, count, prob.rows + first, predicted);
    }
    std::string& part = parts[static_cast<size_t>(c)];
    for (int i = first; i < last; ++i) {
      append_real(part, predicted[i - first]);
      for (size_t e = 0; e < per_row; ++e) {
        part += ' ';
        append_real(part, estimates[static_cast<size_t>(i - first) * per_row + e]);
      }
      part += '\n';
    }
    const long long now_done = done.fetch_add(last - first) + (last - first);
    if (meter != nullptr) meter->update(now_done, n);
  };
  // Chunks handed out one at a time balance uneven rows; a lone chunk leaves the threads to
  // the batch functions, which spread its blocks over them outside a parallel region.
  // An exception may not leave the parallel region: the first chunk's in order goes on after it.
  std::vector<std::exception_ptr> failures(static_cast<size_t>(chunks));
#ifdef _OPENMP
  // One thread inside a caller's parallel region, as the library's own loops do.
  const int threads = omp_in_parallel() ? 1 : corvafit::thread_count();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1 && chunks > 1)
#endif
  for (int c = 0; c < chunks; ++c) {
    try {
      predict_chunk(c);
    } catch (...) {
      failures[static_cast<size_t>(c)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);

  size_t size = result.text.size();
  for (const std::string& part : parts) size += part.size();
  result.text.reserve(size);
  for (const std::string& part : parts) result.text += part;
  return result;
}

std::string summarize_predictions(const corvafit::model& m, const corvafit::problem& prob,
                                  const std::vector<double>& predicted) {
  const int n = prob.count;
  if (n <= 0) return "no test instances\n";
  char line[160];
  std::string summary;
  if (is_regression(m)) {
    const regression_fit fit = fit_of(predicted.data(), prob.targets, n);
    // Undefined (constant predictions or targets) as --metrics spells it, not "-nan".
    const auto figure = [&](const char* name, double v) {
      if (std::isnan(v)) {
        summary += std::string(name) + ": n/a\n";
      } else {
        std::snprintf(line, sizeof(line), "%s: %g\n", name, v);
        summary += line;
      }
    };
    figure("mean squared error", fit.mean_squared_error);
    figure("squared correlation coefficient", fit.squared_correlation);
    return summary;
  }
  int correct = 0;
  for (int i = 0; i < n; ++i) {
    if (predicted[static_cast<size_t>(i)] == prob.targets[i]) ++correct;
  }
  std::snprintf(line, sizeof(line), "accuracy: %g%% (%d of %d correct)\n", correct * 100.0 / n,
                correct, n);
  summary += line;
  return summary;
}

std::string prediction_metrics(const corvafit::model& m, const corvafit::problem& prob,
                               const prediction_result& result) {
  const int n = prob.count > 0 ? prob.count : 0;
  if (is_regression(m))
    return format_metrics(regress_metrics(result.predicted.data(), prob.targets, n));
  scored_predictions in;
  in.targets = prob.targets;
  in.predicted = result.predicted.data();
  in.count = n;
  // A one-class model has no labels: its classes come from the values, as in -v.
  if (m.label != nullptr)
    for (int c = 0; c < m.nr_class; ++c) in.classes.push_back(m.label[c]);
  in.score_width = result.score_width;
  in.probabilities = result.score_width > 0 && result.score_width == m.nr_class;
  in.scores = result.scores.empty() ? nullptr : result.scores.data();
  return format_metrics(classify_metrics(in));
}

}  // namespace corvafit
