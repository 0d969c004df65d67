// Training progress: what the library reports, the line the front end draws from it, and the
// summary a terminal gets at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/progress.h"
#include "corvafit/svm.h"
#include "test_support.h"
#include "train/trainer.h"

namespace {

namespace fs = std::filesystem;

// One call of the training callback. The phase is copied into a string, so the entry doesn't
// depend on how long the caller's text lives.
struct report {
  std::string phase;
  long long done;
  long long total;
};

// Guards reports while a training runs, because pairs finish on several threads. The tests clear
// and read the list without the lock, which holds only as long as no training is running at that
// moment.
std::mutex reports_mutex;
std::vector<report> reports;

void record(const char* phase, long long done, long long total) {
  std::lock_guard<std::mutex> lock(reports_mutex);
  reports.push_back({phase, done, total});
}

// Four classes in four corners, enough instances that the pairs train side by side.
struct four_classes {
  // Class c sits at x = 1 for odd c, otherwise -1, and at y = 1 for c of 2 or 3, otherwise -1.
  // Class 1 is thus around (1, -1) and class 2 around (-1, 1). The jitter stays within 0.8, so no
  // point crosses an axis and the classes don't overlap. Each class gets 100 of the 400 points.
  four_classes() {
    test_support::splitmix64 random(7);
    for (int i = 0; i < 400; ++i) {
      const int c = i % 4;
      entries.push_back({1, (c % 2 ? 1 : -1) + random.uniform(-0.8, 0.8)});
      entries.push_back({2, (c / 2 ? 1 : -1) + random.uniform(-0.8, 0.8)});
      // Index -1 ends a row, so each instance takes three entries.
      entries.push_back({-1, 0});
      targets.push_back(c);
    }
    // The row pointers are taken only once entries is complete, since a push_back that reallocates
    // would leave earlier pointers dangling. Row i starts at entry 3 * i.
    for (int i = 0; i < 400; ++i) rows.push_back(&entries[static_cast<size_t>(3 * i)]);
    // The problem points into this object's own vectors, so it is valid only while they live and
    // stay unchanged. A copy of the struct would still point into the object it was copied from.
    prob = {400, targets.data(), rows.data()};
  }
  std::vector<corvafit::sparse_entry> entries;
  std::vector<double> targets;
  std::vector<const corvafit::sparse_entry*> rows;
  corvafit::problem prob{};
};

// Each phase counts from 0 up to its total; trainings nested in the outermost one stay quiet.
TEST(training_progress, phases_count_up_and_nested_trainings_stay_quiet) {
  const four_classes data;
  struct case_ {
    int probability;
    std::vector<std::string> phases;
  };
  const case_ cases[] = {
      {0, {"class pairs"}},
      {1, {"probability estimates", "class pairs"}},
  };
  for (const case_& c : cases) {
    corvafit::train_params params = test_support::default_params();
    params.probability = c.probability;
    reports.clear();
    // The update counter keeps running across trainings, so the test looks at its growth and not
    // at its value.
    const long long updates_before = corvafit::solver_update_count();
    corvafit::set_training_progress_callback(record);
    corvafit::model* m = corvafit::train_model(data.prob, params);
    // The callback is global state. It is taken away before the checks, so a failed assertion
    // can't leave it in place for later tests.
    corvafit::set_training_progress_callback(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_GT(corvafit::solver_update_count(), updates_before);
    corvafit::destroy_model(m);

    // Per phase: one report at 0, then one per pair. Pairs finish on several threads, so their
    // reports may arrive out of order, but every count from 1 to the total comes once.
    size_t at = 0;
    for (const std::string& phase : c.phases) {
      // Four classes give 4 * 3 / 2 = 6 pairs, so a phase takes 1 + 6 = 7 reports. The assertion
      // also keeps the indexing below within bounds.
      ASSERT_LE(at + 7, reports.size()) << phase;
      EXPECT_EQ(reports[at].phase, phase);
      EXPECT_EQ(reports[at].done, 0);
      std::vector<long long> counts;
      for (size_t r = at + 1; r < at + 7; ++r) {
        EXPECT_EQ(reports[r].phase, phase);
        EXPECT_EQ(reports[r].total, 6) << phase;
        counts.push_back(reports[r].done);
      }
      // Sorting removes the arrival order, and the exact comparison then catches a count that is
      // missing or comes twice.
      std::sort(counts.begin(), counts.end());
      EXPECT_EQ(counts, (std::vector<long long>{1, 2, 3, 4, 5, 6})) << phase;
      at += 7;
    }
    // Nothing may be left over: 7 reports without probability, 14 with it. Trainings nested in the
    // probability phase would show up here as extra reports.
    EXPECT_EQ(at, reports.size()) << "probability " << c.probability;
  }

  // Regression: one step.
  corvafit::train_params params = test_support::default_params();
  // The class numbers 0 to 3 now serve as real-valued targets, so there are no pairs to count and
  // the one training is the whole total.
  params.svm_type = corvafit::epsilon_svr;
  reports.clear();
  corvafit::set_training_progress_callback(record);
  corvafit::model* m = corvafit::train_model(data.prob, params);
  corvafit::set_training_progress_callback(nullptr);
  corvafit::destroy_model(m);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].phase, "training");
  EXPECT_EQ(reports[0].done, 0);
  EXPECT_EQ(reports[1].done, 1);
}

