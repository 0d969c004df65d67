/*
 * Puts a C interface over the C++ trainer: callers hold opaque data, parameter and model handles,
 * and failures come back as a status with a text kept for the calling thread. Data from a file, a
 * dense array or a sparse one ends up as rows of index and value pairs closed by index -1, which
 * training and prediction both read. Parameters are set by name through one table, and their
 * ranges are mostly judged only when they meet the data, just before training or cross-validation.
 * A trained or loaded model passes through adopt, which makes it independent of the data and
 * builds the prepared form that the predictions use.
 */
#include "corvafit/c_api.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/reader.h"
#include "common/regression_fit.h"
#include "corvafit/support.h"
#include "corvafit/svm.h"

#if defined(CORVAFIT_C_ONNX)
#include "onnx_export.h"
#endif

// The problem inside the set holds pointers into the set's own vectors, so nothing may grow or
// replace those vectors once the handle has been filled. It is built behind a unique_ptr, released
// to the caller on success and deleted by corvafit_data_free.
struct corvafit_data {
  corvafit::training_set set;
};

// The class weights live in the vectors here and not behind the pointers of params, which
// run_settings fills in on a copy for each run. Seed, threads and stratified are kept beside
// params because they reach the trainer by other routes, run_options and cv_options.
struct corvafit_params {
  corvafit::train_params params = corvafit::default_params();
  uint32_t seed = 1;
  int threads = 0;
  bool stratified = false;
  // Entry k here and entry k of weights describe one class. set_weight keeps the labels unique, so
  // a lookup can stop at the first match.
  std::vector<int> weight_labels;
  std::vector<double> weights;
};

// Owns two raw pointers that its destructor frees, hence no copying: a copy would free both a
// second time.
struct corvafit_model {
  corvafit_model() = default;
  corvafit_model(const corvafit_model&) = delete;
  corvafit_model& operator=(const corvafit_model&) = delete;
  ~corvafit_model() {
    // The prepared form goes first, as it was made from the model. It is still null here if
    // prepare_model threw inside adopt.
    corvafit::destroy_prepared_model(prepared);
    corvafit::destroy_model(model);
  }

  // Owned by the handle. After adopt its SV pointers may lead into vectors, so that vector must
  // not change while the model lives.
  corvafit::model* model = nullptr;
  // A trained model points into its training set; its support vectors are copied here so that
  // the data can be freed before the model.
  std::vector<corvafit::sparse_entry> vectors;
  // Made once in adopt and shared by the prediction calls, which pass this and not model to the
  // batch functions. A change to model after adopt would not be seen to by anything here.
  corvafit::prepared_model* prepared = nullptr;
};

