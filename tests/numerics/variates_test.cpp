#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <vector>

#include "base/simd.hpp"
#include "base/stop.hpp"
#include "numerics/special.hpp"
#include "numerics/variates.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane::numerics;
using korvane::rng::mt_genrand_double3;
using korvane::rng::mt_state;

namespace {

mt_state make_stream(int seed) { return korvane::rng::mt_seeded(seed); }

// Number of uniforms that take `before` to `after`, or -1 beyond `cap`.
int uniforms_between(const mt_state& before, const mt_state& after, int cap = 10000) {
  mt_state probe = before;
  for (int k = 0; k <= cap; ++k) {
    if (probe.i == after.i && probe.state == after.state) return k;
    (void)mt_genrand_double3(probe);
  }
  return -1;
}

struct Moments {
  double mean = 0, var = 0;
};

Moments moments(const std::vector<double>& x) {
  Moments m;
  for (double v : x) m.mean += v;
  m.mean /= static_cast<double>(x.size());
  for (double v : x) m.var += (v - m.mean) * (v - m.mean);
  m.var /= static_cast<double>(x.size() - 1);
  return m;
}

// Kolmogorov-Smirnov statistic sqrt(N) * sup |F_N - F|; above 1.95 has probability
// about 0.001 under the null.
double ks_statistic(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double f = cdf(x[k]);
    d = std::max({d, std::fabs(f - static_cast<double>(k) / n),
                  std::fabs(static_cast<double>(k + 1) / n - f)});
  }
  return std::sqrt(n) * d;
}

// Pearson chi-square p-value of integer draws against pmf(0..n), pooling neighbouring
// values until every bin expects at least 20.
double chi2_pvalue(const std::vector<int>& draws, int n, const std::function<double(int)>& pmf) {
  const double total = static_cast<double>(draws.size());
  std::vector<int> count(static_cast<std::size_t>(n) + 1, 0);
  for (int d : draws) ++count[static_cast<std::size_t>(d)];
  std::vector<double> expected, observed;
  double e = 0.0, o = 0.0;
  for (int k = 0; k <= n; ++k) {
    e += total * pmf(k);
    o += count[static_cast<std::size_t>(k)];
    if (e >= 20.0) {
      expected.push_back(e);
      observed.push_back(o);
      e = o = 0.0;
    }
  }
  expected.back() += e;
  observed.back() += o;
  double stat = 0.0;
  for (std::size_t b = 0; b < expected.size(); ++b)
    stat += (observed[b] - expected[b]) * (observed[b] - expected[b]) / expected[b];
  const double df = static_cast<double>(expected.size()) - 1.0;
  return 1.0 - gamma_inc(df / 2.0, stat / 2.0);
}

double binomial_pmf(int n, double p, int k) {
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                  k * std::log(p) + (n - k) * std::log1p(-p));
}

template <class F>
void expect_stop(F f, const char* line) {
  try {
    f();
    FAIL() << "no stop";
  } catch (const korvane::Stop& s) {
    EXPECT_EQ(s.lines, std::vector<std::string>{line});
    EXPECT_EQ(s.status, korvane::kRefusal);
    EXPECT_FALSE(s.to_stderr);
  }
}

}  // namespace

TEST(RandomNormal, DistributionAndDrawOrder) {
  mt_state st = make_stream(5001);
  const int n = 200000;
  std::vector<double> x(n);
  long uniforms = 0;
  for (int k = 0; k < n; ++k) {
    const mt_state before = st;
    x[static_cast<std::size_t>(k)] = random_normal(st);
    if (k < 2000) {
      // Whole trials of two uniforms; the accepted pair is (u, v) in that order and the
      // deviate is their ratio.
      const int used = uniforms_between(before, st);
      ASSERT_TRUE(used >= 2 && used % 2 == 0) << used;
      uniforms += used;
      mt_state replay = before;
      for (int j = 0; j < used - 2; ++j) (void)mt_genrand_double3(replay);
      const double u = mt_genrand_double3(replay);
      const double v = 1.7156 * (mt_genrand_double3(replay) - 0.5);
      EXPECT_EQ(x[static_cast<std::size_t>(k)], v / u);
    }
  }
  // Leva's method takes about 1.37 trials, 2.74 uniforms, per deviate.
  EXPECT_NEAR(static_cast<double>(uniforms) / 2000.0, 2.738, 0.06);
  const Moments m = moments(x);
  EXPECT_NEAR(m.mean, 0.0, 5 * std::sqrt(1.0 / n));
  EXPECT_NEAR(m.var, 1.0, 5 * std::sqrt(2.0 / n));
  EXPECT_LT(ks_statistic(x, [](double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }), 1.95);
}