using test_support::captured_stream;

// The line is cut so that it never wraps, with room for the "^C" a terminal echoes.
TEST(training_progress, the_line_is_cut_to_the_terminal_width) {
  // The full line has 35 characters and fits in 80 columns. With 20 columns 17 characters are
  // drawn, three fewer than the width, and the erasing blanks number 17 as well, to match what was
  // drawn and not the full text.
  struct case_ {
    int columns;
    std::string expected;
  };
  const std::string full = "training: class pairs: 12/100 (12%)";
  const case_ cases[] = {
      {80, "\r" + full + "\r" + std::string(full.size(), ' ') + "\r"},
      {20, "\rtraining: class p\r" + std::string(17, ' ') + "\r"},
  };
  for (const case_& c : cases) {
    captured_stream stream;
    corvafit::progress_options options;
    options.stream = stream.file;
    // The captured stream is no terminal, so drawing has to be forced. A delay of zero lets the
    // first update draw at once.
    options.force = true;
    options.delay = std::chrono::milliseconds(0);
    options.columns = c.columns;
    {
      // The inner scope ends the meter before the text is read, because its destructor writes the
      // erasing blanks.
      corvafit::progress_meter meter("training: class pairs", options);
      meter.update(12, 100);
    }
    EXPECT_EQ(stream.text(), c.expected) << c.columns;
  }
}

TEST(training_progress, the_summary_names_classes_pairs_vectors_updates_and_time) {
  corvafit::model m{};
  m.params = test_support::default_params();
  m.nr_class = 3;
  m.total_sv = 45;
  // Pairs are counted from the classes: 3 * 2 / 2 = 3.
  EXPECT_EQ(corvafit::training_summary(m, 1234, 0.5),
            "trained 3 classes, 3 pairs: 45 support vectors, 1234 solver updates, 0.5 s");
  m.nr_class = 1;
  m.total_sv = 1;
  // One class makes no pair, and a count of one takes the singular. The time has three significant
  // digits: 12.25 is shown as 12.2, while 0.0123 further down keeps all its decimals.
  EXPECT_EQ(corvafit::training_summary(m, 1, 12.25),
            "trained 1 class, 0 pairs: 1 support vector, 1 solver update, 12.2 s");
  m.params.svm_type = corvafit::epsilon_svr;
  // A regression is named by its type, and its class count of 2 must not appear in the text.
  m.nr_class = 2;
  m.total_sv = 7;
  EXPECT_EQ(corvafit::training_summary(m, 99, 0.0123),
            "trained epsilon_svr: 7 support vectors, 99 solver updates, 0.0123 s");
}

