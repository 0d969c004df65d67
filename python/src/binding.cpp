// The compiled part of the Python package: numpy and CSR input to the library's records, training,
// cross-validation and prediction with the GIL released, and models kept as their file text.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cv_report.h"
#ifdef CORVAFIT_WITH_EXPORT
#include "onnx_export.h"
#endif
#include "common/data_warnings.h"
#include "common/options.h"
#include "common/reader.h"
#include "common/regression_fit.h"
#include "corvafit/support.h"
#include "corvafit/svm.h"
#include "train/trainer.h"

namespace py = pybind11;

namespace {

// Instances with their vectors in one block, as the reader builds them from a file.
struct data_set {
  std::vector<corvafit::sparse_entry> entries;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> targets;
  int columns = 0;
  int max_index = 0;  // largest index of a stored (non-zero) value, 0 when there is none

  int count() const { return static_cast<int>(rows.size()); }
  // The variance of every value of the count x columns matrix, zeros included: the mean first,
  // then the squared deviations of the stored values in row order and those of the zeros.
  double variance() const {
    const double cells = static_cast<double>(count()) * columns;
    if (!(cells > 0)) return 0;
    double sum = 0;
    long long stored = 0;
    for (const corvafit::sparse_entry* row : rows)
      for (const corvafit::sparse_entry* e = row; e->feature_index != -1; ++e, ++stored)
        sum += e->feature_value;
    const double mean = sum / cells;
    double squares = 0;
    for (const corvafit::sparse_entry* row : rows)
      for (const corvafit::sparse_entry* e = row; e->feature_index != -1; ++e)
        squares += (e->feature_value - mean) * (e->feature_value - mean);
    squares += (cells - static_cast<double>(stored)) * (mean * mean);
    return squares / cells;
  }
  corvafit::problem problem() {
    return corvafit::problem{count(), targets.empty() ? nullptr : targets.data(), rows.data()};
  }
};

[[noreturn]] void refuse(const std::string& message) { throw py::value_error(message); }

std::string describe(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

void check_finite(double value, long long row, long long column) {
  if (!std::isfinite(value))
    refuse("X holds the non-finite value " + describe(value) + " at row " + std::to_string(row) +
           ", column " + std::to_string(column));
}

void check_shape(long long rows, long long columns) {
  if (rows < 0 || columns < 0) refuse("X has a negative dimension");
  if (rows > INT32_MAX - 1) refuse("X has more rows than the library can index");
  if (columns > INT32_MAX - 1) refuse("X has more columns than the library can index");
}

// Rows point into entries; both are sized before the first row is placed, so no pointer moves.
void link_rows(data_set& data, const std::vector<size_t>& starts) {
  data.rows.resize(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) data.rows[i] = data.entries.data() + starts[i];
}

// Zeros are left out, exactly as the training file would leave them out.
std::unique_ptr<data_set> dense_data(py::array_t<double, py::array::forcecast> x) {
  if (x.ndim() != 2) refuse("X must be two-dimensional");
  check_shape(x.shape(0), x.shape(1));
  auto view = x.unchecked<2>();
  const long long n = x.shape(0);
  const long long d = x.shape(1);
  auto data = std::make_unique<data_set>();
  data->columns = static_cast<int>(d);

  size_t stored = 0;
  for (long long i = 0; i < n; ++i) {
    for (long long j = 0; j < d; ++j) {
      const double v = view(i, j);
      check_finite(v, i, j);
      if (v != 0) ++stored;
    }
  }
  data->entries.reserve(stored + static_cast<size_t>(n));
  std::vector<size_t> starts(static_cast<size_t>(n));
  for (long long i = 0; i < n; ++i) {
    starts[static_cast<size_t>(i)] = data->entries.size();
    for (long long j = 0; j < d; ++j) {
      const double v = view(i, j);
      if (v == 0) continue;
      const int index = static_cast<int>(j + 1);
      data->entries.push_back({index, v});
      if (index > data->max_index) data->max_index = index;
    }
    data->entries.push_back({-1, 0.0});
  }
  link_rows(*data, starts);
  return data;
}

// indices are 0-based columns, ascending within a row (the caller sorts them).
std::unique_ptr<data_set> csr_data(py::array_t<long long, py::array::forcecast> indptr,
                                   py::array_t<long long, py::array::forcecast> indices,
                                   py::array_t<double, py::array::forcecast> values,
                                   long long columns) {
  if (indptr.ndim() != 1 || indices.ndim() != 1 || values.ndim() != 1)
    refuse("a sparse matrix needs one-dimensional index and value arrays");
  const long long n = indptr.shape(0) - 1;
  if (n < 0) refuse("a sparse matrix needs an index pointer array");
  check_shape(n, columns);
  auto ptr = indptr.unchecked<1>();
  auto col = indices.unchecked<1>();
  auto val = values.unchecked<1>();
  const long long stored_total = indices.shape(0);
  if (values.shape(0) != stored_total)
    refuse("sparse matrix: index and value arrays differ in length");
  if (ptr(0) != 0 || ptr(n) != stored_total) refuse("sparse matrix: inconsistent index pointers");

  auto data = std::make_unique<data_set>();
  data->columns = static_cast<int>(columns);
  size_t stored = 0;
  for (long long i = 0; i < n; ++i) {
    if (ptr(i + 1) < ptr(i)) refuse("sparse matrix: inconsistent index pointers");
    long long previous = -1;
    for (long long k = ptr(i); k < ptr(i + 1); ++k) {
      const long long j = col(k);
      if (j < 0 || j >= columns)
        refuse("sparse matrix: row " + std::to_string(i) + " has column " + std::to_string(j) +
               " outside 0.." + std::to_string(columns - 1));
      if (j <= previous)
        refuse("sparse matrix: row " + std::to_string(i) + " has columns out of order at column " +
               std::to_string(j));
      previous = j;
      check_finite(val(k), i, j);
      if (val(k) != 0) ++stored;
    }
  }
  data->entries.reserve(stored + static_cast<size_t>(n));
  std::vector<size_t> starts(static_cast<size_t>(n));
  for (long long i = 0; i < n; ++i) {
    starts[static_cast<size_t>(i)] = data->entries.size();
    for (long long k = ptr(i); k < ptr(i + 1); ++k) {
      if (val(k) == 0) continue;
      const int index = static_cast<int>(col(k) + 1);
      data->entries.push_back({index, val(k)});
      if (index > data->max_index) data->max_index = index;
    }
    data->entries.push_back({-1, 0.0});
  }
  link_rows(*data, starts);
  return data;
}

void set_targets(data_set& data, py::array_t<double, py::array::forcecast> y) {
  if (y.ndim() != 1) refuse("y must be one-dimensional");
  if (y.shape(0) != data.count())
    refuse("X has " + std::to_string(data.count()) + " rows but y has " +
           std::to_string(y.shape(0)) + " values");
  auto view = y.unchecked<1>();
  data.targets.resize(static_cast<size_t>(data.count()));
  for (int i = 0; i < data.count(); ++i) {
    if (!std::isfinite(view(i)))
      refuse("y holds the non-finite value " + describe(view(i)) + " at row " + std::to_string(i));
    data.targets[static_cast<size_t>(i)] = view(i);
  }
}

// Training converts class labels to int, which no value beyond the int range survives.
void check_labels(const data_set& data, int type) {
  if (!corvafit::is_classification(type)) return;
  for (int i = 0; i < data.count(); ++i) {
    const double label = data.targets[static_cast<size_t>(i)];
    if (!corvafit::label_fits_int(label))
      refuse("y at row " + std::to_string(i) + " is a class label outside the int range");
  }
}

// The settings of one run; weights stay owned here, the library's record only points to them.
struct settings {
  corvafit::train_params params{};
  std::vector<int> weight_labels;
  std::vector<double> weights;
  uint32_t seed = 1;  // a run of the programs starts from seed 1
  int threads = 0;    // the call's worker threads; 0 for the process's
};

settings make_settings(const py::dict& given, const data_set& data) {
  settings s;
  s.params = corvafit::default_params();
  corvafit::train_params& p = s.params;
  for (auto item : given) {
    const std::string key = py::cast<std::string>(item.first);
    py::handle value = item.second;
    if (key == "svm_type")
      p.svm_type = py::cast<int>(value);
    else if (key == "kernel_type")
      p.kernel_type = py::cast<int>(value);
    else if (key == "degree")
      p.degree = py::cast<double>(value);
    else if (key == "gamma")
      p.gamma = py::cast<double>(value);
    else if (key == "coef0")
      p.coef0 = py::cast<double>(value);
    else if (key == "cache_size")
      p.cache_size = py::cast<double>(value);
    else if (key == "eps")
      p.eps = py::cast<double>(value);
    else if (key == "C")
      p.C = py::cast<double>(value);
    else if (key == "nu")
      p.nu = py::cast<double>(value);
    else if (key == "p")
      p.p = py::cast<double>(value);
    else if (key == "shrinking")
      p.shrinking = py::cast<int>(value);
    else if (key == "probability")
      p.probability = py::cast<int>(value);
    else if (key == "ratio")
      p.ratio = py::cast<double>(value);
    else if (key == "solver")
      p.solver = py::cast<int>(value);
    else if (key == "landmarks")
      p.landmarks = py::cast<int>(value);
    else if (key == "seed")
      s.seed = py::cast<uint32_t>(value);
    else if (key == "threads")
      s.threads = py::cast<int>(value);
    else if (key == "weights") {
      for (auto pair : py::cast<py::list>(value)) {
        auto t = py::cast<py::tuple>(pair);
        s.weight_labels.push_back(py::cast<int>(t[0]));
        s.weights.push_back(py::cast<double>(t[1]));
      }
    } else {
      refuse("unknown setting " + key);
    }
  }
  p.weight_count = static_cast<int>(s.weights.size());
  p.weight_labels = s.weight_labels.empty() ? nullptr : s.weight_labels.data();
  p.weight = s.weights.empty() ? nullptr : s.weights.data();
  // As the command line takes it: 0 means 1 / (largest index present), 1 without any.
  if (p.gamma == 0) p.gamma = corvafit::default_gamma(const_cast<data_set&>(data).problem());
  return s;
}

void check_training(data_set& data, const settings& s) {
  if (data.count() == 0) refuse("X has no rows");
  if (data.targets.size() != data.rows.size()) refuse("training needs y");
  check_labels(data, s.params.svm_type);
  const corvafit::problem prob = data.problem();
  if (const char* message = corvafit::check_params(prob, s.params)) refuse(message);
}

// The library's warnings on this thread while it lives, kept for the caller instead of written
// to standard error. A line the library says once per run is given once per capture.
class captured_messages {
 public:
  captured_messages() : previous(corvafit::set_warning_sink(keep, &text)) {}
  ~captured_messages() { corvafit::set_warning_sink(previous.sink, previous.user_data); }
  captured_messages(const captured_messages&) = delete;
  captured_messages& operator=(const captured_messages&) = delete;
  std::string text;

 private:
  static void keep(const char* message, void* into) { *static_cast<std::string*>(into) += message; }
  corvafit::warning_sink_setting previous;
};

// Each line becomes a Python warning, as the program writes it to standard error.
void warn(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, line.c_str(), 1) < 0)
      throw py::error_already_set();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The programs' warnings about the training data, in the package's terms: rows counted from 0,
// estimators and keywords for options.
std::string training_warning_text(const data_set& data, const corvafit::train_params& params) {
  std::string text;
  for (std::string w : corvafit::training_warnings(const_cast<data_set&>(data).problem(), params)) {
    const std::string line = "(line ";
    const size_t at = w.find(line);
    if (at != std::string::npos) {
      const size_t digits = at + line.size();
      size_t end = digits;
      while (end < w.size() && w[end] >= '0' && w[end] <= '9') ++end;
      if (end > digits) {
        const long long row = std::stoll(w.substr(digits, end - digits)) - 1;
        w.replace(at, end - at, "(row " + std::to_string(row));
      }
    }
    w = replace_all(w, "train it with -s 3 (or -s 4)", "fit SVR (or NuSVR)");
    w = replace_all(w, "give a positive -g (or leave it out for 1/k)",
                    "give a positive gamma (or leave it out for 1/k)");
    w = replace_all(w, "(corvafit-scale -s ranges train.txt > train.scaled)",
                    "(to [-1, 1] per feature, the same ranges for the test data)");
    text += w + "\n";
  }
  return text;
}

// The reader's first message with the lines indented under it (the file, line and text it
// refuses), as corvafit-predict shows them.
std::string first_line(const std::string& text) {
  std::istringstream lines(text);
  std::string message;
  std::string line;
  if (std::getline(lines, message))
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0) message += "\n" + line;
  return message.empty() ? "not a valid model file" : message;
}