namespace {

// One text per thread, so a failure on one thread does not overwrite the message another is about
// to read. A successful call leaves the old text in place; only the status tells whether it
// belongs to the latest call.
thread_local std::string last_error;

// Returns the status it was given, so that a failing check can record its text and leave the
// function in one statement.
int fail(int status, std::string text) {
  last_error = std::move(text);
  return status;
}

// No exception may cross into C: memory running out (here or on a worker thread) and anything
// unforeseen become a status.
template <class body>
int guarded(body&& work) noexcept {
  // std::bad_alloc derives from std::exception, so its handler has to stand first; the other way
  // round, running out of memory would be reported as an internal error.
  try {
    // A status returned by the work passes through unchanged; the handlers serve only what was
    // thrown.
    return work();
  } catch (const std::bad_alloc&) {
    return fail(CORVAFIT_ERROR_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return fail(CORVAFIT_ERROR_INTERNAL, std::string("internal error: ") + e.what());
  } catch (...) {
    return fail(CORVAFIT_ERROR_INTERNAL, "internal error");
  }
}

// The name given becomes part of the text: "params" gives "params is null".
int null_argument(const char* what) {
  return fail(CORVAFIT_ERROR_ARGUMENT, std::string(what) + " is null");
}

// ---- data ----

// Points prob at the vectors once they are complete: a vector that grows would move them.
void link_problem(corvafit::training_set& set) {
  // The count comes from the targets and not from the rows, so targets must hold one number per
  // row even when the caller gave none.
  set.prob.count = static_cast<int>(set.targets.size());
  set.prob.targets = set.targets.data();
  set.prob.rows = set.rows.data();
}

// Rows and columns are counted from 0, as the caller's arrays are.
std::string cell(long long row, long long column) {
  // cell(0, 2) gives "row 0, column 2". The column is the caller's own, one below the feature
  // index stored for it.
  return "row " + std::to_string(row) + ", column " + std::to_string(column);
}

// Null targets are allowed and leave a 0 for each row. The vector gets its full length either way,
// because link_problem takes the number of rows from it.
int take_targets(const double* targets, int rows, corvafit::training_set& set) {
  set.targets.assign(static_cast<size_t>(rows), 0.0);
  if (targets == nullptr) return CORVAFIT_OK;
  for (int i = 0; i < rows; ++i) {
    // Refuses both NaN and the infinities. Returning halfway is harmless: the caller's unique_ptr
    // frees the half-filled data.
    if (!std::isfinite(targets[i]))
      return fail(CORVAFIT_ERROR_DATA,
                  "the target of row " + std::to_string(i) + " is not a finite number");
    set.targets[static_cast<size_t>(i)] = targets[i];
  }
  return CORVAFIT_OK;
}

// Row starts into entries as offsets, turned into pointers once entries stops growing.
void finish_rows(corvafit_data& data, const std::vector<size_t>& starts) {
  corvafit::training_set& set = data.set;
  set.rows.resize(starts.size());
  // For rows of 2 and 0 stored values the starts are 0 and 3, since the first row takes two
  // entries and its end mark; the second row then points straight at its own end mark.
  for (size_t i = 0; i < starts.size(); ++i) set.rows[i] = set.entries.data() + starts[i];
  link_problem(set);
}

// Copies a matrix stored row after row into sparse rows, column j becoming feature j + 1. Once
// *out is cleared it stays null on every failure, and it is set only after the data is complete.
int dense_data(const double* values, int rows, int columns, const double* targets,
               corvafit_data** out) {
  if (out == nullptr) return null_argument("out");
  *out = nullptr;
  if (rows < 0 || columns < 0)
    return fail(CORVAFIT_ERROR_ARGUMENT, "rows and columns must not be negative");
  // Feature index columns must fit an int.
  if (columns == INT32_MAX) return fail(CORVAFIT_ERROR_ARGUMENT, "too many columns");
  // A null array is accepted when there is no cell to read, that is with no rows or no columns.
  if (values == nullptr && rows > 0 && columns > 0) return null_argument("values");
  auto data = std::make_unique<corvafit_data>();
  corvafit::training_set& set = data->set;
  // A status other than 0 ends the function, so this form of test relies on CORVAFIT_OK being 0.
  if (const int status = take_targets(targets, rows, set)) return status;
  std::vector<size_t> starts;
  starts.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    starts.push_back(set.entries.size());
    for (int j = 0; j < columns; ++j) {
      // The position is computed in size_t because it can pass the int range: row 50000 of a
      // matrix with 100000 columns starts at 5000000000.
      const double v =
          values[static_cast<size_t>(i) * static_cast<size_t>(columns) + static_cast<size_t>(j)];
      if (!std::isfinite(v))
        return fail(CORVAFIT_ERROR_DATA, "the value of " + cell(i, j) + " is not a finite number");
      // Zeros are left out of the sparse row. The row 0, 5, 0, 2 becomes (2, 5), (4, 2) and the
      // end mark.
      if (v == 0) continue;
      set.entries.push_back({j + 1, v});
      // Only non-zero values raise max_index, so columns at the right that hold nothing but zeros
      // do not count as features.
      if (j + 1 > set.max_index) set.max_index = j + 1;
    }
    // Written for a row without values too: the row still needs an entry to point at, and readers
    // such as the copy loop in adopt stop only at index -1.
    set.entries.push_back({-1, 0.0});
  }
  finish_rows(*data, starts);
  *out = data.release();
  return CORVAFIT_OK;
}

// Row i takes the positions from row_start[i] up to, but not including, row_start[i + 1], so
// row_start must hold rows + 1 numbers. With 0, 2, 2, 3 the first row has two entries, the second
// none and the third one.
int csr_data(const long long* row_start, const int* columns, const double* values, int rows,
             const double* targets, corvafit_data** out) {
  if (out == nullptr) return null_argument("out");
  *out = nullptr;
  if (rows < 0) return fail(CORVAFIT_ERROR_ARGUMENT, "rows must not be negative");
  if (row_start == nullptr) return null_argument("row_start");
  // A first start above 0 is fine, as the positions index columns and values directly; that lets a
  // caller pass some rows of a larger matrix. A negative one would read ahead of the arrays.
  if (row_start[0] < 0) return fail(CORVAFIT_ERROR_DATA, "row_start[0] is negative");
  const long long entries = row_start[rows] - row_start[0];
  if (entries > 0 && (columns == nullptr || values == nullptr))
    return null_argument(columns == nullptr ? "columns" : "values");
  auto data = std::make_unique<corvafit_data>();
  corvafit::training_set& set = data->set;
  if (const int status = take_targets(targets, rows, set)) return status;
  std::vector<size_t> starts;
  starts.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    if (row_start[i + 1] < row_start[i])
      return fail(CORVAFIT_ERROR_DATA, "row_start[" + std::to_string(i + 1) +
                                           "] is below row_start[" + std::to_string(i) + "]");
    starts.push_back(set.entries.size());
    // Below the lowest column allowed, so the first entry of a row passes the order check whatever
    // its column.
    int previous = -1;
    for (long long k = row_start[i]; k < row_start[i + 1]; ++k) {
      const int column = columns[k];
      // INT32_MAX is refused because the feature index is column + 1, which would overflow an int.
      if (column < 0 || column == INT32_MAX)
        return fail(CORVAFIT_ERROR_DATA, "column " + std::to_string(column) + " of row " +
                                             std::to_string(i) + " is out of range");
      // Equal counts as out of order, so a column given twice in a row is refused as well: 0, 3, 3
      // fails at its third entry.
      if (column <= previous)
        return fail(CORVAFIT_ERROR_DATA,
                    "the columns of row " + std::to_string(i) + " are not in ascending order");
      if (!std::isfinite(values[k]))
        return fail(CORVAFIT_ERROR_DATA,
                    "the value of " + cell(i, column) + " is not a finite number");
      previous = column;
      // Unlike the dense route, a zero given here is stored and counts towards max_index: a 0 in
      // column 9 makes it at least 10.
      set.entries.push_back({column + 1, values[k]});
      if (column + 1 > set.max_index) set.max_index = column + 1;
    }
    set.entries.push_back({-1, 0.0});
  }
  finish_rows(*data, starts);
  *out = data.release();
  return CORVAFIT_OK;
}

