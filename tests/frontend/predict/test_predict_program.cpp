// corvafit-predict end to end, against the library called here on the same model.
#include "tools_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_support;

// Checks output and summary against predict / predict_probability called here on the same model.
void expect_predictions_match_library(const std::string& test_path, const std::string& model_path,
                                      const run_result& r, const std::string& output,
                                      bool probability) {
  // An ASSERT here returns from this helper alone, so a failed run skips the file reads below
  // while the calling test goes on to its next case.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  model_handle m(corvafit::load_model(model_path.c_str()));
  ASSERT_TRUE(m);
  corvafit::training_set test;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(test_path, test, error)) << error;

  // A one-class model is neither classifier nor regression: it gets no header and no class
  // columns, and its summary is checked in the accuracy branch.
  const bool classifier =
      m->params.svm_type == corvafit::c_svc || m->params.svm_type == corvafit::nu_svc;
  const bool regression =
      m->params.svm_type == corvafit::epsilon_svr || m->params.svm_type == corvafit::nu_svr;
  // With -b 1 a regression model still writes one number per line. Its extra information goes to
  // the summary instead, so the header and the class columns are expected from classifiers alone.
  const bool estimates = probability && classifier;
  std::vector<std::string> lines = lines_of(read_file(output));
  if (estimates) {
    ASSERT_FALSE(lines.empty());
    std::string header = "labels";
    // The header names the classes in the order of the model's label array. The columns below are
    // compared with p in that same order, so column c belongs to label[c - 1].
    for (int c = 0; c < m->nr_class; ++c) {
      header += ' ';
      header += std::to_string(m->label[c]);
    }
    EXPECT_EQ(lines.front(), header);
    // Dropping the header makes lines[i] the output for instance i in both layouts.
    lines.erase(lines.begin());
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(test.prob.count));

  int correct = 0;
  double squared_error = 0;
  std::vector<double> p(static_cast<size_t>(m->nr_class));
  for (int i = 0; i < test.prob.count; ++i) {
    // The probability run must be compared with the label that predict_probability returns, not
    // with predict's, because the two may choose different classes for the same row.
    const double expected =
        estimates ? corvafit::predict_probability(m.get(), test.prob.rows[i], p.data())
                  : corvafit::predict(m.get(), test.prob.rows[i]);
    const std::vector<double> written = numbers_of(lines[static_cast<size_t>(i)]);
    // With three classes an estimates line holds four numbers, the label and three probabilities;
    // any other line holds one.
    ASSERT_EQ(written.size(), estimates ? p.size() + 1 : 1u) << "line " << i + 1;
    // Exact comparison of doubles: the text in the output file has to read back to the very value
    // the library returned, so printing fewer digits would fail here.
    ASSERT_EQ(written[0], expected) << "line " << i + 1;
    for (size_t c = 1; c < written.size(); ++c) {
      ASSERT_EQ(written[c], p[c - 1]) << "line " << i + 1 << ", class " << c;
    }
    correct += expected == test.targets[i];
    squared_error += (expected - test.targets[i]) * (expected - test.targets[i]);
  }
  if (regression) {
    char line[80];
    // %g keeps six significant digits, so the error is compared as printed text, and the format
    // here has to stay the same as the program's.
    std::snprintf(line, sizeof(line), "mean squared error: %g\n", squared_error / test.prob.count);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("squared correlation coefficient: "), std::string::npos) << r.out;
    // rfind with position 0 matches at the very start, so this is a prefix test. The comparison
    // works both ways: with -b 1 the scale line must open the summary, without it the summary must
    // not start that way.
    const bool sigma_line = r.out.rfind("Laplace scale of the residuals: ", 0) == 0;
    EXPECT_EQ(sigma_line, probability) << r.out;
  } else {
    // For 85 hits in 90 rows this is "(85 of 90 correct)" and a line end. The percentage itself is
    // not compared, just the counts behind it.
    const std::string counts =
        "(" + std::to_string(correct) + " of " + std::to_string(test.prob.count) + " correct)\n";
    EXPECT_EQ(r.out.rfind("accuracy: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
  }
}

// Trains a model with the command-line tool for each row of the table, predicts with the other
// tool, and hands both files to the helper above, which repeats the predictions in this process.
TEST_F(tools_test, predict_agrees_with_the_library_for_every_formulation) {
  const std::string classes = fixture("classes.txt", blobs(160, 3, 5, 1));
  const std::string classes_test = fixture("classes.t.txt", blobs(90, 3, 5, 2));
  const std::string targets = fixture("targets.txt", smooth_targets(150, 3));
  const std::string targets_test = fixture("targets.t.txt", smooth_targets(60, 4));
  struct case_ {
    const char* name;
    const char* train_options;
    bool regression;
    bool probability;
  };
  // regression picks the data pair and probability picks the predict option, separately from what
  // training was told. The third row uses that: a model trained with -b 1 but used without it must
  // give plain labels and no header.
  const case_ cases[] = {
      {"c_svc rbf", "-s 0 -c 10", false, false},
      {"c_svc probabilities", "-s 0 -b 1", false, true},
      {"c_svc probability model, plain prediction", "-s 0 -b 1", false, false},
      {"nu_svc linear", "-s 1 -t 0", false, false},
      {"nu_svc polynomial probabilities", "-s 1 -t 1 -b 1", false, true},
      {"one_class", "-s 2 -n 0.3", false, false},
      {"epsilon_svr", "-s 3 -c 5", true, false},
      {"epsilon_svr Laplace scale", "-s 3 -b 1", true, true},
      {"nu_svr sigmoid", "-s 4 -t 3 -g 0.1", true, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& train_file = c.regression ? targets : classes;
    const std::string& test_file = c.regression ? targets_test : classes_test;
    // The model and prediction paths are the same for all rows, so each run also has to replace
    // what the previous one left.
    const std::string model = path("model");
    ASSERT_NO_FATAL_FAILURE(train(c.train_options, train_file, model));
    const std::string output = path("predictions");
    const run_result r = predict(std::string(c.probability ? "-b 1 " : "") + quote(test_file) +
                                 " " + quote(model) + " " + quote(output));
    expect_predictions_match_library(test_file, model, r, output, c.probability);
  }
}

// A figure that is undefined (constant targets or predictions: no correlation) reads as
// --metrics spells it, not as printf's "-nan".
TEST(predict_summary, undefined_figures_read_n_a) {
  // A zeroed model with just the formulation set is enough here, since the summary is built from
  // the targets and the predictions passed in.
  corvafit::model m{};
  m.params.svm_type = corvafit::epsilon_svr;
  double targets[] = {2, 2, 2};
  // Feature index -1 ends a row, so this single entry is a row without features; all three rows
  // can share it.
  std::vector<corvafit::sparse_entry> empty{{-1, 0}};
  const corvafit::sparse_entry* rows[] = {empty.data(), empty.data(), empty.data()};
  const corvafit::problem prob{3, targets, rows};
  // The squared errors are 1, 0 and 1, and 2 / 3 prints as 0.666667. The targets do not vary, so
  // the correlation would divide zero by zero.
  EXPECT_EQ(corvafit::summarize_predictions(m, prob, {1, 2, 3}),
            "mean squared error: 0.666667\nsquared correlation coefficient: n/a\n");
  EXPECT_EQ(corvafit::summarize_predictions(m, prob, {2, 2, 2}),
            "mean squared error: 0\nsquared correlation coefficient: n/a\n");
}

TEST_F(tools_test, predict_output_does_not_depend_on_the_thread_count) {
  const std::string train_file = fixture("train.txt", blobs(300, 4, 6, 5));
  const std::string model_path = path("model");
  ASSERT_NO_FATAL_FAILURE(train("-b 1", train_file, model_path));
  const std::string test_file = fixture("test.txt", blobs(3000, 4, 6, 6));  // a dozen chunks
  model_handle m(corvafit::load_model(model_path.c_str()));
  ASSERT_TRUE(m);
  corvafit::training_set test;
  std::string error;
  ASSERT_TRUE(corvafit::read_training_file(test_file, test, error)) << error;

  // The count in force before the test is kept and put back before the checks, so a failure below
  // does not leave seven threads set for later tests.
  const int threads = corvafit::thread_count();
  for (auto kind : {corvafit::prediction_kind::plain, corvafit::prediction_kind::probability}) {
    corvafit::set_thread_count(1);
    const corvafit::prediction_result one =
        corvafit::predict_instances(*m, test.prob, kind, nullptr);
    corvafit::set_thread_count(7);
    const corvafit::prediction_result many =
        corvafit::predict_instances(*m, test.prob, kind, nullptr);
    corvafit::set_thread_count(threads);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, thousands of lines
    // long, on a failure.
    EXPECT_TRUE(one.text == many.text) << "the text depends on the thread count";
    EXPECT_EQ(one.predicted, many.predicted);
    // 3000 lines for plain predictions and 3001 with probabilities, where the header comes on top.
    EXPECT_EQ(lines_of(one.text).size(),
              static_cast<size_t>(test.prob.count) +
                  (kind == corvafit::prediction_kind::probability ? 1 : 0));
  }
}

TEST_F(tools_test, predict_errors_leave_no_output_behind) {
  const std::string train_file = fixture("train.txt", blobs(60, 2, 3, 8));
  const std::string test_file = fixture("test.txt", blobs(20, 2, 3, 9));
  const std::string plain = path("plain.model");
  ASSERT_NO_FATAL_FAILURE(train("", train_file, plain));
  const std::string one_class = path("one.model");
  ASSERT_NO_FATAL_FAILURE(train("-s 2", train_file, one_class));
  const std::string regression = path("svr.model");
  ASSERT_NO_FATAL_FAILURE(train("-s 3", train_file, regression));
  const std::string garbage = fixture("garbage.model", "this is not a model\n");
  const std::string bad_test = fixture("bad.txt", "1 1:1\n1 2:1 1:2\n");
  const std::string missing = path("missing");

  struct case_ {
    const char* name;
    std::string test, model, options;
    std::string err;  // the last line of standard error (the library may name a reason first)
  };
  // Each row spoils one input and leaves the others usable, so the message can come from that one
  // cause. The last three are about a model that loads but cannot give what -b 1 asks for.
  const case_ cases[] = {
      {"no test file", missing, plain, "",
       "can't open input file " + missing + ": No such file or directory"},
      {"bad test file", bad_test, plain, "",
       bad_test + ":2: feature index 1 is not greater than the previous one, 2"},
      {"no model file", test_file, missing, "",
       "can't open model file " + missing + ": No such file or directory"},
      {"not a model", test_file, garbage, "", garbage + ": not a valid model file"},
      {"probabilities from a plain classifier", test_file, plain, "-b 1",
       "Error: the model in " + plain + " carries no probability information (train it with -b 1)"},
      {"probabilities from a plain regression", test_file, regression, "-b 1",
       "Error: the model in " + regression +
           " carries no probability information (train it with -b 1)"},
      {"probabilities from one-class", test_file, one_class, "-b 1",
       "Error: one-class models give no probability estimates"},
  };
  const std::string output = path("out.txt");
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // A known earlier output is put in place before the listing is taken. The failed run must
    // leave both its content and the set of names in the directory as they were.
    write_file(output, "1\n-1\n");
    const std::vector<std::string> before = directory_listing(dir_);
    const run_result r =
        predict(c.options + " " + quote(c.test) + " " + quote(c.model) + " " + quote(output));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The search starts one character before the final newline, so it finds the end of the line
    // before the last. For "a\nb\n" it starts at 2, finds 1 and leaves "b\n"; a single line gives
    // npos and is taken whole.
    const size_t last_line = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    EXPECT_EQ(r.err.substr(last_line == std::string::npos ? 0 : last_line + 1), c.err + "\n")
        << r.err;
    EXPECT_EQ(read_file(output), "1\n-1\n");
    EXPECT_EQ(directory_listing(dir_), before) << "a temporary file was left behind";
  }

  // Unwritable targets: a missing directory and a directory in the way.
  for (const std::string& target : {path("no/such/dir/out.txt"), dir_}) {
    SCOPED_TRACE(target);
    const std::vector<std::string> before = directory_listing(dir_);
    const run_result r = predict(quote(test_file) + " " + quote(plain) + " " + quote(target));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Just the start of the message is fixed, because the reason after the colon differs between
    // the two targets.
    EXPECT_EQ(r.err.rfind("can't write output file " + target + ": ", 0), 0u) << r.err;
    EXPECT_EQ(directory_listing(dir_), before) << "a temporary file was left behind";
  }

  // A successful run replaces the earlier file whole.
  std::string earlier;
  // The old file has 50000 lines against 20 new ones, so writing over it in place without cutting
  // it off would leave old lines behind and the count would show it.
  for (int i = 0; i < 50000; ++i) earlier += "1\n";
  write_file(output, earlier);
  const run_result ok = predict(quote(test_file) + " " + quote(plain) + " " + quote(output));
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(lines_of(read_file(output)).size(), 20u);
}

TEST_F(tools_test, predict_command_line_errors) {
  // No file is created at this path. The expected errors name the arguments and never a file that
  // can't be opened, so the command line has to be judged first.
  const std::string f = quote(path("a"));
  struct case_ {
    std::string args;
    const char* err;
  };
  // The tool wants three file names: none, two and four are refused with the usage text alone. A
  // wrong option or value adds its own message on standard error.
  const case_ cases[] = {
      {"", ""},
      {f + " " + f, ""},
      {f + " " + f + " " + f + " " + f, ""},
      {"-b", ""},
      {"-b 1", ""},
      {"-b 2 " + f + " " + f + " " + f, "Error: -b takes 0 or 1, not \"2\"\n"},
      {"-b yes " + f + " " + f + " " + f, "Error: -b takes 0 or 1, not \"yes\"\n"},
      {"-q 1 " + f + " " + f + " " + f, "unknown option\n  option word: -q\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE("arguments: " + c.args);
    const run_result r = predict(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind("Usage: corvafit-predict [options] test_file model_file output_file\n"
                          "options:\n-b ",
                          0),
              0u)
        << r.out;
  }
}

TEST_F(tools_test, scale_train_predict_on_real_data) {
  const std::string raw_train = data_file("pendigits.txt");
  const std::string raw_test = data_file("pendigits.t.txt");
  if (!exists(raw_train) || !exists(raw_test)) {
    GTEST_SKIP() << "pendigits is not in " << CORVAFIT_DATA_DIR;
  }
  const std::string ranges = path("ranges");
  // The ranges are measured on the training part and restored for the test part. Scaling the test
  // file by its own ranges would give equal raw values different scaled ones.
  const run_result train_scaled = scale("-s " + quote(ranges) + " " + quote(raw_train));
  ASSERT_EQ(train_scaled.code, 0) << train_scaled.err;
  const run_result test_scaled = scale("-r " + quote(ranges) + " " + quote(raw_test));
  ASSERT_EQ(test_scaled.code, 0) << test_scaled.err;
  const std::string train_file = fixture("train.txt", train_scaled.out);
  const std::string test_file = fixture("test.txt", test_scaled.out);
  const std::string model = path("model");
  ASSERT_NO_FATAL_FAILURE(train("-c 4", train_file, model));
  const std::string output = path("predictions");
  const run_result r = predict(quote(test_file) + " " + quote(model) + " " + quote(output));
  expect_predictions_match_library(test_file, model, r, output, false);
  // A sanity floor for a well-known easy set, not a tuned figure.
  const double accuracy = std::strtod(r.out.c_str() + std::strlen("accuracy: "), nullptr);
  EXPECT_GT(accuracy, 95.0) << r.out;
}

TEST_F(tools_test, predict_shows_no_progress_when_standard_error_is_a_pipe) {
  const std::string train_file = fixture("train.txt", blobs(400, 3, 8, 12));
  const std::string model = path("model");
  ASSERT_NO_FATAL_FAILURE(train("", train_file, model));
  const std::string test_file = fixture("test.txt", blobs(30000, 3, 8, 13));
  const std::string piped = path("piped");
  // Standard error through a pipe into cat, standard output into a file.
  const std::string command = "( " + quote(CORVAFIT_PREDICT_BIN) + " " + quote(test_file) + " " +
                              quote(model) + " " + quote(path("out")) +
                              " 2>&1 >/dev/null ) | cat >" + quote(piped);
  // The order of the redirections matters: 2>&1 takes the pipe before standard output is turned to
  // /dev/null, so cat receives standard error alone. The shell returns cat's status, so a failing
  // predict run would show as text in the piped file, not here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(piped), "");
}

}  // namespace
