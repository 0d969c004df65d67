/* The C interface from a C99 program: training, prediction and probabilities checked against
   corvafit-predict on the model the program saved, both cross-validations against corvafit -v,
   the same model from a file, dense arrays and CSR arrays, and the failures with their status
   and per-thread text.

   usage: test_c_api CORVAFIT CORVAFIT_PREDICT EXAMPLES_DIR WORK_DIR */
#define _POSIX_C_SOURCE 200809L

#include <corvafit/c_api.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition, ...)                                         \
  do {                                                                \
    if (!(condition)) {                                               \
      ++failures;                                                     \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                   \
      fputc('\n', stderr);                                            \
    }                                                                 \
  } while (0)

/* A call that must succeed; the test cannot go on without it. */
#define MUST(call)                                                                   \
  do {                                                                               \
    int status_ = (call);                                                            \
    if (status_ != CORVAFIT_OK) {                                                    \
      fprintf(stderr, "%s:%d: %s gave %d: %s\n", __FILE__, __LINE__, #call, status_, \
              corvafit_last_error());                                                \
      exit(1);                                                                       \
    }                                                                                \
  } while (0)

static const char* corvafit_bin;
static const char* predict_bin;
static const char* examples;
static const char* work;

/* dir/name in one of a few buffers that take turns: for a path used at once. */
static char* path_in(const char* dir, const char* name) {
  static char paths[8][1024];
  static int next = 0;
  char* p = paths[next++ % 8];
  snprintf(p, sizeof(paths[0]), "%s/%s", dir, name);
  return p;
}

struct path {
  char text[1024];
};

static struct path kept_path(const char* dir, const char* name) {
  struct path p;
  snprintf(p.text, sizeof(p.text), "%s/%s", dir, name);
  return p;
}

static void run(const char* command) {
  if (system(command) != 0) {
    fprintf(stderr, "failed: %s\n", command);
    exit(1);
  }
}

/* The numbers of a file of whitespace-separated words, the words that are not numbers skipped
   (the "labels" header of -b 1). */
static double* read_numbers(const char* path, int* count) {
  FILE* f = fopen(path, "r");
  double* values = NULL;
  int n = 0, room = 0;
  char word[128];
  if (f == NULL) {
    fprintf(stderr, "can't read %s\n", path);
    exit(1);
  }
  while (fscanf(f, "%127s", word) == 1) {
    char* end;
    double v = strtod(word, &end);
    if (*end != '\0' || end == word) continue;
    if (n == room) {
      room = room ? 2 * room : 1024;
      values = realloc(values, (size_t)room * sizeof(double));
      if (values == NULL) exit(1);
    }
    values[n++] = v;
  }
  fclose(f);
  *count = n;
  return values;
}

/* What corvafit-predict writes for the model saved at model_path, against ours, value for value
   and bit for bit. Probability files hold the label then the estimates of each row. */
static void compare_with_predict(const char* test, const char* model_path, int probability,
                                 const double* labels, const double* estimates, int rows,
                                 int classes) {
  char command[4096];
  const char* out = path_in(work, "predicted.txt");
  int count = 0, i, k;
  double* expected;
  snprintf(command, sizeof(command), "'%s' -b %d '%s' '%s' '%s' > /dev/null", predict_bin,
           probability, test, model_path, out);
  run(command);
  expected = read_numbers(out, &count);
  /* -b 1 starts with the class labels. */
  k = probability ? classes : 0;
  CHECK(count == k + rows * (probability ? 1 + classes : 1), "%d numbers for %d rows", count, rows);
  for (i = 0; i < rows && k < count; ++i) {
    int c;
    CHECK(expected[k] == labels[i], "row %d: corvafit-predict %.17g, C %.17g", i, expected[k],
          labels[i]);
    ++k;
    for (c = 0; probability && c < classes && k < count; ++c, ++k)
      CHECK(expected[k] == estimates[i * classes + c], "row %d class %d: %.17g against %.17g", i, c,
            expected[k], estimates[i * classes + c]);
  }
  free(expected);
}

