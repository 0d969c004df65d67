// The library's failure contract: warnings reach the caller's sink in the order one thread
// would give them, an exception inside a parallel loop reaches the caller instead of ending the
// process, and refusals come as codes with their fixed texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "common/options.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

// The warnings of the calling thread while it lives, and how many calls brought them.
struct sink_capture {
  std::string text;
  int calls = 0;
  // The setting that was in force before this capture. The destructor puts it back, so captures
  // can nest and a test that returns early through an ASSERT still leaves the thread's sink as it
  // found it.
  corvafit::warning_sink_setting previous;
  // Registers this object's own address as the user data. The members are initialised in
  // declaration order, so text and calls are ready before the sink can be called.
  sink_capture() : previous(corvafit::set_warning_sink(keep, this)) {}
  ~sink_capture() { corvafit::set_warning_sink(previous.sink, previous.user_data); }
  // The library holds a pointer to this very object. A copy would receive no warnings, and its
  // destructor would restore the previous sink a second time.
  sink_capture(const sink_capture&) = delete;
  sink_capture& operator=(const sink_capture&) = delete;
  // Static, so that it fits a plain function pointer; the object comes back through the user data.
  // It appends without a lock, which relies on the library handing warnings over one at a time.
  static void keep(const char* text, void* self) {
    auto* s = static_cast<sink_capture*>(self);
    s->text += text;
    ++s->calls;
  }
};

// Holds the thread count at n for one block. It ends by setting 0, not the earlier count, so an
// outer scope's count would not come back after an inner one.
struct threads_scope {
  explicit threads_scope(int n) { corvafit::set_thread_count(n); }
  ~threads_scope() { corvafit::set_thread_count(0); }
};

// Carries the index of the item that threw. The message is the same for every item, so the index
// is what tells the catch which of several failures arrived.
struct item_failure : std::runtime_error {
  explicit item_failure(int i) : std::runtime_error("item"), item(i) {}
  int item;
};

// Each item marks itself as run, warns with its index and then throws if it is listed. The
// exception, the sink's text and the marks can then be checked separately against the smallest
// failing index, with one thread and with four.
TEST(parallel_for_failure, the_first_failing_item_in_order_reaches_the_caller) {
  struct loop_case {
    int n;
    std::vector<int> failing;
  };
  const loop_case cases[] = {
      {8, {3}},           {8, {6, 2}},          {8, {0}}, {8, {7}}, {64, {5, 40, 63}},
      {64, {63, 62, 61}}, {5, {0, 1, 2, 3, 4}},
  };
  for (const int threads : {1, 4}) {
    const threads_scope scope(threads);
    for (const loop_case& c : cases) {
      // Starts at c.n, above every index, and takes the minimum because the lists are not sorted:
      // {8, {6, 2}} gives 2, and {64, {63, 62, 61}} gives 61.
      int first = c.n;
      for (const int f : c.failing) first = std::min(first, f);
      // Atomic because the items may run on several threads; each counter starts at zero.
      std::vector<std::atomic<int>> ran(static_cast<size_t>(c.n));
      sink_capture sink;
      int caught = -1;
      try {
        corvafit::parallel_for(0, c.n, [&](int i) {
          ran[static_cast<size_t>(i)].store(1);
          // Comes before the throw, so the failing item's own line belongs to the expected text
          // too.
          corvafit::emit_warning("%d\n", i);
          for (const int f : c.failing)
            if (f == i) throw item_failure(i);
        });
      } catch (const item_failure& e) {
        // If nothing is thrown, caught stays at -1, which can never equal first.
        caught = e.item;
      }
      std::string expected;
      // Runs up to and including first, since the failing item warned before it threw. For 8 items
      // failing at 6 and 2 the text is "0\n1\n2\n", although item 6 may have run as well.
      for (int i = 0; i <= first; ++i) expected += std::to_string(i) + "\n";
      const std::string label = std::to_string(threads) + " threads, first failing " +
                                std::to_string(first) + " of " + std::to_string(c.n);
      EXPECT_EQ(caught, first) << label;
      // The items before it ran and said what they say with one thread; later ones stay quiet.
      EXPECT_EQ(sink.text, expected) << label;
      // Checks only the items before the failing one. With four threads a later item may or may
      // not have started, so its mark is left unchecked.
      for (int i = 0; i < first; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)].load(), 1) << label;
      // The calling thread's warnings go to its sink again, not to an item's capture.
      corvafit::emit_warning("after\n");
      EXPECT_EQ(sink.text, expected + "after\n") << label;
    }
  }
}

