// Inputs of the wrong kind, from a directory to a device of zeros: each is refused at once with a
// message that says why, exit 1, in little memory and time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::shell_result;
using test_support::slurp;
using test_support::spill;

// The paths come from the build. The trailing space lets a test append arguments directly, and
// lets the loops below tell the programs apart by comparing these strings.
const std::string train = std::string(CORVAFIT_BIN) + " ";
const std::string predict = std::string(CORVAFIT_PREDICT_BIN) + " ";
const std::string scale = std::string(CORVAFIT_SCALE_BIN) + " ";
const std::string convert = std::string(CORVAFIT_CONVERT_BIN) + " ";

// Four instances whose one feature has the sign of the label; SetUp trains m.model on them.
const std::string two_classes = "1 1:0.5\n-1 1:-0.5\n1 1:0.7\n-1 1:-0.2\n";

// Builds the text expected in messages for a field of NUL bytes: 40 of them written as \x00, then
// dots for the rest. With the quotes that makes 1 + 160 + 4 = 165 characters.
std::string nul_field_quoted() {
  std::string q = "\"";
  for (int i = 0; i < 40; ++i) q += "\\x00";
  return q + "...\"";
}

// Gives each test a temporary directory of its own with train.txt and a trained m.model in it.
// Commands run inside that directory, so file names appear bare in messages and the expected texts
// need no path.
class hostile_input : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would turn the names below into paths relative to the current directory; the
    // fatal assertion stops before anything is written there.
    ASSERT_FALSE(dir.empty());
    spill(dir / "train.txt", two_classes);
    ASSERT_EQ(sh(train + "train.txt m.model").code, 0);
  }

  shell_result sh(const std::string& command) const { return test_support::run_in(dir, command); }

  // A file of size bytes that reads as NUL bytes and takes no room on disk.
  void sparse_zeros(const std::string& name, off_t size) const {
    // truncate needs an existing file, so an empty one is made first and then extended; the
    // extension reads as zeros.
    spill(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
  }

  // Must stay declared before dir, which refers to its path: members are initialised in order of
  // declaration.
  test_support::temp_dir tmp{"/tmp/corvafit-hostile-"};
  const fs::path& dir = tmp.path;
};

TEST_F(hostile_input, files_that_cannot_be_opened_say_why) {
  fs::create_directory(dir / "folder");
  struct case_ {
    std::string command;
    std::string err;
  };
  const case_ cases[] = {
      {train + "folder m2.model", "can't open input file folder: Is a directory\n"},
      {train + "missing.txt", "can't open input file missing.txt: No such file or directory\n"},
      {train + "-v 2 folder", "can't open input file folder: Is a directory\n"},
      {predict + "folder m.model p", "can't open input file folder: Is a directory\n"},
      {predict + "train.txt folder p", "can't open model file folder: Is a directory\n"},
      {predict + "train.txt missing.model p",
       "can't open model file missing.model: No such file or directory\n"},
      {scale + "folder", "can't open input file folder: Is a directory\n"},
      {scale + "-r folder train.txt", "can't open range file folder: Is a directory\n"},
      {convert + "folder", "can't open input file folder: Is a directory\n"},
  };
  // The message is compared whole, so extra output on standard error fails too. Neither output
  // name may exist afterwards: a refused input must not leave an empty model or prediction file
  // behind.
  for (const case_& c : cases) {
    const shell_result r = sh(c.command);
    EXPECT_EQ(r.code, 1) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_FALSE(fs::exists(dir / "m2.model"));
    EXPECT_FALSE(fs::exists(dir / "p"));
  }
}

