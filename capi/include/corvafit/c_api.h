/* C interface of corvafit, for programs in C and for the other languages that bind to C.

   Objects are opaque handles, made by a function ending in _create, _read_file, _from_dense,
   _from_csr, _load or by corvafit_train, and released by the matching _free (which takes null).
   Every other function returns an int status: CORVAFIT_OK (0), or one of the codes below, with
   a text that says what failed in corvafit_last_error(). That text belongs to the calling
   thread and stays until its next failure, so that threads never see each other's errors.
   Handles may be shared between threads for reading (prediction, training, cross-validation
   read their data, parameters and model only); changing a handle while another thread uses it
   is the caller's to prevent. */
#ifndef CORVAFIT_C_API_H
#define CORVAFIT_C_API_H

#include <corvafit/version.h>
#include <stddef.h>

#if defined(__GNUC__)
#define CORVAFIT_C_EXPORT __attribute__((visibility("default")))
#else
#define CORVAFIT_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum corvafit_status {
  CORVAFIT_OK = 0,
  CORVAFIT_ERROR_ARGUMENT = 1,    /* a null handle or pointer, a count out of range */
  CORVAFIT_ERROR_PARAMETER = 2,   /* an unknown parameter name, a value refused */
  CORVAFIT_ERROR_DATA = 3,        /* a data file or array refused (the text names the line) */
  CORVAFIT_ERROR_FILE = 4,        /* a file that cannot be opened, read or written */
  CORVAFIT_ERROR_MODEL = 5,       /* not a model file, or a model that cannot be used or saved */
  CORVAFIT_ERROR_MEMORY = 6,      /* memory ran out; nothing was changed */
  CORVAFIT_ERROR_UNSUPPORTED = 7, /* not in this build, or not for this kind of model */
  CORVAFIT_ERROR_INTERNAL = 8
};

/* Kinds of cross-validation. */
enum corvafit_cv_kind {
  /* each held-out instance by a model trained on its nearest neighbours among the fold's
     training instances (the trainer's -v) */
  CORVAFIT_CV_LOCAL = 0,
  /* each fold by one model trained on the other folds (--global -v) */
  CORVAFIT_CV_GLOBAL = 1
};

typedef struct corvafit_data corvafit_data;
typedef struct corvafit_params corvafit_params;
typedef struct corvafit_model corvafit_model;

/* The text of the calling thread's last failure, without a line feed; "" before any. Valid
   until the thread's next call into this interface. */
CORVAFIT_C_EXPORT const char* corvafit_last_error(void);

/* The library's version, "major.minor" as the programs' --version prints it; the header's is
   CORVAFIT_VERSION. */
CORVAFIT_C_EXPORT const char* corvafit_version(void);

/* Warnings of training and prediction go to standard error unless a callback takes them on the
   calling thread: text is one or more whole lines. Null restores standard error. */
typedef void (*corvafit_warning_callback)(const char* text, void* user_data);
CORVAFIT_C_EXPORT int corvafit_set_warning_callback(corvafit_warning_callback callback,
                                                    void* user_data);

/* ---- Data: instances with their targets (labels or values) ---- */

/* A file in the training-file format, read as the programs read it ("-" is standard input); a
   refusal's text names the file and line. */
CORVAFIT_C_EXPORT int corvafit_data_read_file(const char* path, corvafit_data** out);
/* rows x columns values, row after row; column j is feature index j + 1. Zeros are left out,
   as the file format leaves them out. targets: rows values, or null for all 0 (data only to
   predict). Every value must be finite. */
CORVAFIT_C_EXPORT int corvafit_data_from_dense(const double* values, int rows, int columns,
                                               const double* targets, corvafit_data** out);
/* Compressed sparse rows: row i holds entries row_start[i] to row_start[i + 1] - 1 of columns
   and values; columns are 0-based (feature index column + 1) and ascending within a row.
   Explicit zeros are kept, as a file may hold "3:0". */
CORVAFIT_C_EXPORT int corvafit_data_from_csr(const long long* row_start, const int* columns,
                                             const double* values, int rows, const double* targets,
                                             corvafit_data** out);
CORVAFIT_C_EXPORT void corvafit_data_free(corvafit_data* data);
CORVAFIT_C_EXPORT int corvafit_data_rows(const corvafit_data* data, int* rows);
/* The largest feature index (0 when no instance has a feature). */
CORVAFIT_C_EXPORT int corvafit_data_features(const corvafit_data* data, int* features);
/* Copies the rows targets into targets. */
CORVAFIT_C_EXPORT int corvafit_data_targets(const corvafit_data* data, double* targets);

/* ---- Parameters by name ---- */

/* The trainer's defaults: C-SVC, RBF kernel with gamma 1 / the largest feature index of the
   training data, C 1, eps 0.001, ..., seed 1, local cross-validation's ratio 0.05. */
