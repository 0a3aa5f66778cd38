// The update kernels leave their target distribution invariant: each test runs one
// kernel many times on a small problem whose target can be computed exactly (or by
// numerical integration in one dimension) and compares the chain's moments with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "base/simd.hpp"
#include "model/kernels.hpp"
#include "numerics/special.hpp"
#include "numerics/variates.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane;
using namespace korvane::model;
using korvane::numerics::kLanes;

namespace {

rng::mt_state seeded(int seed) { return korvane::rng::mt_seeded(seed); }

// Mean of a density known up to a constant on [lo, hi], by the midpoint rule; with
// `about` given, its second moment about that point instead.
double density_mean(const std::function<double(double)>& logf, double lo, double hi, int n = 200000,
                    double about = std::numeric_limits<double>::quiet_NaN()) {
  double mx = -1e300;
  const double h = (hi - lo) / n;
  for (int k = 0; k < n; ++k) mx = std::max(mx, logf(lo + (k + 0.5) * h));
  double z = 0, m = 0;
  for (int k = 0; k < n; ++k) {
    const double x = lo + (k + 0.5) * h;
    const double w = std::exp(logf(x) - mx);
    z += w;
    m += std::isnan(about) ? w * x : w * (x - about) * (x - about);
  }
  return m / z;
}

// Number of 32-bit words the stream moved on between two copies.
long words_between(rng::mt_state before, const rng::mt_state& after) {
  for (long k = 0; k < 100000; ++k) {
    if (before.i == after.i && before.state == after.state) return k;
    rng::mt_genrand_int32(before);
  }
  return -1;
}

}  // namespace

TEST(UpdateY, LeavesTheLatentCountPosteriorInvariant) {
  const int n = 10, yr = 3, nr = 8, ymin = 1, ymax = 9;
  const double p = 0.4;
  for (int d : {1, 2, 4}) {
    auto st = seeded(11 + d);
    std::vector<double> target(n + 1, 0.0), freq(n + 1, 0.0);
    double z = 0;
    for (int x = ymin; x <= ymax; ++x) {
      const double f = static_cast<double>(x) / n;
      target[x] = std::exp(numerics::log_binomial_coef(n, x) + x * std::log(p) + (n - x) * std::log(1 - p) +
                           yr * std::log(f) + (nr - yr) * std::log(1 - f));
      z += target[x];
    }
    int y = 5;
    const int iters = 400000;
    for (int it = 0; it < iters; ++it) {
      update_y(st, y, n, yr, nr, ymin, ymax, p, d);
      ASSERT_GE(y, ymin);
      ASSERT_LE(y, ymax);
      freq[y] += 1.0 / iters;
    }
    for (int x = ymin; x <= ymax; ++x) EXPECT_NEAR(freq[x], target[x] / z, 0.006) << "d=" << d << " x=" << x;
  }
}

TEST(UpdateY, ZeroWidthNeverMovesAndDrawsOnce) {
  auto st = seeded(3);
  auto before = st;
  int y = 4;
  EXPECT_EQ(update_y(st, y, 10, 3, 8, 1, 9, 0.4, 0), 0);
  EXPECT_EQ(y, 4);
  EXPECT_EQ(words_between(before, st), 2);
}

TEST(UpdatePi, LeavesTheAncestralFrequencyPosteriorInvariant) {
  const int J = 2;
  const double p[J] = {0.3, 0.55}, mu[J] = {0, 0};
  const double lda[J * J] = {8.0, -2.0, -2.0, 6.0};
  const double ab[2] = {0.8, 1.3};
  const int r1 = 3, r2 = 5;
  auto logf = [&](double pi) {
    const double s = std::sqrt(pi * (1 - pi));
    const double a0 = (p[0] - pi) / s, a1 = (p[1] - pi) / s;
    const double q = a0 * (lda[0] * a0 + lda[2] * a1) + a1 * (lda[1] * a0 + lda[3] * a1);
    return (ab[0] + r1 - 1) * std::log(pi) + (ab[1] + r2 - 1) * std::log(1 - pi) - (J / 2.0) * std::log(pi * (1 - pi)) -
           0.5 * q;
  };
  const double want = density_mean(logf, 1e-4, 0.9999);
  for (double delta : {0.05, 0.5}) {
    auto st = seeded(7);
    double pi = 0.5, lpi[2] = {std::log(0.5), std::log(0.5)};
    double a[J], ap[J], work[J];
    for (int j = 0; j < J; ++j) a[j] = (p[j] - pi) / std::sqrt(pi * (1 - pi));
    double sum = 0;
    const int iters = 300000;
    for (int it = 0; it < iters; ++it) {
      const double qf = quad_form(J, lda, a, work);
      update_pi(st, J, pi, lpi, p, a, mu, lda, ab, r1, r2, delta, qf, ap, work);
      sum += pi;
    }
    EXPECT_NEAR(sum / iters, want, 0.004) << "delta=" << delta;
    EXPECT_DOUBLE_EQ(lpi[0], std::log(pi));
  }
}