struct model_deleter {
  void operator()(corvafit::model* m) const { corvafit::destroy_model(m); }
};
using model_ptr = std::unique_ptr<corvafit::model, model_deleter>;

std::string model_text(const corvafit::model& m) {
  std::string text;
  if (corvafit::save_model_to_string(&m, text) != 0)
    throw std::runtime_error("can't write the model text");
  return text;
}

model_ptr model_from_text(const std::string& text, const std::string& name) {
  corvafit::status result;
  const captured_messages messages;  // as before: what a load that succeeds says is not shown
  corvafit::model_owner loaded = corvafit::load_from_string(text, name.c_str(), result);
  // Memory running out is MemoryError, not a refusal of the file.
  if (result.code == corvafit::failure::out_of_memory) throw std::bad_alloc();
  if (!loaded) refuse(first_line(result.message));
  return model_ptr(loaded.release());
}

int decision_count(const corvafit::model& m) {
  return corvafit::is_classification(m.params.svm_type) ? m.nr_class * (m.nr_class - 1) / 2 : 1;
}

template <class T>
py::object array_or_none(const T* values, int count) {
  if (values == nullptr) return py::none();
  return py::array_t<T>(count, values);
}

// Everything a model holds, its numbers as the model in memory has them (a trained model's
// rather than the rounded ones of its text), the support vectors as CSR arrays with 0-based
// columns.
py::dict model_fields(const corvafit::model& m) {
  py::dict f;
  f["svm_type"] = m.params.svm_type;
  f["kernel_type"] = m.params.kernel_type;
  f["degree"] = m.params.degree;
  f["gamma"] = m.params.gamma;
  f["coef0"] = m.params.coef0;
  f["nr_class"] = m.nr_class;
  f["total_sv"] = m.total_sv;
  const int pairs = decision_count(m);
  f["rho"] = array_or_none(m.rho, pairs);
  f["probA"] = array_or_none(m.probA, pairs);
  f["probB"] = array_or_none(m.probB, pairs);
  f["label"] = array_or_none(m.label, m.nr_class);
  f["nr_sv"] = array_or_none(m.nr_sv, m.nr_class);
  const int rows = m.nr_class > 1 ? m.nr_class - 1 : 0;
  py::array_t<double> coef({rows, m.total_sv});
  auto c = coef.mutable_unchecked<2>();
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < m.total_sv; ++i) c(r, i) = m.coef[r][i];
  f["coef"] = coef;
  // Counted first, so that a large model's vectors are copied once, straight into the arrays.
  long long stored = 0;
  for (int i = 0; i < m.total_sv; ++i)
    for (const corvafit::sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) ++stored;
  py::array_t<long long> indptr(static_cast<py::ssize_t>(m.total_sv) + 1);
  py::array_t<int> indices(static_cast<py::ssize_t>(stored));
  py::array_t<double> values(static_cast<py::ssize_t>(stored));
  long long* ptr = indptr.mutable_data();
  int* col = indices.mutable_data();
  double* val = values.mutable_data();
  long long k = 0;
  ptr[0] = 0;
  for (int i = 0; i < m.total_sv; ++i) {
    for (const corvafit::sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e, ++k) {
      col[k] = e->feature_index - 1;
      val[k] = e->feature_value;
    }
    ptr[i + 1] = k;
  }
  f["sv_indptr"] = indptr;
  f["sv_indices"] = indices;
  f["sv_values"] = values;
  return f;
}

