// corvafit-export: a model file as an ONNX model.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/help.h"
#include "common/numbers.h"
#include "common/output_file.h"
#include "common/program_failure.h"
#include "onnx_export.h"

namespace corvafit {
namespace {

const char usage_text[] =
    "Usage: corvafit-export [--features=n] model_file onnx_file\n"
    "--features=n : the width of the ONNX input, at least the model's largest feature index\n"
    "(default: that index)\n";

// The output names and shapes listed here are set by the output() calls in onnx_export.cpp; a
// change there needs the same change here.
const char help_details[] =
    "Writes the model as an ONNX model (IR version 8, opset 17, ai.onnx.ml 3) whose input X\n"
    "is a float tensor [N, n]: feature index i is column i-1, absent features are 0. Outputs:\n"
    "label (int64 [N]) and scores (float: the decision values, one per class pair) for\n"
    "classification, with probabilities (float [N, classes], in the model's label order) for a\n"
    "model trained with -b 1; label (+1/-1) and scores for one-class; value (float [N, 1]) for\n"
    "regression. Classification computes in float (ai.onnx.ml's SVMClassifier), one-class and\n"
    "regression in double. With the RBF kernel a test feature beyond column n is left out of\n"
    "the distance: give --features the test data's width.\n"
    "\n"
    "--help prints this text and --version the version; both exit with code 0.\n";

// Lets unique_ptr release the model through destroy_model on each return path of export_program;
// unique_ptr does not call it for a null pointer.
struct model_deleter {
  void operator()(model* m) const { destroy_model(m); }
};

// Returns the exit code 1, so that a caller can end with "return usage();".
int usage() {
  std::fputs(usage_text, stdout);
  return 1;
}

// n of "--features=n", or -1 when the text is no count.
long long feature_count(const char* text) {
  // 0 is refused along with negative numbers, because build_model reads a feature_count of 0 as
  // "take the model's largest index".
  int value = 0;
  if (read_int(text, value) != number_status::ok || value < 1) return -1;
  return value;
}

int export_program(int argc, char** argv) {
  // A negative answer means that neither --help nor --version was asked for and the export goes
  // on; otherwise the answer is the exit code.
  const int answered =
      answer_help_or_version(argc, argv, {"corvafit-export", usage_text, help_details});
  if (answered >= 0) return answered;
  export_options options;
  int first = 1;
  const char prefix[] = "--features=";
  // The option counts only as the first argument. sizeof prefix - 1 leaves out the terminating
  // zero, so the 11 characters of "--features=" are compared and the number starts right after
  // them.
  if (first < argc && std::strncmp(argv[first], prefix, sizeof prefix - 1) == 0) {
    options.feature_count = feature_count(argv[first] + sizeof prefix - 1);
    if (options.feature_count < 0) {
      std::fprintf(stderr, "Error: --features takes a positive count, not \"%s\"\n",
                   argv[first] + sizeof prefix - 1);
      return usage();
    }
    ++first;
  }
  // With "--features=10 in out" argc is 4 and first is 2, which leaves exactly the two names.
  if (argc - first != 2) return usage();
  const std::string model_path = argv[first];
  const output_name out{argv[first + 1], dash_name::file, file_kind::onnx};

  std::string error;
  if (!check_outputs({{model_path, dash_name::file}}, {out}, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Opening the file once beforehand lets the message give the system's reason; a null from
  // load_model below can then be reported as a file that is not a valid model.
  if (std::FILE* probe = std::fopen(model_path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    std::fprintf(stderr, "can't open model file %s: %s\n", model_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Declared outside the block, so that the model outlives the reading step, which ends at the
  // closing brace.
  std::unique_ptr<model, model_deleter> m;
  {
    program_step step("reading the model", model_path);
    m.reset(load_model(model_path.c_str()));
  }
  if (!m) {
    std::fprintf(stderr, "%s: not a valid model file\n", model_path.c_str());
    return 1;
  }
  export_result result;
  {
    program_step step("exporting", model_path);
    if (!onnx_model_bytes(*m, options, result, error)) {
      std::fprintf(stderr, "Error: %s cannot be exported: %s\n", model_path.c_str(), error.c_str());
      return 1;
    }
  }
  // Warnings do not change the exit code, and they appear even when writing the file fails
  // afterwards.
  for (const std::string& warning : result.warnings)
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
  output_file file;
  // The chain stops at the first failure, so commit runs only after a complete write. write takes
  // no error text, which is why an empty one is filled in from errno.
  if (!file.open(out, error) || !file.write(result.bytes) || !file.commit(error)) {
    if (error.empty()) error = "can't write output file " + out.path + ": " + std::strerror(errno);
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvafit

int main(int argc, char** argv) {
  return corvafit::run_program([&] { return corvafit::export_program(argc, argv); });
}