// The first loop checks that a standard exception arrives as its own type. The second throws in an
// inner loop, so the exception has to cross both loops to reach the test.
TEST(parallel_for_failure, an_exception_keeps_its_type_and_nested_loops_pass_it_on) {
  const threads_scope scope(4);
  sink_capture sink;
  EXPECT_THROW(corvafit::parallel_for(0, 16,
                                      [](int i) {
                                        if (i == 9) throw std::bad_alloc();
                                      }),
               std::bad_alloc);
  EXPECT_THROW(corvafit::parallel_for(0, 4,
                                      [](int outer) {
                                        corvafit::parallel_for(0, 4, [outer](int inner) {
                                          if (outer == 2 && inner == 1) throw item_failure(21);
                                        });
                                      }),
               item_failure);
  EXPECT_EQ(sink.text, "");
}

// Two classes of 20 and a weight for a label that is not among them.
struct weighted_set {
  // Owns the entries that rows points into. prob and params in turn hold pointers into the other
  // members, so a copied weighted_set would still refer to the original; use it in place.
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> targets;
  std::vector<int> labels{7, 9};
  std::vector<double> weights{2, 3};
  corvafit::train_params params = test_support::default_params();
  corvafit::problem prob{};
  weighted_set() {
    for (int i = 0; i < 40; ++i) {
      // Fixed formulas instead of random numbers, so each run trains on the same data. The entry
      // with index -1 closes the row.
      vectors.push_back({{1, std::sin(i * 0.7)}, {2, std::cos(i * 1.3)}, {-1, 0}});
      targets.push_back(i % 2 == 0 ? 1 : -1);
    }
    for (const auto& v : vectors) rows.push_back(v.data());
    // Taken only after both vectors are filled: a later push_back could move their storage and
    // leave prob with dangling pointers.
    prob = {static_cast<int>(rows.size()), targets.data(), rows.data()};
    params.weight_count = 2;
    params.weight_labels = labels.data();
    params.weight = weights.data();
  }
};

// What one training on weighted_set says: a line for each weight label that is missing from the
// targets 1 and -1, in the order of the labels array.
const char weight_warnings[] =
    "warning: class label 7 specified in weight is not found\n"
    "warning: class label 9 specified in weight is not found\n";

TEST(warning_sink, receives_the_warnings_of_training_and_cross_validation_in_order) {
  weighted_set set;
  for (const int threads : {1, 4}) {
    const threads_scope scope(threads);
    {
      sink_capture sink;
      corvafit::model* m = corvafit::train_model(set.prob, set.params);
      ASSERT_NE(m, nullptr);
      corvafit::destroy_model(m);
      EXPECT_EQ(sink.text, weight_warnings) << threads << " threads";
    }
    {
      // Each fold's training warns; the folds train side by side, the warnings come in order.
      sink_capture sink;
      // Stays set on the shared weighted_set, so the four-thread pass also runs its plain training
      // with this ratio.
      set.params.ratio = 1;
      std::vector<double> predictions(static_cast<size_t>(set.prob.count));
      corvafit::cross_validate_with(set.prob, set.params, 4,
                                    corvafit::cv_options{corvafit::global_cv, 0},
                                    predictions.data());
      std::string expected;
      // Four folds give four copies, eight lines in all. A further warning from outside the folds
      // would break the match.
      for (int f = 0; f < 4; ++f) expected += weight_warnings;
      EXPECT_EQ(sink.text, expected) << threads << " threads";
    }
  }
}

TEST(warning_sink, the_default_writes_standard_error_and_a_sink_is_per_thread) {
  weighted_set set;
  // Starts before the sink is installed, so a line that leaked past the sink would show up as an
  // extra copy in the comparison below.
  testing::internal::CaptureStderr();
  {
    sink_capture sink;
    corvafit::model* m = corvafit::train_model(set.prob, set.params);
    corvafit::destroy_model(m);
    EXPECT_EQ(sink.text, weight_warnings);
  }
  corvafit::model* m = corvafit::train_model(set.prob, set.params);
  corvafit::destroy_model(m);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), weight_warnings)
      << "with the sink restored, the warnings go to standard error as the programs write them";

  // Setting a sink returns the one it replaces. Getting nulls back shows that the destructor of
  // sink_capture restored the default and not some leftover pointer.
  const corvafit::warning_sink_setting none = corvafit::set_warning_sink(nullptr, nullptr);
  EXPECT_EQ(none.sink, nullptr);
  EXPECT_EQ(none.user_data, nullptr);
}