// ---- parameters ----

enum class value_kind { real, whole, flag, svm_kind, kernel_kind, solver_kind, seed, threads };

// The solver's names, in the values' order.
constexpr const char* solver_words[] = {"exact", "linear", nullptr};

// Ties a name to the place where its value lives. A pointer in real or whole selects a member of
// train_params; with both null the value lives in corvafit_params itself, and kind says where.
struct parameter {
  const char* name;
  value_kind kind;
  double corvafit::train_params::*real;
  int corvafit::train_params::*whole;
};

// Setting and reading both go through this table. The kind must agree with the pointer filled in:
// store and stored use real for value_kind::real and whole for the others without testing it,
// except for a flag, and a flag without a pointer means stratified.
constexpr parameter parameters[] = {
    {"svm_type", value_kind::svm_kind, nullptr, &corvafit::train_params::svm_type},
    {"kernel_type", value_kind::kernel_kind, nullptr, &corvafit::train_params::kernel_type},
    {"degree", value_kind::real, &corvafit::train_params::degree, nullptr},
    {"gamma", value_kind::real, &corvafit::train_params::gamma, nullptr},
    {"coef0", value_kind::real, &corvafit::train_params::coef0, nullptr},
    {"cache_size", value_kind::real, &corvafit::train_params::cache_size, nullptr},
    {"eps", value_kind::real, &corvafit::train_params::eps, nullptr},
    {"C", value_kind::real, &corvafit::train_params::C, nullptr},
    {"nu", value_kind::real, &corvafit::train_params::nu, nullptr},
    {"p", value_kind::real, &corvafit::train_params::p, nullptr},
    {"ratio", value_kind::real, &corvafit::train_params::ratio, nullptr},
    {"solver", value_kind::solver_kind, nullptr, &corvafit::train_params::solver},
    {"landmarks", value_kind::whole, nullptr, &corvafit::train_params::landmarks},
    {"shrinking", value_kind::flag, nullptr, &corvafit::train_params::shrinking},
    {"probability", value_kind::flag, nullptr, &corvafit::train_params::probability},
    {"stratified", value_kind::flag, nullptr, nullptr},
    {"seed", value_kind::seed, nullptr, nullptr},
    {"threads", value_kind::threads, nullptr, nullptr},
};

// Names with this start never reach the table; what follows the colon is the class label, as in
// weight:-1.
constexpr std::string_view weight_prefix = "weight:";

// Compares the name exactly, upper and lower case included. The result points into the constant
// table and needs no freeing; null means an unknown name.
const parameter* find_parameter(std::string_view name) {
  for (const parameter& p : parameters)
    if (name == p.name) return &p;
  return nullptr;
}

// The index of word in a null-ended table of words, or -1.
int word_index(const char* const* words, std::string_view word) {
  // The position is itself the parameter's value, so "linear" in solver_words gives 1. The loop
  // has no other bound than the null at the table's end.
  for (int i = 0; words[i] != nullptr; ++i)
    if (word == words[i]) return i;
  return -1;
}

// Both limits are included. The callers test with it before they cast, since casting a double
// outside the target type's range is undefined in C++.
bool whole_number(double v, double low, double high) {
  return std::isfinite(v) && v == std::trunc(v) && v >= low && v <= high;
}

// Checks v for p and stores it.
int store(corvafit_params& params, const parameter& p, double v) {
  const std::string name = p.name;
  // Stands before the switch because a real gets no other check on the way in.
  if (!std::isfinite(v)) return fail(CORVAFIT_ERROR_PARAMETER, name + " must be a finite number");
  switch (p.kind) {
    case value_kind::real:
      // Any finite number is stored, even one that no training would accept; a ratio of 2 is taken
      // here and refused by check_training.
      params.params.*p.real = v;
      return CORVAFIT_OK;
    case value_kind::svm_kind:
    case value_kind::kernel_kind:
    case value_kind::solver_kind: {
      // The highest value of each kind, 0 being the lowest. It has to keep step with the word
      // tables: solver_words has two names, so its top is 1.
      const double top = p.kind == value_kind::svm_kind      ? 4
                         : p.kind == value_kind::kernel_kind ? 3
                                                             : 1;
      if (!whole_number(v, 0, top))
        return fail(CORVAFIT_ERROR_PARAMETER, name + " must be a whole number from 0 to " +
                                                  std::to_string(static_cast<int>(top)));
      params.params.*p.whole = static_cast<int>(v);
      return CORVAFIT_OK;
    }
    case value_kind::flag:
      if (v != 0 && v != 1) return fail(CORVAFIT_ERROR_PARAMETER, name + " must be 0 or 1");
      // The only flag without a member of train_params is stratified, so a null pointer needs no
      // further test.
      if (p.whole != nullptr)
        params.params.*p.whole = static_cast<int>(v);
      else
        params.stratified = v == 1;
      return CORVAFIT_OK;
    case value_kind::seed:
      if (!whole_number(v, 0, UINT32_MAX))
        return fail(CORVAFIT_ERROR_PARAMETER, "seed must be a whole number from 0 to 4294967295");
      params.seed = static_cast<uint32_t>(v);
      return CORVAFIT_OK;
    case value_kind::threads:
      if (!whole_number(v, 0, 4096))
        return fail(CORVAFIT_ERROR_PARAMETER, "threads must be a whole number from 0 to 4096");
      params.threads = static_cast<int>(v);
      return CORVAFIT_OK;
    case value_kind::whole:
      // The landmarks' count, 0 for none.
      if (!whole_number(v, 0, INT32_MAX))
        return fail(CORVAFIT_ERROR_PARAMETER, name + " must be a whole number of 0 or more");
      params.params.*p.whole = static_cast<int>(v);
      return CORVAFIT_OK;
  }
  // Every case above returns, so this is reached only by a kind that the switch does not know.
  return fail(CORVAFIT_ERROR_INTERNAL, "internal error: parameter kind");
}