// Runs one training or cross-validation with the GIL released, given the call's seed and thread
// count: each draws from its own seed as a fresh run of the program does, whatever other calls
// do. Runs from several Python threads still take turns, since each spreads over its threads
// and side by side they would only compete for the CPUs (the lock is taken only once the GIL is
// released, and the GIL is not needed while it is held). The library's warnings become Python
// warnings afterwards.
std::mutex& training_lock() {
  static std::mutex lock;
  return lock;
}

template <class F>
void run_training(const settings& s, const F& body) {
  corvafit::run_options run;
  run.seed = s.seed;
  run.threads = s.threads;
  std::string warnings;
  {
    py::gil_scoped_release released;
    const std::lock_guard<std::mutex> turn(training_lock());
    captured_messages messages;
    body(run);
    warnings = std::move(messages.text);
  }
  // The estimators call the solver's tolerance tol.
  warn(replace_all(warnings, "of C, gamma and eps)", "of C, gamma and tol)"));
}

// A training's model text, the training rows of its support vectors, the model's fields (see
// model_fields), the solver updates of each decision and the programs' closing summary line.
// weights, when not None, are the instances' weights on C.
py::dict fit(data_set& data, const py::dict& given, const py::object& weights) {
  settings s = make_settings(given, data);
  check_training(data, s);
  std::vector<double> instance_weights;
  if (!weights.is_none()) {
    auto w = py::cast<py::array_t<double, py::array::forcecast>>(weights);
    if (w.ndim() != 1 || w.shape(0) != data.count())
      refuse("sample_weight must hold one weight per row of X");
    instance_weights.assign(w.data(), w.data() + data.count());
    const corvafit::problem prob = data.problem();
    if (const char* message =
            corvafit::check_instance_weights(prob, s.params, instance_weights.data()))
      refuse(std::string("sample_weight: ") + message);
  }
  warn(training_warning_text(data, s.params));
  std::string text;
  std::string summary;
  std::vector<long long> support;
  std::vector<long long> updates;
  model_ptr trained;
  bool finite = true;
  run_training(s, [&](const corvafit::run_options& run) {
    const corvafit::problem prob = data.problem();
    corvafit::training_extras extras;
    extras.instance_weights = instance_weights.empty() ? nullptr : instance_weights.data();
    extras.updates = &updates;
    const auto started = std::chrono::steady_clock::now();
    trained.reset(corvafit::train_model(prob, s.params, extras, run));
    // The weights passed their check above: no model means that memory ran out.
    if (!trained) throw std::bad_alloc();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    long long total = 0;
    for (const long long u : updates) total += u;
    summary = corvafit::training_summary(*trained, total, took.count());
    finite = corvafit::model_is_finite(trained.get());
    if (!finite) return;
    text = model_text(*trained);
    std::unordered_map<const corvafit::sparse_entry*, long long> row_of;
    row_of.reserve(data.rows.size());
    for (size_t i = 0; i < data.rows.size(); ++i)
      row_of.emplace(data.rows[i], static_cast<long long>(i));
    support.reserve(static_cast<size_t>(trained->total_sv));
    // A linear solver's weight vector is no training row: -1.
    for (int i = 0; i < trained->total_sv; ++i) {
      const auto found = row_of.find(trained->SV[i]);
      support.push_back(found == row_of.end() ? -1 : found->second);
    }
  });
  if (!finite) refuse(corvafit::non_finite_training_message_for(s.params, data.problem()));
  py::dict result;
  result["text"] = py::bytes(text);
  py::array_t<long long> rows(static_cast<py::ssize_t>(support.size()));
  std::copy(support.begin(), support.end(), rows.mutable_data());
  result["support"] = rows;
  result["fields"] = model_fields(*trained);
  result["updates"] =
      py::array_t<long long>(static_cast<py::ssize_t>(updates.size()), updates.data());
  result["summary"] = summary;
  return result;
}