/* The figures of corvafit's -v run with options, as it prints them with %g. */
static void compare_with_cv(const char* options, const char* data, const double* figures,
                            int regression) {
  char command[4096], ours[64], theirs[2][64];
  const char* out = path_in(work, "cv.txt");
  FILE* f;
  snprintf(command, sizeof(command), "'%s' %s '%s' > '%s'", corvafit_bin, options, data, out);
  run(command);
  f = fopen(out, "r");
  CHECK(f != NULL, "no %s", out);
  if (f == NULL) return;
  CHECK(fscanf(f, "%63s", theirs[0]) == 1, "no figure from corvafit %s", options);
  snprintf(ours, sizeof(ours), "%g", figures[0]);
  CHECK(strcmp(ours, theirs[0]) == 0, "%s: corvafit %s, C %s", options, theirs[0], ours);
  if (regression) {
    CHECK(fscanf(f, "%63s", theirs[1]) == 1, "no correlation from corvafit %s", options);
    snprintf(ours, sizeof(ours), "%g", figures[1]);
    CHECK(strcmp(ours, theirs[1]) == 0, "%s: corvafit %s, C %s", options, theirs[1], ours);
  } else {
    CHECK(isnan(figures[1]), "a classification's second figure is %g", figures[1]);
  }
  fclose(f);
}

static void classification(void) {
  const struct path train_path = kept_path(examples, "demo.txt");
  const char* train = train_path.text;
  corvafit_data* data = NULL;
  corvafit_params* params = NULL;
  corvafit_model* model = NULL;
  corvafit_model* loaded = NULL;
  int rows = 0, classes = 0, labels[2], yes = -1, i;
  double *predicted, *estimates, figures[2], *cv;

  MUST(corvafit_data_read_file(train, &data));
  MUST(corvafit_data_rows(data, &rows));
  CHECK(rows == 300, "%d rows", rows);
  MUST(corvafit_params_create(&params));
  MUST(corvafit_params_set(params, "kernel_type", "rbf"));
  MUST(corvafit_params_set(params, "C", "4"));
  MUST(corvafit_params_set_number(params, "threads", 3));

  MUST(corvafit_train(data, params, &model));
  MUST(corvafit_model_save(model, path_in(work, "demo.model")));
  MUST(corvafit_model_classes(model, &classes));
  CHECK(classes == 2, "%d classes", classes);
  MUST(corvafit_model_labels(model, labels));
  predicted = malloc((size_t)rows * sizeof(double));
  estimates = malloc((size_t)rows * 2 * sizeof(double));
  cv = malloc((size_t)rows * sizeof(double));
  if (predicted == NULL || estimates == NULL || cv == NULL) exit(1);
  /* The model keeps its support vectors: the data it was trained on may go first. */
  corvafit_data_free(data);
  MUST(corvafit_data_read_file(train, &data));
  MUST(corvafit_predict(model, data, predicted));
  compare_with_predict(train, path_in(work, "demo.model"), 0, predicted, NULL, rows, 2);
  for (i = 0; i < rows; ++i)
    CHECK(predicted[i] == labels[0] || predicted[i] == labels[1], "row %d: %g", i, predicted[i]);
  MUST(corvafit_model_has_probability(model, &yes));
  CHECK(yes == 0, "has_probability %d", yes);
  CHECK(
      corvafit_predict_probability(model, data, predicted, estimates) == CORVAFIT_ERROR_UNSUPPORTED,
      "probabilities of a model without them");

  /* A loaded model predicts what the saved one does. */
  MUST(corvafit_model_load(path_in(work, "demo.model"), &loaded));
  MUST(corvafit_predict(loaded, data, cv));
  for (i = 0; i < rows; ++i) CHECK(cv[i] == predicted[i], "row %d after loading", i);
  corvafit_model_free(loaded);
  {
    /* The export is there when the build has it, and says so when it has not. */
    int status = corvafit_model_export_onnx(model, path_in(work, "demo.onnx"));
#if defined(CORVAFIT_TEST_ONNX)
    CHECK(status == CORVAFIT_OK, "export: %s", corvafit_last_error());
#else
    CHECK(status == CORVAFIT_ERROR_UNSUPPORTED && strstr(corvafit_last_error(), "ONNX") != NULL,
          "export without the export built: %d %s", status, corvafit_last_error());
#endif
  }
  corvafit_model_free(model);

  MUST(corvafit_params_set(params, "probability", "1"));
  MUST(corvafit_train(data, params, &model));
  MUST(corvafit_model_save(model, path_in(work, "demo_b.model")));
  /* The model file keeps the sigmoid's A and B to a few digits, so that corvafit-predict's
     estimates are the saved model's, and the trained model's lie close to them. */
  MUST(corvafit_predict_probability(model, data, cv, estimates));
  MUST(corvafit_model_load(path_in(work, "demo_b.model"), &loaded));
  MUST(corvafit_model_has_probability(loaded, &yes));
  CHECK(yes == 1, "a -b 1 model without probabilities");
  {
    double* trained = malloc((size_t)rows * 2 * sizeof(double));
    if (trained == NULL) exit(1);
    memcpy(trained, estimates, (size_t)rows * 2 * sizeof(double));
    MUST(corvafit_predict_probability(loaded, data, predicted, estimates));
    compare_with_predict(train, path_in(work, "demo_b.model"), 1, predicted, estimates, rows, 2);
    for (i = 0; i < 2 * rows; ++i)
      CHECK(fabs(trained[i] - estimates[i]) < 1e-5, "estimate %d: trained %.17g, saved %.17g", i,
            trained[i], estimates[i]);
    free(trained);
  }
  for (i = 0; i < rows; ++i)
    CHECK(fabs(estimates[2 * i] + estimates[2 * i + 1] - 1) < 1e-12, "row %d estimates %g %g", i,
          estimates[2 * i], estimates[2 * i + 1]);
  corvafit_model_free(loaded);
  corvafit_model_free(model);

  /* Both estimates, with a seed and stratified folds, as the trainer computes them. */
  MUST(corvafit_params_set(params, "probability", "0"));
  MUST(corvafit_params_set(params, "seed", "7"));
  MUST(corvafit_cross_validate(data, params, 5, CORVAFIT_CV_GLOBAL, cv, figures));
  compare_with_cv("--global --seed=7 -c 4 -v 5", train, figures, 0);
  MUST(corvafit_params_set(params, "stratified", "1"));
  MUST(corvafit_params_set(params, "ratio", "0.2"));
  MUST(corvafit_cross_validate(data, params, 4, CORVAFIT_CV_LOCAL, NULL, figures));
  compare_with_cv("--stratified --seed=7 -c 4 -f 0.2 -v 4", train, figures, 0);

  free(predicted);
  free(estimates);
  free(cv);
  corvafit_params_free(params);
  corvafit_data_free(data);
}

