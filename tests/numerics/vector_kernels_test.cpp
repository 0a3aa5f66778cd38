#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "base/simd.hpp"
#include "numerics/matrix.hpp"
#include "numerics/ranks.hpp"
#include "numerics/vector_kernels.hpp"
#include "rng/mt_stream.hpp"
#include "support/levels.hpp"

using korvane::base::SimdLevel;
using namespace korvane::numerics;

namespace {

using korvane::test::at_every_level;

long long ulps(double a, double b) {
  long long x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x > y ? x - y : y - x;
}

// The vector function `many` against the scalar `one` over x at every level: within 4
// units in the last place, exactly `one` at the scalar level, and NaN, infinite and zero
// results as `one` has them.
void expect_close_to_scalar(const char* name, void (*many)(const double*, double*, int), double (*one)(double),
                            const std::vector<double>& x) {
  std::vector<double> out(x.size());
  at_every_level([&](SimdLevel level) {
    many(x.data(), out.data(), static_cast<int>(x.size()));
    long long worst = 0, differ = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double want = one(x[k]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[k])) << x[k];
        continue;
      }
      if (std::isinf(want) || want == 0.0) {
        EXPECT_EQ(out[k], want) << x[k];
        continue;
      }
      const long long d = ulps(out[k], want);
      worst = std::max(worst, d);
      differ += d != 0;
    }
    EXPECT_LE(worst, 4);
    if (level == SimdLevel::scalar) {
      EXPECT_EQ(differ, 0);
    }
    std::printf("%s at %s: %lld of %zu differ from the scalar function, by at most %lld ulp\n", name,
                korvane::base::simd_level_name(level), differ, x.size(), worst);
  });
}

}  // namespace

// The exact kernels give, lane by lane, the bits of the plain loops they replace, for
// every dimension (whole vectors, part vectors, fewer rows than a vector).
TEST(VectorKernels, QuadFormsDotsTriangularProductAndOuterSumsMatchThePlainLoops) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(3);
  for (const int J : {1, 3, 4, 5, 8, 13, 20, 33}) {
    SCOPED_TRACE(J);
    const std::size_t n = static_cast<std::size_t>(J);
    std::vector<double> M(n * n), L(n * n, 0.0), X(n * kLanes), x(n), y(n), q(kLanes), work(n * kLanes), e(n);
    for (auto& v : M) v = korvane::rng::mt_genrand_double3(st) - 0.5;
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t r = c; r < n; ++r) L[r + c * n] = M[r + c * n];
    for (auto& v : X) v = 3.0 * (korvane::rng::mt_genrand_double3(st) - 0.5);
    const std::size_t stride = n + 1;
    std::vector<double> A(5 * stride);
    for (auto& v : A) v = 3.0 * (korvane::rng::mt_genrand_double3(st) - 0.5);
    at_every_level([&](SimdLevel) {
      quad_form_lanes(J, M.data(), X.data(), q.data(), work.data());
      for (int l = 0; l < kLanes; ++l) {
        for (std::size_t j = 0; j < n; ++j) x[j] = X[j * kLanes + static_cast<std::size_t>(l)];
        mat_vec(J, M.data(), x.data(), y.data());
        double want = 0.0;
        for (std::size_t j = 0; j < n; ++j) want += x[j] * y[j];
        EXPECT_EQ(q[static_cast<std::size_t>(l)], want) << "lane " << l;
      }
      dot_lanes(J, M.data() + (n - 1) * n, X.data(), q.data());
      for (int l = 0; l < kLanes; ++l) {
        double want = 0.0;
        for (std::size_t j = 0; j < n; ++j) want += M[(n - 1) * n + j] * X[j * kLanes + static_cast<std::size_t>(l)];
        EXPECT_EQ(q[static_cast<std::size_t>(l)], want) << "dot, lane " << l;
      }
      lower_mat_vec(J, L.data(), x.data(), e.data());
      for (std::size_t j = 0; j < n; ++j) {
        double want = 0.0;
        for (std::size_t l = 0; l <= j; ++l) want += L[j + l * n] * x[l];
        EXPECT_EQ(e[j], want) << "row " << j;
      }
      // Five markers' outer products into a matrix that holds sums already, the markers
      // J + 1 apart: the upper triangle as the plain loop over markers adds them.
      std::vector<double> Wsum(M);
      outer_sums_add(J, A.data(), stride, 5, Wsum.data());
      for (std::size_t l = 0; l < n; ++l)
        for (std::size_t j = 0; j <= l; ++j) {
          double want = M[j + l * n];
          for (std::size_t m = 0; m < 5; ++m) want += A[m * stride + j] * A[m * stride + l];
          EXPECT_EQ(Wsum[j + l * n], want) << "outer sums (" << j << ", " << l << ")";
        }
    });
  }
}