// Every row of test predicted by a model of its nearest training instances, as corvafit-local
// predicts it; the same bits.
py::array_t<double> local_predict(data_set& data, data_set& test, const py::dict& given) {
  settings s = make_settings(given, data);
  check_training(data, s);
  corvafit::options opts;
  opts.params = s.params;
  if (const char* message = corvafit::check_run(opts, data.count()).message) refuse(message);
  const int n = test.count();
  py::array_t<double> predictions(n);
  double* out = predictions.mutable_data();
  int bad = -1;
  run_training(s, [&](const corvafit::run_options& run) {
    const corvafit::problem prob = data.problem();
    bad = corvafit::local_predict(prob, s.params, test.rows.data(), n, out, run);
  });
  if (bad >= 0 && s.params.svm_type != corvafit::nu_svc)
    refuse(corvafit::non_finite_training_message_for(s.params, data.problem()) +
           " (the local model of test row " + std::to_string(bad) + ")");
  return predictions;
}

// kind: 0 local, 1 global (corvafit --global -v); stratified as --stratified.
py::dict cross_validate(data_set& data, const py::dict& given, int folds, int kind,
                        int stratified) {
  settings s = make_settings(given, data);
  check_training(data, s);
  corvafit::options opts;
  opts.params = s.params;
  opts.validation_mode = true;
  opts.fold_count = folds;
  if (const char* message = corvafit::check_run(opts, data.count()).message) refuse(message);

  const int n = data.count();
  py::array_t<double> predictions(n);
  double* out = predictions.mutable_data();
  corvafit::cv_options options;
  options.kind = kind == 1 ? corvafit::global_cv : corvafit::local_cv;
  options.stratified = stratified;
  run_training(s, [&](const corvafit::run_options& run) {
    const corvafit::problem prob = data.problem();
    corvafit::cross_validate_with(prob, s.params, folds, options, out, run);
  });
  // The folds of that run: a plan of no points draws the same permutation and trains nothing.
  py::array_t<int> fold(n);
  int* fold_of = fold.mutable_data();
  run_training(s, [&](const corvafit::run_options& run) {
    const corvafit::problem prob = data.problem();
    corvafit::cv_plan* plan =
        corvafit::create_cv_plan_with(prob, s.params, folds, nullptr, 0, options, run);
    corvafit::cv_fold_of(plan, fold_of);
    corvafit::destroy_cv_plan(plan);
  });
  py::dict result;
  result["predictions"] = predictions;
  result["fold"] = fold;
  const int type = s.params.svm_type;
  const corvafit::problem prob = data.problem();
  result["report"] = corvafit::cross_validation_report(prob, type, out);
  if (corvafit::is_regression(type)) {
    const corvafit::regression_fit f = corvafit::fit_of(out, data.targets.data(), n);
    result["mean_squared_error"] = f.mean_squared_error;
    result["squared_correlation"] = f.squared_correlation;
  } else {
    int correct = 0;
    for (int i = 0; i < n; ++i)
      if (out[i] == data.targets[static_cast<size_t>(i)]) ++correct;
    result["accuracy"] = correct * 100.0 / n;
  }
  return result;
}