// The way back from store: whole numbers, flags and the seed are widened to double, which holds
// all their values exactly.
double stored(const corvafit_params& params, const parameter& p) {
  switch (p.kind) {
    case value_kind::real:
      return params.params.*p.real;
    case value_kind::seed:
      return params.seed;
    case value_kind::threads:
      return params.threads;
    case value_kind::flag:
      return p.whole != nullptr ? params.params.*p.whole : params.stratified ? 1 : 0;
    // Covers the svm, kernel and solver kinds and whole, all of which have a member pointer. A new
    // kind that lives outside train_params needs a case of its own, or this would go through a
    // null pointer.
    default:
      return params.params.*p.whole;
  }
}

// The text counts as a number only if parsing ends exactly at its end, so "1.5x" is refused, as is
// an empty text.
bool read_number(std::string_view text, double& v) {
  return !text.empty() && corvafit::parse_real_number(text.data(), text.data() + text.size(), v) ==
                              text.data() + text.size();
}

// weight:LABEL with a label that reads whole as an int.
int set_weight(corvafit_params& params, std::string_view name, double weight) {
  // For "weight:-1" this leaves "-1". Callers have already checked the prefix, so the name is long
  // enough for substr.
  const std::string_view label_text = name.substr(weight_prefix.size());
  double label = 0;
  // The label is read as a real and then tested for being whole, so "2" and "2.0" name the same
  // class.
  if (!read_number(label_text, label) || !whole_number(label, INT32_MIN, INT32_MAX))
    return fail(CORVAFIT_ERROR_PARAMETER,
                "weight:LABEL needs a whole-number label, not '" + std::string(label_text) + "'");
  // A weight of 0 is accepted; negative, infinite and NaN weights are not.
  if (!(std::isfinite(weight) && weight >= 0))
    return fail(CORVAFIT_ERROR_PARAMETER, "a class weight must be a finite number of 0 or more");
  // Setting a label again replaces its weight, so the last value wins and no label appears twice.
  for (size_t k = 0; k < params.weight_labels.size(); ++k)
    if (params.weight_labels[k] == static_cast<int>(label)) {
      params.weights[k] = weight;
      return CORVAFIT_OK;
    }
  params.weight_labels.push_back(static_cast<int>(label));
  params.weights.push_back(weight);
  return CORVAFIT_OK;
}

// Serves both setters: the text form passes a null number, the number form a null text. The number
// is used whenever there is one.
int set_parameter(corvafit_params* params, const char* name, const char* text,
                  const double* number) {
  if (params == nullptr) return null_argument("params");
  if (name == nullptr) return null_argument("name");
  if (number == nullptr && text == nullptr) return null_argument("value");
  const std::string_view word = name;
  double v = number != nullptr ? *number : 0;
  // substr cuts at the end of a short name, so "C" is simply compared whole and does not match the
  // prefix.
  if (word.substr(0, weight_prefix.size()) == weight_prefix) {
    if (number == nullptr && !read_number(text, v))
      return fail(CORVAFIT_ERROR_PARAMETER, std::string(name) + ": '" + text + "' is not a number");
    return set_weight(*params, word, v);
  }
  const parameter* p = find_parameter(word);
  if (p == nullptr) return fail(CORVAFIT_ERROR_PARAMETER, "unknown parameter " + std::string(word));
  // A number is tried first and a word only after it, so an svm, kernel or solver kind can be
  // given either way. For solver, "linear" is no number, word_index gives 1, and store saves 1
  // just as it would for the text "1".
  if (number == nullptr && !read_number(text, v)) {
    const char* const* words = p->kind == value_kind::svm_kind      ? corvafit::svm_type_words
                               : p->kind == value_kind::kernel_kind ? corvafit::kernel_type_words
                               : p->kind == value_kind::solver_kind ? solver_words
                                                                    : nullptr;
    const int index = words != nullptr ? word_index(words, text) : -1;
    if (index < 0)
      return fail(CORVAFIT_ERROR_PARAMETER,
                  std::string(name) + ": '" + text + "' is not " +
                      (words != nullptr ? "a name or number of one" : "a number"));
    v = index;
  }
  // A value found by its word takes the same range check as a number.
  return store(*params, *p, v);
}