TEST(RandomGamma, ShapesAboveAndBelowOne) {
  struct Case {
    double s;
    bool small;  // random_gamma2 for 0 < s < 1
  } cases[] = {{1.0, false}, {4.5, false}, {37.0, false}, {0.5, true}, {0.2, true}, {0.93, true}};
  mt_state st = make_stream(77);
  const int n = 60000;
  for (const auto& c : cases) {
    std::vector<double> x(n);
    for (auto& v : x) v = c.small ? random_gamma2(c.s, st) : random_gamma1(c.s, st);
    const Moments m = moments(x);
    EXPECT_NEAR(m.mean, c.s, 5 * std::sqrt(c.s / n)) << c.s;
    EXPECT_NEAR(m.var, c.s, 6 * std::sqrt((6.0 * c.s + 2.0 * c.s * c.s) / n)) << c.s;
    EXPECT_LT(ks_statistic(x, [&](double t) { return t <= 0 ? 0.0 : gamma_inc(c.s, t); }), 1.95)
        << c.s;
    EXPECT_GE(*std::min_element(x.begin(), x.end()), 0.0);
  }
}

TEST(RandomGamma, UniformsPerDraw) {
  mt_state st = make_stream(9);
  for (int k = 0; k < 500; ++k) {
    mt_state before = st;
    (void)random_gamma1(2.5, st);
    // At least one normal (two uniforms) and the acceptance uniform.
    EXPECT_GE(uniforms_between(before, st), 3);
    before = st;
    (void)random_gamma2(0.5, st);
    const int used = uniforms_between(before, st);
    EXPECT_TRUE(used >= 2 && used % 2 == 0) << used;
  }
}

TEST(RandomGamma2, ShapeOutsideRangeStops) {
  mt_state st = make_stream(1);
  for (double s : {1.0, 0.0, -0.5, 3.0})
    expect_stop([&] { (void)random_gamma2(s, st); },
                " SHAPE PARAMETER VALUE OUTSIDE PERMITTED RANGE");
  expect_stop([&] { (void)random_gamma2(1e-310, st); }, " SHAPE PARAMETER VALUE TOO SMALL");
}

TEST(RandomBeta, BothBranchesMatchDistribution) {
  struct Case {
    double a, b;
    std::function<double(double)> cdf;
  } cases[] = {
      // smaller shape above 1
      {2, 5, [](double x) { return 1 - std::pow(1 - x, 6) - 6 * x * std::pow(1 - x, 5); }},
      {5, 2, [](double x) { return std::pow(x, 6) + 6 * std::pow(x, 5) * (1 - x); }},
      {3, 3, [](double x) { return x * x * x * (10 - 15 * x + 6 * x * x); }},
      // smaller shape at or below 1
      {1, 1, [](double x) { return x; }},
      {0.5, 0.5, [](double x) { return 2 / M_PI * std::asin(std::sqrt(x)); }},
      {0.3, 1, [](double x) { return std::pow(x, 0.3); }},
      {1, 0.3, [](double x) { return 1 - std::pow(1 - x, 0.3); }},
      {3, 1, [](double x) { return x * x * x; }},
      {1, 2.5, [](double x) { return 1 - std::pow(1 - x, 2.5); }},
  };
  mt_state st = make_stream(31);
  const int n = 40000;
  for (const auto& c : cases) {
    std::vector<double> x(n);
    for (auto& v : x) v = random_beta(c.a, c.b, st);
    const double mean = c.a / (c.a + c.b);
    const double var = c.a * c.b / ((c.a + c.b) * (c.a + c.b) * (c.a + c.b + 1));
    const Moments m = moments(x);
    EXPECT_NEAR(m.mean, mean, 5 * std::sqrt(var / n)) << c.a << "," << c.b;
    EXPECT_NEAR(m.var, var, 0.05 * var) << c.a << "," << c.b;
    EXPECT_LT(ks_statistic(x, c.cdf), 1.95) << c.a << "," << c.b;
    EXPECT_GE(*std::min_element(x.begin(), x.end()), 0.0);
    EXPECT_LE(*std::max_element(x.begin(), x.end()), 1.0);
  }
}