// Files of another kind are told apart by their first bytes, with the way to read them.
TEST_F(hostile_input, data_of_another_kind_gets_a_hint) {
  // With -c gzip writes to standard output and keeps train.txt, which later commands still read.
  ASSERT_EQ(sh("gzip -c train.txt > train.txt.gz").code, 0);
  spill(dir / "bom.txt", "\xef\xbb\xbf" + two_classes);
  spill(dir / "cr.txt", "1 1:0.5\r-1 1:-0.5\r");
  std::string utf16 = "\xff\xfe";
  // Puts a zero byte after each character, which is little-endian UTF-16 for ASCII text: "1"
  // becomes the bytes 31 00, after the mark FF FE. The braces make a two-character string that
  // keeps the zero.
  for (char c : two_classes) utf16 += std::string{c, '\0'};
  spill(dir / "utf16.txt", utf16);
  struct case_ {
    std::string file;
    std::string hint;
  };
  const case_ cases[] = {
      {"train.txt.gz",
       "  this file is compressed: decompress it first, or read it through a pipe: <(zcat "
       "train.txt.gz)\n"},
      {"bom.txt",
       "  the file starts with a byte order mark: remove it (sed '1s/^\\xEF\\xBB\\xBF//' bom.txt "
       "> new_file)\n"},
      {"cr.txt",
       "  the lines end with a carriage return alone: make them line feeds (tr '\\r' '\\n' < "
       "cr.txt > new_file)\n"},
      {"utf16.txt",
       "  this file is UTF-16 text: convert it first (iconv -f UTF-16 -t UTF-8 utf16.txt > "
       "new_file)\n"},
  };
  for (const case_& c : cases) {
    // Each program needs different arguments after the file: predict a model and an output, train
    // a model to write, scale nothing.
    for (const std::string& program : {train, scale, predict}) {
      const std::string command = program + c.file +
                                  (program == predict ? " m.model p"
                                   : program == train ? " x.model"
                                                      : "");
      const shell_result r = sh(command);
      EXPECT_EQ(r.code, 1) << command;
      ASSERT_NE(r.err.find('\n'), std::string::npos) << command;
      EXPECT_EQ(r.err.rfind(c.file + ":1: ", 0), 0u) << r.err;
      // The first line of the message says what failed to parse and is checked by its prefix only;
      // everything after the first newline must be exactly the hint.
      EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.hint) << command;
      // These files are not comma-separated, so the message must not suggest that format as well.
      EXPECT_EQ(r.err.find("CSV"), std::string::npos) << r.err;
    }
  }
  // Through a pipe, nothing can be edited in place: the hint names what to pipe it through.
  const case_ piped[] = {
      {"train.txt.gz",
       "  this input is compressed: decompress it on the way (pipe it through zcat)\n"},
      {"bom.txt",
       "  the input starts with a byte order mark: remove it (pipe it through sed "
       "'1s/^\\xEF\\xBB\\xBF//')\n"},
      {"cr.txt",
       "  the lines end with a carriage return alone: make them line feeds (pipe it through tr "
       "'\\r' '\\n')\n"},
      {"utf16.txt",
       "  this input is UTF-16 text: convert it on the way (pipe it through iconv -f UTF-16 -t "
       "UTF-8)\n"},
  };
  for (const case_& c : piped) {
    // Reads the same bytes through /dev/stdin, where the hint can no longer name a file to edit.
    const std::string command = "cat " + c.file + " | " + train + "/dev/stdin x.model";
    const shell_result r = sh(command);
    EXPECT_EQ(r.code, 1) << command;
    ASSERT_NE(r.err.find('\n'), std::string::npos) << command;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.hint) << command;
  }
  // Read through a pipe, the decompressed file trains.
  EXPECT_EQ(sh("bash -c '" + train + "<(zcat train.txt.gz) z.model'").code, 0);
  // Both models come from the same lines with the same options, so they must agree byte for byte.
  // The command above goes through bash because process substitution is not part of plain sh.
  EXPECT_EQ(slurp(dir / "z.model"), slurp(dir / "m.model"));
}