// ---- training ----

// The settings of one run on data: gamma 0 resolved as the trainer resolves it, the class
// weights pointing into params.
corvafit::train_params run_settings(const corvafit_params& params, const corvafit_data& data) {
  // Works on a copy: the caller's gamma stays 0 and is resolved afresh for the next data. The copy
  // borrows the weight vectors, so it is good only while params lives and its weights are not
  // changed.
  corvafit::train_params p = params.params;
  if (p.gamma == 0) p.gamma = corvafit::default_gamma(data.set.prob);
  p.weight_count = static_cast<int>(params.weight_labels.size());
  // The casts are there because the members point to non-const, while params is const here; the
  // arrays still belong to params.
  p.weight_labels = const_cast<int*>(params.weight_labels.data());
  p.weight = const_cast<double*>(params.weights.data());
  return p;
}

int check_training(const corvafit_data& data, const corvafit::train_params& p) {
  const corvafit::problem& prob = data.set.prob;
  // Comes first so that the checks after it have at least one row to look at.
  if (prob.count < 1) return fail(CORVAFIT_ERROR_DATA, "the data holds no instance");
  // Labels are tested against the int range only for classification; a regression target may be
  // any finite number.
  if (corvafit::is_classification(p.svm_type))
    for (int i = 0; i < prob.count; ++i)
      if (!corvafit::label_fits_int(prob.targets[i]))
        return fail(CORVAFIT_ERROR_DATA,
                    "the class label of row " + std::to_string(i) + " is outside the int range");
  if (!(p.ratio > 0 && p.ratio <= 1))
    return fail(CORVAFIT_ERROR_PARAMETER, "ratio must be greater than 0 and at most 1");
  // check_params gives null when it has no objection, otherwise the text that is passed on.
  if (const char* message = corvafit::check_params(prob, p))
    return fail(CORVAFIT_ERROR_PARAMETER, message);
  return CORVAFIT_OK;
}

// Shared by training and cross-validation, so both run with the same seed and thread setting.
corvafit::run_options run_of(const corvafit_params& params) {
  corvafit::run_options run;
  run.seed = params.seed;
  run.threads = params.threads;
  return run;
}

// Gives the model its own support vectors and its prepared form. Takes m over: on a throw it is
// destroyed once, by the handle or here before the handle holds it.
int adopt(corvafit::model* m, corvafit_model** out) {
  std::unique_ptr<corvafit_model> handle;
  try {
    handle = std::make_unique<corvafit_model>();
  } catch (...) {
    // No handle exists yet to free the model, and the caller has already given it up, so it must
    // be destroyed here before the exception goes on.
    corvafit::destroy_model(m);
    throw;
  }
  // From here on the handle's destructor frees the model if anything below throws. The callers
  // must not destroy m after calling adopt, whatever the outcome.
  handle->model = m;
  // Only a model that does not own its vectors is copied; one that does keeps its SV pointers as
  // they are.
  if (m->owns_vectors == 0 && m->total_sv > 0) {
    std::vector<size_t> starts;
    for (int i = 0; i < m->total_sv; ++i) {
      starts.push_back(handle->vectors.size());
      const corvafit::sparse_entry* e = m->SV[i];
      while (e->feature_index != -1) handle->vectors.push_back(*e++);
      // The loop stops in front of the end mark, so it is copied separately.
      handle->vectors.push_back(*e);
    }
    // Done in a second pass, because handle->vectors may move while it grows; pointers taken
    // during the copying could end up leading into freed memory.
    for (int i = 0; i < m->total_sv; ++i)
      m->SV[i] = handle->vectors.data() + starts[static_cast<size_t>(i)];
  }
  // Has to follow the repointing: prepared earlier, it would see support vectors that still lie in
  // the training set.
  handle->prepared = corvafit::prepare_model(m);
  *out = handle.release();
  return CORVAFIT_OK;
}

// ---- models ----

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int load(const char* path, corvafit_model** out) {
  if (out == nullptr) return null_argument("out");
  *out = nullptr;
  if (path == nullptr) return null_argument("path");
  {
    // Opened only to tell a file that cannot be read, with the system's reason, from one whose
    // content is wrong. The block closes it again before the real load.
    std::ifstream probe(path, std::ios::binary);
    if (!probe)
      return fail(CORVAFIT_ERROR_FILE,
                  std::string("can't open model file ") + path + ": " + std::strerror(errno));
  }
  corvafit::status result;
  corvafit::model_owner loaded = corvafit::load(path, result);
  // Tested ahead of the missing model, so that a lack of memory is not reported as an invalid
  // file.
  if (result.code == corvafit::failure::out_of_memory)
    return fail(CORVAFIT_ERROR_MEMORY, "out of memory");
  if (!loaded)
    return fail(CORVAFIT_ERROR_MODEL, result.message.empty()
                                          ? std::string(path) + ": not a valid model file"
                                          : first_line(result.message));
  // release hands the model over, and adopt frees it if it fails.
  return adopt(loaded.release(), out);
}

