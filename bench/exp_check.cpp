// exp_array against std::exp on at least 10^9 arguments over the whole range the kernels
// reach, bit for bit, with the throughput of each route. Not a test: it takes a while.
// Usage: exp_check [millions of arguments, default 1024]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/vector_exp.h"
#include "test_support.h"

namespace {

using test_support::bits;
using test_support::from_bits;

constexpr int kinds = 5;
const char* const kind_names[kinds] = {"any bit pattern", "rbf, log-spread", "rbf, -40..0",
                                       "uniform -750..712", "edges"};

// Batch b of the arguments, cycling through: any bit pattern; rbf arguments -gamma * distance
// with a logarithmically spread magnitude (subnormal results and 0 included) and with typical
// values; uniform over the finite results; and neighbourhoods of the overflow, underflow and
// reduction edges.
void fill(test_support::splitmix64& g, int batch, std::vector<double>& x) {
  static const double edges[] = {0x1.62e42fefa39efp+9,
                                 -0x1.6232bdd7abcd2p+9,
                                 -0x1.74910d52d3051p+9,
                                 512.0,
                                 -512.0,
                                 0x1p-54,
                                 -0x1p-54,
                                 0.0};
  switch (batch % kinds) {
    case 0:
      for (double& v : x) v = from_bits(g.next());
      break;
    case 1:
      for (double& v : x) {
        v = -std::ldexp(1.0 + g.uniform(), static_cast<int>(g.next() % 1086) - 1075);
        if ((g.next() & 31) == 0) v = -v * 0x1p-40;  // slightly negative distances
      }
      break;
    case 2:
      for (double& v : x) v = g.uniform(-40.0, 0.0);
      break;
    case 3:
      for (double& v : x) v = g.uniform(-750.0, 712.0);
      break;
    default:
      for (double& v : x) {
        const double c = edges[g.next() % (sizeof edges / sizeof edges[0])];
        const int64_t step = static_cast<int64_t>(g.next() % (1u << 24)) - (1 << 23);
        v = from_bits(bits(c) + static_cast<uint64_t>(step));
      }
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long long millions = argc > 1 ? std::atoll(argv[1]) : 1024;
  constexpr int batch_size = 1 << 20;
  const long long batches = millions * 1000000 / batch_size + 1;
  std::vector<double> x(batch_size), reference(batch_size), out(batch_size);
  test_support::splitmix64 g{20261224};
  using clock = std::chrono::steady_clock;
  // Seconds by kind of batch and route: std::exp, exp_array, the vector routine unchecked.
  double seconds[kinds][3] = {};
  long long mismatches = 0;
  for (long long b = 0; b < batches; ++b) {
    const int kind = static_cast<int>(b % kinds);
    fill(g, kind, x);
    auto t0 = clock::now();
    for (int k = 0; k < batch_size; ++k) reference[k] = std::exp(x[k]);
    auto t1 = clock::now();
    corvafit::exp_array(x.data(), out.data(), batch_size);
    auto t2 = clock::now();
    seconds[kind][0] += std::chrono::duration<double>(t1 - t0).count();
    seconds[kind][1] += std::chrono::duration<double>(t2 - t1).count();
    for (int k = 0; k < batch_size; ++k) mismatches += bits(out[k]) != bits(reference[k]);
    auto t3 = clock::now();
    if (corvafit::vector_exp_unchecked(x.data(), out.data(), batch_size)) {
      seconds[kind][2] += std::chrono::duration<double>(clock::now() - t3).count();
      for (int k = 0; k < batch_size; ++k) mismatches += bits(out[k]) != bits(reference[k]);
    }
  }
  const double total = static_cast<double>(batches) * batch_size;
  std::printf("arguments          %.0f, each through exp_array and the unchecked routine\n", total);
  std::printf("vector route       %s\n", corvafit::vector_exp_active() ? "active" : "inactive");
  std::printf("mismatches         %lld\n\n", mismatches);
  std::printf("%-20s %9s %15s %15s   ns per value (speed-up)\n", "arguments", "std::exp",
              "exp_array", "unchecked");
  for (int kind = 0; kind < kinds; ++kind) {
    const double n = static_cast<double>((batches + kinds - 1 - kind) / kinds) * batch_size;
    std::printf("%-20s %9.2f", kind_names[kind], 1e9 * seconds[kind][0] / n);
    for (int r = 1; r < 3; ++r) {
      if (seconds[kind][r] > 0) {
        std::printf("  %6.2f (%4.1fx)", 1e9 * seconds[kind][r] / n,
                    seconds[kind][0] / seconds[kind][r]);
      } else {
        std::printf("  %15s", "-");
      }
    }
    std::printf("\n");
  }
  return mismatches == 0 ? 0 : 1;
}