// Wrong from the first byte: refused after reading the first line's start, not the whole file,
// from a file or a pipe; peak memory stays far below the file's size.
TEST_F(hostile_input, zeros_are_refused_before_the_rest_is_read) {
  // 256 * 2^20 = 268435456 bytes, more than twice the memory limit checked at the end, so a
  // program that held the whole file would exceed it.
  constexpr off_t size = off_t{256} << 20;
  sparse_zeros("zeros.txt", size);
  const std::string refusal = "zeros.txt:1: label " + nul_field_quoted() + " is not a number\n";
  const std::string piped = "standard input:1: label " + nul_field_quoted() + " is not a number\n";
  struct case_ {
    std::string command;
    std::string err;
  };
  // A pipeline's exit code is that of its last command, here the program under test and not head.
  // timeout returns 124 when the time runs out, so the expected code 1 also shows that the program
  // stopped reading an endless device by itself.
  const case_ cases[] = {
      {train + "zeros.txt z.model", refusal},
      {train + "-v 5 zeros.txt", refusal},
      {predict + "zeros.txt m.model p", refusal},
      {scale + "zeros.txt", refusal},
      {"head -c " + std::to_string(size) + " zeros.txt | " + scale + "-", piped},
      {"head -c " + std::to_string(size) + " zeros.txt | " + predict + "- m.model p", piped},
      {convert + "zeros.txt",
       "zeros.txt: this file is UTF-16 text (or holds NUL bytes): convert it to UTF-8 first "
       "(iconv -f UTF-16 -t UTF-8 zeros.txt > new_file)\n"},
      {"head -c " + std::to_string(size) + " zeros.txt | " + convert + "-",
       "standard input: this input is UTF-16 text (or holds NUL bytes): convert it to UTF-8 on "
       "the way (pipe it through iconv -f UTF-16 -t UTF-8)\n"},
      // Devices that never end.
      {"timeout 60 " + predict + "train.txt /dev/zero p",
       "unknown text in model file\n  /dev/zero, line 1: " + nul_field_quoted() +
           "\n/dev/zero: not a valid model file\n"},
      {"timeout 60 " + scale + "-r /dev/zero train.txt",
       "/dev/zero:1: expected \"bounds <lower> <upper>\"\n"},
      {"timeout 60 " + predict + "/dev/zero m.model p",
       "/dev/zero:1: label " + nul_field_quoted() + " is not a number\n"},
  };
  for (const case_& c : cases) {
    const shell_result r = sh(c.command);
    EXPECT_EQ(r.code, 1) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
    EXPECT_FALSE(fs::exists(dir / "z.model"));
    EXPECT_FALSE(fs::exists(dir / "p"));
  }
  // The largest child so far: every command above ran as one of this process's children.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // ru_maxrss is the peak of the largest single child, not a sum, and Linux counts it in
  // kilobytes: the limit is 102400 KB, or 100 MiB.
  EXPECT_LT(usage.ru_maxrss, 100L * 1024) << "KB at the peak";
}

// Test data and model on one standard input would split the stream between them.
TEST_F(hostile_input, test_and_model_on_one_standard_input_are_refused) {
  spill(dir / "test.txt", two_classes);
  // Two names for the same stream: the refusal has to recognise both, and its message repeats the
  // one that was given.
  for (const std::string model : {"/dev/stdin", "/proc/self/fd/0"}) {
    const shell_result r = sh(predict + "- " + model + " p < test.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: the test file and the model file " + model +
                         " are both standard input; give the model file by its own name\n");
    EXPECT_FALSE(fs::exists(dir / "p"));
  }
  // Either one alone on standard input is fine.
  EXPECT_EQ(sh(predict + "- m.model p < test.txt").code, 0);
  EXPECT_EQ(sh(predict + "test.txt /dev/stdin q < m.model").code, 0);
  // test.txt has the content of train.txt and the model is the same, so the predictions must match
  // whichever of the two came through standard input.
  EXPECT_EQ(slurp(dir / "q"), slurp(dir / "p"));
}

TEST_F(hostile_input, model_values_that_are_not_finite_are_refused_with_their_line) {
  const std::string model = slurp(dir / "m.model");
  for (const std::string key : {"rho ", "gamma "}) {
    std::string broken = model;
    // Searching with the newline in front finds the key only at the start of a line; adding 1
    // steps over that newline, so just the line itself is replaced.
    const size_t at = broken.find("\n" + key) + 1;
    const size_t end = broken.find('\n', at);
    broken.replace(at, end - at, key + "nan");
    spill(dir / "nan.model", broken);
    const long long line = std::count(broken.begin(), broken.begin() + at, '\n') + 1;
    const shell_result r = sh(predict + "train.txt nan.model p");
    EXPECT_EQ(r.code, 1) << key;
    EXPECT_EQ(r.err, "invalid model file nan.model, line " + std::to_string(line) +
                         ": value \"nan\" is not finite\nnan.model: not a valid model file\n");
    EXPECT_FALSE(fs::exists(dir / "p"));
  }
}

