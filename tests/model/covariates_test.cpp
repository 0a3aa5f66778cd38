// The covariate kernels whiten with every element of the inverse Cholesky factor they are
// given: that matrix comes from a general inverse and is lower triangular only up to
// rounding residue above the diagonal.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/covariates.hpp"
#include "numerics/variates.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

// y = M x over the whole matrix (column by column storage).
std::vector<double> full_mult(const std::vector<double>& M, const std::vector<double>& x) {
  const std::size_t J = x.size();
  std::vector<double> y(J, 0.0);
  for (std::size_t r = 0; r < J; ++r)
    for (std::size_t c = 0; c < J; ++c) y[r] += M[r + c * J] * x[c];
  return y;
}

}  // namespace

TEST(CovariateKernels, EffectDrawWhitensWithTheWholeMatrix) {
  // A visible element above the diagonal: a kernel that skipped it would miss by ~0.1.
  const std::vector<double> M = {1.3, 0.4, 0.0, 0.25, 0.9, -0.2, 0.3, 0.0, 1.1};
  const std::vector<double> p = {0.35, 0.62, 0.48}, Z = {-1.0, 0.5, 1.2};
  const double pi = 0.5, tau = 2.0, beta = 0.05;
  std::vector<double> mu = {beta * Z[0], beta * Z[1], beta * Z[2]};
  const double s = std::sqrt(pi * (1 - pi));

  std::vector<double> zs(3), r(3);
  for (int j = 0; j < 3; ++j) {
    zs[j] = Z[j] / s;
    r[j] = (p[j] - pi - (mu[j] - beta * Z[j])) / s;
  }
  const auto w = full_mult(M, zs), u = full_mult(M, r);
  double ww = 0, uw = 0;
  for (int j = 0; j < 3; ++j) {
    ww += w[j] * w[j];
    uw += u[j] * w[j];
  }
  const double P = ww + tau;

  auto st = rng::mt_seeded(7);
  auto copy = st;
  const double expected = numerics::random_normal(copy) / std::sqrt(P) + uw / P;

  double b = beta;
  std::vector<double> su(6), sw(6), mu_out = mu;
  up_beta_i(st, b, 3, p.data(), M.data(), 1, Z.data(), mu_out.data(), pi, tau, su.data(), sw.data());
  EXPECT_NEAR(b, expected, 1e-12);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(mu_out[j], mu[j] + (b - beta) * Z[j], 1e-15);
}

TEST(CovariateKernels, IndicatorOddsUseTheWholeMatrix) {
  const std::vector<double> M = {1.0, 0.0, 0.6, 1.0};  // only the element above the diagonal is off
  const std::vector<double> p = {0.3, 0.7}, Z = {1.0, -1.0};
  const double pi = 0.5, beta = 0.2, P = 0.5;
  const double s = std::sqrt(pi * (1 - pi));
  const std::vector<double> r = {(p[0] - pi) / s, (p[1] - pi) / s};
  const auto u = full_mult(M, r), w = full_mult(M, {Z[0] / s, Z[1] / s});
  double q0 = 0, q1 = 0;
  for (int j = 0; j < 2; ++j) {
    q0 += u[j] * u[j];
    q1 += (u[j] - beta * w[j]) * (u[j] - beta * w[j]);
  }
  const double prob1 = 1.0 / (1.0 + std::exp(q1 * 0.5 - q0 * 0.5));
  // Over many streams the decisions follow the uniform against that probability exactly.
  for (int seed = 1; seed <= 200; ++seed) {
    auto st = rng::mt_seeded(seed);
    auto copy = st;
    const int want = rng::mt_genrand_double3(copy) < prob1 ? 1 : 0;
    std::vector<double> mu = {0.0, 0.0}, su(4), sw(4);
    const int got = up_delta(st, 0, beta, 2, P, p.data(), M.data(), Z.data(), mu.data(), pi, false, 0.0, 0,
                             su.data(), sw.data());
    ASSERT_EQ(got, want) << "seed " << seed;
  }
}