static void regression(void) {
  const struct path train_path = kept_path(examples, "demo_regression.txt");
  const char* train = train_path.text;
  corvafit_data* data = NULL;
  corvafit_params* params = NULL;
  corvafit_model* model = NULL;
  int rows = 0;
  double* predicted;
  double figures[2];

  MUST(corvafit_data_read_file(train, &data));
  MUST(corvafit_data_rows(data, &rows));
  MUST(corvafit_params_create(&params));
  MUST(corvafit_params_set(params, "svm_type", "epsilon_svr"));
  MUST(corvafit_params_set(params, "p", "0.05"));
  MUST(corvafit_train(data, params, &model));
  MUST(corvafit_model_save(model, path_in(work, "regression.model")));
  predicted = malloc((size_t)rows * sizeof(double));
  if (predicted == NULL) exit(1);
  MUST(corvafit_predict(model, data, predicted));
  {
    /* The file keeps rho to a few digits: corvafit-predict's values are the saved model's. */
    corvafit_model* loaded = NULL;
    double* saved = malloc((size_t)rows * sizeof(double));
    int i;
    if (saved == NULL) exit(1);
    MUST(corvafit_model_load(path_in(work, "regression.model"), &loaded));
    MUST(corvafit_predict(loaded, data, saved));
    compare_with_predict(train, path_in(work, "regression.model"), 0, saved, NULL, rows, 0);
    for (i = 0; i < rows; ++i)
      CHECK(fabs(saved[i] - predicted[i]) < 1e-5, "row %d: trained %.17g, saved %.17g", i,
            predicted[i], saved[i]);
    free(saved);
    corvafit_model_free(loaded);
  }
  MUST(corvafit_cross_validate(data, params, 5, CORVAFIT_CV_GLOBAL, NULL, figures));
  compare_with_cv("-s 3 -p 0.05 --global -v 5", train, figures, 1);
  MUST(corvafit_cross_validate(data, params, 3, CORVAFIT_CV_LOCAL, NULL, figures));
  compare_with_cv("-s 3 -p 0.05 -v 3", train, figures, 1);
  free(predicted);
  corvafit_model_free(model);
  corvafit_params_free(params);
  corvafit_data_free(data);
}