// The -vectormath forms (the quadratic form from a symmetric matrix's lower triangle, the
// triangular product in split sums, multiply-adds) are the exact ones but for rounding,
// for every dimension and at every level.
TEST(VectorKernels, FusedFormsAreTheExactOnesButForRounding) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(5);
  for (const int J : {1, 2, 3, 5, 8, 9, 16, 20, 33}) {
    SCOPED_TRACE(J);
    const std::size_t n = static_cast<std::size_t>(J);
    std::vector<double> M(n * n), L(n * n, 0.0), X(n * kLanes), x(n), q(kLanes), qf(kLanes), work(n * kLanes);
    std::vector<double> e(n), ef(n);
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t r = c; r < n; ++r) {
        M[r + c * n] = M[c + r * n] = korvane::rng::mt_genrand_double3(st) - 0.5;
        L[r + c * n] = M[r + c * n];
      }
    for (auto& v : X) v = 3.0 * (korvane::rng::mt_genrand_double3(st) - 0.5);
    for (std::size_t j = 0; j < n; ++j) x[j] = X[j * kLanes];
    // The sums of the products' magnitudes bound how far two orders of rounding can part.
    double size_q[kLanes] = {}, size_e = 0.0;
    for (int l = 0; l < kLanes; ++l)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k)
          size_q[l] += std::fabs(M[j + k * n] * X[j * kLanes + static_cast<std::size_t>(l)] *
                                 X[k * kLanes + static_cast<std::size_t>(l)]);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) size_e = std::max(size_e, std::fabs(L[j + k * n] * x[k]) * J);
    at_every_level([&](SimdLevel) {
      quad_form_lanes(J, M.data(), X.data(), q.data(), work.data());
      quad_form_lanes(J, M.data(), X.data(), qf.data(), work.data(), true);
      for (int l = 0; l < kLanes; ++l)
        EXPECT_NEAR(qf[static_cast<std::size_t>(l)], q[static_cast<std::size_t>(l)], 1e-14 * size_q[l]) << "lane " << l;
      lower_mat_vec(J, L.data(), x.data(), e.data());
      lower_mat_vec(J, L.data(), x.data(), ef.data(), true);
      for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(ef[j], e[j], 1e-14 * size_e) << "row " << j;
    });
  }
}

// The vector logarithm of -vectormath: within 4 units in the last place of std::log over
// the frequencies the sweep takes logarithms of, the numbers just either side of 1 (whose
// logarithms are small), and positive numbers of every size; exactly std::log at the
// scalar level; and the edge values (0, 1, below 0, subnormal, infinite, NaN) as
// std::log has them.
TEST(VectorKernels, LogManyIsCloseToTheScalarLogarithm) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(9);
  std::vector<double> x(4003);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double u = korvane::rng::mt_genrand_double3(st);
    switch (k % 4) {
      case 0: x[k] = std::pow(u, 8.0); break;
      case 1: x[k] = 1.0 - u * 1e-3; break;
      case 2: x[k] = 1.0 + u * 0.1; break;
      default: x[k] = std::ldexp(0.5 + u, static_cast<int>(u * 2000.0) - 1000); break;
    }
  }
  const double edges[] = {0.0, 1.0, -0.25, 1e-300, 1e-310, INFINITY, NAN, 1.0 - 0x1p-53, 1.0 + 0x1p-52, 0.75, 1.5};
  for (std::size_t k = 0; k < std::size(edges); ++k) x[k * 97] = edges[k];
  expect_close_to_scalar("log_many", log_many, [](double v) { return std::log(v); }, x);
}