TEST(UpdatePi, AlwaysTwoUniforms) {
  auto st = seeded(5);
  const double p[2] = {0.3, 0.6}, mu[2] = {0, 0}, lda[4] = {1, 0, 0, 1}, ab[2] = {1, 1};
  double a[2] = {0, 0}, ap[2], work[2], pi = 0.45, lpi[2] = {std::log(0.45), std::log(0.55)};
  for (int k = 0; k < 50; ++k) {
    auto before = st;
    update_pi(st, 2, pi, lpi, p, a, mu, lda, ab, 0, 0, 0.3, quad_form(2, lda, a, work), ap, work);
    ASSERT_EQ(words_between(before, st), 4);
  }
}

TEST(UpdateAlphaVect, OnePopulationTargetsPriorTimesBinomial) {
  // J = 1: a scalar random walk; target exp(-alpha^2/(2 omega)) p^y (1-p)^(n-y) on [0,1].
  const double omega = 0.3, pi = 0.4, s = std::sqrt(pi * (1 - pi));
  const int y = 7, n = 20;
  auto logf = [&](double p) {
    const double a = (p - pi) / s;
    return -0.5 * a * a / omega + y * std::log(p) + (n - y) * std::log(1 - p);
  };
  const double want = density_mean(logf, 1e-9, 1 - 1e-9);
  auto st = seeded(9);
  const double lda = 1 / omega, c = std::sqrt(omega), mu = 0;
  double p = 0.4, a = 0, lp = std::log(p), l1p = std::log(1 - p), qf;
  double z, pp, ap, work, lz;
  unsigned char known;
  const MarkerFreqs m{&y, &n, &p, &a, &lp, &l1p};
  const VectScratch w{&z, &pp, &ap, &work, &lz, &known};
  double sum = 0;
  const int iters = 300000;
  for (int it = 0; it < iters; ++it) {
    update_alpha_vect(st, 1, m, pi, &mu, 0.4, &lda, &c, qf, w);
    sum += p;
    ASSERT_DOUBLE_EQ(a, (p - pi) / s);
    ASSERT_DOUBLE_EQ(lp, std::log(p));
    ASSERT_DOUBLE_EQ(qf, a * a * lda);
  }
  EXPECT_NEAR(sum / iters, want, 0.003);
}

TEST(UpdateAlphaVect, EarlyRejectionDrawsNoUniform) {
  // A proposal outside the support of a population with 0 < y < n is rejected after the
  // normals of the proposal, without the acceptance uniform.
  auto st = seeded(21);
  const int y[2] = {5, 0}, n[2] = {10, 0};
  const double lda[4] = {1, 0, 0, 1}, c[4] = {1, 0, 0, 1}, mu[2] = {0, 0};
  double p[2] = {0.999, 0.5}, a[2] = {1.0, 0.0}, lp[2] = {std::log(0.999), std::log(0.5)},
         l1p[2] = {std::log(0.001), std::log(0.5)}, qf;
  double z[2], pp[2], ap[2], work[2], lz[2];
  unsigned char known[2];
  const MarkerFreqs m{y, n, p, a, lp, l1p};
  const VectScratch w{z, pp, ap, work, lz, known};
  int rejected_early = 0;
  for (int k = 0; k < 200; ++k) {
    auto before = st;
    auto replay = st;
    numerics::random_normal(replay);
    numerics::random_normal(replay);
    const int acc = update_alpha_vect(st, 2, m, 0.5, mu, 2.0, lda, c, qf, w);
    const long used = words_between(before, st);
    const long normals = words_between(before, replay);
    ASSERT_TRUE(used == normals || used == normals + 2);
    if (used == normals) {
      EXPECT_EQ(acc, 0);
      ++rejected_early;
    }
  }
  EXPECT_GT(rejected_early, 50);
}