/* A small set with zeros, given three ways: a file, dense rows, CSR rows. */
enum { small_rows = 40, small_columns = 5 };

static double small_value(int i, int j) {
  int v = (i * 7 + j * 13) % 11 - 5;
  return (i + j) % 3 == 0 ? 0.0 : v / 4.0;
}

static double small_target(int i) { return i % 2 ? 1 : -1; }

static char* slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  long n;
  char* text;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = malloc((size_t)n + 1);
  if (text == NULL || fread(text, 1, (size_t)n, f) != (size_t)n) exit(1);
  text[n] = '\0';
  fclose(f);
  return text;
}

static void arrays(void) {
  double dense[small_rows * small_columns], targets[small_rows], values[small_rows * small_columns];
  long long row_start[small_rows + 1];
  int columns[small_rows * small_columns], n = 0, i, j, features = 0;
  const struct path file_path = kept_path(work, "small.txt");
  const char* file = file_path.text;
  const char* names[3] = {"small_file.model", "small_dense.model", "small_csr.model"};
  corvafit_data* data[3] = {NULL, NULL, NULL};
  corvafit_params* params = NULL;
  char* texts[3];
  FILE* f = fopen(file, "w");
  CHECK(f != NULL, "can't write %s", file);
  if (f == NULL) return;
  for (i = 0; i < small_rows; ++i) {
    targets[i] = small_target(i);
    row_start[i] = n;
    fprintf(f, "%g", targets[i]);
    for (j = 0; j < small_columns; ++j) {
      dense[i * small_columns + j] = small_value(i, j);
      if (small_value(i, j) == 0) continue;
      fprintf(f, " %d:%g", j + 1, small_value(i, j));
      columns[n] = j;
      values[n++] = small_value(i, j);
    }
    fputc('\n', f);
  }
  row_start[small_rows] = n;
  fclose(f);

  MUST(corvafit_data_read_file(file, &data[0]));
  MUST(corvafit_data_from_dense(dense, small_rows, small_columns, targets, &data[1]));
  MUST(corvafit_data_from_csr(row_start, columns, values, small_rows, targets, &data[2]));
  MUST(corvafit_params_create(&params));
  MUST(corvafit_params_set(params, "kernel_type", "polynomial"));
  MUST(corvafit_params_set(params, "weight:1", "2.5"));
  for (i = 0; i < 3; ++i) {
    corvafit_model* model = NULL;
    double read_targets[small_rows];
    MUST(corvafit_data_features(data[i], &features));
    CHECK(features == small_columns, "%s: %d features", names[i], features);
    MUST(corvafit_data_targets(data[i], read_targets));
    CHECK(memcmp(read_targets, targets, sizeof(targets)) == 0, "%s: targets differ", names[i]);
    MUST(corvafit_train(data[i], params, &model));
    MUST(corvafit_model_save(model, path_in(work, names[i])));
    corvafit_model_free(model);
    texts[i] = slurp(path_in(work, names[i]));
    CHECK(texts[i] != NULL, "no %s", names[i]);
    corvafit_data_free(data[i]);
  }
  CHECK(texts[0] && texts[1] && strcmp(texts[0], texts[1]) == 0,
        "dense arrays train another model");
  CHECK(texts[0] && texts[2] && strcmp(texts[0], texts[2]) == 0, "CSR arrays train another model");
  for (i = 0; i < 3; ++i) free(texts[i]);
  corvafit_params_free(params);
}

