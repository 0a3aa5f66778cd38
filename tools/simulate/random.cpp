/*
 * Builds whole numbers and Poisson counts from uniforms and takes the other variates from
 * numerics, all on the MT19937 state an Rng points at, so copies of an Rng advance one stream and
 * none may outlive its Streams.
 */
#include "random.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/variates.hpp"
#include "rng/jump_ahead.hpp"

namespace korvane::sim {

int Rng::uniform_int(int lo, int hi) {
  // Computed in double, so hi - lo + 1 cannot overflow an int.
  const double span = static_cast<double>(hi) - lo + 1;
  const int k = lo + static_cast<int>(uniform() * span);
  return std::min(k, hi);
}

double Rng::normal() { return numerics::random_normal(*st_); }

double Rng::beta(double a, double b) { return numerics::random_beta(a, b, *st_); }

int Rng::binomial(int n, double p) {
  if (n <= 0 || p <= 0.0) return 0;
  if (p >= 1.0) return n;
  return numerics::random_binomial2(n, p, *st_);
}

int Rng::poisson(double mean) {
  int x = 0;
  for (double left = mean; left > 0.0;) {
    // Splitting keeps exp(-m) from underflowing to 0 for a large mean: 450 is drawn as 200, 200
    // and 50.
    const double m = std::min(left, 200.0);
    double f = std::exp(-m);  // P(X = 0)
    double u = uniform();
    int k = 0;
    // The bound only guards against rounding leaving u above the total mass.
    while (u > f && k < 10000) {
      u -= f;
      ++k;
      f *= m / k;
    }
    x += k;
    left -= m;
  }
  return x;
}

Streams::Streams(std::int32_t seed) : mts_(rng::make_streams(static_cast<int>(Stream::kCount), seed)) {}

Streams::~Streams() { rng::release_streams(mts_); }

}  // namespace korvane::sim
