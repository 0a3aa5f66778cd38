#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/simd.hpp"
#include "numerics/exact_exp.hpp"
#include "rng/mt_stream.hpp"

using korvane::base::SimdLevel;
using korvane::numerics::exp_exact;
using korvane::numerics::exp_exact_in_vectors;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// exp_exact gives std::exp's bits at every level this processor has, over a million
// values spread through the ranges the program meets (the grid's exponents, the CPO's
// minus log-likelihoods) and the edges of the vector code's range, in runs of every
// length modulo the vector widths and in place.
TEST(ExactExp, GivesTheScalarExponentialsBitsAtEveryLevel) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(29);
  const auto U = [&] { return korvane::rng::mt_genrand_double3(st); };
  std::vector<double> x;
  const double scales[] = {1e-12, 1e-3, 0.5, 3.0, 40.0, 400.0, 740.0};
  for (const double s : scales)
    for (int k = 0; k < 150000; ++k) x.push_back(s * (2.0 * U() - 1.0));
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, 511.999, -511.999, 512.0, -512.0,
                         709.78, 709.79, -708.4, -745.1, -745.2, -1000.0, inf, -inf,
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()})
    x.push_back(v);
  const SimdLevel saved = korvane::base::simd_level();
  for (const SimdLevel level : {SimdLevel::scalar, SimdLevel::avx2, SimdLevel::avx512}) {
    if (static_cast<int>(level) > static_cast<int>(korvane::base::simd_cpu_level())) {
      std::printf("this processor has no %s; that level is not tested\n", korvane::base::simd_level_name(level));
      continue;
    }
    korvane::base::set_simd_level(level);
    SCOPED_TRACE(korvane::base::simd_level_name(level));
    if (level != SimdLevel::scalar && !exp_exact_in_vectors())
      std::printf("at %s the vector exponential is not in use here (it differs from this C library's)\n",
                  korvane::base::simd_level_name(level));
    std::vector<double> out(x.size());
    exp_exact(x.data(), out.data(), static_cast<int>(x.size()));
    long long differ = 0;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (!same_bits(out[k], std::exp(x[k])) && differ++ < 5) ADD_FAILURE() << "exp(" << x[k] << ")";
    EXPECT_EQ(differ, 0);
    // Every short length, in place, from the tail of the values.
    for (int n = 0; n <= 17; ++n) {
      std::vector<double> y(x.end() - 19, x.end() - 19 + n);
      exp_exact(y.data(), y.data(), n);
      for (int k = 0; k < n; ++k) EXPECT_TRUE(same_bits(y[static_cast<std::size_t>(k)], std::exp(x[x.size() - 19 + k])));
    }
  }
  korvane::base::set_simd_level(saved);
}

}  // namespace