/* A call that must fail with status expected and a text holding words. */
#define REFUSED(call, expected, words)                                                     \
  do {                                                                                     \
    int status_ = (call);                                                                  \
    CHECK(status_ == (expected), "%s gave %d: %s", #call, status_, corvafit_last_error()); \
    CHECK(strstr(corvafit_last_error(), (words)) != NULL, "%s: text %s", #call,            \
          corvafit_last_error());                                                          \
  } while (0)

static void* fail_on_another_thread(void* unused) {
  corvafit_data* data = NULL;
  (void)unused;
  corvafit_data_read_file("/nonexistent/thread.txt", &data);
  return NULL;
}

static void write_text(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) exit(1);
}

static void failures_and_texts(void) {
  const struct path bad_path = kept_path(work, "bad.txt");
  const struct path not_model_path = kept_path(work, "not_a.model");
  const char* bad = bad_path.text;
  const char* not_model = not_model_path.text;
  double nan_row[2] = {1, NAN}, one[2] = {1, 1}, huge_label = 3e9, x = 0;
  double two[4] = {1, 1, -1, -1}, two_labels[2] = {1, -1};
  corvafit_data* pair = NULL;
  long long starts[3] = {0, 2, 3};
  int down[3] = {1, 0, 2};
  double vals[3] = {1, 2, 3};
  corvafit_data* data = NULL;
  corvafit_data* good = NULL;
  corvafit_params* params = NULL;
  corvafit_model* model = NULL;
  pthread_t thread;

  write_text(bad, "1 1:0.5\n2 1:x\n");
  write_text(not_model, "this is no model\n");
  MUST(corvafit_params_create(&params));
  MUST(corvafit_data_from_dense(one, 1, 2, one, &good));

  REFUSED(corvafit_data_read_file("/nonexistent/x.txt", &data), CORVAFIT_ERROR_FILE,
          "/nonexistent/x.txt");
  REFUSED(corvafit_data_read_file(bad, &data), CORVAFIT_ERROR_DATA, "bad.txt:2");
  REFUSED(corvafit_data_from_dense(nan_row, 1, 2, NULL, &data), CORVAFIT_ERROR_DATA,
          "row 0, column 1");
  REFUSED(corvafit_data_from_csr(starts, down, vals, 2, NULL, &data), CORVAFIT_ERROR_DATA,
          "ascending");
  REFUSED(corvafit_data_from_dense(NULL, 2, 2, NULL, &data), CORVAFIT_ERROR_ARGUMENT, "values");
  REFUSED(corvafit_data_from_dense(one, -1, 2, NULL, &data), CORVAFIT_ERROR_ARGUMENT, "negative");
  REFUSED(corvafit_params_set(params, "colour", "1"), CORVAFIT_ERROR_PARAMETER, "colour");
  REFUSED(corvafit_params_set(params, "C", "1x"), CORVAFIT_ERROR_PARAMETER, "'1x'");
  REFUSED(corvafit_params_set(params, "kernel_type", "gaussian"), CORVAFIT_ERROR_PARAMETER,
          "gaussian");
  REFUSED(corvafit_params_set(params, "shrinking", "2"), CORVAFIT_ERROR_PARAMETER, "0 or 1");
  REFUSED(corvafit_params_set(params, "seed", "-1"), CORVAFIT_ERROR_PARAMETER, "seed");
  REFUSED(corvafit_params_set(params, "weight:x", "1"), CORVAFIT_ERROR_PARAMETER, "label");
  REFUSED(corvafit_params_set_number(params, "gamma", INFINITY), CORVAFIT_ERROR_PARAMETER,
          "finite");
  REFUSED(corvafit_params_get(params, "colour", &x), CORVAFIT_ERROR_PARAMETER, "colour");
  REFUSED(corvafit_model_load("/nonexistent/m.model", &model), CORVAFIT_ERROR_FILE,
          "/nonexistent/m.model");
  REFUSED(corvafit_model_load(not_model, &model), CORVAFIT_ERROR_MODEL, "");
  REFUSED(corvafit_train(NULL, params, &model), CORVAFIT_ERROR_ARGUMENT, "data");
  REFUSED(corvafit_cross_validate(good, params, 1, CORVAFIT_CV_LOCAL, NULL, NULL),
          CORVAFIT_ERROR_ARGUMENT, "2 folds");
  REFUSED(corvafit_cross_validate(good, params, 5, 9, NULL, NULL), CORVAFIT_ERROR_ARGUMENT, "kind");
  REFUSED(corvafit_cross_validate(good, params, 5, CORVAFIT_CV_GLOBAL, NULL, NULL),
          CORVAFIT_ERROR_DATA, "2 instances");
  REFUSED(corvafit_model_export_onnx(NULL, "x.onnx"), CORVAFIT_ERROR_ARGUMENT, "model");
  CHECK(data == NULL && model == NULL, "a failed call left a handle");

  /* Settings that only training can judge. */
  MUST(corvafit_params_set(params, "svm_type", "nu_svc"));
  MUST(corvafit_params_set(params, "nu", "1.5"));
  REFUSED(corvafit_train(good, params, &model), CORVAFIT_ERROR_PARAMETER, "nu");
  /* nu 0 leaves every coefficient 0 and the offset not a number: no model to use. */
  MUST(corvafit_params_set(params, "nu", "0"));
  MUST(corvafit_data_from_dense(two, 2, 2, two_labels, &pair));
  REFUSED(corvafit_train(pair, params, &model), CORVAFIT_ERROR_MODEL, "finite");
  corvafit_data_free(pair);
  MUST(corvafit_params_set(params, "svm_type", "c_svc"));
  corvafit_data_free(good);
  MUST(corvafit_data_from_dense(one, 1, 2, &huge_label, &good));
  REFUSED(corvafit_train(good, params, &model), CORVAFIT_ERROR_DATA, "int range");
  CHECK(model == NULL, "a refused training left a model");

  /* Another thread's failure leaves this thread's text alone. */
  REFUSED(corvafit_data_read_file(bad, &data), CORVAFIT_ERROR_DATA, "bad.txt:2");
  CHECK(pthread_create(&thread, NULL, fail_on_another_thread, NULL) == 0, "pthread_create");
  pthread_join(thread, NULL);
  CHECK(strstr(corvafit_last_error(), "bad.txt:2") != NULL, "after another thread: %s",
        corvafit_last_error());
  corvafit_data_free(good);
  corvafit_params_free(params);
}