CORVAFIT_C_EXPORT int corvafit_params_create(corvafit_params** out);
CORVAFIT_C_EXPORT void corvafit_params_free(corvafit_params* params);
/* Sets one parameter from text. Names and values:
     svm_type     c_svc, nu_svc, one_class, epsilon_svr, nu_svr (or 0 to 4)
     kernel_type  linear, polynomial, rbf, sigmoid (or 0 to 3)
     degree gamma coef0 cache_size (MB) eps C nu p ratio      numbers
     shrinking probability stratified                          0 or 1
     solver       exact (the default) or linear (or 0, 1): linear is dual coordinate descent
                  for C-SVC and epsilon-SVR with the linear kernel
     landmarks    0 (the default), or the landmarks of a low-rank approximation of the
                  kernel (C-SVC and epsilon-SVR; polynomial, rbf or sigmoid)
     seed         the generator's start state, 0 to 4294967295 (default 1)
     threads      worker threads, 0 for every CPU (results never depend on it)
     weight:LABEL the C of class LABEL multiplied by the value (C-SVC)
   A value must read whole as its kind; gamma 0 (the default) means 1 / the largest feature
   index of the data trained on. */
CORVAFIT_C_EXPORT int corvafit_params_set(corvafit_params* params, const char* name,
                                          const char* value);
/* The same with a number (for the kinds: their number). */
CORVAFIT_C_EXPORT int corvafit_params_set_number(corvafit_params* params, const char* name,
                                                 double value);
/* The value of a parameter as a number (the kinds as their numbers). */
CORVAFIT_C_EXPORT int corvafit_params_get(const corvafit_params* params, const char* name,
                                          double* value);

/* ---- Training and cross-validation ---- */

/* Trains on data with params. The model keeps its own copy of its support vectors: data may be
   freed at once. */
CORVAFIT_C_EXPORT int corvafit_train(const corvafit_data* data, const corvafit_params* params,
                                     corvafit_model** out);
/* folds-fold cross-validation of the given kind: predictions receives data's rows predictions
   (null: not wanted), figures two numbers (null: not wanted): the accuracy in percent and NaN
   for classification and one-class, the mean squared error and the squared correlation for
   regression: what the trainer's -v prints. */
CORVAFIT_C_EXPORT int corvafit_cross_validate(const corvafit_data* data,
                                              const corvafit_params* params, int folds, int kind,
                                              double* predictions, double* figures);

/* ---- Models ---- */

CORVAFIT_C_EXPORT int corvafit_model_load(const char* path, corvafit_model** out);
/* Writes the model file, replacing path whole or not at all. */
CORVAFIT_C_EXPORT int corvafit_model_save(const corvafit_model* model, const char* path);
CORVAFIT_C_EXPORT void corvafit_model_free(corvafit_model* model);
/* The number of classes (2 for one-class and regression) and, in labels (that many), a
   classifier's labels in the model's order, the order of corvafit_predict_probability's
   estimates; one-class and regression models have none (CORVAFIT_ERROR_UNSUPPORTED). */
CORVAFIT_C_EXPORT int corvafit_model_classes(const corvafit_model* model, int* count);
CORVAFIT_C_EXPORT int corvafit_model_labels(const corvafit_model* model, int* labels);
/* 1 when the model was trained with probability 1, else 0. */
CORVAFIT_C_EXPORT int corvafit_model_has_probability(const corvafit_model* model, int* yes);

/* labels[i]: the prediction for row i of data (a label, or a value for regression), as
   corvafit-predict writes it. */
CORVAFIT_C_EXPORT int corvafit_predict(const corvafit_model* model, const corvafit_data* data,
                                       double* labels);
/* With a probability model: labels as corvafit-predict -b 1 and, for a classifier, per row the
   estimates of every class in the order of corvafit_model_labels (rows x classes values); a
   regression gives its values alone (estimates may be null). */
CORVAFIT_C_EXPORT int corvafit_predict_probability(const corvafit_model* model,
                                                   const corvafit_data* data, double* labels,
                                                   double* estimates);
/* The decision values behind the labels: per row corvafit_model_decision_value_count of them
   (k (k - 1) / 2 for k classes, one pair after another; one for one-class and regression). */
CORVAFIT_C_EXPORT int corvafit_model_decision_value_count(const corvafit_model* model, int* count);
CORVAFIT_C_EXPORT int corvafit_decision_values(const corvafit_model* model,
                                               const corvafit_data* data, double* values);

/* Writes the model as an ONNX file. CORVAFIT_ERROR_UNSUPPORTED in a build without the export,
   and for a model that ONNX cannot express exactly (the text says why). */
CORVAFIT_C_EXPORT int corvafit_model_export_onnx(const corvafit_model* model, const char* path);

#ifdef __cplusplus
}
#endif

#endif