// A decision ln u <= r taken from the vector logarithm is std::log's wherever it is taken,
// and it is taken unless r lies within a hair of ln u.
TEST(VectorKernels, DecisionsFromTheVectorLogarithmAreStdLogs) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(21);
  std::vector<double> u(4000), lu(u.size());
  for (auto& v : u) v = korvane::rng::mt_genrand_double3(st);
  u[0] = 1e-300;
  u[1] = 1.0 - 1e-16;
  const double offsets[] = {-1e-6, -1e-10, -1e-15, 0.0, 1e-15, 1e-10, 1e-6};
  at_every_level([&](SimdLevel) {
    log_many(u.data(), lu.data(), static_cast<int>(u.size()));
    long long undecided = 0, wide = 0;
    for (std::size_t k = 0; k < u.size(); ++k) {
      const double exact = std::log(u[k]);
      // r at offsets relative to ln u, and at ln u's neighbouring doubles.
      double rs[9];
      for (int o = 0; o < 7; ++o) rs[o] = exact + offsets[o] * std::fabs(exact);
      rs[7] = std::nextafter(exact, -1.0);
      rs[8] = std::nextafter(exact, 1.0);
      for (int o = 0; o < 9; ++o) {
        const int d = log_le_decided(lu[k], rs[o], 0.0);
        if (d < 0) {
          ++undecided;
          wide += o < 7 && std::fabs(offsets[o]) >= 1e-10;
          continue;
        }
        EXPECT_EQ(d == 1, exact <= rs[o]) << "u = " << u[k] << ", r = " << rs[o];
      }
    }
    EXPECT_EQ(wide, 0);
    EXPECT_LE(undecided, static_cast<long long>(u.size()) * 5);
    EXPECT_EQ(log_le_decided(-1.0, INFINITY, 0.0), -1);
    EXPECT_EQ(log_le_decided(-1.0, NAN, 0.0), -1);
  });
}