struct captured {
  char text[1024];
};

static void capture(const char* text, void* user_data) {
  struct captured* c = user_data;
  size_t used = strlen(c->text);
  snprintf(c->text + used, sizeof(c->text) - used, "%s", text);
}

/* The library's warnings reach the calling thread's callback instead of standard error. */
static void warnings(void) {
  double rows[4] = {1, 0, 0, 1}, labels[2] = {1, 2};
  struct captured got = {""};
  corvafit_data* data = NULL;
  corvafit_params* params = NULL;
  corvafit_model* model = NULL;
  MUST(corvafit_data_from_dense(rows, 2, 2, labels, &data));
  MUST(corvafit_params_create(&params));
  MUST(corvafit_params_set(params, "weight:9", "2"));
  MUST(corvafit_set_warning_callback(capture, &got));
  MUST(corvafit_train(data, params, &model));
  MUST(corvafit_set_warning_callback(NULL, NULL));
  CHECK(strstr(got.text, "class label 9 specified in weight is not found") != NULL, "captured: %s",
        got.text);
  corvafit_model_free(model);
  corvafit_params_free(params);
  corvafit_data_free(data);
}

/* Defaults read back by name, and names for the kinds. */
static void parameters(void) {
  corvafit_params* params = NULL;
  double v = -1;
  MUST(corvafit_params_create(&params));
  MUST(corvafit_params_get(params, "C", &v));
  CHECK(v == 1, "default C %g", v);
  MUST(corvafit_params_get(params, "kernel_type", &v));
  CHECK(v == 2, "default kernel %g", v);
  MUST(corvafit_params_get(params, "ratio", &v));
  CHECK(v == 0.05, "default ratio %g", v);
  MUST(corvafit_params_get(params, "seed", &v));
  CHECK(v == 1, "default seed %g", v);
  MUST(corvafit_params_set(params, "svm_type", "one_class"));
  MUST(corvafit_params_get(params, "svm_type", &v));
  CHECK(v == 2, "one_class is %g", v);
  MUST(corvafit_params_set(params, "kernel_type", "3"));
  MUST(corvafit_params_get(params, "kernel_type", &v));
  CHECK(v == 3, "kernel 3 is %g", v);
  MUST(corvafit_params_set(params, "gamma", "0x1p-3"));
  MUST(corvafit_params_get(params, "gamma", &v));
  CHECK(v == 0.125, "gamma %g", v);
  MUST(corvafit_params_get(params, "weight:4", &v));
  CHECK(v == 1, "a class without a weight has %g", v);
  corvafit_params_free(params);
}

