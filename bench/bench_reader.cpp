// Reading speed of the training-file reader on a generated file of about 140 MB (200 000 lines
// of 60 pairs), both passes included; the file stays in the page cache between iterations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/reader.h"

namespace {

// Writes a reproducible training file into a fresh temporary directory and times how fast the
// reader parses it. The first call of input() generates the file, before the timed loop begins,
// and the static object's destructor deletes the directory at exit. Each iteration reads into a
// new set, so allocating and freeing its storage is part of the measured time.
constexpr int line_count = 200000;
constexpr int pairs_per_line = 60;

// Written once per process; removed at exit.
struct generated_file {
  std::filesystem::path dir;
  std::filesystem::path path;
  uint64_t bytes = 0;

  generated_file() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/corvafit-bench-reader-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    path = dir / "train.txt";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    // The state must not be zero, as xorshift would then return zero for ever.
    uint64_t state = 88172645463325252ULL;  // xorshift64: the same file on every platform
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (int i = 0; i < line_count; ++i) {
      std::fputs(next() & 1 ? "+1" : "-1", f);
      int index = 0;
      for (int j = 0; j < pairs_per_line; ++j) {
        // Steps of 1 to 4 keep the indices of a line strictly ascending from at least 1 up to at
        // most 240.
        index += 1 + static_cast<int>(next() % 4);
        // Gives -1 to 1 in steps of a millionth: a remainder of 500000 becomes -0.5.
        const double value = static_cast<double>(next() % 2000001) / 1000000.0 - 1.0;
        std::fprintf(f, " %d:%.8g", index, value);
      }
      std::fputc('\n', f);
    }
    bytes = static_cast<uint64_t>(std::ftell(f));
    std::fclose(f);
  }
  ~generated_file() {
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const generated_file& input() {
  static const generated_file file;
  return file;
}

void bm_read_training_file(benchmark::State& state) {
  const generated_file& file = input();
  for (auto _ : state) {
    corvafit::training_set set;
    std::string error;
    if (!corvafit::read_training_file(file.path.string(), set, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(set.prob.rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
  // This kind of counter is multiplied by the number of iterations and divided by the time, so it
  // is given the size of one file only.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(file.bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(file.bytes) / 1e6;
}
BENCHMARK(bm_read_training_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