TEST(warning_sink, a_line_said_once_per_run_reaches_each_installed_sink_once) {
  for (const int threads : {1, 4}) {
    const threads_scope scope(threads);
    // The second round installs a fresh capture and expects the line again, so the record of what
    // was said must start anew with each installed sink.
    for (int round = 0; round < 2; ++round) {
      sink_capture sink;
      corvafit::parallel_for(0, 6, [](int i) {
        corvafit::emit_warning_once("warning: said once\n");
        corvafit::emit_warning("item %d\n", i);
      });
      // Repeats the line from the calling thread after the loop. It must add nothing, because the
      // items have already said it to this sink.
      corvafit::emit_warning_once("warning: said once\n");
      // The line stands before item 0 whichever thread reached it first, as it would with one
      // thread.
      EXPECT_EQ(sink.text, "warning: said once\nitem 0\nitem 1\nitem 2\nitem 3\nitem 4\nitem 5\n")
          << threads << " threads, round " << round;
    }
  }
}

// Standard error's record of lines said once is the writing thread's: two threads running the
// library side by side are each told, and warnings_to_write shares the thread's record.
TEST(warning_sink, each_thread_writing_standard_error_is_told_a_line_once) {
  const std::string told = "warning: told once on each thread\n";
  const std::string handed = "warning: handed on once on each thread\n";
  // The leading \x01 byte marks a line to be written once. warnings_to_write drops the byte and
  // leaves out the line if this thread has already been told it; unmarked lines such as "plain"
  // pass every time.
  const std::string marked = std::string(1, '\x01') + handed;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::string first[2], again[2], after_default[2];
  testing::internal::CaptureStderr();
  std::thread side[2];
  for (int t = 0; t < 2; ++t) {
    side[t] = std::thread([&, t] {
      for (int round = 0; round < 2; ++round) {
        corvafit::parallel_for(
            0, 3, [](int) { corvafit::emit_warning_once("warning: told once on each thread\n"); });
      }
      // Empty is expected here: emit_warning_once has already written this line on the same
      // thread, and both functions consult one record.
      after_default[t] = corvafit::warnings_to_write(std::string(1, '\x01') + told);
      first[t] = corvafit::warnings_to_write(marked + "plain\n");
      again[t] = corvafit::warnings_to_write(marked + "plain\n");
    });
  }
  for (std::thread& t : side) t.join();
  // One copy for each thread, despite two rounds of three items. The copies are identical, so it
  // does not matter which thread wrote first.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), told + told);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(after_default[t], "") << "thread " << t;
    EXPECT_EQ(first[t], handed + "plain\n") << "thread " << t;
    EXPECT_EQ(again[t], "plain\n") << "thread " << t;
  }
  EXPECT_EQ(corvafit::warnings_to_write(marked), handed) << "the calling thread was told nothing";
}

TEST(warning_sink, receives_the_model_readers_refusals) {
  const test_support::temp_dir dir("/tmp/corvafit-failure-");
  const std::filesystem::path path = dir.path / "bad.model";
  test_support::spill(path, "svm_type c_svm\n");
  sink_capture sink;
  EXPECT_EQ(corvafit::load_model(path.c_str()), nullptr);
  // rfind from position 0 tests for a prefix, so the reader may add more text after this line.
  EXPECT_EQ(sink.text.rfind("unknown svm type.\n", 0), 0u) << sink.text;
  EXPECT_EQ(sink.calls, 1) << "one refusal, one call";
}