// The likelihood ratios of a block's proposals: every case of the counts (all copies of
// the allele, some, none, missing; frequencies at and beyond the bounds where the counts
// allow them), against the formula with std::log within the margin the magnitudes give,
// the magnitudes against theirs, and the ratios the same bits without the magnitudes.
TEST(VectorKernels, CountLogRatiosFollowTheFormulaWithOrWithoutMagnitudes) {
  constexpr int J = 21, n = 3;  // whole vectors and a rest at every width
  const int lanes[n] = {0, 2, 5};
  const std::size_t stride = J, qstride = 2 * J;
  std::vector<int> y(8 * J), c(8 * J);
  std::vector<double> p(8 * J), lp(8 * J), l1p(8 * J), q(8 * 2 * J);
  korvane::rng::mt_state st = korvane::rng::mt_seeded(8);
  const auto u = [&] { return korvane::rng::mt_genrand_double3(st); };
  for (int l = 0; l < 8; ++l)
    for (int j = 0; j < J; ++j) {
      const std::size_t e = static_cast<std::size_t>(l) * stride + j;
      const int kind = (j + l) % 5;
      c[e] = kind == 4 ? 0 : 10 + j;
      y[e] = kind == 0 ? c[e] : kind == 1 ? 0 : kind == 2 ? 3 : 0;
      p[e] = 0.05 + 0.9 * u();
      double qv = 0.05 + 0.9 * u();
      if (kind == 0 && j % 3 == 0) qv = j % 2 ? 1.0 : 1.0 + 1e-3;  // read as 1
      if (kind == 1 && j % 3 == 0) qv = j % 2 ? 0.0 : -1e-3;       // read as 0
      q[static_cast<std::size_t>(l) * qstride + j] = qv;
      lp[e] = std::log(p[e]);
      l1p[e] = std::log(1.0 - p[e]);
    }
  // The terms one at a time with std::log.
  double want_r[8] = {}, want_mag[8] = {};
  for (int l : lanes)
    for (int j = 0; j < J; ++j) {
      const std::size_t e = static_cast<std::size_t>(l) * stride + j;
      const double qv = q[static_cast<std::size_t>(l) * qstride + j], yv = y[e], cv = c[e];
      const double a_new = qv >= 1.0 ? 0.0 : std::log(qv), c_new = qv <= 0.0 ? 0.0 : std::log(1.0 - qv);
      double t = 0.0, m = 0.0;
      if (cv == 0.0) {
      } else if (yv == cv) {
        t = yv * (a_new - lp[e]), m = yv * (std::fabs(a_new) + std::fabs(lp[e]));
      } else if (yv == 0.0) {
        t = cv * (c_new - l1p[e]), m = cv * (std::fabs(c_new) + std::fabs(l1p[e]));
      } else {
        t = yv * (a_new - lp[e]) + (cv - yv) * (c_new - l1p[e]);
        m = yv * (std::fabs(a_new) + std::fabs(lp[e])) + (cv - yv) * (std::fabs(c_new) + std::fabs(l1p[e]));
      }
      want_r[l] += t;
      want_mag[l] += m;
    }
  at_every_level([&](SimdLevel) {
    double r[8] = {}, mag[8] = {}, r2[8] = {};
    std::vector<double> LQ(8 * J), L1Q(8 * J), LQ2(8 * J), L1Q2(8 * J);
    count_log_ratios(J, n, lanes, y.data(), c.data(), p.data(), lp.data(), l1p.data(), stride, q.data(), qstride,
                     LQ.data(), L1Q.data(), r, mag);
    count_log_ratios(J, n, lanes, y.data(), c.data(), p.data(), lp.data(), l1p.data(), stride, q.data(), qstride,
                     LQ2.data(), L1Q2.data(), r2, nullptr);
    for (int l : lanes) {
      EXPECT_NEAR(r[l], want_r[l], 1e-13 * want_mag[l]) << "lane " << l;
      EXPECT_NEAR(mag[l], want_mag[l], 1e-13 * want_mag[l]) << "lane " << l;
      EXPECT_EQ(std::memcmp(&r[l], &r2[l], sizeof(double)), 0) << "lane " << l;
    }
    // The logarithms too (NaN where the proposal leaves [0, 1]).
    EXPECT_EQ(std::memcmp(LQ.data(), LQ2.data(), LQ.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(L1Q.data(), L1Q2.data(), L1Q.size() * sizeof(double)), 0);
  });
}

// The kernels of the covariate modes and of the accumulation give the bits of the
// one-marker loops: lane by lane, products by a full matrix, inner products, Pearson
// correlations, ranks (ties frequent, zeros of both signs among them) and the grid of
// likelihood ratios; element by element, deviations, residuals and running means.
TEST(VectorKernels, LaneStatisticsMatchTheOneMarkerLoops) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(11);
  auto U = [&] { return korvane::rng::mt_genrand_double3(st); };
  for (const int J : {1, 2, 5, 8, 13, 20}) {
    SCOPED_TRACE(J);
    const std::size_t n = static_cast<std::size_t>(J);
    std::vector<double> M(n * n), A(n * kLanes), B(n * kLanes), T(n * kLanes);
    for (auto& v : M) v = U() - 0.5;
    for (auto& v : A) v = 4.0 * (U() - 0.5);
    for (auto& v : B) v = 2.0 * (U() - 0.5);
    // Ties: values on a coarse grid, with -0 beside +0.
    for (auto& v : T) v = std::round(6.0 * (U() - 0.5)) / 2.0;
    T[0] = -0.0;
    if (J > 1) T[kLanes] = 0.0;
    const int G = 2 + 3 * J;
    std::vector<double> beta(static_cast<std::size_t>(G)), hbs(beta.size()), mid(beta.size() - 1);
    for (int g = 0; g < G; ++g) beta[static_cast<std::size_t>(g)] = -0.3 + 0.6 * g / (G - 1);
    for (int g = 0; g < G; ++g) hbs[static_cast<std::size_t>(g)] = -0.5 * (beta[g] * beta[g]);
    for (int g = 0; g + 1 < G; ++g) mid[static_cast<std::size_t>(g)] = 0.5 * (beta[g] + beta[g + 1]);
    std::vector<double> sw(kLanes), q(kLanes);
    for (int l = 0; l < kLanes; ++l) {
      sw[static_cast<std::size_t>(l)] = 40.0 * (U() - 0.5);
      q[static_cast<std::size_t>(l)] = 400.0 * U();
    }
    at_every_level([&](SimdLevel) {
      // The contiguous kernels: deviations, residuals and running means of J elements.
      const double* p = A.data();
      const double* mu = B.data();
      const double* Z = M.data();
      std::vector<double> dv(n), rv(n), m1(A.begin(), A.begin() + J), m2 = m1;
      deviations(J, p, mu, 0.3, 0.7, dv.data());
      residuals(J, p, mu, Z, 0.3, -1.5, 0.7, rv.data());
      running_mean(m1.data(), mu, J, 2.0, 3.0);
      running_mean_sq(m2.data(), mu, J, 2.0, 3.0);
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(dv[j], (p[j] - 0.3 - mu[j]) / 0.7);
        EXPECT_EQ(rv[j], (p[j] - 0.3 - (mu[j] - -1.5 * Z[j])) / 0.7);
        EXPECT_EQ(m1[j], (2.0 * A[j] + mu[j]) / 3.0);
        EXPECT_EQ(m2[j], (2.0 * A[j] + mu[j] * mu[j]) / 3.0);
      }
      std::vector<double> Y(n * kLanes), R(n * kLanes), f(static_cast<std::size_t>(grid_ratio_scratch_rows(G)) * kLanes);
      double dot[kLanes], r[kLanes], bf[kLanes], est[kLanes];
      mat_vec_lanes(J, M.data(), A.data(), Y.data());
      inner_lanes(J, A.data(), B.data(), dot);
      pearson_lanes(J, A.data(), B.data(), r);
      rank_lanes(J, T.data(), R.data());
      grid_ratio_lanes(G, beta.data(), hbs.data(), mid.data(), 2.0 * G - 2.0, sw.data(), q.data(), false, f.data(), bf,
                       est);
      for (int l = 0; l < kLanes; ++l) {
        SCOPED_TRACE(l);
        const auto lane = [&](const std::vector<double>& X) {
          std::vector<double> x(n);
          for (std::size_t j = 0; j < n; ++j) x[j] = X[j * kLanes + static_cast<std::size_t>(l)];
          return x;
        };
        const std::vector<double> a = lane(A), b = lane(B), t = lane(T), y = lane(Y), rk = lane(R);
        std::vector<double> want(n);
        mat_vec(J, M.data(), a.data(), want.data());
        EXPECT_EQ(y, want);
        double d = 0.0, sa = 0.0, sb = 0.0;
        for (std::size_t j = 0; j < n; ++j) d = d + a[j] * b[j];
        EXPECT_EQ(dot[l], d);
        for (std::size_t j = 0; j < n; ++j) {
          sa = sa + a[j];
          sb = sb + b[j];
        }
        const double ma = sa / J, mb = sb / J;
        double va = 0.0, vb = 0.0, c = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          va = va + (a[j] - ma) * (a[j] - ma);
          vb = vb + (b[j] - mb) * (b[j] - mb);
          c = c + (a[j] - ma) * (b[j] - mb);
        }
        const double want_r = c / (J * std::sqrt((va / J) * (vb / J)));
        if (std::isnan(want_r))
          EXPECT_TRUE(std::isnan(r[l]));
        else
          EXPECT_EQ(r[l], want_r);
        quickrankify(want.data(), t.data(), J);
        EXPECT_EQ(rk, want);
        const double s = sw[static_cast<std::size_t>(l)], qq = q[static_cast<std::size_t>(l)];
        std::vector<double> e(static_cast<std::size_t>(G));
        for (int g = 0; g < G; ++g) {
          const double quad = hbs[g] * qq;
          e[static_cast<std::size_t>(g)] = std::exp(beta[g] * s + quad);
        }
        double pairs = 0.0, num = 0.0;
        for (int g = 0; g + 1 < G; ++g) {
          e[g] = e[g] + e[g + 1];
          pairs = pairs + e[g];
          num = num + mid[g] * e[g];
        }
        EXPECT_EQ(bf[l], pairs / (2.0 * G - 2.0));
        EXPECT_EQ(est[l], num / (pairs + e[G - 1]));
      }
    });
  }
}

