#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/vector_exp.h"
#include "test_support.h"

namespace {

using generator = test_support::splitmix64;

using test_support::bits;
using test_support::from_bits;

// Every value of x through both routines, at every lane width the processor has, bit for bit;
// the first few mismatches are reported.
void expect_same_as_std_exp(const std::vector<double>& x, const char* what) {
  const int saved = corvafit::dense_lane_width();
  for (int lanes : {4, 8}) {
    if (corvafit::limit_dense_lanes(lanes) != lanes) continue;
    std::vector<double> checked(x.size()), raw(x.size());
    corvafit::exp_array(x.data(), checked.data(), static_cast<int>(x.size()));
    const bool vector =
        corvafit::vector_exp_unchecked(x.data(), raw.data(), static_cast<int>(x.size()));
    int reported = 0;
    for (size_t k = 0; k < x.size() && reported < 5; ++k) {
      const double e = std::exp(x[k]);
      if (bits(checked[k]) != bits(e) || (vector && bits(raw[k]) != bits(e))) {
        ADD_FAILURE() << what << ", " << lanes << " lanes: exp(" << std::hexfloat << x[k]
                      << ") = " << e << ", exp_array gave " << checked[k] << ", vector routine "
                      << raw[k];
        ++reported;
      }
    }
  }
  corvafit::limit_dense_lanes(saved);
}

// A value near `centre`, up to `ulps` representable steps away on either side.
double near(generator& g, double centre, int ulps) {
  const int64_t step =
      static_cast<int64_t>(g.next() % (2 * static_cast<uint64_t>(ulps) + 1)) - ulps;
  return from_bits(bits(centre) + static_cast<uint64_t>(step));
}

TEST(exp_array, agrees_with_std_exp_over_the_whole_range) {
  generator g{2024};
  constexpr int n = 1 << 20;
  std::vector<double> x(n);

  for (double& v : x) v = from_bits(g.next());  // every exponent, both signs, NaN payloads
  expect_same_as_std_exp(x, "random bit patterns");

  // What rbf kernels reach: -gamma times a squared distance, from tiny to far past underflow,
  // with a logarithmically spread magnitude; a few positive ones for distances below zero.
  for (double& v : x) {
    const double magnitude =
        std::ldexp(1.0 + g.uniform(), static_cast<int>(g.next() % 1086) - 1075);
    v = g.uniform() < 0.95 ? -magnitude : std::fmin(magnitude, 720.0);
  }
  expect_same_as_std_exp(x, "kernel arguments");

  for (double& v : x) v = g.uniform(-750.0, 712.0);
  expect_same_as_std_exp(x, "uniform over the finite results");
}

TEST(exp_array, agrees_with_std_exp_at_the_edges) {
  generator g{7};
  // Overflow (709.78), the first subnormal results (-708.40), the last non-zero one (-745.13),
  // the switches of the argument reduction at |x| = 512 and |x| = 2^-54, and 0.
  const double centres[] = {0x1.62e42fefa39efp+9,
                            0x1.62e42fefa39fp+9,
                            -0x1.62258p+9,
                            -0x1.6232bdd7abcd2p+9,
                            -0x1.74910d52d3051p+9,
                            -0x1.74385446d71c3p+9,
                            512.0,
                            -512.0,
                            1024.0,
                            -1024.0,
                            0x1p-54,
                            -0x1p-54,
                            0x1p-1074,
                            -0x1p-1074,
                            0x1p-1022,
                            1.0,
                            -1.0};
  std::vector<double> x;
  for (double c : centres)
    for (int k = 0; k < 60000; ++k) x.push_back(near(g, c, 1 << 20));
  for (double c : centres)
    for (int k = -200; k <= 200; ++k) x.push_back(from_bits(bits(c) + static_cast<uint64_t>(k)));
  expect_same_as_std_exp(x, "edges");

  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> special = {0.0,
                                       -0.0,
                                       inf,
                                       -inf,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       -std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::signaling_NaN(),
                                       from_bits(0x7ff8000000000123),
                                       from_bits(0xfff0000000000001),
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::lowest(),
                                       std::numeric_limits<double>::denorm_min(),
                                       -std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::min(),
                                       -std::numeric_limits<double>::min()};
  expect_same_as_std_exp(special, "special values");
}

TEST(exp_array, any_length_and_in_place) {
  generator g{3};
  for (int n = 0; n <= 11; ++n) {
    std::vector<double> x(n + 1, 77.0), y(n + 1, 99.0);
    for (int k = 0; k < n; ++k) x[k] = g.uniform(-900.0, 900.0);
    corvafit::exp_array(x.data(), y.data(), n);
    for (int k = 0; k < n; ++k) ASSERT_EQ(bits(y[k]), bits(std::exp(x[k]))) << n << " " << k;
    ASSERT_EQ(y[n], 99.0) << "wrote past the end";
    // In place, with large and tiny lanes, whose std::exp must see the argument, not the result.
    std::vector<double> z = x;
    for (int k = 0; k < n; k += 3) z[k] = k % 2 ? 600.0 + k : 1e-300;
    const std::vector<double> original = z;
    corvafit::exp_array(z.data(), z.data(), n);
    for (int k = 0; k < n; ++k) ASSERT_EQ(bits(z[k]), bits(std::exp(original[k]))) << n << " " << k;
  }
}

}  // namespace