/* The linear solver and the landmarks through the interface: the trainer's model files, byte for
   byte, and the trainer's refusals. */
static void large_solvers(void) {
  const struct path train_path = kept_path(examples, "demo.txt");
  const char* train = train_path.text;
  struct case_ {
    const char* name;
    const char* options;
    const char* kernel;
    const char* solver;
    double landmarks;
  } cases[] = {{"linear.model", "-t 0 --solver=linear", "linear", "linear", 0},
               {"landmarks.model", "-t 2 --landmarks=40", "rbf", "exact", 40}};
  corvafit_data* data = NULL;
  corvafit_params* params = NULL;
  corvafit_model* model = NULL;
  char command[4096];
  size_t c;
  double v = -1;
  MUST(corvafit_data_read_file(train, &data));
  for (c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    char *ours, *theirs;
    MUST(corvafit_params_create(&params));
    MUST(corvafit_params_set(params, "kernel_type", cases[c].kernel));
    MUST(corvafit_params_set(params, "solver", cases[c].solver));
    MUST(corvafit_params_set_number(params, "landmarks", cases[c].landmarks));
    MUST(corvafit_train(data, params, &model));
    MUST(corvafit_model_save(model, path_in(work, cases[c].name)));
    snprintf(command, sizeof(command), "'%s' %s '%s' '%s' > /dev/null", corvafit_bin,
             cases[c].options, train, path_in(work, "program.model"));
    run(command);
    ours = slurp(path_in(work, cases[c].name));
    theirs = slurp(path_in(work, "program.model"));
    CHECK(ours != NULL && theirs != NULL && strcmp(ours, theirs) == 0, "%s differs from %s",
          cases[c].name, command);
    free(ours);
    free(theirs);
    corvafit_model_free(model);
    model = NULL;
    corvafit_params_free(params);
  }

  MUST(corvafit_params_create(&params));
  MUST(corvafit_params_get(params, "solver", &v));
  CHECK(v == 0, "default solver %g", v);
  MUST(corvafit_params_set(params, "solver", "1"));
  MUST(corvafit_params_get(params, "solver", &v));
  CHECK(v == 1, "solver 1 is %g", v);
  REFUSED(corvafit_params_set(params, "solver", "fast"), CORVAFIT_ERROR_PARAMETER, "'fast'");
  REFUSED(corvafit_params_set(params, "landmarks", "-1"), CORVAFIT_ERROR_PARAMETER, "landmarks");
  REFUSED(corvafit_params_set(params, "landmarks", "2.5"), CORVAFIT_ERROR_PARAMETER, "landmarks");
  /* The linear solver with the default kernel (rbf). */
  REFUSED(corvafit_train(data, params, &model), CORVAFIT_ERROR_PARAMETER, "--solver=linear");
  CHECK(model == NULL, "a model from a refused training");
  corvafit_params_free(params);
  corvafit_data_free(data);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: test_c_api CORVAFIT CORVAFIT_PREDICT EXAMPLES_DIR WORK_DIR\n");
    return 2;
  }
  corvafit_bin = argv[1];
  predict_bin = argv[2];
  examples = argv[3];
  work = argv[4];
  CHECK(strcmp(corvafit_version(), CORVAFIT_VERSION) == 0, "library %s, header %s",
        corvafit_version(), CORVAFIT_VERSION);
  CHECK(strcmp(corvafit_last_error(), "") == 0, "text before any failure: %s",
        corvafit_last_error());
  parameters();
  classification();
  regression();
  large_solvers();
  arrays();
  warnings();
  failures_and_texts();
  if (failures == 0) printf("C interface: every check passed\n");
  return failures ? 1 : 0;
}
