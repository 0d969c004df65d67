/*
 * Checks the text format of models in both directions: models go out through the save functions,
 * their bytes are compared with exact text or with printf's own output, and text is loaded back
 * and compared field by field or by its predictions. Models come from two sources: hand_model,
 * whose vectors own the arrays that a model record points into once finish has run, and training
 * on synthetic or real data. Files live in a scratch directory made anew per test or per loop
 * pass. Tests that change the library's thread count put the saved value back at their end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/reader.h"
#include "corvafit/svm.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using corvafit::sparse_entry;

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

using test_support::model_ptr;

// A fresh directory per test, removed afterwards.
class scratch {
  // Declared before dir, because members are initialized in declaration order and the reference
  // below binds to this object's path.
  test_support::temp_dir tmp{(fs::temp_directory_path() / "model_file_").string()};

 public:
  const fs::path& dir = tmp.path;
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // A directory iterator gives names in no specified order, so the tests use the size of this
  // list: one name means that the target stands alone, with no temporary file beside it.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

using test_support::slurp;
using test_support::spill;

// A final line feed ends the last line and does not start another: "a\n\nb\n" gives "a", "" and
// "b". Text after the last line feed still counts as a line. Empty text gives an empty list, so
// callers that use back() need text with content.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type from = 0;
  while (from < text.size()) {
    const auto to = text.find('\n', from);
    if (to == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return lines;
}

// The reference for number formatting. The longest result asked for here, "%.17g" of a negative
// number with a three-digit exponent, takes 24 characters, so 64 leave no risk of a shortened
// text.
std::string printf_g(const char* format, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, v);
  return buffer;
}

// A model typed in by hand: the arrays live here, the model record points into them.
struct hand_model {
  // One list of pairs per support vector, typed in without the closing -1 entry, which finish
  // appends.
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> sv;
  // One row per class but one, each with a coefficient for every support vector, so two classes
  // need a single row and three classes need two.
  std::vector<std::vector<double>> rows;
  std::vector<double*> coef;
  // One offset per pair of classes. Empty prob_a or prob_b stands for a model without probability
  // data, which finish turns into a null pointer; the same holds for label and nr_sv below.
  std::vector<double> rho, prob_a, prob_b;
  std::vector<int> label, nr_sv;
  corvafit::model m{};

  // Call it after the arrays are filled, and again after a vector has been replaced or has grown,
  // since the record holds raw pointers into them. A second call rebuilds the pointer lists but
  // appends one more terminator to any vector that was not replaced; readers stop at the first, so
  // this changes nothing they see.
  void finish(int type, int kernel, int nr_class) {
    sv.clear();
    for (auto& v : vectors) {
      // The terminator goes in before data() is taken, because push_back may move the entries to a
      // new buffer.
      v.push_back({-1, 0});
      sv.push_back(v.data());
    }
    coef.clear();
    for (auto& r : rows) coef.push_back(r.data());
    m.params.svm_type = type;
    m.params.kernel_type = kernel;
    m.nr_class = nr_class;
    m.total_sv = static_cast<int>(sv.size());
    m.SV = sv.data();
    m.coef = coef.data();
    m.rho = rho.data();
    m.probA = prob_a.empty() ? nullptr : prob_a.data();
    m.probB = prob_b.empty() ? nullptr : prob_b.data();
    m.label = label.empty() ? nullptr : label.data();
    m.nr_sv = nr_sv.empty() ? nullptr : nr_sv.data();
  }
};

// Two classes over the rbf kernel: two support vectors of class 1, one of class -1.
hand_model two_class_rbf() {
  hand_model h;
  h.vectors = {{{1, 0.5}, {3, -1.25}}, {{2, 1.0 / 3}}, {}};
  // The coefficients belong to the three vectors in order. The third vector has no pairs, so its
  // line in the file holds a coefficient and nothing else.
  h.rows = {{1.0 / 3, -1, -1.0 / 3}};
  h.rho = {0.1234567};
  h.label = {1, -1};
  h.nr_sv = {2, 1};
  h.m.params.gamma = 0.25;
  h.finish(corvafit::c_svc, corvafit::rbf, 2);
  // Returning by value keeps the pointers in m good: if the object is moved at all, a moved vector
  // hands over its buffer. A copy would be different, with its record still pointing into the
  // source's arrays.
  return h;
}

// The numbers show three precisions at work. Header values get six significant digits, so
// 0.1234567 becomes 0.123457; coefficients get sixteen, so 1/3 becomes 0.3333333333333333; feature
// values get eight, so 1/3 becomes 0.33333333. Support-vector lines end with a space before the
// line feed, while header lines do not.
TEST(SaveModel, WritesTheFormatByteForByte) {
  scratch dir;
  hand_model h = two_class_rbf();
  ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), &h.m), 0);
  EXPECT_EQ(slurp(dir.path("m")),
            "svm_type c_svc\n"
            "kernel_type rbf\n"
            "gamma 0.25\n"
            "nr_class 2\n"
            "total_sv 3\n"
            "rho 0.123457\n"
            "label 1 -1\n"
            "nr_sv 2 1\n"
            "SV\n"
            "0.3333333333333333 1:0.5 3:-1.25 \n"
            "-1 2:0.33333333 \n"
            "-0.3333333333333333 \n");
  EXPECT_EQ(dir.names().size(), 1u) << "no temporary file is left behind";
}

TEST(SaveModel, HeaderLinesFollowKernelAndFormulation) {
  struct case_t {
    int type;
    int kernel;
    bool probability;
    std::vector<std::string> keys;
  };
  // Degree, gamma and coef0 are set for all five cases, so a key absent from a list shows that the
  // kernel decides what is written. Labels and nr_sv belong to classifiers. With probabilities a
  // classifier has probA and probB, a regression probA alone.
  const case_t cases[] = {
      {corvafit::c_svc,
       corvafit::linear,
       false,
       {"svm_type", "kernel_type", "nr_class", "total_sv", "rho", "label", "nr_sv", "SV"}},
      {corvafit::nu_svc,
       corvafit::polynomial,
       true,
       {"svm_type", "kernel_type", "degree", "gamma", "coef0", "nr_class", "total_sv", "rho",
        "label", "probA", "probB", "nr_sv", "SV"}},
      {corvafit::one_class,
       corvafit::rbf,
       false,
       {"svm_type", "kernel_type", "gamma", "nr_class", "total_sv", "rho", "SV"}},
      {corvafit::epsilon_svr,
       corvafit::sigmoid,
       true,
       {"svm_type", "kernel_type", "gamma", "coef0", "nr_class", "total_sv", "rho", "probA", "SV"}},
      {corvafit::nu_svr,
       corvafit::linear,
       false,
       {"svm_type", "kernel_type", "nr_class", "total_sv", "rho", "SV"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "svm_type " << corvafit::svm_type_words[c.type]
                                    << ", kernel " << corvafit::kernel_type_words[c.kernel]);
    scratch dir;
    hand_model h;
    const bool classes = c.type == corvafit::c_svc || c.type == corvafit::nu_svc;
    h.vectors = {{{1, 2}}};
    h.rows = {{0.5}};
    h.rho = {1};
    if (classes) {
      h.label = {1, 2};
      // The counts must add up to total_sv, here one vector, so the second class gets none.
      h.nr_sv = {1, 0};
    }
    if (c.probability) {
      h.prob_a = {3};
      if (classes) h.prob_b = {4};
    }
    h.m.params.degree = 3;
    h.m.params.gamma = 0.5;
    h.m.params.coef0 = -1;
    h.finish(c.type, c.kernel, 2);
    ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), &h.m), 0);
    const std::vector<std::string> lines = split_lines(slurp(dir.path("m")));
    std::vector<std::string> keys;
    // The key is the text before the first space. The loop ends at SV because the lines after it
    // begin with a coefficient instead of a key.
    for (const std::string& line : lines) {
      if (line == "SV") {
        keys.push_back(line);
        break;
      }
      keys.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(lines.back(), "0.5 1:2 ") << "one coefficient, then the pair, each with a space";
  }
}

// Every number goes through the same conversions as printf's "%g", "%.16g" and "%.8g".
TEST(SaveModel, NumbersMatchPrintf) {
  // Many values sit where the notation changes. "%g" prints 0.0001 in plain form but 1e-5 as
  // 1e-05, and 123456 in plain form but 1234567 as 1.23457e+06; 999999.5 rounds up into the
  // exponent form as 1e+06. The others cover signed zeros, the smallest subnormal, the largest
  // double and non-finite numbers. Saving accepts nan and inf, although load_model refuses a file
  // that holds them.
  const double values[] = {1.0 / 3,
                           -2.0 / 3,
                           1e-5,
                           0.0001,
                           123456,
                           1234567,
                           9.9999995,
                           999999.5,
                           1e16,
                           1e100,
                           -0.0,
                           0.0,
                           inf,
                           -inf,
                           nan,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           0.1,
                           100,
                           -1.5e-7,
                           4.35,
                           65536.25,
                           -nan};
  for (const double v : values) {
    SCOPED_TRACE(testing::Message() << "value " << printf_g("%.17g", v));
    scratch dir;
    hand_model h;
    // The same value goes through all three conversions: the header fields use "%g", the
    // coefficient "%.16g" and the feature value "%.8g". The polynomial kernel is chosen because
    // its header has degree, gamma and coef0.
    h.vectors = {{{7, v}}};
    h.rows = {{v}};
    h.rho = {v};
    h.prob_a = {v};
    h.m.params.gamma = v;
    h.m.params.coef0 = v;
    h.m.params.degree = v;
    h.finish(corvafit::epsilon_svr, corvafit::polynomial, 2);
    ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), &h.m), 0);
    const std::vector<std::string> lines = split_lines(slurp(dir.path("m")));
    // Nine header lines, then SV, then one vector. With the polynomial kernel the lines from 2 are
    // degree, gamma, coef0, nr_class, total_sv, rho and probA, which fixes the positions tested
    // below.
    ASSERT_EQ(lines.size(), 11u);
    const std::string g = printf_g("%g", v);
    EXPECT_EQ(lines[2], "degree " + g);
    EXPECT_EQ(lines[3], "gamma " + g);
    EXPECT_EQ(lines[4], "coef0 " + g);
    EXPECT_EQ(lines[7], "rho " + g);
    EXPECT_EQ(lines[8], "probA " + g);
    EXPECT_EQ(lines[10], printf_g("%.16g", v) + " 7:" + printf_g("%.8g", v) + " ");
  }
}

// Large models are formatted in blocks on several threads: every thread count writes the
// bytes printf would, lines in order, whatever the vectors' lengths (empty ones, and one far
// longer than a block).
TEST(SaveModel, LargeModelsAreTheSameOnAnyThreadCount) {
  hand_model h;
  std::string expected_sv;
  for (int i = 0; i < 4000; ++i) {
    // Lengths run from 0 to 10 in a mixed order, so line sizes differ from one vector to the next;
    // vectors 0 and 11, for example, are empty. Vector 1234 alone has 20000 pairs.
    const int length = i == 1234 ? 20000 : (i * 7) % 11;
    std::vector<sparse_entry> v;
    const double a = 1.0 / (i + 3);
    const double b = -0.37 * i;  // -0 first
    h.rows.resize(2);
    h.rows[0].push_back(a);
    h.rows[1].push_back(b);
    std::string line = printf_g("%.16g", a) + " " + printf_g("%.16g", b) + " ";
    for (int k = 0; k < length; ++k) {
      // The power of two falls with i, from 1 down to 2 to the power -39, so the values need both
      // plain and exponent notation. Dividing by 7 gives them long digit strings that the
      // eight-digit format has to round.
      const double value = std::ldexp(1.0 + k, -(i % 40)) / 7;
      v.push_back({2 * k + 1, value});
      line += std::to_string(2 * k + 1) + ":" + printf_g("%.8g", value) + " ";
    }
    h.vectors.push_back(v);
    expected_sv += line + "\n";
  }
  h.rho = {0.5, -0.25, 1.0 / 3};
  h.label = {1, 2, 3};
  // 1000 + 1000 + 2000 matches the 4000 vectors made above.
  h.nr_sv = {1000, 1000, 2000};
  h.m.params.gamma = 0.5;
  h.finish(corvafit::c_svc, corvafit::rbf, 3);

  const int saved = corvafit::thread_count();
  std::string first;
  for (const int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    corvafit::set_thread_count(threads);
    scratch dir;
    ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), &h.m), 0);
    const std::string text = slurp(dir.path("m"));
    // The search cannot stop early at "nr_sv", which is in lower case. Adding 3 then skips "SV"
    // and its line feed, leaving the vector lines.
    const auto sv_at = text.find("SV\n");
    ASSERT_NE(sv_at, std::string::npos);
    EXPECT_TRUE(text.substr(sv_at + 3) == expected_sv);
    // The single-thread text is kept as the reference, so the header is compared across thread
    // counts as well, beyond the vector lines checked above.
    if (first.empty()) first = text;
    EXPECT_TRUE(text == first);
  }
  corvafit::set_thread_count(saved);
}

TEST(SaveModel, FailureLeavesNoFileBehind) {
  scratch dir;
  hand_model h = two_class_rbf();
  EXPECT_EQ(corvafit::save_model(dir.path("missing/m").c_str(), &h.m), -1);

  // A directory already holds the target name, so a file cannot take its place. Afterwards it must
  // still be a directory and be the one name left, which also shows that the first attempt did not
  // create "missing".
  fs::create_directory(dir.path("taken"));
  EXPECT_EQ(corvafit::save_model(dir.path("taken").c_str(), &h.m), -1) << "a directory is no file";
  EXPECT_TRUE(fs::is_directory(dir.path("taken")));
  EXPECT_EQ(dir.names().size(), 1u);

  // Writing to this Linux device fails with "no space left", whatever the size. The check is
  // skipped on systems that lack it.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(corvafit::save_model("/dev/full", &h.m), -1) << "a full device reports the write";
  }
}

// A write that fails halfway (here: the file-size limit) must keep the previous model intact.
TEST(SaveModel, FailedWriteKeepsThePreviousFile) {
  scratch dir;
  const std::string target = dir.path("m");
  spill(target, "previous model\n");
  hand_model h;
  // The file has to outgrow the limit set below. One line, such as "0.1428571428571428 1:0.25
  // 2:0.5 3:0.75 " with its line feed, takes 40 bytes, so 200 vectors need 8000 bytes against a
  // limit of 4096.
  h.vectors.assign(200, {{1, 0.25}, {2, 0.5}, {3, 0.75}});
  h.rows = {std::vector<double>(200, 1.0 / 7)};
  h.rho = {0};
  h.label = {1, -1};
  h.nr_sv = {200, 0};
  h.finish(corvafit::c_svc, corvafit::linear, 2);

  // In a child process, so that the lowered limit never reaches the test runner's output.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills a process that writes beyond its file-size limit. Once it is
    // ignored, the write returns an error instead and save_model gets the chance to report it.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit leaves without running destructors or exit handlers, so the child does not remove the
    // scratch directory that the parent goes on to inspect. The outcome travels back as the exit
    // status, 0 when save_model returned -1.
    _exit(corvafit::save_model(target.c_str(), &h.m) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so a child ended by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save_model must report the failed write";
  EXPECT_EQ(slurp(target), "previous model\n");
  EXPECT_EQ(dir.names().size(), 1u) << "the temporary file is removed";

  // The parent has no lowered limit, so the same model now replaces the old file. Its size above
  // 4096 confirms that the child really ran into the limit.
  ASSERT_EQ(corvafit::save_model(target.c_str(), &h.m), 0);
  EXPECT_GT(slurp(target).size(), 4096u);
}

// The ASSERT lines guard the loops after them: counts and the presence of the optional arrays must
// agree before elements are read. A failed one returns from this helper and the calling test goes
// on. For probA and probB the check is of presence, and gamma and the other kernel parameters are
// left to the callers.
void expect_same_model(const corvafit::model& a, const corvafit::model& b) {
  EXPECT_EQ(a.params.svm_type, b.params.svm_type);
  EXPECT_EQ(a.params.kernel_type, b.params.kernel_type);
  ASSERT_EQ(a.nr_class, b.nr_class);
  ASSERT_EQ(a.total_sv, b.total_sv);
  // One offset per unordered pair of classes: 1 for two classes, 3 for three, 6 for four.
  const int pairs = a.nr_class * (a.nr_class - 1) / 2;
  for (int p = 0; p < pairs; ++p) EXPECT_EQ(a.rho[p], b.rho[p]);
  ASSERT_EQ(a.label == nullptr, b.label == nullptr);
  ASSERT_EQ(a.nr_sv == nullptr, b.nr_sv == nullptr);
  ASSERT_EQ(a.probA == nullptr, b.probA == nullptr);
  ASSERT_EQ(a.probB == nullptr, b.probB == nullptr);
  for (int c = 0; a.label && c < a.nr_class; ++c) EXPECT_EQ(a.label[c], b.label[c]);
  for (int c = 0; a.nr_sv && c < a.nr_class; ++c) EXPECT_EQ(a.nr_sv[c], b.nr_sv[c]);
  for (int i = 0; i < a.total_sv; ++i) {
    for (int j = 0; j < a.nr_class - 1; ++j) EXPECT_EQ(a.coef[j][i], b.coef[j][i]);
    const sparse_entry* u = a.SV[i];
    const sparse_entry* v = b.SV[i];
    // The walk follows u to its terminator. If v is shorter, its -1 differs from u's index and the
    // ASSERT leaves before v runs past its end; if v is longer, the check after the loop finds an
    // index other than -1.
    for (; u->feature_index != -1; ++u, ++v) {
      ASSERT_EQ(u->feature_index, v->feature_index) << "support vector " << i;
      EXPECT_EQ(u->feature_value, v->feature_value);
    }
    EXPECT_EQ(v->feature_index, -1);
  }
}

TEST(LoadModel, ReadsBackWhatWasSaved) {
  scratch dir;
  hand_model h = two_class_rbf();
  h.m.params.gamma = 1.0 / 3;
  ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), &h.m), 0);
  model_ptr loaded(corvafit::load_model(dir.path("m").c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->owns_vectors, 1);
  EXPECT_EQ(loaded->params.gamma, 0.333333) << "gamma keeps six significant digits";

  // What the file holds, converted back: the rounding of each format and nothing else.
  hand_model expected = two_class_rbf();
  // The vectors and rows are replaced here, so finish must run again to add terminators to the new
  // lists and to renew the pointers in the record.
  expected.rho = {0.123457};
  expected.rows = {{0.3333333333333333, -1, -0.3333333333333333}};
  expected.vectors = {{{1, 0.5}, {3, -1.25}}, {{2, 0.33333333}}, {}};
  expected.finish(corvafit::c_svc, corvafit::rbf, 2);
  expect_same_model(*loaded, expected.m);

  // All entries lie in one block that starts at SV[0], each vector after the previous one.
  EXPECT_EQ(loaded->SV[1], loaded->SV[0] + 3);
  // Distances count the terminators. The first vector has two pairs and a terminator, 3 entries;
  // the second has one pair and a terminator, 2 entries.
  EXPECT_EQ(loaded->SV[2], loaded->SV[1] + 2);

  // Line ends with carriage returns give the same model.
  std::string crlf;
  for (const char c : slurp(dir.path("m"))) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  spill(dir.path("crlf"), crlf);
  model_ptr from_crlf(corvafit::load_model(dir.path("crlf").c_str()));
  ASSERT_NE(from_crlf, nullptr);
  expect_same_model(*from_crlf, expected.m);
}

// The largest doubles, written with sixteen digits, read back as the largest double: a model of
// C near the top of the range (coefficients of +-C) survives its own file. One digit more is
// beyond the range and refused.
TEST(LoadModel, TheLargestDoublesSurviveTheirSixteenDigits) {
  scratch dir;
  hand_model h = two_class_rbf();
  // Writing through the record changes h.rows in place, since coef[0] points at that row's buffer,
  // so finish is not needed again.
  h.m.coef[0][0] = DBL_MAX;
  h.m.coef[0][1] = -DBL_MAX;
  ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), &h.m), 0);
  // The sixteen-digit text is rounded up from 1.7976931348623157e308 and lies above the largest
  // double, where a plain conversion overflows to infinity. The loader has to bring exactly this
  // rounding back to DBL_MAX while it still refuses real overflow.
  EXPECT_NE(slurp(dir.path("m")).find("-1.797693134862316e+308 "), std::string::npos);
  model_ptr loaded(corvafit::load_model(dir.path("m").c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->coef[0][0], DBL_MAX);
  EXPECT_EQ(loaded->coef[0][1], -DBL_MAX);
  std::string text = slurp(dir.path("m"));
  // The replaced text is 23 characters long: the sign, 17 for the digits and point, and 5 for the
  // exponent.
  text.replace(text.find("-1.797693134862316e+308"), 23, "-1.797693134862317e+308");
  spill(dir.path("beyond"), text);
  EXPECT_EQ(corvafit::load_model(dir.path("beyond").c_str()), nullptr);
}

TEST(LoadModel, ModelsWithoutSupportVectors) {
  struct case_t {
    const char* name;
    std::string text;
    // The answer for the point 1:1. Without support vectors the kernel sum is empty and the
    // decision value is minus rho: for the regression -(-2.5) = 2.5, and for the two classes -1,
    // which picks the second label, 5. With one class there is no pair to decide and its label, 4,
    // is the answer.
    double prediction;
  };
  const case_t cases[] = {
      {"one class, no pair",
       "svm_type c_svc\nkernel_type linear\nnr_class 1\ntotal_sv 0\nrho\nlabel 4\nprobA\nprobB\n"
       "nr_sv 0\nSV\n",
       4},
      {"regression",
       "svm_type nu_svr\nkernel_type rbf\ngamma 1\nnr_class 2\ntotal_sv 0\nrho -2.5\nSV\n", 2.5},
      {"two classes, file ends at SV",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 0\nrho 1\nlabel 3 5\nnr_sv 0 "
       "0\nSV",
       5},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    spill(dir.path("m"), c.text);
    model_ptr m(corvafit::load_model(dir.path("m").c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->total_sv, 0);
    const sparse_entry x[] = {{1, 1}, {-1, 0}};
    EXPECT_EQ(corvafit::predict(m.get(), x), c.prediction);
    // Saving it again gives the same text (up to the final line feed).
    ASSERT_EQ(corvafit::save_model(dir.path("again").c_str(), m.get()), 0);
    std::string text = c.text;
    // The last case ends at "SV" without a line feed, and saving writes one.
    if (text.back() != '\n') text += '\n';
    EXPECT_EQ(slurp(dir.path("again")), text);
  }
}

// Spellings that "%lf" and "%d" read, white space anywhere a line allows it.
TEST(LoadModel, AcceptsWhatFormattedInputReads) {
  // The hexadecimal spellings are worth tracing: -0x1p-1 is -0.5, 0X1P+2 is 4 and 0x10 is 16. The
  // header may contain a blank line, leading spaces and tabs. The last vector line has no line
  // feed and no pairs, so its vector consists of the terminator alone.
  scratch dir;
  spill(dir.path("m"),
        "svm_type epsilon_svr\n\n  kernel_type\tpolynomial \ndegree +3\ngamma 1E-1\n"
        "coef0 -0x1p-1\nnr_class +2\ntotal_sv 3\nrho 2.5e+00\nprobA 0X1P+2\nSV\n"
        "+1.5e0 1:1 2:+2.5 \n"
        "-.5\t3:1e1\n"
        "0x10 ");
  model_ptr m(corvafit::load_model(dir.path("m").c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->params.degree, 3);
  EXPECT_EQ(m->params.gamma, 0.1);
  EXPECT_EQ(m->params.coef0, -0.5);
  EXPECT_EQ(m->rho[0], 2.5);
  EXPECT_EQ(m->probA[0], 4.0);
  ASSERT_EQ(m->total_sv, 3);
  EXPECT_EQ(m->coef[0][0], 1.5);
  EXPECT_EQ(m->coef[0][1], -0.5);
  EXPECT_EQ(m->coef[0][2], 16);
  EXPECT_EQ(m->SV[0][1].feature_value, 2.5);
  EXPECT_EQ(m->SV[1][0].feature_index, 3);
  EXPECT_EQ(m->SV[1][0].feature_value, 10);
  EXPECT_EQ(m->SV[2][0].feature_index, -1);
}

TEST(LoadModel, RefusesMalformedFiles) {
  const std::string two_class_head =
      "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 2\nrho 0.5\nlabel 1 -1\n"
      "nr_sv 1 1\nSV\n";
  struct case_t {
    const char* name;
    std::string text;
    std::string
        message;  // exact when it ends with a line feed, else a part of it; PATH is the file
  };
  // The header cases also fix an order: rho, label and nr_sv are refused before nr_class, which
  // determines how many values they hold. Each text is meant to break one rule, so that its
  // message can be tied to that rule. For total_sv two limits show: 2000 over a section of two
  // bytes is out of range, while 30 over the same section is reported as too few lines.
  const case_t cases[] = {
      {"empty file", "", "ends before the SV line"},
      {"header without SV line", "svm_type c_svc\nkernel_type linear\nnr_class 2\n",
       "ends before the SV line"},
      {"unknown svm type", "svm_type c_svm\n", "unknown svm type.\n  PATH, line 1: \"c_svm\"\n"},
      {"svm type without a word", "svm_type\n", "unknown svm type.\n  PATH, line 1: \"\"\n"},
      {"unknown kernel", "svm_type c_svc\nkernel_type gaussian\n",
       "unknown kernel function.\n  PATH, line 2: \"gaussian\"\n"},
      {"unknown key", "svm_type c_svc\nweights 1 2\n",
       "unknown text in model file\n  PATH, line 2: \"weights\"\n"},
      {"unknown first word", "\n\nsvm-type c_svc\n",
       "unknown text in model file\n  PATH, line 3: \"svm-type\"\n"},
      {"NUL bytes", std::string(70000, '\0'),
       "unknown text in model file\n  PATH, line 1: \"" +
           [] {
             // The quoted word is cut after 40 characters, followed by three dots. A NUL byte is
             // shown as the four visible characters \x00, so the message stays printable although
             // the text has 70000 such bytes.
             std::string nuls;
             for (int i = 0; i < 40; ++i) nuls += "\\x00";
             return nuls;
           }() +
           "...\"\n"},
      {"gamma nan", "svm_type c_svc\nkernel_type rbf\ngamma nan\n",
       "line 3: value \"nan\" is not finite"},
      {"coef0 inf", "svm_type c_svc\nkernel_type sigmoid\ncoef0 -inf\n",
       "line 3: value \"-inf\" is not finite"},
      {"degree 1e999", "svm_type c_svc\nkernel_type polynomial\ndegree 1e999\n",
       "line 3: value \"1e999\" is not finite"},
      {"rho nan", "svm_type c_svc\nkernel_type linear\nnr_class 2\nrho nan\n",
       "line 4: value \"nan\" is not finite"},
      {"probA inf", "svm_type c_svc\nkernel_type linear\nnr_class 3\nprobA 1 inf 2\n",
       "line 4: value \"inf\" is not finite"},
      {"rho before nr_class", "svm_type c_svc\nkernel_type linear\nrho 1\n", "before"},
      {"label before nr_class", "svm_type c_svc\nlabel 1 2\nnr_class 2\n", "before"},
      {"nr_sv before nr_class", "svm_type c_svc\nnr_sv 1 2\n", "before"},
      {"SV before total_sv",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\nrho 1\nlabel 1 2\nnr_sv 0 0\nSV\n",
       "total_sv"},
      {"no svm_type",
       "kernel_type linear\nnr_class 2\ntotal_sv 0\nrho 1\nlabel 1 2\nnr_sv 0 0\nSV\n", "svm_type"},
      {"no rho",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 0\nlabel 1 2\nnr_sv 0 0\nSV\n",
       "rho"},
      {"rbf without gamma",
       "svm_type one_class\nkernel_type rbf\nnr_class 2\ntotal_sv 0\nrho 1\nSV\n", "gamma"},
      {"classifier without nr_sv",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 0\nrho 1\nlabel 1 2\nSV\n",
       "nr_sv"},
      {"regression with three classes",
       "svm_type epsilon_svr\nkernel_type linear\nnr_class 3\ntotal_sv 0\nrho 1 2 3\nSV\n",
       "nr_class"},
      {"regression with labels",
       "svm_type epsilon_svr\nkernel_type linear\nnr_class 2\ntotal_sv 0\nrho 1\nlabel 1 2\nSV\n",
       "label"},
      {"repeated key", "svm_type c_svc\nkernel_type linear\nnr_class 2\nnr_class 3\n", "repeated"},
      {"negative total_sv", "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv -1\n",
       "out of range"},
      {"zero classes", "svm_type c_svc\nkernel_type linear\nnr_class 0\n", "at least 1"},
      {"absurd class count", "svm_type c_svc\nkernel_type linear\nnr_class 2000000000\n",
       "out of range"},
      {"count beyond int", "svm_type c_svc\nkernel_type linear\ntotal_sv 99999999999\n", "integer"},
      {"count that is no integer", "svm_type c_svc\nkernel_type linear\nnr_class 2.5\n", "integer"},
      {"text after a value", "svm_type c_svc linear\n", "unexpected text"},
      {"gamma not a number", "svm_type c_svc\nkernel_type rbf\ngamma fast\n", "number"},
      {"rho value missing", "svm_type c_svc\nkernel_type linear\nnr_class 3\ntotal_sv 0\nrho 1 2\n",
       "class pair"},
      {"rho value too many", "svm_type c_svc\nkernel_type linear\nnr_class 2\nrho 1 2\n",
       "class pair"},
      {"rho value not numeric", "svm_type c_svc\nkernel_type linear\nnr_class 2\nrho 1x\n",
       "class pair"},
      {"rho values on the next line", "svm_type c_svc\nkernel_type linear\nnr_class 2\nrho\n1\n",
       "class pair"},
      {"label count", "svm_type c_svc\nkernel_type linear\nnr_class 3\nlabel 1 2\n", "each class"},
      {"nr_sv does not add up",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 3\nrho 1\nlabel 1 2\n"
       "nr_sv 1 1\nSV\n1 1:1\n1 1:1\n1 1:1\n",
       "add up"},
      {"negative nr_sv",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 0\nrho 1\nlabel 1 2\n"
       "nr_sv 1 -1\nSV\n",
       "negative"},
      {"text after SV", two_class_head.substr(0, two_class_head.size() - 1) + " 1 1:1\n",
       "after SV"},
      {"truncated section", two_class_head + "0.5 1:1\n", "fewer support-vector lines"},
      {"one line too many", two_class_head + "0.5 1:1\n-0.5 2:1\n1 3:1\n", "more support-vector"},
      {"absurd total_sv",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 2000\nrho 1\nlabel 1 2\n"
       "nr_sv 1000 1000\nSV\n1\n",
       "out of range"},
      {"total_sv beyond the lines",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 30\nrho 1\nlabel 1 2\n"
       "nr_sv 15 15\nSV\n1\n",
       "fewer"},
      {"coefficient missing", two_class_head + "1:1\n-0.5 2:1\n", "coefficient"},
      {"empty line for a vector", two_class_head + "\n-0.5 2:1\n", "coefficient"},
      {"coefficient not a number", two_class_head + "x 1:1\n-0.5 2:1\n", "coefficient"},
      {"pair without colon", two_class_head + "0.5 1\n-0.5 2:1\n", "index:value"},
      {"pair without value", two_class_head + "0.5 1:\n-0.5 2:1\n", "index:value"},
      {"pair without index", two_class_head + "0.5 :1\n-0.5 2:1\n", "index:value"},
      {"pair with two colons", two_class_head + "0.5 1:2:3\n-0.5 2:1\n", "index:value"},
      {"space before the colon", two_class_head + "0.5 1 :2\n-0.5 2:1\n", "index:value"},
      {"index not numeric", two_class_head + "0.5 a:1\n-0.5 2:1\n", "index:value"},
      {"descending indices", two_class_head + "0.5 2:1 1:1\n-0.5 2:1\n", "ascending"},
      {"index zero", two_class_head + "0.5 0:1\n-0.5 2:1\n", "ascending"},
      {"terminator index", two_class_head + "0.5 -1:1\n-0.5 2:1\n", "ascending"},
      {"coefficient nan", two_class_head + "nan 1:1\n-0.5 2:1\n",
       "line 9: value \"nan\" is not finite"},
      {"feature value inf", two_class_head + "0.5 1:1\n-0.5 2:inf\n",
       "line 10: value \"inf\" is not finite"},
      {"three classes, coefficient short",
       "svm_type c_svc\nkernel_type linear\nnr_class 3\ntotal_sv 1\nrho 1 2 3\nlabel 1 2 3\n"
       "nr_sv 1 0 0\nSV\n0.5 1:1\n",
       "coefficient"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    spill(dir.path("m"), c.text);
    // The messages go to standard error. One capture must be closed with GetCapturedStderr before
    // the next one starts, hence the two separate pairs in this loop.
    testing::internal::CaptureStderr();
    model_ptr m(corvafit::load_model(dir.path("m").c_str()));
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    std::string expected = c.message;
    // The scratch directory has a new name in each pass, so the path can be put into the expected
    // text only now. The 4 is the length of "PATH".
    if (const size_t at = expected.find("PATH"); at != std::string::npos)
      expected.replace(at, 4, dir.path("m"));
    if (expected.back() == '\n') {
      EXPECT_EQ(message, expected);
    } else {
      EXPECT_NE(message.find(expected), std::string::npos) << "message: " << message;
      EXPECT_EQ(message.back(), '\n');
    }
    // The same text from a string: the same refusal, naming it as the file was named.
    testing::internal::CaptureStderr();
    // Passing the path as the name makes the whole message comparable, line number included,
    // although nothing is read from the file this time.
    model_ptr from_text(corvafit::load_model_from_string(c.text, dir.path("m").c_str()));
    EXPECT_EQ(from_text, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
  }
}

// The model text without a file: save_model_to_string and save_model_to_descriptor give the
// bytes of save_model (on any thread count: large models are formatted in parallel blocks), and
// load_model_from_string gives load_model's model.
TEST(ModelText, StringAndDescriptorHoldTheFileBytes) {
  hand_model large;
  large.rows.resize(2);
  for (int i = 0; i < 3000; ++i) {
    std::vector<sparse_entry> v;
    // The indices step by 3 and so ascend, as the loader demands; the start shifts with i, giving
    // 1, 4, 7 for i = 0 and 2, 5, 8 for i = 1.
    for (int k = 0; k < 8; ++k) v.push_back({3 * k + 1 + i % 3, std::ldexp(1.0 + i, -k) / 7});
    large.vectors.push_back(v);
    large.rows[0].push_back(1.0 / (i + 3));
    large.rows[1].push_back(-0.37 * i);
  }
  large.rho = {0.5, -0.25, 1.0 / 3};
  large.label = {1, 2, 3};
  large.nr_sv = {1000, 1000, 1000};
  large.prob_a = {-1.5, 2, 0.1};
  large.prob_b = {0.25, -1e-300, 3};
  large.m.params.gamma = 0.5;
  large.finish(corvafit::c_svc, corvafit::rbf, 3);

  hand_model regression;
  regression.rows = {{1.5, -1e300}};
  // This model adds a negative zero as a feature value, a vector without pairs, and a coefficient
  // near the lower end of the range in the row above.
  regression.vectors = {{{1, -0.0}}, {}};
  regression.rho = {-2.5};
  regression.m.params.degree = 2;
  regression.m.params.gamma = 4;
  regression.m.params.coef0 = -1;
  regression.finish(corvafit::epsilon_svr, corvafit::polynomial, 2);

  hand_model small = two_class_rbf();
  struct case_t {
    const char* name;
    const corvafit::model* m;
  };
  const case_t cases[] = {{"two classes", &small.m},
                          {"three classes, probabilities, many vectors", &large.m},
                          {"regression, polynomial", &regression.m}};
  const int saved = corvafit::thread_count();
  for (const case_t& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      corvafit::set_thread_count(threads);
      scratch dir;
      ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), c.m), 0);
      const std::string file = slurp(dir.path("m"));

      // The old content shows that the function replaces the string and does not append to it.
      std::string text = "left over";
      ASSERT_EQ(corvafit::save_model_to_string(c.m, text), 0);
      EXPECT_TRUE(text == file);

      // The descriptor stays open and keeps its offset: the caller may go on writing.
      const int fd = ::open(dir.path("d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(corvafit::save_model_to_descriptor(fd, c.m), 0);
      // The six bytes must land directly behind the model, which they do only if the descriptor is
      // still open and its offset stands at the end of what was written.
      EXPECT_EQ(::write(fd, "after\n", 6), 6);
      ::close(fd);
      EXPECT_TRUE(slurp(dir.path("d")) == file + "after\n");

      model_ptr from_file(corvafit::load_model(dir.path("m").c_str()));
      model_ptr from_text(corvafit::load_model_from_string(text, nullptr));
      ASSERT_NE(from_file, nullptr);
      ASSERT_NE(from_text, nullptr);
      expect_same_model(*from_text, *from_file);
      // Saving both loaded models again compares what expect_same_model leaves out, such as the
      // probability values and gamma, because any difference that survives the format shows up in
      // the text.
      std::string again;
      ASSERT_EQ(corvafit::save_model_to_string(from_text.get(), again), 0);
      ASSERT_EQ(corvafit::save_model(dir.path("again").c_str(), from_file.get()), 0);
      EXPECT_TRUE(again == slurp(dir.path("again")));
    }
  }
  corvafit::set_thread_count(saved);

  // What save_model refuses, the others refuse: nothing written, an empty text.
  hand_model bad = two_class_rbf();
  // An svm_type of 7 is refused before any output. The string is emptied, so old content cannot
  // pass for a model, and the descriptor's file stays at zero bytes. A null model gets the same
  // -1.
  bad.m.params.svm_type = 7;
  std::string text = "left over";
  EXPECT_EQ(corvafit::save_model_to_string(&bad.m, text), -1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(corvafit::save_model_to_string(nullptr, text), -1);
  scratch dir;
  const int fd = ::open(dir.path("d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(corvafit::save_model_to_descriptor(fd, &bad.m), -1);
  ::close(fd);
  EXPECT_EQ(slurp(dir.path("d")), "");
  if (fs::exists("/dev/full")) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(corvafit::save_model_to_descriptor(full, &large.m), -1) << "a full device";
    ::close(full);
  }

  // A text without a name is named "(model text)" in the messages.
  testing::internal::CaptureStderr();
  EXPECT_EQ(corvafit::load_model_from_string("svm_type c_svc\nnr_class x\n", nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "invalid model file (model text), line 2: expected one integer\n");
}

// A file that cannot be opened gives null in silence, unlike a malformed one, which gives null
// with a message. A program that wants to report the missing file has to do so itself.
TEST(LoadModel, MissingFileIsNullWithoutMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(corvafit::load_model("/nonexistent/model/file"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------------
// Trained models

struct data_set {
  corvafit::training_set set;
  // Stays false when the file is missing or refused. The tests then skip, and the reader's error
  // text is dropped.
  bool ok = false;
};

data_set read_data(const std::string& name) {
  data_set d;
  std::string error;
  d.ok = corvafit::read_training_file(std::string(CORVAFIT_DATA_DIR) + "/" + name, d.set, error);
  return d;
}

// Starts from the shared test defaults and fixes the values that matter here. The gamma of 0.25 is
// written exactly by the six-digit format, so it adds no rounding to a round trip; the tests on
// data files replace it.
corvafit::train_params default_params(int type, int kernel) {
  corvafit::train_params p = test_support::default_params();
  p.svm_type = type;
  p.kernel_type = kernel;
  p.gamma = 0.25;
  p.cache_size = 100;
  return p;
}

// A small fixed training set of four interleaved classes in two dimensions.
struct four_classes {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  // Points into targets and rows, which in turn point into vectors, so the object is used where it
  // was built. The record in a copy would still refer to the original's arrays.
  corvafit::problem prob{};
  four_classes() {
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same points on
    // each run. The 16 bits taken from the state, divided by 65536, lie from 0 up to but not
    // including 1.
    unsigned state = 12345;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return static_cast<double>((state >> 8) & 0xffff) / 65536.0;
    };
    const double centre[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 60; ++i) {
      const int c = i % 4;
      // Each coordinate strays at most 0.4 from its centre, and neighbouring centres are 1 apart,
      // so a gap of about 0.2 remains between classes. Braced lists are evaluated from left to
      // right, which fixes the order of the two next() calls.
      vectors.push_back({{1, centre[c][0] + 0.8 * (next() - 0.5)},
                         {2, centre[c][1] + 0.8 * (next() - 0.5)},
                         {-1, 0}});
      targets.push_back(c + 1);
    }
    for (auto& v : vectors) rows.push_back(v.data());
    prob = {static_cast<int>(targets.size()), targets.data(), rows.data()};
  }
};

TEST(TrainedModelFile, EveryFormulationAndKernel) {
  four_classes data;
  // Both loops rely on the enumerators having consecutive values, from c_svc to nu_svr and from
  // linear to sigmoid.
  for (int type = corvafit::c_svc; type <= corvafit::nu_svr; ++type) {
    for (int kernel = corvafit::linear; kernel <= corvafit::sigmoid; ++kernel) {
      SCOPED_TRACE(testing::Message()
                   << corvafit::svm_type_words[type] << " " << corvafit::kernel_type_words[kernel]);
      corvafit::train_params params = default_params(type, kernel);
      params.nu = 0.2;
      model_ptr trained(corvafit::train_model(data.prob, params));
      ASSERT_NE(trained, nullptr);
      scratch dir;
      ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), trained.get()), 0);
      const std::vector<std::string> lines = split_lines(slurp(dir.path("m")));
      const bool classes = type == corvafit::c_svc || type == corvafit::nu_svc;
      // The data has four classes and therefore 4 * 3 / 2 = 6 pairs. One-class and regression
      // models are stored with nr_class 2, one offset and one coefficient per vector.
      const int nr_class = classes ? 4 : 2;
      const size_t pairs = classes ? 6 : 1;

      size_t sv_line = 0;
      while (sv_line < lines.size() && lines[sv_line] != "SV") ++sv_line;
      ASSERT_LT(sv_line, lines.size());
      ASSERT_EQ(lines.size() - sv_line - 1, static_cast<size_t>(trained->total_sv));
      EXPECT_EQ(lines[sv_line - 1].rfind(classes ? "nr_sv " : "rho ", 0), 0u);
      for (size_t l = 0; l < sv_line; ++l) {
        if (lines[l].rfind("rho", 0) == 0) {
          // A space stands before each value and none after the last, so counting spaces counts
          // the offsets.
          EXPECT_EQ(std::count(lines[l].begin(), lines[l].end(), ' '), pairs) << lines[l];
        }
        EXPECT_NE(lines[l].back(), ' ') << "header lists end without a space: " << lines[l];
      }
      for (size_t l = sv_line + 1; l < lines.size(); ++l) {
        const std::string& line = lines[l];
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), ' ');
        std::istringstream items(line);
        std::string item;
        // Coefficients come first and have no colon, so the count stops at the first index:value
        // pair, or at the end of a line without pairs.
        int coefficients = 0;
        while (items >> item && item.find(':') == std::string::npos) ++coefficients;
        EXPECT_EQ(coefficients, nr_class - 1) << line;
      }

      model_ptr loaded(corvafit::load_model(dir.path("m").c_str()));
      ASSERT_NE(loaded, nullptr);
      for (int i = 0; i < data.prob.count; ++i) {
        const double a = corvafit::predict(trained.get(), data.prob.rows[i]);
        const double b = corvafit::predict(loaded.get(), data.prob.rows[i]);
        // These predictions are labels or signs, which small rounding leaves alone for these
        // points. Regression returns the decision value itself, which shifts with the six-digit
        // rho and the eight-digit feature values, so it gets a tolerance that grows with its size.
        if (classes || type == corvafit::one_class) {
          EXPECT_EQ(a, b) << "instance " << i;
        } else {
          EXPECT_NEAR(a, b, 1e-5 * (1 + std::fabs(a))) << "instance " << i;
        }
      }
    }
  }
}

// Round trip on real data: the loaded model answers like the trained one.
TEST(TrainedModelFile, RoundTripOnRealData) {
  struct case_t {
    const char* file;
    int type;
    double min_accuracy;  // on the training data itself; regression: max mean squared error
  };
  const case_t cases[] = {
      {"vehicle.scaled.txt", corvafit::c_svc, 0.7},
      {"glass.scaled.txt", corvafit::nu_svc,
       0.5},  // nu 0.2: a larger one is infeasible for some pair
      {"housing.scaled.txt", corvafit::epsilon_svr, 40},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.file);
    data_set d = read_data(c.file);
    // Skipping returns from the whole test, so the cases after an absent file are not run either.
    if (!d.ok) GTEST_SKIP() << "data file " << c.file << " not available in " CORVAFIT_DATA_DIR;
    corvafit::train_params params = default_params(c.type, corvafit::rbf);
    params.gamma = 1.0 / d.set.max_index;
    // An infeasible nu (which the programs refuse) leaves a pair without a finite offset, and such
    // a model is refused on reading.
    params.nu = 0.2;
    model_ptr trained(corvafit::train_model(d.set.prob, params));
    scratch dir;
    ASSERT_EQ(corvafit::save_model(dir.path("m").c_str(), trained.get()), 0);
    model_ptr loaded(corvafit::load_model(dir.path("m").c_str()));
    ASSERT_NE(loaded, nullptr);
    int agree = 0;
    double quality = 0;
    const int n = d.set.prob.count;
    for (int i = 0; i < n; ++i) {
      const double a = corvafit::predict(trained.get(), d.set.prob.rows[i]);
      const double b = corvafit::predict(loaded.get(), d.set.prob.rows[i]);
      const double target = d.set.prob.targets[i];
      if (c.type == corvafit::epsilon_svr) {
        EXPECT_NEAR(a, b, 1e-4 * (1 + std::fabs(a)));
        // Dividing every term by n makes the sum a mean: the squared error here, the share of
        // correct labels in the other branch.
        quality += (b - target) * (b - target) / n;
      } else {
        agree += a == b;
        quality += (b == static_cast<int>(target)) / static_cast<double>(n);
      }
    }
    if (c.type == corvafit::epsilon_svr) {
      EXPECT_LT(quality, c.min_accuracy) << "mean squared error on the training data";
    } else {
      // Six-digit gamma and rho may move a value that lies right at a boundary.
      EXPECT_GE(agree, n - 2);
      EXPECT_GE(quality, c.min_accuracy) << "accuracy on the training data";
    }
  }
}

// The program trains, saves and releases: its file is the library's own model of the same data,
// and the model reads back and answers plausibly on its training data.
TEST(TrainedModelFile, ThroughTheProgram) {
  struct case_t {
    const char* file;
    const char* options;
    int type;
    double bound;  // classification: least accuracy; regression: largest mean squared error
  };
  // The options and the parameters set in the loop must describe the same training: "-s 3 -c 10"
  // corresponds to epsilon_svr with C = 10, and no options to c_svc with C = 1.
  const case_t cases[] = {
      {"vehicle.scaled.txt", "", corvafit::c_svc, 0.7},
      {"housing.scaled.txt", "-s 3 -c 10", corvafit::epsilon_svr, 20},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.file);
    data_set d = read_data(c.file);
    if (!d.ok) GTEST_SKIP() << "data file " << c.file << " not available in " CORVAFIT_DATA_DIR;
    scratch dir;
    const std::string data_path = std::string(CORVAFIT_DATA_DIR) + "/" + c.file;
    const std::string command = std::string("'") + CORVAFIT_BIN + "' " + c.options + " '" +
                                data_path + "' '" + dir.path("m") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    corvafit::train_params params = default_params(c.type, corvafit::rbf);
    // The program is given no gamma, so the comparison of bytes below also requires its default to
    // be one over the largest index.
    params.gamma = 1.0 / d.set.max_index;
    params.C = c.type == corvafit::epsilon_svr ? 10 : 1;
    model_ptr trained(corvafit::train_model(d.set.prob, params));
    ASSERT_EQ(corvafit::save_model(dir.path("library").c_str(), trained.get()), 0);
    EXPECT_TRUE(slurp(dir.path("m")) == slurp(dir.path("library")))
        << "the program's model file differs from the library's";

    model_ptr loaded(corvafit::load_model(dir.path("m").c_str()));
    ASSERT_NE(loaded, nullptr);
    const int n = d.set.prob.count;
    double quality = 0;
    for (int i = 0; i < n; ++i) {
      const double y = corvafit::predict(loaded.get(), d.set.prob.rows[i]);
      const double target = d.set.prob.targets[i];
      if (c.type == corvafit::epsilon_svr) {
        quality += (y - target) * (y - target) / n;
      } else {
        quality += (y == target) / static_cast<double>(n);
      }
    }
    // The two measures point in opposite directions: the error must stay below its bound, 20, and
    // the accuracy must exceed its bound, 0.7.
    if (c.type == corvafit::epsilon_svr) {
      EXPECT_LT(quality, c.bound) << "mean squared error on the training data";
    } else {
      EXPECT_GT(quality, c.bound) << "accuracy on the training data";
    }
  }
}

}  // namespace
