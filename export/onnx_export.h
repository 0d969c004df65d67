// Writes a corvafit model as an ONNX model: classification on ai.onnx.ml's SVMClassifier, the
// rest on standard operators (docs/export.md).
#pragma once

#include <string>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit {

// The versions every exported file declares.
inline constexpr int onnx_ir_version = 8;
inline constexpr int onnx_opset = 17;
inline constexpr int onnx_ml_opset = 3;

struct export_options {
  // Width of the input tensor; 0: the model's largest feature index. Wider inputs matter for the
  // RBF kernel, where a test feature beyond every support vector's still adds to the distance.
  long long feature_count = 0;
};

struct export_result {
  std::string bytes;                  // the serialised ModelProto
  std::vector<std::string> warnings;  // what the file keeps only as metadata, one line each
};

// False with a one-line reason (no line feed) in error when ONNX cannot hold the model as it is.
bool onnx_model_bytes(const model& m, const export_options& options, export_result& out,
                      std::string& error);

// onnx_model_bytes written to path as a whole (replacement_file: the old file stays until the new
// one is complete). 0 on success, -1 with the reason in error; warnings, when given, receive the
// warnings.
int export_onnx(const model& m, const char* path, std::string& error,
                const export_options& options = {}, std::vector<std::string>* warnings = nullptr);

}  // namespace corvafit