TEST(RandomBeta, SwappedShapesMirrorAndTwoUniformsPerTrial) {
  mt_state st = make_stream(4242);
  for (int k = 0; k < 300; ++k) {
    for (auto [a, b] : {std::pair{2.0, 5.0}, std::pair{0.4, 0.9}}) {
      mt_state st2 = st;
      const mt_state before = st;
      const double x = random_beta(a, b, st);
      const double y = random_beta(b, a, st2);
      EXPECT_EQ(x, 1.0 - y);
      const int used = uniforms_between(before, st);
      EXPECT_TRUE(used >= 2 && used % 2 == 0) << used;
      EXPECT_EQ(uniforms_between(before, st2), used);
    }
  }
}

// With a very small second shape the log-logistic envelope leaves a sliver of the
// unit interval (r >= t) that yields exactly 1.
TEST(RandomBeta, TinyShapeReachesOne) {
  mt_state st = make_stream(8);
  const int n = 40000;
  int ones = 0;
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double x = random_beta(0.5, 0.01, st);
    ones += x == 1.0;
    sum += x;
  }
  EXPECT_GT(ones, 0);
  EXPECT_NEAR(sum / n, 0.5 / 0.51, 0.002);
}

TEST(RandomBeta, NonPositiveShapeStops) {
  mt_state st = make_stream(1);
  for (const auto& ab : {std::pair{0.0, 1.0}, std::pair{1.0, 0.0}, std::pair{-1.0, 2.0}})
    expect_stop([&] { (void)random_beta(ab.first, ab.second, st); }, " IMPERMISSIBLE SHAPE PARAMETER VALUE(S)");
}

// Inversion (mean up to 30): one uniform per draw, and the count is the quantile of that
// uniform under the binomial distribution function.
TEST(RandomBinomial, InversionIsTheQuantileOfOneUniform) {
  struct Case {
    int n;
    double p;
  } cases[] = {{1, 0.5}, {10, 0.3}, {60, 0.5}, {100, 0.3}, {1000, 0.02}, {45, 0.9}, {7, 0.75}};
  mt_state st = make_stream(2024);
  for (const auto& c : cases) {
    const double p = std::min(c.p, 1 - c.p);
    std::vector<double> cdf(static_cast<std::size_t>(c.n) + 1);
    double acc = 0.0;
    for (int k = 0; k <= c.n; ++k) cdf[static_cast<std::size_t>(k)] = acc += binomial_pmf(c.n, p, k);
    for (int d = 0; d < 3000; ++d) {
      mt_state replay = st;
      const int got = random_binomial2(c.n, c.p, st);
      ASSERT_EQ(uniforms_between(replay, st, 2), 1);
      const double u = mt_genrand_double3(replay);
      const auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
      if (it != cdf.end() && std::fabs(*it - u) < 1e-9) continue;  // too close to call
      int want = static_cast<int>(it - cdf.begin());
      if (c.p > 0.5) want = c.n - want;
      ASSERT_EQ(got, want) << "n=" << c.n << " p=" << c.p << " u=" << u;
    }
  }
}

TEST(RandomBinomial, DegenerateCases) {
  mt_state st = make_stream(3);
  struct Case {
    int n;
    double p;
    int want;
  } cases[] = {{0, 0.3, 0}, {25, 0.0, 0}, {25, 1.0, 25}, {100000, 0.0, 0}, {100000, 1.0, 100000}};
  for (const auto& c : cases) {
    const mt_state before = st;
    EXPECT_EQ(random_binomial2(c.n, c.p, st), c.want);
    EXPECT_EQ(uniforms_between(before, st), 1);
  }
}

// BTPE (mean above 30): all regions, the squeeze and the final Stirling test are visited
// for the larger n. pp > 0.5 is the reflection of 1 - pp drawn from the same uniforms.
TEST(RandomBinomial, BtpeDistributionAndReflection) {
  struct Case {
    int n;
    double p;
  } cases[] = {{70, 0.5}, {200, 0.25}, {200, 0.75}, {2000, 0.4}, {100000, 0.001}, {5000, 0.9}};
  mt_state st = make_stream(6061);
  const int draws = 60000;
  for (const auto& c : cases) {
    std::vector<int> x(draws);
    std::vector<double> xd(draws);
    for (int d = 0; d < draws; ++d) {
      if (d < 300) {
        const mt_state before = st;
        mt_state mirror = st;
        x[static_cast<std::size_t>(d)] = random_binomial2(c.n, c.p, st);
        const int used = uniforms_between(before, st);
        ASSERT_TRUE(used >= 2 && used % 2 == 0) << used;
        if (c.p == 0.75 || c.p == 0.25) {  // 1 - p exact: the two draws mirror
          EXPECT_EQ(random_binomial2(c.n, 1.0 - c.p, mirror), c.n - x[static_cast<std::size_t>(d)]);
        }
      } else {
        x[static_cast<std::size_t>(d)] = random_binomial2(c.n, c.p, st);
      }
      xd[static_cast<std::size_t>(d)] = x[static_cast<std::size_t>(d)];
    }
    const double mean = c.n * c.p, var = c.n * c.p * (1 - c.p);
    const Moments m = moments(xd);
    EXPECT_NEAR(m.mean, mean, 5 * std::sqrt(var / draws)) << c.n << " " << c.p;
    EXPECT_NEAR(m.var, var, 0.05 * var) << c.n << " " << c.p;
    EXPECT_GT(chi2_pvalue(x, c.n, [&](int k) { return binomial_pmf(c.n, c.p, k); }), 1e-3)
        << c.n << " " << c.p;
  }
}

