/*
 * Compares an array exponential and an array logarithm with the C library's scalar ones, bit for
 * bit. A table pairs each array function with its scalar reference and with arguments drawn from a
 * fixed seed. The test runs each pair at the vector levels the processor has, first over the whole
 * array into a separate buffer, then over short runs that overwrite their input. The vector level
 * outlives the test, so it is saved first and put back last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/simd.hpp"
#include "numerics/exact_math.hpp"
#include "rng/mt_stream.hpp"

using korvane::base::SimdLevel;
using korvane::numerics::exact_math_in_vectors;
using korvane::numerics::exp_exact;
using korvane::numerics::log_exact;

namespace {

// With == a NaN would differ from itself and 0.0 would equal -0.0; the inputs hold both.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
  const char* name;
  void (*many)(const double*, double*, int);
  double (*one)(double);
  std::vector<double> x;
};

std::vector<Case> cases() {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(29);
  const auto U = [&] { return korvane::rng::mt_genrand_double3(st); };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The exponential over the ranges the program meets (the grid's exponents, the CPO's
  // minus log-likelihoods) and past the edges of the vector code's range.
  std::vector<double> e;
  for (const double s : {1e-12, 1e-3, 0.5, 3.0, 40.0, 400.0, 740.0})
    for (int k = 0; k < 150000; ++k) e.push_back(s * (2.0 * U() - 1.0));
  // Results near the limits: 709.78 stays finite and 709.79 overflows; -745.1 still rounds to the
  // smallest subnormal, -745.2 to zero.
  for (const double v : {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, 511.999, -511.999, 512.0, -512.0, 709.78,
                         709.79, -708.4, -745.1, -745.2, -1000.0, inf, -inf, nan, tiny})
    e.push_back(v);
  // The logarithm of uniforms, of frequencies and their complements (near 1 too), over
  // every binade of the normal range, and at its edges.
  std::vector<double> l;
  for (int k = 0; k < 300000; ++k) l.push_back(U());
  for (int k = 0; k < 300000; ++k) l.push_back(1.0 - 0.07 * U());
  for (int k = 0; k < 100000; ++k) l.push_back(1.0 + 0.07 * U());
  // The truncated product runs from 0 to 2045, so the exponent runs from -1022 to 1023.
  for (int k = 0; k < 300000; ++k) l.push_back(std::ldexp(1.0 + U(), static_cast<int>(2046.0 * U()) - 1022));
  for (const double v : {1.0, 1.0 - 0x1p-4, 1.0 + 0x1.09p-4, std::nextafter(1.0 + 0x1.09p-4, 0.0), 0.0, -0.0, -1.0,
                         0x1p-1022, 0x1p-1030, tiny, std::numeric_limits<double>::max(), inf, -inf, nan})
    l.push_back(v);
  // Lambdas without captures convert to the plain function pointers of Case and pick the double
  // overloads.
  return {{"exp", exp_exact, [](double v) { return std::exp(v); }, e},
          {"log", log_exact, [](double v) { return std::log(v); }, l}};
}

// exp_exact and log_exact give the scalar functions' bits at every level this processor
// has, in runs of every length modulo the vector widths, and in place.
TEST(ExactMath, GivesTheScalarFunctionsBitsAtEveryLevel) {
  const SimdLevel saved = korvane::base::simd_level();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const SimdLevel level : {SimdLevel::scalar, SimdLevel::avx2, SimdLevel::avx512}) {
      if (static_cast<int>(level) > static_cast<int>(korvane::base::simd_cpu_level())) {
        std::printf("this processor has no %s; that level is not tested\n", korvane::base::simd_level_name(level));
        continue;
      }
      korvane::base::set_simd_level(level);
      SCOPED_TRACE(korvane::base::simd_level_name(level));
      // Only a notice: the bits must agree in this case too, so the comparison goes on.
      if (level != SimdLevel::scalar && !exact_math_in_vectors())
        std::printf("at %s the vector functions are not in use here (they differ from this C library's)\n",
                    korvane::base::simd_level_name(level));
      std::vector<double> out(c.x.size());
      c.many(c.x.data(), out.data(), static_cast<int>(c.x.size()));
      long long differ = 0;
      // Every mismatch is counted, but only the first five are printed.
      for (std::size_t k = 0; k < c.x.size(); ++k)
        if (!same_bits(out[k], c.one(c.x[k])) && differ++ < 5) ADD_FAILURE() << c.name << "(" << c.x[k] << ")";
      EXPECT_EQ(differ, 0);
      // For exp these 19 values are exactly the edge list; for log, five random values precede its
      // 14 edges.
      const std::size_t at = c.x.size() - 19;
      for (int n = 0; n <= 17; ++n) {
        std::vector<double> y(c.x.begin() + static_cast<long>(at), c.x.begin() + static_cast<long>(at) + n);
        c.many(y.data(), y.data(), n);
        for (int k = 0; k < n; ++k)
          EXPECT_TRUE(same_bits(y[static_cast<std::size_t>(k)], c.one(c.x[at + static_cast<std::size_t>(k)])))
              << c.name << "(" << c.x[at + static_cast<std::size_t>(k)] << "), length " << n;
      }
    }
  }
  korvane::base::set_simd_level(saved);
}

}  // namespace