// The whole model is turned into text before the path is touched, so one that cannot be written
// out leaves an existing file alone.
int save(const corvafit_model* model, const char* path) {
  if (model == nullptr) return null_argument("model");
  if (path == nullptr) return null_argument("path");
  std::string text;
  if (corvafit::save_model_to_string(model->model, text) != 0)
    return fail(CORVAFIT_ERROR_MODEL,
                "the model holds values that are not finite numbers and cannot be saved");
  corvafit::replacement_file file;
  int code = file.open(path);
  // write only says whether it worked, so errno is taken at once, before another call can change
  // it. open and commit return their code themselves, 0 meaning success, and each step runs only
  // if the one before succeeded.
  if (code == 0) code = file.write(text.data(), text.size()) ? 0 : errno;
  if (code == 0) code = file.commit();
  if (code != 0) {
    // Reached after a failure of any of the three steps, open included.
    file.discard();
    return fail(CORVAFIT_ERROR_FILE,
                std::string("can't write model file ") + path + ": " + std::strerror(code));
  }
  return CORVAFIT_OK;
}

// out is an untyped pointer so that labels and decision values share one check. It may be null
// when the data has no rows, as nothing is written then.
int check_prediction(const corvafit_model* model, const corvafit_data* data, const void* out) {
  if (model == nullptr) return null_argument("model");
  if (data == nullptr) return null_argument("data");
  if (out == nullptr && data->set.prob.count > 0) return null_argument("the output array");
  return CORVAFIT_OK;
}

}  // namespace

extern "C" {

// The pointer leads into the calling thread's text and is good until the next failure on that
// thread, so a caller who wants to keep the message must copy it. Before any failure it is an
// empty string.
const char* corvafit_last_error(void) { return last_error.c_str(); }

const char* corvafit_version(void) { return corvafit::version(); }

int corvafit_set_warning_callback(corvafit_warning_callback callback, void* user_data) {
  return guarded([&]() -> int {
    corvafit::set_warning_sink(callback, user_data);
    return CORVAFIT_OK;
  });
}

int corvafit_data_read_file(const char* path, corvafit_data** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return null_argument("out");
    *out = nullptr;
    if (path == nullptr) return null_argument("path");
    auto data = std::make_unique<corvafit_data>();
    std::string error;
    if (!corvafit::read_training_file(path, data->set, error)) {
      // rfind with position 0 tests only the start of the text. The reader reports a single kind
      // of failure, so its wording decides between a file error and a data error; changing that
      // wording in the reader changes the status given here.
      const bool unopened = error.rfind("can't open input file", 0) == 0;
      return fail(unopened ? CORVAFIT_ERROR_FILE : CORVAFIT_ERROR_DATA, first_line(error));
    }
    *out = data.release();
    return CORVAFIT_OK;
  });
}

int corvafit_data_from_dense(const double* values, int rows, int columns, const double* targets,
                             corvafit_data** out) {
  return guarded([&]() -> int { return dense_data(values, rows, columns, targets, out); });
}

int corvafit_data_from_csr(const long long* row_start, const int* columns, const double* values,
                           int rows, const double* targets, corvafit_data** out) {
  return guarded([&]() -> int { return csr_data(row_start, columns, values, rows, targets, out); });
}

// A model trained on this data may outlive it, because adopt has copied the support vectors it
// needs. Null is accepted, as delete ignores it.
void corvafit_data_free(corvafit_data* data) { delete data; }

int corvafit_data_rows(const corvafit_data* data, int* rows) {
  if (data == nullptr) return null_argument("data");
  if (rows == nullptr) return null_argument("rows");
  *rows = data->set.prob.count;
  return CORVAFIT_OK;
}

// Gives the highest feature index stored, which can be less than the columns passed in: five dense
// columns of which the last holds only zeros give at most 4.
int corvafit_data_features(const corvafit_data* data, int* features) {
  if (data == nullptr) return null_argument("data");
  if (features == nullptr) return null_argument("features");
  *features = data->set.max_index;
  return CORVAFIT_OK;
}

// The caller's array needs room for one number per row. Data made from arrays without targets
// gives zeros.
int corvafit_data_targets(const corvafit_data* data, double* targets) {
  if (data == nullptr) return null_argument("data");
  if (targets == nullptr && data->set.prob.count > 0) return null_argument("targets");
  for (int i = 0; i < data->set.prob.count; ++i) targets[i] = data->set.prob.targets[i];
  return CORVAFIT_OK;
}

// The new handle starts with the library's default parameters, seed 1, threads 0 and no class
// weights.
int corvafit_params_create(corvafit_params** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return null_argument("out");
    *out = new corvafit_params;
    return CORVAFIT_OK;
  });
}

void corvafit_params_free(corvafit_params* params) { delete params; }

// Takes numbers written as text and also the words for the svm, kernel and solver kinds.
int corvafit_params_set(corvafit_params* params, const char* name, const char* value) {
  return guarded([&]() -> int { return set_parameter(params, name, value, nullptr); });
}

// The address of the local value is enough, since set_parameter reads it before returning and
// keeps no pointer.
int corvafit_params_set_number(corvafit_params* params, const char* name, double value) {
  return guarded([&]() -> int { return set_parameter(params, name, nullptr, &value); });
}

