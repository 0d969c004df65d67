// Strict reader of the sparse training-file format.
#pragma once

#include <string>
#include <vector>

#include "svm.h"

namespace corvafit {

// A training set whose rows all point into one block of entries.
struct training_set {
  svm::problem prob{};  // targets and rows point into the vectors below
  std::vector<double> targets;
  std::vector<const svm::sparse_entry*> rows;
  std::vector<svm::sparse_entry> entries;
  int max_index = 0;  // largest feature index of the file (0 when no line has a pair)
};

// Reads the file at path. On failure returns false with one message in error, without a line
// feed: "can't open input file <path>" or "<path>:<line>: <reason>".
bool read_training_file(const std::string& path, training_set& out, std::string& error);

}  // namespace corvafit
