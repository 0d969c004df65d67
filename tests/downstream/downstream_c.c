/* A C program built against the installed C interface alone: trains on a file, cross-validates,
   saves, loads and predicts. usage: downstream_c TRAINING_FILE MODEL_FILE */
#include <corvafit/c_api.h>
#include <stdio.h>
#include <stdlib.h>

/* Trains, cross-validates and predicts through the C interface, with the predictions taken from
   the model read back from disk, so a lossy save or load shows up in the count. Status-returning
   calls go through check, which prints the library's last error and exits with 1. A wrong argument
   count gives exit status 2. */
static int check(int status) {
  if (status != CORVAFIT_OK) {
    fprintf(stderr, "corvafit: %s\n", corvafit_last_error());
    exit(1);
  }
  return status;
}

int main(int argc, char** argv) {
  corvafit_data* data;
  corvafit_params* params;
  corvafit_model *model, *loaded;
  double figures[2], *labels;
  int rows, i, correct = 0;
  if (argc != 3) return 2;

  check(corvafit_data_read_file(argv[1], &data));
  check(corvafit_params_create(&params));
  check(corvafit_params_set(params, "kernel_type", "rbf"));
  check(corvafit_params_set(params, "C", "4"));
  check(corvafit_cross_validate(data, params, 5, CORVAFIT_CV_GLOBAL, NULL, figures));
  printf("5-fold accuracy: %g%%\n", figures[0]);
  check(corvafit_train(data, params, &model));
  check(corvafit_model_save(model, argv[2]));

  check(corvafit_model_load(argv[2], &loaded));
  check(corvafit_data_rows(data, &rows));
  labels = malloc((size_t)rows * sizeof(double));
  if (labels == NULL) return 1;
  check(corvafit_predict(loaded, data, labels));
  {
    double* targets = malloc((size_t)rows * sizeof(double));
    if (targets == NULL) return 1;
    check(corvafit_data_targets(data, targets));
    /* Each comparison adds 0 or 1, so only predictions exactly equal to the target count. */
    for (i = 0; i < rows; ++i) correct += labels[i] == targets[i];
    free(targets);
  }
  printf("training accuracy: %d of %d (corvafit %s)\n", correct, rows, corvafit_version());

  free(labels);
  corvafit_model_free(loaded);
  corvafit_model_free(model);
  corvafit_params_free(params);
  corvafit_data_free(data);
  /* Integer division: with 5 rows at least 3 must be right, with 4 rows also 3. */
  return correct > rows / 2 ? 0 : 1;
}