// Replaces the file at encoded_path with data whole, by the library's rule: 0 or an errno value.
int replace_file(const py::bytes& encoded_path, const py::bytes& data) {
  const std::string path(encoded_path);
  const std::string bytes(data);
  py::gil_scoped_release released;
  corvafit::replacement_file out;
  const int code = out.open(path.c_str());
  if (code != 0) return code;
  out.write(bytes.data(), bytes.size());
  return out.commit();
}

py::tuple read_file(const py::bytes& encoded_path) {
  const std::string path(encoded_path);
  corvafit::training_set set;
  std::string error;
  bool ok;
  {
    py::gil_scoped_release released;
    ok = corvafit::read_training_file(path, set, error);
  }
  if (!ok) refuse(error);
  const int n = set.prob.count;
  py::array_t<long long> indptr(n + 1);
  long long stored = 0;
  for (int i = 0; i < n; ++i)
    for (const corvafit::sparse_entry* e = set.prob.rows[i]; e->feature_index != -1; ++e) ++stored;
  py::array_t<int> indices(stored);
  py::array_t<double> values(stored);
  py::array_t<double> targets(n);
  long long* ptr = indptr.mutable_data();
  int* col = indices.mutable_data();
  double* val = values.mutable_data();
  long long k = 0;
  ptr[0] = 0;
  for (int i = 0; i < n; ++i) {
    for (const corvafit::sparse_entry* e = set.prob.rows[i]; e->feature_index != -1; ++e) {
      col[k] = e->feature_index - 1;
      val[k] = e->feature_value;
      ++k;
    }
    ptr[i + 1] = k;
  }
  std::copy(set.prob.targets, set.prob.targets + n, targets.mutable_data());
  return py::make_tuple(indptr, indices, values, set.max_index, targets);
}