// Very large counts: deviations beyond 46340 from the mode, whose square does not fit in
// 32 bits, still get the right acceptance.
TEST(RandomBinomial, HugeCountKeepsTails) {
  mt_state st = make_stream(99);
  const int n = 2000000000;
  const int draws = 20000;
  const double sd = std::sqrt(n * 0.25);
  int beyond = 0;
  double sum2 = 0.0;
  for (int d = 0; d < draws; ++d) {
    const double z = (random_binomial2(n, 0.5, st) - n * 0.5) / sd;
    beyond += std::fabs(z) > 2.5;
    sum2 += z * z;
  }
  EXPECT_NEAR(sum2 / draws, 1.0, 0.05);
  // P(|Z| > 2.5) = 0.0124
  EXPECT_NEAR(beyond / static_cast<double>(draws), 0.0124, 0.004);
}

namespace {

// One BTPE trial decided by the exact probability ratio f(ix)/f(m) instead of the
// squeeze and Stirling shortcuts. Returns the accepted count or -1; a `margin` below 0
// marks a decision too close to call.
struct BtpeReference {
  int n;
  double p, q, npq, fm, p1, xm, xl, xr, c, xll, xlr, p2, p3, p4;
  int m;

  BtpeReference(int n_, double p_) : n(n_), p(p_), q(1 - p_) {
    const double ffm = n * p + p;
    m = static_cast<int>(ffm);
    fm = m;
    npq = n * p * q;
    p1 = static_cast<int>(2.195 * std::sqrt(npq) - 4.6 * q) + 0.5;
    xm = fm + 0.5;
    xl = xm - p1;
    xr = xm + p1;
    c = 0.134 + 20.5 / (15.3 + fm);
    double al = (ffm - xl) / (ffm - xl * p);
    xll = al * (1 + 0.5 * al);
    al = (xr - ffm) / (xr * q);
    xlr = al * (1 + 0.5 * al);
    p2 = p1 * (1 + 2 * c);
    p3 = p2 + c / xll;
    p4 = p3 + c / xlr;
  }

  double log_ratio(int ix) const {
    return std::lgamma(m + 1.0) + std::lgamma(n - m + 1.0) - std::lgamma(ix + 1.0) -
           std::lgamma(n - ix + 1.0) + (ix - m) * std::log(p / q);
  }

  int trial(double u01, double v, double& margin) const {
    margin = 1.0;
    const double u = p4 * u01;
    int ix;
    if (u <= p1) return static_cast<int>(std::lround(xm - p1 * v + u));
    if (u <= p2) {
      const double x = xl + (u - p1) / c;
      v = v * c + 1 - std::fabs(xm - x) / p1;
      if (v > 1 || v <= 0) return -1;
      ix = static_cast<int>(std::lround(x));
    } else if (u <= p3) {
      ix = static_cast<int>(std::lround(xl + std::log(v) / xll));
      if (ix < 0) return -1;
      v = v * (u - p2) * xll;
    } else {
      ix = static_cast<int>(std::lround(xr - std::log(v) / xlr));
      if (ix > n) return -1;
      v = v * (u - p3) * xlr;
    }
    const double d = std::log(v) - log_ratio(ix);
    // The final bound adds all four Stirling corrections as published, so it overstates
    // the log ratio by up to 2/(12 (ix + 1)) + 2/(12 (n - ix + 1)): decisions inside that
    // band are not compared.
    margin = std::fabs(d) - (2.0 / (12.0 * (ix + 1)) + 2.0 / (12.0 * (n - ix + 1)));
    return d <= 0 ? ix : -1;
  }
};

}  // namespace

