// Real data sets for the benchmarks, read at most once per process.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/reader.h"

namespace bench_data {

struct data_set {
  const char* name;
  const char* file;
};

// Null when the file is absent or cannot be read.
inline const corvafit::training_set* load(const data_set& d) {
  static std::map<std::string, std::unique_ptr<corvafit::training_set>> loaded;
  auto it = loaded.find(d.name);
  if (it != loaded.end()) return it->second.get();
  auto set = std::make_unique<corvafit::training_set>();
  std::string error;
  const std::string path = std::string(CORVAFIT_DATA_DIR) + "/" + d.file;
  if (!corvafit::read_training_file(path, *set, error)) set.reset();
  return (loaded[d.name] = std::move(set)).get();
}

}  // namespace bench_data