TEST(UpdateAlpha, TargetsConditionalPriorTimesBinomial) {
  const double pi = 0.35, s = std::sqrt(pi * (1 - pi)), m = 0.2, v = 0.5;
  const int y = 3, n = 12;
  auto logf = [&](double a) {
    const double p = pi + s * a;
    if (p <= 0 || p >= 1) return -1e300;
    return -0.5 * (a - m) * (a - m) / v + y * std::log(p) + (n - y) * std::log(1 - p);
  };
  const double want = density_mean(logf, -pi / s, (1 - pi) / s);
  auto st = seeded(13);
  double p = pi, a = 0, lp = std::log(p), l1p = std::log(1 - p), sum = 0;
  const int iters = 300000;
  for (int it = 0; it < iters; ++it) {
    update_alpha(st, y, n, p, a, lp, l1p, pi, 0.0, m, v, 1.0);
    sum += a;
  }
  EXPECT_NEAR(sum / iters, want, 0.01);
}

TEST(UpdateNichc, TargetsTheDriftPosterior) {
  const int nsnp = 10;
  const double S = 3.0;
  auto logf = [&](double c) { return -0.5 * nsnp * std::log(c) - S / (2 * c); };
  const double want = density_mean(logf, 1e-5, 1.0);
  for (double delta : {0.05, 0.6}) {
    auto st = seeded(17);
    double c = 0.5, sum = 0;
    const int iters = 300000;
    for (int it = 0; it < iters; ++it) {
      update_nichc(st, nsnp, c, S, delta);
      ASSERT_GT(c, 1e-5);
      ASSERT_LE(c, 1.0);
      sum += c;
    }
    EXPECT_NEAR(sum / iters, want, 0.004) << "delta=" << delta;
  }
}

TEST(BetaPiParams, MetropolisAndSliceAgreeOnTheMeanOfMu) {
  // Both kernels target the Beta parameters of a set of ancestral frequencies; their
  // priors on phi differ, but with many markers the posterior of mu = a/(a+b) is
  // dominated by the data.
  std::vector<double> pi;
  {
    auto g = seeded(99);
    for (int i = 0; i < 400; ++i) pi.push_back(std::min(0.999, std::max(0.001, numerics::random_beta(2.0, 5.0, g))));
  }
  double s1 = 0, s2 = 0;
  for (double x : pi) s1 += std::log(x);
  for (double x : pi) s2 += std::log(1 - x);
  auto st = seeded(3);
  double ab[2] = {1, 1}, lg[3] = {numerics::gamma_log(2.0), 0.0, 0.0};
  double mh = 0, sl = 0;
  int am, ap;
  const int iters = 20000, burn = 2000;
  for (int it = 0; it < iters + burn; ++it) {
    update_beta_pi_params(st, ab, static_cast<int>(pi.size()), s1, s2, lg, 0.05, 0.3, am, ap);
    if (it >= burn) mh += ab[0] / (ab[0] + ab[1]);
    ASSERT_NEAR(lg[0], numerics::gamma_log(ab[0] + ab[1]), 1e-9);
  }
  double sb[2] = {1, 1};
  for (int it = 0; it < iters + burn; ++it) {
    slc_mubetapar(st, sb, static_cast<int>(pi.size()), pi.data());
    if (it >= burn) sl += sb[0] / (sb[0] + sb[1]);
    ASSERT_GT(sb[0] + sb[1], 1e-6);
    ASSERT_LT(sb[0] + sb[1], 100.0);
  }
  EXPECT_NEAR(mh / iters, sl / iters, 0.01);
  EXPECT_NEAR(mh / iters, 2.0 / 7.0, 0.03);
}

TEST(UpdateY, TabledTermsGiveTheSameChain) {
  const PoolTable t = make_pool_table(30);
  auto a = seeded(41), b = seeded(41);
  int ya = 12, yb = 12;
  for (int it = 0; it < 20000; ++it) {
    const int ra = update_y(a, ya, t, 9, 25, 1, 29, 0.37, 3);
    const int rb = update_y(b, yb, 30, 9, 25, 1, 29, 0.37, 3);
    ASSERT_EQ(ra, rb);
    ASSERT_EQ(ya, yb);
  }
}