// Every draw, including those settled by the squeeze or the Stirling bound, takes the
// same decision as the exact ratio on the same uniforms.
TEST(RandomBinomial, BtpeDecisionsMatchExactRatio) {
  struct Case {
    int n;
    double p;
  } cases[] = {{200, 0.5}, {2000, 0.4}, {100000, 0.001}, {400, 0.1}};
  mt_state st = make_stream(515);
  for (const auto& c : cases) {
    const BtpeReference ref(c.n, c.p);
    int compared = 0;
    for (int d = 0; d < 50000; ++d) {
      mt_state replay = st;
      const int got = random_binomial2(c.n, c.p, st);
      int want = -1;
      bool sure = true;
      while (want < 0) {
        const double u = mt_genrand_double3(replay);
        const double v = mt_genrand_double3(replay);
        double margin;
        want = ref.trial(u, v, margin);
        sure = sure && margin > 1e-7;
      }
      if (!sure) continue;
      ++compared;
      ASSERT_EQ(got, want) << "n=" << c.n << " p=" << c.p << " draw " << d;
      ASSERT_TRUE(replay.i == st.i && replay.state == st.state) << "draw " << d;
    }
    EXPECT_GT(compared, 49000);
  }
}

// A fixed seed gives a fixed sequence of draws: any change to a routine's draw order or
// arithmetic shows here (values recorded from this implementation).
TEST(Variates, SeededSequenceIsPinned) {
  mt_state st = make_stream(5001);
  const double normal[] = {1.2900431513986161, -0.12506202829040061, 0.75156310379271307};
  const double gamma1[] = {1.5240477626534501, 2.8966782946942793, 0.90572360825058273};
  const double gamma2[] = {0.21973183226053236, 0.8348939035209062, 0.83525933596151181};
  const double beta25[] = {0.17578252549139717, 0.19188689256543445, 0.8650452621675383};
  const double beta55[] = {0.89646217829264774, 0.48458886596983497, 0.9694561707296363};
  const int bin_inv[] = {5, 5, 6}, bin_btpe[] = {206, 188, 195};
  for (double w : normal) EXPECT_EQ(random_normal(st), w);
  for (double w : gamma1) EXPECT_EQ(random_gamma1(2.5, st), w);
  for (double w : gamma2) EXPECT_EQ(random_gamma2(0.5, st), w);
  for (double w : beta25) EXPECT_EQ(random_beta(2, 5, st), w);
  for (double w : beta55) EXPECT_EQ(random_beta(0.5, 0.5, st), w);
  for (int w : bin_inv) EXPECT_EQ(random_binomial2(20, 0.3, st), w);
  for (int w : bin_btpe) EXPECT_EQ(random_binomial2(500, 0.4, st), w);
  EXPECT_EQ(mt_genrand_double3(st), 0.06592467014217529);
}

// The batch of normals must be n calls of random_normal at every vector level: the same
// numbers and the stream left at the same place, whatever the batch length and wherever
// the batch starts in the stream's block (single uniforms drawn between batches move the
// start, as the acceptance draws of the sweep do), over many block ends.
TEST(RandomNormals, EveryLevelMatchesOneCallPerNormal) {
  using korvane::base::SimdLevel;
  const SimdLevel saved = korvane::base::simd_level();
  for (const SimdLevel level : {SimdLevel::scalar, SimdLevel::avx2, SimdLevel::avx512}) {
    if (static_cast<int>(level) > static_cast<int>(korvane::base::simd_cpu_level())) {
      std::printf("RandomNormals: this processor has no %s; that level is not tested\n",
                  korvane::base::simd_level_name(level));
      continue;
    }
    ASSERT_EQ(korvane::base::set_simd_level(level), level);
    mt_state a = make_stream(77), b = make_stream(77);
    std::vector<double> batch(64);
    for (int round = 0; round < 3000; ++round) {
      const int n = 1 + round % 41;
      korvane::numerics::random_normals(a, batch.data(), n);
      for (int k = 0; k < n; ++k) {
        ASSERT_EQ(batch[static_cast<std::size_t>(k)], random_normal(b))
            << korvane::base::simd_level_name(level) << " round " << round << " normal " << k;
      }
      if (round % 3 != 0) {
        ASSERT_EQ(mt_genrand_double3(a), mt_genrand_double3(b));
      }
      if (round % 7 == 0) {
        ASSERT_EQ(korvane::rng::mt_genrand_int32(a), korvane::rng::mt_genrand_int32(b));
      }
    }
  }
  korvane::base::set_simd_level(saved);
}