// A model read from its file text: what the estimators predict with, as corvafit-predict does.
class loaded_model {
 public:
  explicit loaded_model(model_ptr loaded) : m(std::move(loaded)) {}

  int svm_type() const { return m->params.svm_type; }
  int kernel_type() const { return m->params.kernel_type; }
  int nr_class() const { return m->nr_class; }
  int total_sv() const { return m->total_sv; }
  bool has_probability() const { return corvafit::has_probability_model(m.get()) != 0; }
  int pair_count() const { return decision_count(*m); }

  py::dict fields() const { return model_fields(*m); }

#ifdef CORVAFIT_WITH_EXPORT
  // The ONNX model written to encoded_path by the library's rule for replacing a file: (0 or an
  // errno value, the export's warnings). A model ONNX cannot hold raises ValueError.
  py::tuple export_onnx(const py::bytes& encoded_path, long long width) const {
    corvafit::export_options options;
    options.feature_count = width;
    corvafit::export_result result;
    std::string error;
    if (!corvafit::onnx_model_bytes(*m, options, result, error)) throw py::value_error(error);
    py::list warnings;
    for (const std::string& w : result.warnings) warnings.append(w);
    return py::make_tuple(replace_file(encoded_path, py::bytes(result.bytes)), warnings);
  }
#endif

