// Public interface of the SVM library: plain records, free functions, failures returned as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvafit/version.h"

// Marks the library's interface: everything else is compiled with hidden visibility, so a shared
// build exports these names only.
#if defined(__GNUC__)
#define CORVAFIT_API __attribute__((visibility("default")))
#else
#define CORVAFIT_API
#endif

namespace corvafit {

// One element of a sparse vector; a vector is a run of these in ascending feature_index order,
// ended by an entry whose feature_index is -1.
struct sparse_entry {
  int32_t feature_index;
  double feature_value;
};

// A training set or a subset of one. Never owns the vectors that rows point to.
struct problem {
  int count;
  double* targets;
  const sparse_entry** rows;
};

enum svm_type : int { c_svc = 0, nu_svc = 1, one_class = 2, epsilon_svr = 3, nu_svr = 4 };
enum kernel_type : int { linear = 0, polynomial = 1, rbf = 2, sigmoid = 3 };
// exact_solver: the decomposition solver, for every formulation and kernel. linear_solver: dual
// coordinate descent of a linear model (C-SVC, epsilon-SVR, linear kernel), whose model holds
// one weight vector per decision.
enum solver_type : int { exact_solver = 0, linear_solver = 1 };

// Words of the model file in value order, each table ended by a null entry.
CORVAFIT_API extern const char* const svm_type_words[];
CORVAFIT_API extern const char* const kernel_type_words[];

// Copies are shallow: weight_labels and weight belong to the record the front end filled.
// Both arrays are allocated with malloc/realloc and released by destroy_params.
struct train_params {
  int svm_type;
  int kernel_type;
  double degree;
  double gamma;
  double coef0;
  double cache_size;  // megabytes
  double eps;
  double C;
  int weight_count;
  int* weight_labels;
  double* weight;
  double nu;
  double p;
  int shrinking;
  int probability;
  double ratio;
  // Settings of training alone, never written to a model file (a loaded model has 0 for both).
  int solver;     // solver_type
  int landmarks;  // > 0: the kernel approximated on that many landmarks (C-SVC, epsilon-SVR)
};

// A trained or loaded model. Every array is allocated with new[] and released by destroy_model.
// owns_vectors 0: SV points into the training set; 1: all support-vector entries lie in one block
// owned by the model, starting at SV[0] (no block when total_sv is 0).
struct model {
  train_params params;
  int nr_class;
  int total_sv;
  const sparse_entry** SV;
  double** coef;
  double* rho;
  double* probA;
  double* probB;
  int* label;
  int* nr_sv;
  int owns_vectors;
};

// The version of the library a program runs with, CORVAFIT_VERSION of the build that made it:
// against a shared library this may differ from the macro the program was compiled with.
CORVAFIT_API const char* version();

CORVAFIT_API void destroy_model(model* m);
CORVAFIT_API void destroy_params(train_params* params);

CORVAFIT_API int get_svm_type(const model* m);
CORVAFIT_API int get_nr_class(const model* m);
CORVAFIT_API void get_labels(const model* m, int* labels);
CORVAFIT_API double get_svr_sigma(const model* m);
CORVAFIT_API int has_probability_model(const model* m);
// Whether every offset, coefficient and probability parameter of m is a finite number. Training
// on feature values near the largest double overflows the kernel and leaves infinities or NaN
// there; such a model predicts nothing and should not be saved.
CORVAFIT_API bool model_is_finite(const model* m);

// Null when the settings are acceptable, otherwise a static message without a line feed.
CORVAFIT_API const char* check_params(const problem& prob, const train_params& params);

CORVAFIT_API model* train_model(const problem& prob, const train_params& params);

// What a training may take and give beyond train_model's. instance_weights (prob.count entries,
// or null for all 1): each instance's C multiplied by its weight, for the formulations bounded by
// C (C-SVC, where it multiplies the class's weighted C, and epsilon-SVR); all 1 gives
// train_model's model, and an instance of weight 0 is trained as if absent. updates, when set,
// receives the solver updates of each decision: one per class pair in the model's pair order, one
// for one-class and regression.
struct training_extras {
  const double* instance_weights = nullptr;
  std::vector<long long>* updates = nullptr;
};
// Null when the instance weights suit the problem and settings (finite, not negative, rows that
// share one vector weighted alike, a formulation bounded by C), otherwise a static message.
CORVAFIT_API const char* check_instance_weights(const problem& prob, const train_params& params,
                                                const double* weights);
// Null when check_instance_weights refuses the weights or memory ran out.
CORVAFIT_API model* train_model(const problem& prob, const train_params& params,
                                const training_extras& extras);

// Fills predictions[i] for every instance i of prob.
CORVAFIT_API void cross_validate(const problem& prob, const train_params& params, int fold_count,
                                 double* predictions);

// What cross_validate predicts, with the held-out scores of cv_point_scores (below).
struct cv_outcome {
  std::vector<double> predictions;
  std::vector<double> score_classes;
  int score_width = 0;
  std::vector<double> scores;
};
CORVAFIT_API void cross_validate_scored(const problem& prob, const train_params& params,
                                        int fold_count, cv_outcome& out);

// Cross-validation as independent work items, for callers that spread one or many
// cross-validations of one data set over threads or processes (a parameter search, MPI ranks).
// Every item gives the same bits wherever and in whatever order it runs; the warnings its
// trainings emit travel with its result, so that a caller can write them in item order, which
// is the order in which cross_validate writes them.
struct cv_point {
  double C;
  double gamma;
  double ratio;
};

struct cv_item_result {
  std::vector<double> values;
  std::string warnings;
  std::vector<double> scores;  // cv_score_width(plan) per held-out instance of the item
};

struct cv_plan;

// Draws the fold permutation from the generator now, as cross_validate does first. Each point
// takes every setting but C, gamma and ratio from params. The plan keeps pointers into prob
// and params' weight arrays, which must outlive it. Items are opaque: where probability
// training draws, an item is a whole point; otherwise it is one held-out instance of one point,
// and the items of one held-out instance for the points of one gamma are consecutive, so that a
// range holding them shares one neighbour search. Another process builds the same plan from
// the same data with its generator in the same state.
CORVAFIT_API cv_plan* create_cv_plan(const problem& prob, const train_params& params,
                                     int fold_count, const cv_point* points, int point_count);

// How a plan forms its folds and predicts them.
enum cv_kind : int {
  // Each held-out instance by a model trained on its nearest fold-training instances.
  local_cv = 0,
  // Each fold by one model trained on all the other folds, in the fold's training order: the
  // estimate of a model trained on the whole set.
  global_cv = 1,
};

struct cv_options {
  int kind = local_cv;
  // Classification only (ignored otherwise): the permutation is drawn as always, then each
  // class's instances, in permutation order, are dealt to the folds as the instances of a set of
  // that class alone would be (the j-th of n_c to fold f where floor(f n_c / k) <= j <
  // floor((f + 1) n_c / k)); each fold keeps its instances in permutation order.
  int stratified = 0;
};

// create_cv_plan with a choice of kind and folds. A global plan's item is one fold of one point,
// or a whole point where its trainings draw (probability estimates), its folds then in order.
CORVAFIT_API cv_plan* create_cv_plan_with(const problem& prob, const train_params& params,
                                          int fold_count, const cv_point* points, int point_count,
                                          const cv_options& options);

// cross_validate with a choice of kind and folds; cross_validate is this with the defaults.
CORVAFIT_API void cross_validate_with(const problem& prob, const train_params& params,
                                      int fold_count, const cv_options& options,
                                      double* predictions);
// cross_validate_scored with a choice of kind and folds.
CORVAFIT_API void cross_validate_scored_with(const problem& prob, const train_params& params,
                                             int fold_count, const cv_options& options,
                                             cv_outcome& out);
CORVAFIT_API void destroy_cv_plan(cv_plan* plan);
CORVAFIT_API long long cv_item_count(const cv_plan* plan);
// Runs items [begin, end) on this process's threads; results[i] receives item begin + i. The
// calling thread's generator is left as it was.
CORVAFIT_API void cv_run_items(const cv_plan* plan, long long begin, long long end,
                               cv_item_result* results);
// Takes back the results of items [begin, end), from this process or another.
CORVAFIT_API void cv_store_results(cv_plan* plan, long long begin, long long end,
                                   const cv_item_result* results);
// Once every item is stored: the point's predictions, what cross_validate gives for that point.
CORVAFIT_API void cv_point_predictions(const cv_plan* plan, int point, double* predictions);
// Once every item is stored: the warnings of the point's trainings, in the order in which
// cross_validate writes them (item order interleaves the points that share a neighbour search).
CORVAFIT_API std::string cv_point_warnings(const cv_plan* plan, int point);
// What the held-out instances' predictions rested on, for metrics beyond the label, about the
// classes of cv_score_classes (a classifier's labels in order of first appearance in prob):
// with probability training, the class probabilities in that order (0 for a class the fold's
// model did not know); otherwise, with two classes, the decision value of the instance's model
// for the first class against the second (+infinity or -infinity where a neighbourhood held
// one class only, the one predicted); otherwise nothing. Width 0, 1 or the class count.
CORVAFIT_API int cv_score_width(const cv_plan* plan);
CORVAFIT_API std::vector<double> cv_score_classes(const cv_plan* plan);
// Once every item is stored: cv_score_width(plan) scores per instance, by instance number.
CORVAFIT_API void cv_point_scores(const cv_plan* plan, int point, double* scores);
// Once every item is stored: the point's predictions, score classes, width and scores.
CORVAFIT_API void cv_point_outcome(const cv_plan* plan, int point, cv_outcome& out);
// The fold each instance of prob is held out in, numbered from 0 in fold order (folds left empty,
// with more folds than instances or stratified, take no number): fold[i] for every instance i.
// A plan of no points gives the folds of cross_validate's run from the same generator state.
CORVAFIT_API void cv_fold_of(const cv_plan* plan, int* fold);
// The warnings of items and points may hold lines that a run says once however many trainings
// meet them (the weight warning of local models), marked by a first byte '\x01'. This is the
// text to write to standard error now: such lines without their mark, and only the first time
// the calling thread writes them there (this way or through the default warning sink).
CORVAFIT_API std::string warnings_to_write(const std::string& captured);

// Predicts tests[t] for 0 <= t < test_count into predictions[t] with a model trained on its
// m = max(1, floor(n x params.ratio)) nearest instances of train (n its count): distance in the
// kernel's feature space, ascending, ties in train's order, trained in that order, as
// cross_validate trains and predicts a held-out instance from its fold's training part. With
// probability, classification predicts with the estimates of one model trained on all of train,
// as cross_validate's probability path does with each fold; regression's local models train
// without the Laplace scale, which changes no prediction. Spread over this process's threads,
// the same bits on any number of them; warnings reach the warning sink in test order and every
// predicted instance goes to the progress callback. Returns -1, or the first test instance whose
// model holds non-finite values (see model_is_finite), predicted by it all the same, as
// cross_validate would.
CORVAFIT_API int local_predict(const problem& train, const train_params& params,
                               const sparse_entry* const* tests, int test_count,
                               double* predictions);

// Training of a classification model as independent work items, one per class pair, for
// callers that spread the pairs over processes. Items go largest pair first; each gives the same
// bits wherever and in whatever order it runs, its pair's probability estimate included (with
// the generator state that pair's draws start from in train_model). Results and warnings are
// those of cv_item_result, opaque to the caller.
struct train_plan;

// Null for one-class and regression, which train one decision, and for the linear solver and the
// landmarks (params.solver, params.landmarks), whose trainings draw as they go: train_model trains
// those in one process. Takes the generator's draws of
// every pair's estimate, leaving it where train_model would, so that another process creates the
// same plan from the same data with its generator in the same state. The plan keeps pointers
// into prob and params' weight arrays, which must outlive it and the model it assembles.
CORVAFIT_API train_plan* create_train_plan(const problem& prob, const train_params& params);
CORVAFIT_API void destroy_train_plan(train_plan* plan);
CORVAFIT_API long long train_item_count(const train_plan* plan);
// Runs items [begin, end) on this process's threads; results[i] receives item begin + i. The
// calling thread's generator is left as it was.
CORVAFIT_API void train_run_items(const train_plan* plan, long long begin, long long end,
                                  cv_item_result* results);
// Takes back the results of items [begin, end), from this process or another; a malformed
// result leaves its item missing.
CORVAFIT_API void train_store_results(train_plan* plan, long long begin, long long end,
                                      const cv_item_result* results);
// Once every item is stored: the model train_model gives, its warnings written as train_model
// writes them, and in updates (when set) the solver updates of each pair in pair order, as
// training_extras gives them. Null while an item is missing or when memory runs out, the plan
// then left as it was for another try.
CORVAFIT_API model* train_assemble(train_plan* plan, std::vector<long long>* updates = nullptr);
// Why train_assemble gave no model.
enum class assemble_code : int { ok = 0, item_missing, out_of_memory };
// train_assemble with the reason of a null model in code, ok with a model.
CORVAFIT_API model* train_assemble(train_plan* plan, std::vector<long long>* updates,
                                   assemble_code& code);
// The message of a code, without a line feed; null for ok.
CORVAFIT_API const char* assemble_text(assemble_code code);

CORVAFIT_API void decision_values(const model* m, const sparse_entry* x, double* out);
CORVAFIT_API double predict(const model* m, const sparse_entry* x);
CORVAFIT_API double predict_probability(const model* m, const sparse_entry* x, double* estimates);

// A model's support vectors laid out, once, for the kernel values of many instances at a time.
// It keeps a pointer to the model, which must outlive it unchanged; any number of threads may
// use one at once. The batch functions below give every instance exactly the bits that the
// single-instance functions above give it, on any number of threads; they spread the instances
// over this process's threads (one, inside a parallel region of the caller's).
struct prepared_model;
CORVAFIT_API prepared_model* prepare_model(const model* m);
CORVAFIT_API void destroy_prepared_model(prepared_model* prepared);

// Decision values an instance has: nr_class (nr_class - 1) / 2 for classification (none below
// two classes), else 1.
CORVAFIT_API int decision_value_count(const model* m);
// values: count rows of decision_value_count values, instance i's at i * decision_value_count.
CORVAFIT_API void decision_values_batch(const prepared_model* prepared, int count,
                                        const sparse_entry* const* x, double* values);
// labels[i] = predict(m, x[i]).
CORVAFIT_API void predict_batch(const prepared_model* prepared, int count,
                                const sparse_entry* const* x, double* labels);
// labels[i] = predict_probability(m, x[i], estimates + i * nr_class).
CORVAFIT_API void predict_probability_batch(const prepared_model* prepared, int count,
                                            const sparse_entry* const* x, double* labels,
                                            double* estimates);

// 0 when the file was written completely, -1 otherwise (any previous file is left untouched).
CORVAFIT_API int save_model(const char* path, const model* m);
// Null when the file cannot be opened or is refused (with a message to the warning sink).
CORVAFIT_API model* load_model(const char* path);

// The generator behind fold permutations and the probability estimates' internal
// cross-validation. Each thread has its own, and a thread that has drawn nothing is in the state
// of seed 1, where every run of the programs starts. Sets the calling thread's generator so that
// the draws after it are those of a run started with this seed.
CORVAFIT_API void set_random_seed(uint32_t seed);

// Worker threads for the parallel parts; results never depend on it. By default the number of
// CPUs the process may run on.
CORVAFIT_API int thread_count();
CORVAFIT_API void set_thread_count(int count);

// Progress of a cross-validation run (instances predicted so far, of total), for a front end's
// indicator; cv_run_items reports every instance predicted in that call, with total 0 (its
// caller knows what the range holds). May be called from any worker thread; null (the default)
// reports nothing.
using progress_callback = void (*)(long long done, long long total);
CORVAFIT_API void set_progress_callback(progress_callback callback);

// Progress of train_model, for a front end's indicator: the phase ("probability estimates", then
// "class pairs"; "training" for one-class and regression) and its steps done of total. The
// trainings inside one (the probability estimates) stay quiet, but every training started while
// none reports does report: set the callback only around the training to follow. Calls may come
// from any worker thread. Null (the default) reports nothing.
using training_progress_callback = void (*)(const char* phase, long long done, long long total);
CORVAFIT_API void set_training_progress_callback(training_progress_callback callback);

// Progress inside the trainings of a train_model that reports (see above), for a front end's
// indicator of one long training: the solver updates made so far in that train_model, and the
// violation of the optimality conditions after the latest of them, which ends a solver run once
// it is below eps (NaN while several runs go on side by side). Called every thousand updates or
// so from any thread; it changes nothing in the results. Null (the default) reports nothing.
using solver_progress_callback = void (*)(long long updates, double violation, double eps);
CORVAFIT_API void set_solver_progress_callback(solver_progress_callback callback);

// Solver updates (two-variable steps) this process has made so far, over every training.
CORVAFIT_API long long solver_update_count();

// ---- Call-scoped runs ----
// The functions above draw from the calling thread's generator (set_random_seed) and spread over
// the process's thread count (set_thread_count), settings that every later call on the thread,
// or in the process, sees. The overloads below take both from their argument instead, and read
// or change neither setting, so that calls running at the same time on several threads (a
// server, a parameter search, a binding's estimators) each get what they would get alone.
struct run_options {
  // The generator state the run starts from: its draws are those of the same call made right
  // after set_random_seed(seed). Functions whose work draws nothing ignore it.
  uint32_t seed = 1;
  // Worker threads of this call, 0 for thread_count(); results never depend on it.
  int threads = 0;
};

CORVAFIT_API model* train_model(const problem& prob, const train_params& params,
                                const training_extras& extras, const run_options& run);
CORVAFIT_API void cross_validate_with(const problem& prob, const train_params& params,
                                      int fold_count, const cv_options& options,
                                      double* predictions, const run_options& run);
CORVAFIT_API void cross_validate_scored_with(const problem& prob, const train_params& params,
                                             int fold_count, const cv_options& options,
                                             cv_outcome& out, const run_options& run);
// The permutation drawn from run.seed; the plan's items draw from states fixed by it.
CORVAFIT_API cv_plan* create_cv_plan_with(const problem& prob, const train_params& params,
                                          int fold_count, const cv_point* points, int point_count,
                                          const cv_options& options, const run_options& run);
// On run.threads threads; items never draw from a caller's generator.
CORVAFIT_API void cv_run_items(const cv_plan* plan, long long begin, long long end,
                               cv_item_result* results, const run_options& run);
CORVAFIT_API train_plan* create_train_plan(const problem& prob, const train_params& params,
                                           const run_options& run);
CORVAFIT_API void train_run_items(const train_plan* plan, long long begin, long long end,
                                  cv_item_result* results, const run_options& run);
CORVAFIT_API int local_predict(const problem& train, const train_params& params,
                               const sparse_entry* const* tests, int test_count,
                               double* predictions, const run_options& run);
// The batch predictions on run.threads threads; they draw nothing, so run.seed is unused.
CORVAFIT_API void decision_values_batch(const prepared_model* prepared, int count,
                                        const sparse_entry* const* x, double* values,
                                        const run_options& run);
CORVAFIT_API void predict_batch(const prepared_model* prepared, int count,
                                const sparse_entry* const* x, double* labels,
                                const run_options& run);
CORVAFIT_API void predict_probability_batch(const prepared_model* prepared, int count,
                                            const sparse_entry* const* x, double* labels,
                                            double* estimates, const run_options& run);

// The seed that the next run on this thread starts from, as set_random_seed left it and the
// runs since advanced it: what a caller hands on to run_options (or another process) so that
// the work continues where this thread's generator stands.
CORVAFIT_API uint32_t next_random_seed();

// Processes (or, in tests, threads) that run the same training on the same data and solve its
// large problems together: each member computes the kernel rows, gradient and selection of its
// own share of the variables and the members exchange one small record per update. The model
// is the same bits as a training alone. Members call all_gather in the same order.
class CORVAFIT_API solve_collective {
 public:
  virtual ~solve_collective() = default;
  virtual int size() const = 0;
  virtual int rank() const = 0;
  // The `bytes` bytes at `mine` of every member, in member order, at `all` (size() * bytes), on
  // every member. May throw; the training then ends with that exception on this member.
  virtual void all_gather(const void* mine, void* all, size_t bytes) = 0;
};

// From now on, the solves that train_model starts on this thread outside its parallel items are
// solved together with `group` (null: alone), and a member other than 0 keeps its warnings to
// itself, so that a job writes them once. Returns the group set before.
CORVAFIT_API solve_collective* set_solve_collective(solve_collective* group);

// Solves of fewer variables than this stay alone on each member, which all compute them whole:
// the collective per update would cost more than the shared work saves. Tests set 0.
CORVAFIT_API void set_collective_threshold(int variables);
CORVAFIT_API int collective_threshold();

// ---------------------------------------------------------------------------------------------
// Failures and warnings
//
// The library never ends the process and writes to no stream but through the warning sink
// below. A function that can fail says so in its result: check_params (and check_params_code)
// and check_instance_weights a message, load_model null, save_model -1, train_model with extras
// null, train_assemble null (with its reason as an assemble_code). Running out of memory is such
// a failure for load_model, save_model, train_model with extras and train_assemble; every other
// function lets std::bad_alloc reach its caller, on the calling thread also when a worker thread
// ran out.
//
// Warnings, and the reasons load_model refuses a file, are text of one or more whole messages,
// each ending in a line feed. They go to the sink of the thread that called the library, never
// from a worker thread, in the order one thread would meet them whatever the thread count. A
// line that a run says once (see warnings_to_write) reaches a sink once between two calls of
// set_warning_sink on its thread. A thread that installs no sink has standard_error_sink, with
// a record of such lines for that thread: a program's standard error says each once, and two
// threads that run the library side by side are each told.
using warning_sink = void (*)(const char* text, void* user_data);
struct warning_sink_setting {
  warning_sink sink;  // null: standard_error_sink
  void* user_data;
};
// Installs sink (null for the default) for the calling thread; returns the setting it replaces.
CORVAFIT_API warning_sink_setting set_warning_sink(warning_sink sink, void* user_data);
// Writes text to standard error as it is.
CORVAFIT_API void standard_error_sink(const char* text, void* user_data);

// check_params as a code, for callers that act on the kind of refusal; check_params gives
// check_text(check_params_code(...)).
enum class check_code : int {
  ok = 0,
  unknown_svm_type,
  unknown_kernel_type,
  cache_size_not_positive,
  eps_not_positive,
  C_not_positive,
  nu_out_of_range,
  p_negative,
  shrinking_not_boolean,
  probability_not_boolean,
  one_class_probability,
  nu_infeasible,
  unknown_solver,
  linear_solver_kernel,
  linear_solver_formulation,
  landmarks_negative,
  landmarks_kernel,
  landmarks_formulation,
  landmarks_with_linear_solver,
  gamma_zero,  // with a kernel that uses gamma
};
CORVAFIT_API check_code check_params_code(const problem& prob, const train_params& params);
// The message of a code, without a line feed; null for ok.
CORVAFIT_API const char* check_text(check_code code);

// ---------------------------------------------------------------------------------------------
// Owners
//
// Every object the functions above hand out has an owner type, which releases it with its
// destroy_* function: movable, not copyable, empty once moved from or released. Wrap a pointer
// as a function returns it (model_owner m(train_model(prob, params));) or take an owner from the
// entry points below; the C-style functions and their destroy_* stay for callers without C++
// scopes.
template <class T, void (*destroy)(T*)>
class owner {
 public:
  owner() = default;
  owner(std::nullptr_t) {}  // so that `return nullptr;` gives an empty owner
  explicit owner(T* object) : object_(object) {}
  ~owner() { reset(); }
  owner(owner&& other) noexcept : object_(other.release()) {}
  owner& operator=(owner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  owner(const owner&) = delete;
  owner& operator=(const owner&) = delete;

  T* get() const { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the object up without releasing it.
  T* release() {
    T* const object = object_;
    object_ = nullptr;
    return object;
  }
  // Releases the object held, if any, and holds `object` instead.
  void reset(T* object = nullptr) {
    T* const old = object_;
    object_ = object;
    if (old != nullptr) destroy(old);
  }

 private:
  T* object_ = nullptr;
};

using model_owner = owner<model, destroy_model>;
using prepared_model_owner = owner<prepared_model, destroy_prepared_model>;
using cv_plan_owner = owner<cv_plan, destroy_cv_plan>;
using train_plan_owner = owner<train_plan, destroy_train_plan>;

// The one failure shape of the entry points added from this release on: they return their
// result (an empty owner on failure) and fill a status, ok() on success, otherwise with the kind
// of failure and a message without a line feed. They never throw and never end the process;
// warnings of a call that succeeds still go to the warning sink.
enum class failure : int {
  none = 0,
  refused,        // the settings or the data: check_params's or check_instance_weights's message
  unreadable,     // a file that cannot be opened or is not a model file: load_model's reasons
  out_of_memory,  // "out of memory"
};
struct status {
  failure code = failure::none;
  std::string message;
  bool ok() const { return code == failure::none; }
};

// train_model with extras, on run's generator state and threads, after check_params and
// check_instance_weights.
CORVAFIT_API model_owner train(const problem& prob, const train_params& params, status& result,
                               const training_extras& extras = training_extras(),
                               const run_options& run = run_options());
// load_model, with the reasons for refusing the file in result.message (their lines joined,
// without the last line feed) instead of the warning sink.
CORVAFIT_API model_owner load(const char* path, status& result);
// prepare_model; the model must outlive the prepared model unchanged.
CORVAFIT_API prepared_model_owner prepare(const model& m, status& result);

// Classification (C-SVC, nu-SVC) against one-class and regression.
CORVAFIT_API bool is_classification(int svm_type);
// Whether a classification target is a class label training can hold: one whose truncation
// toward zero fits an int.
CORVAFIT_API bool label_fits_int(double target);

// What the programs, the Python module and the MPI layer need beyond the functions above.

// The settings a run of the trainer starts from: C-SVC with the RBF kernel, degree 3, gamma 0,
// coef0 0, a 40 MB cache, eps 0.001, C 1, nu 0.5, p 0.1, shrinking on, no probability
// estimates, no class weights, ratio 0.05. Gamma 0 stands for the programs' choice, which needs
// the data: set gamma to default_gamma(prob) (or a value of your own) before training, since
// check_params refuses gamma 0 for the kernels that use it.
CORVAFIT_API train_params default_params();
// The gamma the programs take for -g 0: 1 / the largest feature index of prob, or 1 when no row
// has a feature.
CORVAFIT_API double default_gamma(const problem& prob);

// ---------------------------------------------------------------------------------------------
// Reading data files
//
// The training-file format the programs read, with the same parser and the same messages: one
// instance a line, "<label> <index>:<value> ...", indices ascending from 1, values finite
// numbers as "%lf" writes them; blank lines only at the end.

// A data set that owns its storage: prob's targets and rows point into the vectors, which a move
// carries along and a copy would not.
struct training_set {
  training_set() = default;
  training_set(const training_set&) = delete;
  training_set& operator=(const training_set&) = delete;
  training_set(training_set&&) = default;
  training_set& operator=(training_set&&) = default;

  problem prob{};
  std::vector<double> targets;
  std::vector<const sparse_entry*> rows;
  std::vector<sparse_entry> entries;  // every row's entries and terminator, in one block
  int max_index = 0;                  // largest feature index (0 when no line has a pair)
};

// What read_problem gives: the data, or one message naming the file and the line, without a
// line feed: "<name>:<line>: <reason>" for a malformed line, "can't open input file <path>:
// <reason>", or "<name>: <reason>" for the file as a whole (no instance, not enough memory).
struct read_result {
  training_set data;
  std::string error;  // empty when the data was read
  bool ok() const { return error.empty(); }
};

// Reads a data file (a pipe or other stream is read once into memory).
CORVAFIT_API read_result read_problem(const std::string& path);
// Reads data held in text; name stands for the file in the messages.
CORVAFIT_API read_result read_problem_from_string(std::string_view text,
                                                  const std::string& name = "(data text)");

// The bytes save_model writes, to an open descriptor (which stays open) or into text: 0 when
// written completely, -1 when a write failed or m is a model that save_model refuses.
CORVAFIT_API int save_model_to_descriptor(int fd, const model* m);
CORVAFIT_API int save_model_to_string(const model* m, std::string& text);
// load_model of a file holding text; name (null: "(model text)") stands for the file in the
// messages.
CORVAFIT_API model* load_model_from_string(const std::string& text, const char* name);
// load_model_from_string with load's failure shape: out_of_memory where memory ran out, else
// unreadable with the reasons.
CORVAFIT_API model_owner load_from_string(const std::string& text, const char* name,
                                          status& result);

}  // namespace corvafit

// Programs written against the earlier namespace `svm` may define CORVAFIT_SVM_NAMESPACE before
// including this header, for this release only: the alias is opt-in because a program's own
// `svm` is what the rename avoids.
#ifdef CORVAFIT_SVM_NAMESPACE
namespace svm = corvafit;
#endif
