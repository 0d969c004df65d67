// The option parser on arbitrary command lines (arguments separated by NUL bytes in the input),
// followed by the parameter checks of the library and of the front end on what it produced.
#include <cstdint>
#include <string>
#include <vector>

#include "common/options.h"
#include "corvafit/svm.h"
#include "fuzz_common.h"

namespace {

// Two classes and a third that makes nu feasibility depend on the value of nu.
double targets[] = {1, 1, 1, -1, -1, 2};
const corvafit::sparse_entry one_feature[] = {{1, 0.5}, {-1, 0}};
const corvafit::sparse_entry* rows[] = {one_feature, one_feature, one_feature,
                                        one_feature, one_feature, one_feature};
const corvafit::problem small_problem{6, targets, rows};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"corvafit"};
  std::string word;
  for (size_t k = 0; k < size; ++k) {
    if (data[k] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[k]);
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.size() > 64) return 0;

  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  corvafit::options opts;
  const corvafit::parse_status status = corvafit::parse_options(argc, argv.data(), opts);

  if (status != corvafit::parse_status::ok) {
    FUZZ_REQUIRE(opts.params.weight_count == 0);
    FUZZ_REQUIRE(opts.params.weight_labels == nullptr);
    FUZZ_REQUIRE(opts.params.weight == nullptr);
    return 0;
  }

  // Where the options end, and how many class weights they gave.
  int i = 1;
  int weights = 0;
  for (; i < argc && words[i][0] == '-'; i += 2)
    if (words[i][1] == 'w') ++weights;
  FUZZ_REQUIRE(i < argc);
  FUZZ_REQUIRE(opts.input_file_name == words[i]);
  FUZZ_REQUIRE(opts.model_file_name ==
               (i + 1 < argc ? words[i + 1] : corvafit::default_model_file_name(words[i])));
  FUZZ_REQUIRE(opts.params.weight_count == weights);
  FUZZ_REQUIRE((weights > 0) == (opts.params.weight_labels != nullptr));
  FUZZ_REQUIRE((weights > 0) == (opts.params.weight != nullptr));

  // The verdicts themselves are arbitrary here; reaching them must be safe for any value.
  if (const char* message = corvafit::check_params(small_problem, opts.params))
    FUZZ_REQUIRE(message[0] != '\0');
  if (const char* message = corvafit::check_run(opts, small_problem.count).message)
    FUZZ_REQUIRE(message[0] != '\0');

  corvafit::destroy_params(&opts.params);
  return 0;
}