  // threads: the call's worker threads, 0 for the process's.
  py::array_t<double> predict(const data_set& data, int threads) const {
    const int n = data.count();
    py::array_t<double> out(n);
    double* o = out.mutable_data();
    py::gil_scoped_release released;
    corvafit::predict_batch(prepared(), n, data.rows.data(), o, run_of(threads));
    return out;
  }

  py::array_t<double> decision_values(const data_set& data, int threads) const {
    const int n = data.count();
    const int pairs = pair_count();
    py::array_t<double> out({n, pairs});
    double* o = out.mutable_data();
    py::gil_scoped_release released;
    // A classifier of one class has no pairs: its rows are empty.
    if (pairs > 0)
      corvafit::decision_values_batch(prepared(), n, data.rows.data(), o, run_of(threads));
    return out;
  }

  py::tuple predict_probability(const data_set& data, int threads) const {
    if (!corvafit::is_classification(svm_type()) || !has_probability())
      refuse("the model carries no class probabilities");
    const int n = data.count();
    const int k = m->nr_class;
    py::array_t<double> labels(n);
    py::array_t<double> estimates({n, k});
    double* l = labels.mutable_data();
    double* e = estimates.mutable_data();
    {
      py::gil_scoped_release released;
      corvafit::predict_probability_batch(prepared(), n, data.rows.data(), l, e, run_of(threads));
    }
    return py::make_tuple(labels, estimates);
  }