int corvafit_params_get(const corvafit_params* params, const char* name, double* value) {
  return guarded([&]() -> int {
    if (params == nullptr) return null_argument("params");
    if (name == nullptr) return null_argument("name");
    if (value == nullptr) return null_argument("value");
    const std::string_view word = name;
    if (word.substr(0, weight_prefix.size()) == weight_prefix) {
      double label = 0;
      const bool read = read_number(word.substr(weight_prefix.size()), label);
      // A label that does not read as a number skips the loop and gets the 1 below. The stored
      // labels are compared as doubles, so 1.5 matches none of them.
      for (size_t k = 0; read && k < params->weight_labels.size(); ++k)
        if (params->weight_labels[k] == label) {
          *value = params->weights[k];
          return CORVAFIT_OK;
        }
      *value = 1;  // a class without a weight of its own
      return CORVAFIT_OK;
    }
    const parameter* p = find_parameter(word);
    if (p == nullptr)
      return fail(CORVAFIT_ERROR_PARAMETER, "unknown parameter " + std::string(word));
    *value = stored(*params, *p);
    return CORVAFIT_OK;
  });
}

int corvafit_train(const corvafit_data* data, const corvafit_params* params, corvafit_model** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return null_argument("out");
    *out = nullptr;
    if (data == nullptr) return null_argument("data");
    if (params == nullptr) return null_argument("params");
    // Borrows the weights of *params, which therefore must not be changed or freed by another
    // thread while the training runs.
    const corvafit::train_params p = run_settings(*params, *data);
    if (const int status = check_training(*data, p)) return status;
    corvafit::model* m = corvafit::train_model(data->set.prob, p, {}, run_of(*params));
    if (m == nullptr) return fail(CORVAFIT_ERROR_MEMORY, "out of memory while training");
    // Tested while this function still owns the bare model, which is why it is destroyed by hand
    // here; after adopt that would be the handle's task.
    if (!corvafit::model_is_finite(m)) {
      corvafit::destroy_model(m);
      return fail(CORVAFIT_ERROR_MODEL,
                  "training gave values that are not finite numbers (feature values too large "
                  "for the kernel?)");
    }
    return adopt(m, out);
  });
}

// Either output may be null: predictions takes one number per row, figures takes two. The folds
// are computed in both cases.
int corvafit_cross_validate(const corvafit_data* data, const corvafit_params* params, int folds,
                            int kind, double* predictions, double* figures) {
  return guarded([&]() -> int {
    if (data == nullptr) return null_argument("data");
    if (params == nullptr) return null_argument("params");
    if (kind != CORVAFIT_CV_LOCAL && kind != CORVAFIT_CV_GLOBAL)
      return fail(CORVAFIT_ERROR_ARGUMENT, "kind must be CORVAFIT_CV_LOCAL or CORVAFIT_CV_GLOBAL");
    if (folds < 2) return fail(CORVAFIT_ERROR_ARGUMENT, "cross-validation needs at least 2 folds");
    // A gamma of 0 is resolved once from all the data, so each fold trains with the same gamma.
    const corvafit::train_params p = run_settings(*params, *data);
    if (const int status = check_training(*data, p)) return status;
    const corvafit::problem& prob = data->set.prob;
    // check_training is content with one row, but a split into folds needs two.
    if (prob.count < 2)
      return fail(CORVAFIT_ERROR_DATA, "cross-validation needs at least 2 instances");
    if (params->stratified && !corvafit::is_classification(p.svm_type))
      return fail(CORVAFIT_ERROR_PARAMETER, "stratified folds need classification");
    corvafit::cv_options options;
    options.kind = kind == CORVAFIT_CV_GLOBAL ? corvafit::global_cv : corvafit::local_cv;
    options.stratified = params->stratified ? 1 : 0;
    // A buffer of its own, because the figures need the predictions even when the caller does not
    // ask for them. The caller's array is written only after the whole run has succeeded.
    std::vector<double> predicted(static_cast<size_t>(prob.count));
    corvafit::cross_validate_with(prob, p, folds, options, predicted.data(), run_of(*params));
    if (predictions != nullptr)
      for (int i = 0; i < prob.count; ++i) predictions[i] = predicted[static_cast<size_t>(i)];
    if (figures == nullptr) return CORVAFIT_OK;
    // As the trainer's -v computes them, so that the printed figures agree.
    if (p.svm_type == corvafit::epsilon_svr || p.svm_type == corvafit::nu_svr) {
      const corvafit::regression_fit fit =
          corvafit::fit_of(predicted.data(), prob.targets, prob.count);
      figures[0] = fit.mean_squared_error;
      figures[1] = fit.squared_correlation;
    } else {
      int correct = 0;
      for (int i = 0; i < prob.count; ++i)
        if (predicted[static_cast<size_t>(i)] == prob.targets[i]) ++correct;
      // The share of rows predicted exactly, in percent: 45 of 50 give 90. The 100.0 makes the
      // division one of doubles.
      figures[0] = correct * 100.0 / prob.count;
      // There is no second figure outside regression; NAN fills its place so that the caller does
      // not read an unset number.
      figures[1] = NAN;
    }
    return CORVAFIT_OK;
  });
}