TEST(check_params_code, codes_give_the_fixed_texts_and_the_options_behind_them) {
  struct code_case {
    corvafit::check_code code;
    const char* text;
    const char* letters;
  };
  const code_case cases[] = {
      {corvafit::check_code::ok, nullptr, ""},
      {corvafit::check_code::unknown_svm_type, "unknown svm type", "s"},
      {corvafit::check_code::unknown_kernel_type, "unknown kernel type", "t"},
      {corvafit::check_code::cache_size_not_positive, "cache_size <= 0", "m"},
      {corvafit::check_code::eps_not_positive, "eps <= 0", "e"},
      {corvafit::check_code::C_not_positive, "C <= 0", "c"},
      {corvafit::check_code::nu_out_of_range, "nu < 0 or nu > 1", "n"},
      {corvafit::check_code::p_negative, "p < 0", "p"},
      {corvafit::check_code::shrinking_not_boolean, "shrinking != 0 and shrinking != 1", "h"},
      {corvafit::check_code::probability_not_boolean, "probability != 0 and probability != 1", "b"},
      {corvafit::check_code::one_class_probability,
       "one-class SVM probability output not supported yet", "sb"},
      {corvafit::check_code::nu_infeasible, "specified nu is infeasible", "n"},
      {corvafit::check_code::gamma_zero,
       "gamma = 0 (default_gamma gives the programs' 1 / largest feature index)", "g"},
  };
  for (const code_case& c : cases) {
    const int n = static_cast<int>(c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(corvafit::check_text(c.code), nullptr);
    } else {
      EXPECT_STREQ(corvafit::check_text(c.code), c.text) << "code " << n;
    }
    const corvafit::settings_refusal r = corvafit::refusal_of(c.code);
    // Compares the pointers, not the characters: refusal_of has to hand out the very string that
    // check_text returns, and null for ok.
    EXPECT_EQ(r.message, corvafit::check_text(c.code)) << "code " << n;
    EXPECT_STREQ(r.letters, c.letters) << "code " << n;
  }
  // A number outside the table must give null from both functions.
  EXPECT_EQ(corvafit::check_text(static_cast<corvafit::check_code>(99)), nullptr);
  EXPECT_EQ(corvafit::refusal_of(static_cast<corvafit::check_code>(99)).message, nullptr);
}

TEST(check_params_code, check_params_is_the_text_of_its_code) {
  weighted_set set;
  using setter = void (*)(corvafit::train_params&);
  // The first setting changes nothing and has to be accepted; each of the other ten spoils the
  // parameters in one way.
  const setter settings[] = {
      [](corvafit::train_params&) {},
      [](corvafit::train_params& p) { p.svm_type = 9; },
      [](corvafit::train_params& p) { p.kernel_type = -1; },
      [](corvafit::train_params& p) { p.cache_size = std::nan(""); },
      [](corvafit::train_params& p) { p.eps = 0; },
      [](corvafit::train_params& p) { p.C = -1; },
      [](corvafit::train_params& p) { p.svm_type = corvafit::nu_svc, p.nu = 1.5; },
      [](corvafit::train_params& p) { p.svm_type = corvafit::epsilon_svr, p.p = -1; },
      [](corvafit::train_params& p) { p.shrinking = 2; },
      [](corvafit::train_params& p) { p.probability = -1; },
      [](corvafit::train_params& p) { p.svm_type = corvafit::one_class, p.probability = 1; },
  };
  int refused = 0;
  for (const setter set_up : settings) {
    // A fresh copy each time, so that one setting's change does not carry over to the next. The
    // copy still points at the weights and labels owned by set.
    corvafit::train_params p = set.params;
    set_up(p);
    const corvafit::check_code code = corvafit::check_params_code(set.prob, p);
    const char* text = corvafit::check_params(set.prob, p);
    EXPECT_EQ(text, corvafit::check_text(code));
    refused += code != corvafit::check_code::ok;
  }
  // Eleven settings less the unchanged one. Without this count, a check that accepted everything
  // would pass, since both texts would be null in every round.
  EXPECT_EQ(refused, 10);
}

TEST(shared_rules, label_fits_int_and_is_classification) {
  struct label_case {
    double target;
    bool fits;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The fraction is cut off towards zero before the range counts: 2147483647.999 becomes
  // 2147483647 and fits, while 2147483648.0 is one too many. On the negative side -2147483648.999
  // still fits and -2147483649.0 does not.
  const label_case cases[] = {
      {0, true},
      {-0.0, true},
      {2147483647, true},
      {2147483647.999, true},
      {2147483648.0, false},
      {-2147483648.0, true},
      {-2147483648.999, true},
      {-2147483649.0, false},
      {1e300, false},
      {inf, false},
      {-inf, false},
      {std::nan(""), false},
  };
  for (const label_case& c : cases)
    EXPECT_EQ(corvafit::label_fits_int(c.target), c.fits) << c.target;

  EXPECT_TRUE(corvafit::is_classification(corvafit::c_svc));
  EXPECT_TRUE(corvafit::is_classification(corvafit::nu_svc));
  for (const int type :
       {int{corvafit::one_class}, int{corvafit::epsilon_svr}, int{corvafit::nu_svr}, -1, 5})
    EXPECT_FALSE(corvafit::is_classification(type)) << type;
}

}  // namespace
