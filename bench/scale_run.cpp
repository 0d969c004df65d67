// A plain program, not a Google Benchmark: one training of a file with the program's defaults
// and the solver's figures, or the memory bandwidth of a plain copy on the process's CPUs:
//   scale_run FILE    prints "updates U values V reads R seconds S", where R counts the vector
//                     reads of the column passes (both columns of an update computed in one pass
//                     read a vector once) and S is the training's time
//   scale_run --copy  prints "copy_gbs C", the bytes a copy loop reads per second
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/reader.h"
#include "corvafit/svm.h"
#include "kernel/kernel.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of three copies of 512 MB in one chunk per thread; bytes read per second.
double copy_bandwidth() {
  const size_t bytes = size_t{512} << 20;
  std::vector<char> from(bytes, 1), to(bytes, 0);
  const int threads = std::max(1, corvafit::thread_count());
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
      team.emplace_back([&, t] {
        const size_t a = bytes / threads * t;
        const size_t b = t + 1 == threads ? bytes : bytes / threads * (t + 1);
        std::memcpy(to.data() + a, from.data() + a, b - a);
      });
    }
    for (std::thread& member : team) member.join();
    best = std::max(best, static_cast<double>(bytes) / seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scale_run FILE | --copy\n");
    return 1;
  }
  if (std::strcmp(argv[1], "--copy") == 0) {
    std::printf("copy_gbs %.2f\n", copy_bandwidth() / 1e9);
    return 0;
  }
  corvafit::training_set set;
  std::string error;
  if (!corvafit::read_training_file(argv[1], set, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  corvafit::train_params params = corvafit::default_params();
  params.gamma = set.max_index > 0 ? 1.0 / set.max_index : 0;
  const auto start = std::chrono::steady_clock::now();
  corvafit::model* m = corvafit::train_model(set.prob, params, corvafit::training_extras{});
  const double seconds = seconds_since(start);
  const corvafit::column_work work = corvafit::column_work_done();
  std::printf("updates %lld values %lld reads %lld seconds %.3f\n", corvafit::solver_update_count(),
              work.values, work.reads, seconds);
  corvafit::destroy_model(m);
  return 0;
}