int corvafit_model_load(const char* path, corvafit_model** out) {
  return guarded([&]() -> int { return load(path, out); });
}

int corvafit_model_save(const corvafit_model* model, const char* path) {
  return guarded([&]() -> int { return save(model, path); });
}

void corvafit_model_free(corvafit_model* model) { delete model; }

int corvafit_model_classes(const corvafit_model* model, int* count) {
  if (model == nullptr) return null_argument("model");
  if (count == nullptr) return null_argument("count");
  *count = corvafit::get_nr_class(model->model);
  return CORVAFIT_OK;
}

int corvafit_model_labels(const corvafit_model* model, int* labels) {
  if (model == nullptr) return null_argument("model");
  if (labels == nullptr) return null_argument("labels");
  // Tested before the call so that labels is left untouched for models without classes.
  if (!corvafit::is_classification(corvafit::get_svm_type(model->model)))
    return fail(CORVAFIT_ERROR_UNSUPPORTED, "a one-class or regression model has no class labels");
  corvafit::get_labels(model->model, labels);
  return CORVAFIT_OK;
}

int corvafit_model_has_probability(const corvafit_model* model, int* yes) {
  if (model == nullptr) return null_argument("model");
  if (yes == nullptr) return null_argument("yes");
  *yes = corvafit::has_probability_model(model->model) ? 1 : 0;
  return CORVAFIT_OK;
}

int corvafit_predict(const corvafit_model* model, const corvafit_data* data, double* labels) {
  return guarded([&]() -> int {
    if (const int status = check_prediction(model, data, labels)) return status;
    corvafit::predict_batch(model->prepared, data->set.prob.count, data->set.prob.rows, labels);
    return CORVAFIT_OK;
  });
}

int corvafit_predict_probability(const corvafit_model* model, const corvafit_data* data,
                                 double* labels, double* estimates) {
  return guarded([&]() -> int {
    if (const int status = check_prediction(model, data, labels)) return status;
    if (!corvafit::has_probability_model(model->model))
      return fail(CORVAFIT_ERROR_UNSUPPORTED, "the model has no probability information");
    const corvafit::problem& prob = data->set.prob;
    // Stands before the test of estimates, so a model without classes accepts a null there; labels
    // are filled and estimates is not written.
    if (!corvafit::is_classification(corvafit::get_svm_type(model->model))) {
      // A regression's probability information is a scale of its errors, not estimates.
      corvafit::predict_batch(model->prepared, prob.count, prob.rows, labels);
      return CORVAFIT_OK;
    }
    if (estimates == nullptr && prob.count > 0) return null_argument("estimates");
    corvafit::predict_probability_batch(model->prepared, prob.count, prob.rows, labels, estimates);
    return CORVAFIT_OK;
  });
}

int corvafit_model_decision_value_count(const corvafit_model* model, int* count) {
  if (model == nullptr) return null_argument("model");
  if (count == nullptr) return null_argument("count");
  *count = corvafit::decision_value_count(model->model);
  return CORVAFIT_OK;
}

int corvafit_decision_values(const corvafit_model* model, const corvafit_data* data,
                             double* values) {
  return guarded([&]() -> int {
    if (const int status = check_prediction(model, data, values)) return status;
    corvafit::decision_values_batch(model->prepared, data->set.prob.count, data->set.prob.rows,
                                    values);
    return CORVAFIT_OK;
  });
}

// The null checks run in every build; without the export compiled in, valid arguments then give
// the unsupported status and no file.
int corvafit_model_export_onnx(const corvafit_model* model, const char* path) {
  return guarded([&]() -> int {
    if (model == nullptr) return null_argument("model");
    if (path == nullptr) return null_argument("path");
#if defined(CORVAFIT_C_ONNX)
    std::string error;
    std::vector<std::string> warnings;
    // As with reading data, the start of the error text decides the status: a failed write is a
    // file error, anything else counts as a model that cannot be exported.
    if (corvafit::export_onnx(*model->model, path, error, {}, &warnings) != 0)
      return fail(
          error.rfind("can't write", 0) == 0 ? CORVAFIT_ERROR_FILE : CORVAFIT_ERROR_UNSUPPORTED,
          error);
    // What the file keeps only as metadata reaches the thread's warning sink, as the library's
    // own warnings do.
    const corvafit::warning_sink_setting sink = corvafit::set_warning_sink(nullptr, nullptr);
    // Setting a sink returns the one it replaces, so the sink is read by swapping in an empty one
    // and is put back here at once, before any warning is passed on.
    corvafit::set_warning_sink(sink.sink, sink.user_data);
    // Each warning goes out as a line of its own, to standard error if no sink is set. Warnings do
    // not change the status: the file has been written and the call succeeds.
    for (const std::string& line : warnings)
      (sink.sink != nullptr ? sink.sink : corvafit::standard_error_sink)(
          ("warning: " + line + "\n").c_str(), sink.user_data);
    return CORVAFIT_OK;
#else
    return fail(CORVAFIT_ERROR_UNSUPPORTED,
                "this build has no ONNX export (configure with -DCORVAFIT_EXPORT=ON)");
#endif
  });
}

}  // extern "C"
