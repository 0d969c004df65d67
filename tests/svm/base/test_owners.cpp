/*
 * Checks the owning handles and the entry points that return them. The first test counts releases
 * through a global counter; the others build the same small training set and set train, load and
 * prepare against the raw calls they stand beside. Expected models, messages and labels are taken
 * from those raw calls at run time, so no trained numbers are written down here. Failures are read
 * from a status object, which a test may use again for several calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "corvafit/svm.h"
#include "test_support.h"

namespace {

using test_support::owned_set;

// A global, because the release function is a template argument and can carry no state. A test
// sets it to zero before it counts.
int released = 0;
void count_release(int* p) {
  ++released;
  delete p;
}
using counted = corvafit::owner<int, count_release>;

// A copied owner would mean two releases of one object, so copying must not compile. A move only
// hands the object over and must not throw.
static_assert(!std::is_copy_constructible_v<corvafit::model_owner>);
static_assert(!std::is_copy_assignable_v<corvafit::cv_plan_owner>);
static_assert(std::is_nothrow_move_constructible_v<corvafit::prepared_model_owner>);
static_assert(std::is_nothrow_move_assignable_v<corvafit::train_plan_owner>);

// Every object released once, by whichever owner holds it last; none after release().
TEST(owner, releases_each_object_once_whatever_moves_it) {
  released = 0;
  {
    counted a(new int(1));
    counted b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(*b, 1);
    counted c(new int(2));
    c = std::move(b);  // c's 2 goes now
    EXPECT_EQ(released, 1);
    EXPECT_EQ(*c, 1);
    counted& same = c;
    // The move goes through a reference because compilers may warn about a plain c = std::move(c).
    c = std::move(same);  // moving onto itself keeps the object
    EXPECT_EQ(released, 1);
    ASSERT_TRUE(c);
    c.reset(new int(3));  // the 1 goes
    EXPECT_EQ(released, 2);
    // release() gives the object back to the caller, so the delete below bypasses count_release
    // and is not counted.
    int* kept = c.release();
    EXPECT_FALSE(c);
    delete kept;
  }
  // Three objects were made: the 2 and the 1 were counted, the 3 was deleted by hand. The emptied
  // owners add nothing when the scope ends.
  EXPECT_EQ(released, 2);
}

owned_set two_classes() {
  owned_set set;
  for (int i = 0; i < 12; ++i) {
    const double x = i < 6 ? 0.1 * i : 1 + 0.1 * i;
    // The first feature runs from 0 to 0.5 for label 1 and from 1.6 to 2.1 for label -1, so the
    // classes do not overlap. The entry with index -1 ends the row.
    set.vectors.push_back({{1, x}, {2, 0.5 * x}, {-1, 0}});
    set.targets.push_back(i < 6 ? 1 : -1);
  }
  return set;
}

// Models are compared by the text they save to, so equal here means that both would write the same
// content.
std::string text_of(const corvafit::model* m) {
  std::string text;
  EXPECT_EQ(corvafit::save_model_to_string(m, text), 0);
  return text;
}

TEST(train_entry, gives_train_models_model_or_the_checks_refusal) {
  owned_set set = two_classes();
  const corvafit::problem prob = set.prob();
  corvafit::train_params params = test_support::default_params();
  corvafit::status st;

  corvafit::model_owner m = corvafit::train(prob, params, st);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_TRUE(m);
  const test_support::model_ptr plain(corvafit::train_model(prob, params));
  EXPECT_EQ(text_of(m.get()), text_of(plain.get()));

  struct refusal {
    const char* what;
    void (*spoil)(corvafit::train_params&, std::vector<double>&);
  };
  const refusal cases[] = {
      {"negative C", [](corvafit::train_params& p, std::vector<double>&) { p.C = -1; }},
      {"unknown kernel",
       [](corvafit::train_params& p, std::vector<double>&) { p.kernel_type = 9; }},
      {"negative weight", [](corvafit::train_params&, std::vector<double>& w) { w[3] = -1; }},
  };
  for (const refusal& c : cases) {
    corvafit::train_params spoilt = params;
    // Weights of 1 are valid, so only the case that changes w[3] is refused for its weights.
    std::vector<double> weights(prob.count, 1.0);
    c.spoil(spoilt, weights);
    corvafit::training_extras extras;
    extras.instance_weights = weights.data();
    const char* expected = corvafit::check_params(prob, spoilt);
    // The weight case leaves the parameters valid, so check_params returns null and the message
    // has to come from the weight check.
    if (expected == nullptr)
      expected = corvafit::check_instance_weights(prob, spoilt, weights.data());
    ASSERT_NE(expected, nullptr) << c.what;
    // Stale text shows whether a refusal replaces the message or merely leaves or extends it.
    st.message = "left over";
    EXPECT_FALSE(corvafit::train(prob, spoilt, st, extras)) << c.what;
    EXPECT_EQ(st.code, corvafit::failure::refused) << c.what;
    EXPECT_EQ(st.message, expected) << c.what;
  }
}

TEST(load_entry, says_why_in_the_status_and_not_to_the_sink) {
  test_support::temp_dir dir("/tmp/corvafit-owners-");
  ASSERT_FALSE(dir.path.empty());
  owned_set set = two_classes();
  const corvafit::problem prob = set.prob();
  const test_support::model_ptr trained(
      corvafit::train_model(prob, test_support::default_params()));
  const std::string good = (dir.path / "good.model").string();
  ASSERT_EQ(corvafit::save_model(good.c_str(), trained.get()), 0);
  const std::string bad = (dir.path / "bad.model").string();
  test_support::spill(bad, "svm_type c_svc\nkernel_type nonsense\n");
  const std::string missing = (dir.path / "missing.model").string();

  // What load_model says of the bad file, through the sink.
  std::string refusal;
  {
    // This sink lives only in the inner scope, so its text cannot mix with that of the sink below.
    test_support::warning_text sink;
    EXPECT_EQ(corvafit::load_model(bad.c_str()), nullptr);
    refusal = sink.text;
  }
  ASSERT_FALSE(refusal.empty());
  refusal.pop_back();  // the status holds no last line feed

  // Stays in place during the three loads that follow; the last check of the test wants it empty.
  test_support::warning_text sink;
  corvafit::status st;
  corvafit::model_owner loaded = corvafit::load(good.c_str(), st);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(text_of(loaded.get()), text_of(trained.get()));

  // st still holds the success of the load above, so the failure has to set both code and message
  // anew.
  EXPECT_FALSE(corvafit::load(bad.c_str(), st));
  EXPECT_EQ(st.code, corvafit::failure::unreadable);
  EXPECT_EQ(st.message, refusal);

  EXPECT_FALSE(corvafit::load(missing.c_str(), st));
  EXPECT_EQ(st.code, corvafit::failure::unreadable);
  EXPECT_EQ(st.message, "can't open model file " + missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(sink.text, "");
}

TEST(prepare_entry, predicts_as_the_model_does) {
  owned_set set = two_classes();
  const corvafit::problem prob = set.prob();
  corvafit::status st;
  const corvafit::model_owner m = corvafit::train(prob, test_support::default_params(), st);
  ASSERT_TRUE(m);
  const corvafit::prepared_model_owner prepared = corvafit::prepare(*m, st);
  ASSERT_TRUE(st.ok());
  std::vector<double> labels(prob.count);
  // predict_batch writes through a bare pointer, so labels must already hold prob.count elements.
  // The comparison below is exact, with no tolerance.
  corvafit::predict_batch(prepared.get(), prob.count, prob.rows, labels.data());
  for (int i = 0; i < prob.count; ++i)
    EXPECT_EQ(labels[i], corvafit::predict(m.get(), prob.rows[i])) << "instance " << i;
}

}  // namespace