// Under a terminal (script gives the run a pseudo-terminal) the summary appears on standard
// error and the model file is the one a pipe gets.
TEST(training_progress, a_terminal_gets_the_summary_and_the_same_model) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  test_support::temp_dir tmp("/tmp/corvafit-progress-");
  ASSERT_FALSE(tmp.path.empty());
  // Two instances for each of the labels 1, -1 and 2, hence the three classes and three pairs
  // expected below.
  test_support::spill(tmp.path / "train.txt",
                      "1 1:0.5 2:1\n-1 1:-0.5 2:0.2\n1 1:0.7\n-1 2:0.8\n2 1:3\n2 1:3.2\n");
  const std::string dir = tmp.path.string();
  const std::string bin = CORVAFIT_BIN;
  std::string piped;
  int status = 0;
  // Standard error is merged into the captured output, so the empty result shows that neither
  // progress nor a summary is written without a terminal.
  ASSERT_TRUE(test_support::run_shell("cd " + dir + " && " + bin + " train.txt piped.model 2>&1",
                                      piped, status));
  EXPECT_EQ(piped, "");
  std::string terminal;
  // With -e script returns the exit status of the command it ran, which the check of WEXITSTATUS
  // relies on. The typescript goes to /dev/null, and the terminal's output is read from script's
  // own standard output.
  ASSERT_TRUE(test_support::run_shell(
      "cd " + dir + " && script -qec '" + bin + " train.txt tty.model' /dev/null </dev/null",
      terminal, status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Only fragments are compared, since the update count and the time are not fixed and progress
  // lines may surround the summary.
  EXPECT_NE(terminal.find("trained 3 classes, 3 pairs: "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(" solver updates, "), std::string::npos) << terminal;
  EXPECT_EQ(test_support::slurp(tmp.path / "tty.model"),
            test_support::slurp(tmp.path / "piped.model"));
}

struct solver_report {
  long long updates;
  double violation;
  double eps;
};

std::mutex solver_mutex;
std::vector<solver_report> solver_reports;

void record_solver(long long updates, double violation, double eps) {
  std::lock_guard<std::mutex> lock(solver_mutex);
  solver_reports.push_back({updates, violation, eps});
}

// Does nothing, but having it set makes the training a reporting one. The solver callback stays
// silent without that, as the end of the next test checks.
void ignore_phase(const char*, long long, long long) {}

// Inside one training the solver's updates count up to what the training made, its violation
// ends below eps, and watching changes no bit of the model.
TEST(training_progress, one_training_reports_its_solver_and_keeps_its_bits) {
  // Two overlapping classes: enough updates for several reports.
  std::vector<corvafit::sparse_entry> entries;
  std::vector<double> targets;
  test_support::splitmix64 random(11);
  for (int i = 0; i < 2000; ++i) {
    entries.push_back({1, random.uniform(-1, 1)});
    entries.push_back({2, random.uniform(-1, 1)});
    entries.push_back({-1, 0});
    // The label is the sign of feature 1, read three entries back, after noise of up to 0.3. A
    // value of 0.1 with noise of -0.2 gives -0.1 and so the label -1. Only points within 0.3 of
    // zero can change sides.
    targets.push_back(
        entries[entries.size() - 3].feature_value + 0.3 * random.uniform(-1, 1) > 0 ? 1 : -1);
  }
  std::vector<const corvafit::sparse_entry*> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(&entries[static_cast<size_t>(3 * i)]);
  const corvafit::problem prob{2000, targets.data(), rows.data()};
  for (const int type : {corvafit::c_svc, corvafit::nu_svc, corvafit::epsilon_svr}) {
    SCOPED_TRACE(type);
    corvafit::train_params params = test_support::default_params();
    params.svm_type = type;
    params.C = 10;
    params.gamma = 4;
    // The reference model is trained before any callback is set.
    corvafit::model* quiet = corvafit::train_model(prob, params);
    solver_reports.clear();
    corvafit::set_training_progress_callback(ignore_phase);
    corvafit::set_solver_progress_callback(record_solver);
    const long long before = corvafit::solver_update_count();
    corvafit::model* watched = corvafit::train_model(prob, params);
    const long long made = corvafit::solver_update_count() - before;
    corvafit::set_solver_progress_callback(nullptr);
    corvafit::set_training_progress_callback(nullptr);
    ASSERT_GE(solver_reports.size(), 1u);
    // Equal neighbours are allowed: the count must not fall, but it need not rise between two
    // reports.
    for (size_t i = 1; i < solver_reports.size(); ++i)
      EXPECT_GE(solver_reports[i].updates, solver_reports[i - 1].updates);
    EXPECT_EQ(solver_reports.back().updates, made);
    EXPECT_EQ(solver_reports.back().eps, params.eps);
    EXPECT_LT(solver_reports.back().violation, params.eps);
    // With a single report the first is also the last, already below eps, so the starting
    // violation can be checked only when there are more.
    if (solver_reports.size() > 1) {
      EXPECT_GT(solver_reports.front().violation, params.eps);
    }
    test_support::temp_dir tmp("/tmp/corvafit-solver-progress-");
    ASSERT_EQ(corvafit::save_model((tmp.path / "quiet").c_str(), quiet), 0);
    ASSERT_EQ(corvafit::save_model((tmp.path / "watched").c_str(), watched), 0);
    EXPECT_EQ(test_support::slurp(tmp.path / "watched"), test_support::slurp(tmp.path / "quiet"));
    corvafit::destroy_model(quiet);
    corvafit::destroy_model(watched);
  }
  // Without a reporting training nothing is watched.
  solver_reports.clear();
  // Only the solver callback is set here, with no phase callback beside it.
  corvafit::set_solver_progress_callback(record_solver);
  corvafit::destroy_model(corvafit::train_model(prob, test_support::default_params()));
  corvafit::set_solver_progress_callback(nullptr);
  EXPECT_TRUE(solver_reports.empty());
}

// A note redraws the line while its count stands still, a few times a second at most.
TEST(training_progress, notes_go_on_the_line_and_are_erased_with_it) {
  captured_stream stream;
  corvafit::progress_options options;
  options.stream = stream.file;
  options.force = true;
  options.delay = std::chrono::milliseconds(0);
  options.columns = 200;
  {
    corvafit::progress_meter meter("training: class pairs", options);
    meter.update(0, 1);
    // Waiting one interval after the first draw makes the next note due. The note after it follows
    // at once and falls within the new interval.
    std::this_thread::sleep_for(corvafit::note_interval);
    meter.note(corvafit::solver_progress_text(5000, 0.25, 0.001));
    meter.note(corvafit::solver_progress_text(6000, 0.125, 0.001));  // too soon: not drawn
  }
  const std::string line =
      "training: class pairs: 0/1 (0%), 5000 solver updates, violation 0.25 (eps 0.001)";
  // The longer line simply overwrites the shorter one, so no blanks come between them. The final
  // erase covers the longer line.
  EXPECT_EQ(stream.text(), "\rtraining: class pairs: 0/1 (0%)\r" + line + "\r" +
                               std::string(line.size(), ' ') + "\r");
  // A violation that is not a number leaves out both the violation and eps.
  EXPECT_EQ(corvafit::solver_progress_text(7, std::nan(""), 0.001), ", 7 solver updates");
}

}  // namespace