TEST(UpdateY, WideWindowsNeverLeaveTheAdmissibleRange) {
  // Widths may grow to the pool size; reflecting such a window at the lower bound can
  // overshoot the upper one (from y = 1 with d = 12 a proposal may reach 13). Such a
  // count is impossible and must be rejected, whatever the prior favours.
  const int n = 12, yr = 8, nr = 9, ymin = 1, ymax = 11;
  const PoolTable t = make_pool_table(n);
  auto st = seeded(77);
  int moved = 0;
  for (int it = 0; it < 20000; ++it) {
    int y = 1;
    moved += update_y(st, y, t, yr, nr, ymin, ymax, 0.9, n);
    ASSERT_GE(y, ymin);
    ASSERT_LE(y, ymax);
  }
  EXPECT_GT(moved, 1000);
}

TEST(UpdateAlphaIndseq, TargetsConditionalPriorTimesGenotypeLikelihoods) {
  // Four individuals' genotype likelihoods (AA, Aa, aa); the deviation's target is its
  // conditional normal times the likelihood of the frequency pi + mu + s a, the frequency
  // kept within [1e-8, 1 - 1e-8] for the likelihood. The one-marker kernel, and the block
  // kernel (five markers of a block, each its own chain) on the exact and the
  // vector-math path.
  const double gl[12] = {0.8, 0.15, 0.05, 0.1, 0.7, 0.2, 0.05, 0.25, 0.7, 0.6, 0.3, 0.1};
  const double pi = 0.4, mu = 0.03, s = std::sqrt(pi * (1 - pi));
  auto loglike = [&](double p) {
    const double q = std::min(std::max(p, 1e-8), 1 - 1e-8);
    double l = 0;
    for (int o = 0; o < 4; ++o)
      l += std::log(gl[3 * o] * q * q + gl[3 * o + 1] * 2 * q * (1 - q) + gl[3 * o + 2] * (1 - q) * (1 - q));
    return l;
  };
  struct Case {
    double m, v, delta;
  } cases[] = {{0.1, 0.5, 1.0}, {-0.8, 0.2, 0.4}, {0.5, 2.0, 3.0}};
  enum Path { kOne, kLanesExact, kLanesVectorMath };
  constexpr int n = 5;
  for (const Path path : {kOne, kLanesExact, kLanesVectorMath}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "path " << path << " m " << c.m << " v " << c.v);
      auto logf = [&](double a) { return -0.5 * (a - c.m) * (a - c.m) / c.v + loglike(pi + mu + s * a); };
      const double lo = c.m - 12 * std::sqrt(c.v), hi = c.m + 12 * std::sqrt(c.v);
      const double want = density_mean(logf, lo, hi);
      const double var = density_mean(logf, lo, hi, 200000, want);
      auto st = seeded(71);
      const int chains = path == kOne ? 1 : n;
      std::vector<double> a(chains, c.m), p(chains, pi + mu + s * c.m), like(chains, loglike(pi + mu + s * c.m));
      std::vector<double> lp(chains, std::log(p[0])), l1p(chains, std::log(1 - p[0]));
      IndseqLanes b{};
      std::vector<double> work(kLanes * 4), P(3 * 4 * kLanes);
      for (std::size_t k = 0; k < P.size(); ++k) P[k] = gl[k / kLanes];  // every lane the same individuals
      double sum = 0, sum2 = 0;
      const int iters = path == kOne ? 300000 : 300000 / n;
      for (int it = 0; it < iters; ++it) {
        if (path == kOne) {
          update_alpha_indseq(st, gl, 4, like[0], p[0], a[0], lp[0], l1p[0], pi, mu, c.m, c.v, c.delta);
        } else {
          for (int l = 0; l < n; ++l)
            b.a[l] = a[l], b.like[l] = like[l], b.pi[l] = pi, b.mu[l] = mu, b.m[l] = c.m, b.delta[l] = c.delta;
          update_alpha_indseq_lanes(st, n, P.data(), 4, c.v, b, work.data(), path == kLanesVectorMath);
          for (int l = 0; l < n; ++l) {
            if (!b.acc[l]) continue;
            a[l] = b.a[l], like[l] = b.like[l], p[l] = b.p[l], lp[l] = b.lp[l], l1p[l] = b.l1p[l];
          }
        }
        for (int l = 0; l < chains; ++l) {
          sum += a[l];
          sum2 += a[l] * a[l];
        }
        if (it % 1000 == 0) {
          for (int l = 0; l < chains; ++l) {
            ASSERT_DOUBLE_EQ(p[l], pi + mu + s * a[l]);
            ASSERT_NEAR(like[l], loglike(p[l]), 1e-12);
            if (p[l] > 0 && p[l] < 1) {
              ASSERT_NEAR(l1p[l], std::log(1 - p[l]), 1e-12);
            }
          }
        }
      }
      const double draws = static_cast<double>(iters) * chains;
      const double mean = sum / draws;
      EXPECT_NEAR(mean, want, 0.03 * std::sqrt(var));
      EXPECT_NEAR((sum2 / draws - mean * mean) / var, 1.0, 0.05);
    }
  }
}