 private:
  static corvafit::run_options run_of(int threads) {
    corvafit::run_options run;
    run.threads = threads;
    return run;
  }

  struct prepared_deleter {
    void operator()(corvafit::prepared_model* p) const { corvafit::destroy_prepared_model(p); }
  };

  // The support vectors laid out for batches once, at the first prediction.
  const corvafit::prepared_model* prepared() const {
    std::call_once(prepared_once, [this] { batch.reset(corvafit::prepare_model(m.get())); });
    return batch.get();
  }

  model_ptr m;
  mutable std::once_flag prepared_once;
  mutable std::unique_ptr<corvafit::prepared_model, prepared_deleter> batch;
};

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "corvafit's compiled core; use the estimators of the corvafit package.";
  module.attr("version") = CORVAFIT_VERSION;

  py::class_<data_set>(module, "DataSet")
      .def_property_readonly("count", &data_set::count)
      .def_property_readonly("columns", [](const data_set& d) { return d.columns; })
      .def_property_readonly("max_index", [](const data_set& d) { return d.max_index; })
      .def("variance", &data_set::variance)
      .def("set_targets", &set_targets);
  module.def("dense_data", &dense_data, py::arg("x"));
  module.def("csr_data", &csr_data, py::arg("indptr"), py::arg("indices"), py::arg("values"),
             py::arg("columns"));

  py::class_<loaded_model>(module, "Model")
      .def(py::init([](py::bytes text, const std::string& name) {
             return std::make_unique<loaded_model>(model_from_text(std::string(text), name));
           }),
           py::arg("text"), py::arg("name") = "(model text)")
      .def_property_readonly("svm_type", &loaded_model::svm_type)
      .def_property_readonly("nr_class", &loaded_model::nr_class)
      .def_property_readonly("total_sv", &loaded_model::total_sv)
      .def_property_readonly("has_probability", &loaded_model::has_probability)
      .def("fields", &loaded_model::fields)
#ifdef CORVAFIT_WITH_EXPORT
      .def("export_onnx", &loaded_model::export_onnx, py::arg("path"), py::arg("width"))
#endif
      .def("predict", &loaded_model::predict, py::arg("data"), py::arg("threads") = 0)
      .def("decision_values", &loaded_model::decision_values, py::arg("data"),
           py::arg("threads") = 0)
      .def("predict_probability", &loaded_model::predict_probability, py::arg("data"),
           py::arg("threads") = 0);

  module.def("fit", &fit, py::arg("data"), py::arg("settings"), py::arg("weights") = py::none());
  module.def("cross_validate", &cross_validate, py::arg("data"), py::arg("settings"),
             py::arg("folds"), py::arg("kind") = 0, py::arg("stratified") = 0);
  module.def("local_predict", &local_predict, py::arg("data"), py::arg("test"),
             py::arg("settings"));
  module.def("read_file", &read_file, py::arg("path"));
  module.def("replace_file", &replace_file, py::arg("path"), py::arg("data"));
  module.def(
      "set_threads", [](int n) { corvafit::set_thread_count(n); }, py::arg("count"));
  module.def("threads", [] { return corvafit::thread_count(); });
  module.def("default_params", [] {
    const corvafit::train_params p = corvafit::default_params();
    py::dict d;
    d["svm_type"] = p.svm_type;
    d["kernel_type"] = p.kernel_type;
    d["degree"] = p.degree;
    d["gamma"] = p.gamma;
    d["coef0"] = p.coef0;
    d["cache_size"] = p.cache_size;
    d["eps"] = p.eps;
    d["C"] = p.C;
    d["nu"] = p.nu;
    d["p"] = p.p;
    d["shrinking"] = p.shrinking;
    d["probability"] = p.probability;
    d["ratio"] = p.ratio;
    return d;
  });
}