// The -vectormath grid of likelihood ratios (chunks of 8 points by a recurrence from each
// chunk's first exponential) against the exact path's: the Bayes factor and the estimate
// within 1e-12 (relative) for grids of every length up to the program's default, for
// ordinary markers and for markers whose exponents reach beyond the limit of the
// recurrence at one end or in the middle of the grid (those chunks go direct), and a NaN
// lane stays NaN. The second grid leaves 0 out, so that a lane can have nothing but
// ratios near the smallest normal number, falling below it within a chunk.
TEST(VectorKernels, GridRatiosByRecurrenceAreTheDirectOnes) {
  // (s, q) per lane: ordinary; q = 0; s = 0; a sharp peak; a peak near the largest
  // exponential with both ends far below the smallest; beyond the largest (overflow); a
  // NaN; a large s with q = 0 (on the second grid from e^-700 down).
  const double lanes[kLanes][2] = {{3.0, 40.0},    {-7.5, 0.0},   {0.0, 2.5e3}, {4.0e3, 2.0e4},
                                   {-2.0e4, 3.0e5}, {9.0e4, 1.0e6}, {NAN, 1.0},   {-1400.0, 0.0}};
  double sw[kLanes], q[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    sw[l] = lanes[l][0];
    q[l] = lanes[l][1];
  }
  for (const double lo : {-0.3, 0.5}) {
    SCOPED_TRACE(lo);
    for (const int G : {2, 3, 8, 9, 17, 64, 201}) {
      SCOPED_TRACE(G);
      // As the program forms its grid: from the lowest effect by repeated steps.
      const std::size_t uG = static_cast<std::size_t>(G);
      std::vector<double> beta(uG), hbs(uG), mid(uG - 1);
      const double h = (lo < 0.0 ? 0.6 : 0.4) / (G - 1);
      beta[0] = lo;
      for (std::size_t g = 1; g < uG; ++g) beta[g] = beta[g - 1] + h;
      for (std::size_t g = 0; g < uG; ++g) hbs[g] = -0.5 * (beta[g] * beta[g]);
      for (std::size_t g = 0; g + 1 < uG; ++g) mid[g] = 0.5 * (beta[g] + beta[g + 1]);
      std::vector<double> f(static_cast<std::size_t>(grid_ratio_scratch_rows(G)) * kLanes);
      at_every_level([&](SimdLevel) {
        double bf[kLanes], est[kLanes], bf_x[kLanes], est_x[kLanes];
        grid_ratio_lanes(G, beta.data(), hbs.data(), mid.data(), 2.0 * G - 2.0, sw, q, false, f.data(), bf_x, est_x);
        grid_ratio_lanes(G, beta.data(), hbs.data(), mid.data(), 2.0 * G - 2.0, sw, q, true, f.data(), bf, est);
        // Where the exact path overflows or has nothing but underflows (0/0), the same.
        // The estimate is a mean of effect sizes: its tolerance is on their scale (0.3).
        const auto same = [](double got, double want, double scale) {
          if (!std::isfinite(want)) {
            EXPECT_EQ(std::isnan(got), std::isnan(want)) << got << " " << want;
            if (!std::isnan(want)) {
              EXPECT_EQ(got, want);
            }
            return;
          }
          EXPECT_NEAR(got, want, 1e-12 * (std::fabs(want) + scale)) << want;
        };
        for (int l = 0; l < kLanes; ++l) {
          SCOPED_TRACE(l);
          same(bf[l], bf_x[l], 0.0);
          same(est[l], est_x[l], 0.3);
        }
      });
    }
  }
}

// The vector exponential of -vectormath: within 4 units in the last place of std::exp
// over the range of the grid's exponents, exactly std::exp at the scalar level, and the
// edge values as std::exp has them.
TEST(VectorKernels, ExpManyIsCloseToTheScalarExponential) {
  korvane::rng::mt_state st = korvane::rng::mt_seeded(13);
  std::vector<double> x(1005);
  for (auto& v : x) v = 200.0 * (korvane::rng::mt_genrand_double3(st) - 0.75);
  x[0] = 0.0;
  x[1] = -800.0;
  x[2] = 800.0;
  x[3] = std::numeric_limits<double>::quiet_NaN();
  x[4] = -1e-300;
  expect_close_to_scalar("exp_many", exp_many, [](double v) { return std::exp(v); }, x);
}