// On the exact path the block kernel is the one-marker kernel lane by lane: the same
// draws in marker order and the same bits, at every vector level, for full and partial
// blocks, populations of one to many individuals and proposals beyond 0 and 1.
TEST(UpdateAlphaIndseq, BlockKernelIsTheOneMarkerKernelOnTheExactPath) {
  auto gen = seeded(5);
  const auto U = [&] { return rng::mt_genrand_double3(gen); };
  const base::SimdLevel saved = base::simd_level();
  for (const int nind : {1, 3, 11}) {
    // Lane l's marker: its individuals' triplets one after the other at G[l], as the
    // one-marker kernel takes them, and lane by lane in P, as the block kernel does.
    std::vector<std::vector<double>> G(kLanes, std::vector<double>(3 * static_cast<std::size_t>(nind)));
    std::vector<double> P(3 * static_cast<std::size_t>(nind) * kLanes);
    for (int l = 0; l < kLanes; ++l)
      for (int r = 0; r < nind; ++r) {
        const double x = U(), y = U() * (1 - x);
        const double g[3] = {x, y, 1 - x - y};
        for (int c = 0; c < 3; ++c) {
          G[static_cast<std::size_t>(l)][static_cast<std::size_t>(3 * r + c)] = g[c];
          P[static_cast<std::size_t>((3 * r + c) * kLanes + l)] = g[c];
        }
      }
    for (const int n : {kLanes, 3}) {
      IndseqLanes in{};
      for (int l = 0; l < n; ++l) {
        in.a[l] = 4 * (U() - 0.5), in.like[l] = -3 * U() * nind, in.pi[l] = 0.01 + 0.98 * U();
        in.mu[l] = 0.1 * (U() - 0.5), in.m[l] = U() - 0.5, in.delta[l] = 6 * U();
      }
      for (const base::SimdLevel level : {base::SimdLevel::scalar, base::SimdLevel::avx2, base::SimdLevel::avx512}) {
        if (base::set_simd_level(level) != level) continue;
        SCOPED_TRACE(testing::Message() << base::simd_level_name(level) << " nind " << nind << " n " << n);
        for (int seed = 1; seed <= 40; ++seed) {
          auto st1 = seeded(seed), st2 = seeded(seed);
          IndseqLanes b = in;
          std::vector<double> work(static_cast<std::size_t>(kLanes) * nind);
          const double v = 0.05 + U();
          update_alpha_indseq_lanes(st2, n, P.data(), nind, v, b, work.data(), false);
          for (int l = 0; l < n; ++l) {
            double like = in.like[l], p = -1, a = in.a[l], lp = 0, l1p = 0;
            const int acc = update_alpha_indseq(st1, G[static_cast<std::size_t>(l)].data(), nind, like, p, a, lp, l1p,
                                                in.pi[l], in.mu[l], in.m[l], v, in.delta[l]);
            ASSERT_EQ(b.acc[l], acc) << "lane " << l;
            if (!acc) continue;
            EXPECT_EQ(b.like[l], like);
            EXPECT_EQ(b.p[l], p);
            EXPECT_EQ(b.a[l], a);
            EXPECT_EQ(std::isnan(b.lp[l]) ? 1.0 : b.lp[l], std::isnan(lp) ? 1.0 : lp);
            EXPECT_EQ(std::isnan(b.l1p[l]) ? 1.0 : b.l1p[l], std::isnan(l1p) ? 1.0 : l1p);
          }
          EXPECT_EQ(words_between(st1, st2), 0);
        }
      }
    }
  }
  base::set_simd_level(saved);
}