TEST_F(hostile_input, csv_of_another_encoding_or_separator_is_told) {
  struct case_ {
    std::string text;
    std::string options;
    std::string out;  // empty when refused
    std::string err;
  };
  // Some literals are split because an escape would swallow the next character: \xbf followed by 1
  // would read as one longer hexadecimal number, and \0 followed by 2 as an octal one. The UTF-16
  // text passes its length, 2 + 4 * 2 = 10 bytes, since it would otherwise end at its first zero
  // byte.
  const case_ cases[] = {
      // A byte order mark is no part of the first field, with or without a header.
      {"\xef\xbb\xbf"
       "1,2\n3,4\n",
       "", "1 1:2\n3 1:4\n", ""},
      {"\xef\xbb\xbf"
       "y,x\n1,2\n3,4\n",
       "-h 1", "1 1:2\n3 1:4\n", ""},
      {"1;2\n3;4\n", "", "",
       "c.csv:1: field 1 \"1;2\" is not a number\n  the fields seem to be separated otherwise: "
       "give -d ';'\n"},
      {"y;x\n1;2\n", "-h 1", "", "c.csv:2: field 1 \"1;2\" is not a number\n"},
      {"1\t2\n", "", "",
       "c.csv:1: field 1 \"1\\x092\" is not a number\n  the fields seem to be separated otherwise: "
       "give -d tab\n"},
      {"1 2\n", "", "",
       "c.csv:1: field 1 \"1 2\" is not a number\n  the fields seem to be separated otherwise: "
       "give -d ' '\n"},
      // A field that is no word is no header either.
      {"1,2\n", "-l 1", "1 1:2\n", ""},
      {"1,#\n", "", "", "c.csv:1: field 2 \"#\" is not a number\n"},
      {std::string("\xff\xfe"
                   "1\0,\0"
                   "2\0\n\0",
                   10),
       "", "",
       "c.csv: this file is UTF-16 text (or holds NUL bytes): convert it to UTF-8 first (iconv "
       "-f UTF-16 -t UTF-8 c.csv > new_file)\n"},
  };
  for (const case_& c : cases) {
    spill(dir / "c.csv", c.text);
    const shell_result r = sh(convert + c.options + " c.csv");
    // The expected output doubles as the expected outcome: an empty one means refusal with exit
    // code 1, and nothing may have been printed before the bad line was met.
    EXPECT_EQ(r.code, c.out.empty() ? 1 : 0) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
}

// Labels alone train without the quadratic solve, to the model the solve gives: the same labels
// with an explicit zero feature (the same kernel values, through the plain solve) give that
// model's every figure, the zero features aside.
TEST_F(hostile_input, labels_only_train_to_the_model_of_the_solve) {
  // A fixed seed gives the same labels on each run, so a failure can be repeated.
  test_support::splitmix64 random(36);
  std::string two, two_zero, four, four_zero;
  for (int i = 0; i < 3000; ++i) {
    // Remainders 0 and 1 of 5 give -1, so about two labels in five are negative and the classes
    // differ in size.
    const int label = random.next() % 5 < 2 ? -1 : 1;
    two += std::to_string(label) + "\n";
    // The same label in the same order, with a feature that is present but zero. Both files must
    // be built in step, or the two models could not be compared.
    two_zero += std::to_string(label) + " 1:0\n";
  }
  for (int i = 0; i < 400; ++i) {
    const int label = static_cast<int>(random.next() % 4);
    four += std::to_string(label) + "\n";
    four_zero += std::to_string(label) + " 1:0\n";
  }
  spill(dir / "two", two);
  spill(dir / "two.zero", two_zero);
  spill(dir / "four", four);
  spill(dir / "four.zero", four_zero);
  const auto without_zeros = [](std::string model) {
    // Cuts the zero feature from each support vector line: "0.5 1:0 \n" becomes "0.5 \n". Each
    // pass shortens the text by four characters, so the loop ends.
    for (size_t at; (at = model.find(" 1:0 \n")) != std::string::npos;) model.replace(at, 6, " \n");
    return model;
  };
  for (const std::string file : {"two", "four"}) {
    // Ten option sets for each of the two files, covering kernels, costs, probabilities and model
    // types. Each ends with a space because the file name is appended directly.
    for (const std::string options :
         {"", "-t 0 ", "-t 1 -r 2 -d 2 ", "-t 3 -r -0.5 ", "-c 0.25 -h 0 ", "-b 1 ", "-e 3 ",
          "-s 1 -n 0.3 ", "-s 2 -n 0.2 ", "-s 4 -h 0 "}) {
      SCOPED_TRACE(file + " " + options);
      const shell_result bare = sh(train + options + file + " bare.model");
      const shell_result zero = sh(train + options + file + ".zero zero.model");
      // nu-SVC's offsets of identical instances are undefined: refused either way.
      const bool refused = options.rfind("-s 1", 0) == 0;
      ASSERT_EQ(bare.code, refused ? 1 : 0) << bare.err;
      ASSERT_EQ(zero.code, bare.code) << zero.err;
      // Compared before the refused case is skipped, so what is printed has to agree there as
      // well.
      EXPECT_EQ(bare.out, zero.out);
      if (refused) {
        // Searched for and not compared whole, as other text may stand around it on standard
        // error.
        EXPECT_NE(bare.err.find("Error: training produced non-finite values: no instance has a "
                                "feature value, so every instance looks the same to the kernel "
                                "and the offsets are undefined\n"),
                  std::string::npos)
            << bare.err;
        continue;
      }
      EXPECT_EQ(slurp(dir / "bare.model"), without_zeros(slurp(dir / "zero.model")));
    }
    // Cross-validation is compared by what it prints, since there is no model file to read.
    const shell_result bare = sh(train + "-v 4 " + file);
    const shell_result zero = sh(train + "-v 4 " + file + ".zero");
    EXPECT_EQ(bare.out, zero.out) << file;
  }
}

// Prediction keeps a few numbers per pair of classes, not a block's worth: a model of 1 000
// classes (half a million pairs, 1.5 million numbers) predicts in a few times its own size.
TEST_F(hostile_input, many_classes_predict_in_memory_that_follows_the_model) {
#ifdef CORVAFIT_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers' memory is not the program's";
#endif
  // 1000 classes make 1000 * 999 / 2 = 499500 pairs, each with a rho, and 1000 support vectors
  // carry 999 coefficients each, another 999000 numbers. The model is written as text directly,
  // without training one of that size.
  constexpr int k = 1000;
  std::string model = "svm_type c_svc\nkernel_type linear\nnr_class " + std::to_string(k) +
                      "\ntotal_sv " + std::to_string(k) + "\nrho";
  for (int p = 0; p < k * (k - 1) / 2; ++p) model += p % 3 == 0 ? " 0.5" : " -1";
  model += "\nlabel";
  for (int c = 0; c < k; ++c) model.append(" ").append(std::to_string(c));
  model += "\nnr_sv";
  // One support vector for each class; the counts add up to the total_sv given above.
  for (int c = 0; c < k; ++c) model += " 1";
  model += "\nSV\n";
  for (int c = 0; c < k; ++c) {
    // A support vector has one coefficient for each other class, hence k - 1 of them before its
    // feature. The feature values run from -3 to 3: class 9 gets 9 % 7 - 3 = -1.
    for (int r = 0; r < k - 1; ++r) model += (r + c) % 2 == 0 ? "1 " : "-1 ";
    model += "1:" + std::to_string(c % 7 - 3) + "\n";
  }
  spill(dir / "many.model", model);
  std::string test;
  // 64 instances, whose labels are simply 0 to 63 as k is larger. One double per pair for each of
  // them would take 499500 * 64 * 8 = 255744000 bytes, about twice the limit below.
  for (int i = 0; i < 64; ++i) test += std::to_string(i % k) + " 1:" + std::to_string(i % 5) + "\n";
  spill(dir / "many.t", test);
  const shell_result r = sh(predict + "many.t many.model p");
  ASSERT_EQ(r.code, 0) << r.err;
  rusage usage{};
  // Covers every child this process has waited for, including the training run in SetUp and those
  // of tests run earlier in the same process, so the limit has to hold for them too.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 120L * 1024) << "KB at the peak";
}

}  // namespace
