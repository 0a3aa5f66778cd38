/*
 * Checks Wishart draws in three ways: against a hand replay of the random stream, against the
 * theoretical mean, and by the stops raised for bad arguments. A replay test copies the generator
 * before the call, repeats the expected variates on the copy, then compares both the values and
 * the final generator positions, so an extra, missing or reordered draw fails even where the
 * matrix looks plausible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/stop.hpp"
#include "numerics/variates.hpp"
#include "numerics/wishart.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane::numerics;
using korvane::rng::mt_state;

namespace {

mt_state make_stream(int seed) { return korvane::rng::mt_seeded(seed); }

// Equal index and state words mean that both streams continue with the same numbers.
bool same_position(const mt_state& a, const mt_state& b) { return a.i == b.i && a.state == b.state; }

// Passes only if f throws a korvane::Stop with exactly these message lines, status 1 and output
// not directed to stderr.
template <class F>
void expect_stop(F f, const std::vector<std::string>& lines) {
  try {
    f();
    FAIL() << "no stop";
  } catch (const korvane::Stop& s) {
    EXPECT_EQ(s.lines, lines);
    EXPECT_EQ(s.status, 1);
    EXPECT_FALSE(s.to_stderr);
  }
}

}  // namespace

// The Bartlett factor is drawn row by row: the chi-square of the diagonal (with the
// small-shape gamma for one degree of freedom), then the normals right of it.
TEST(WishartUnitSample, DrawOrderAndProduct) {
  for (int df : {3, 4}) {  // df = m makes the last diagonal a chi-square(1)
    const int m = 3;
    mt_state st = make_stream(5001);
    mt_state replay = st;
    std::vector<double> a(9);
    wishart_unit_sample(m, df, a.data(), st);

    double c[3][3] = {};
    for (int i = 0; i < m; ++i) {
      // The shape k / 2 falls by a half per row: df = 3 gives k = 3, 2, 1, so the last row takes
      // random_gamma2, while df = 4 gives 4, 3, 2 and stays with random_gamma1.
      const int k = df - i;
      const double chi2 = k < 2 ? 2.0 * random_gamma2(k / 2.0, replay)
                                : 2.0 * random_gamma1(k / 2.0, replay);
      c[i][i] = std::sqrt(chi2);
      for (int j = i + 1; j < m; ++j) c[i][j] = random_normal(replay);
    }
    EXPECT_TRUE(same_position(st, replay));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        double s = 0.0;
        // Entry (i, j) of C'C, with C upper triangular; the entries below its diagonal stay at
        // their initial zero.
        for (int k = 0; k < m; ++k) s += c[k][i] * c[k][j];
        EXPECT_DOUBLE_EQ(a[static_cast<std::size_t>(i + j * m)], s) << i << "," << j;
      }
  }
}

TEST(WishartSample, OneByOneIsScaledChiSquare) {
  for (int d : {1, 2, 7}) {
    mt_state st = make_stream(17);
    mt_state replay = st;
    double a = 0.0;
    const double sigma = 4.0;
    wishart_sample(1, d, &sigma, &a, st);
    const double chi2 = d < 2 ? 2.0 * random_gamma2(d / 2.0, replay) : 2.0 * random_gamma1(d / 2.0, replay);
    EXPECT_NEAR(a, sigma * chi2, 1e-13 * a) << d;
    EXPECT_TRUE(same_position(st, replay));
  }
}

TEST(WishartSample, MeanIsDfTimesSigma) {
  const int m = 3, df = 6, draws = 20000;
  const std::vector<double> sigma{2.0, 0.6, -0.3, 0.6, 1.0, 0.2, -0.3, 0.2, 0.5};
  std::vector<double> sum(9, 0.0), a(9);
  mt_state st = make_stream(2718);
  for (int d = 0; d < draws; ++d) {
    wishart_sample(m, df, sigma.data(), a.data(), st);
    for (std::size_t e = 0; e < 9; ++e) sum[e] += a[e];
    ASSERT_NEAR(a[1], a[3], 1e-12 * (std::fabs(a[0]) + std::fabs(a[4])));  // symmetric
  }
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      const auto e = static_cast<std::size_t>(i + j * m);
      // With m = 3 the diagonal entry i + i * m is i * 4.
      const double sij = sigma[e], sii = sigma[static_cast<std::size_t>(i * 4)],
                   sjj = sigma[static_cast<std::size_t>(j * 4)];
      // Var(W_ij) = df (s_ij^2 + s_ii s_jj)
      const double se = std::sqrt(df * (sij * sij + sii * sjj) / draws);
      // Five standard errors of the mean: for entry (0, 0), sqrt(6 * (4 + 4) / 20000) is about
      // 0.049, so the mean must lie within about 0.245 of 12.
      EXPECT_NEAR(sum[e] / draws, df * sij, 5 * se) << i << "," << j;
    }
}

TEST(Wishart, TooFewDegreesOfFreedomStop) {
  mt_state st = make_stream(1);
  std::vector<double> a(9), sigma{1, 0, 0, 0, 1, 0, 0, 0, 1};
  expect_stop([&] { wishart_unit_sample(3, 2, a.data(), st); },
              {" ", "WISHART_UNIT_SAMPLE - Fatal error!", "  DF =      2 < M =      3"});
  expect_stop([&] { wishart_sample(3, 2, sigma.data(), a.data(), st); },
              {" ", "WISHART_SAMPLE - Fatal error!", "  DF =      2 < M =      3"});
}

TEST(Wishart, NotPositiveDefiniteScaleStops) {
  mt_state st = make_stream(1);
  const mt_state before = st;
  // The determinant is 1 - 4 = -3, so no Cholesky factor exists although both diagonal entries are
  // positive.
  std::vector<double> a(4), sigma{1, 2, 2, 1};
  expect_stop([&] { wishart_sample(2, 5, sigma.data(), a.data(), st); },
              {"", "WISHART_SAMPLE - Fatal error!",
               "  Unexpected error return from R8MAT_CHOLESKY_FACTOR_UPPER.", "  FLAG =    1"});
  EXPECT_TRUE(same_position(st, before));  // checked before any draw
}
