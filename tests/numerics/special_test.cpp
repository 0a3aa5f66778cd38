/*
 * Checks the log gamma, incomplete gamma, normal distribution and log binomial routines against
 * tabulated values, closed forms and their limits. Tolerances follow how each routine loses
 * accuracy: absolute near zero, relative for large values or small tails, and exact equality where
 * a fixed result is expected. Invalid input is tested too, and it is handled in three ways:
 * gamma_log returns a huge value, gamma_inc throws a Stop, and log_binomial_coef prints a line and
 * returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "base/stop.hpp"
#include "numerics/special.hpp"

using namespace korvane::numerics;

namespace {

// The largest finite double, which gamma_log returns for arguments outside its range. It is
// compared exactly.
constexpr double kHuge = 1.7976931348623157e308;

// The routine returns its result through the second argument. Starting from -1, which is no
// probability, exposes a call that leaves it unwritten.
double phi(double x) {
  double c = -1.0;
  normal_01_cdf(x, c);
  return c;
}

}  // namespace

// ln Gamma to double precision, computed once with 50-digit arithmetic. The points
// visit every range of the approximation, both sides of each breakpoint.
TEST(GammaLog, MatchesReferenceValues) {
  struct Case {
    double x, want;
  } cases[] = {
      {1e-300, 690.7755278982137},
      {1e-20, 46.051701859880914},
      {2e-16, 36.14821430734479},
      {1e-10, 23.025850929882736},
      {0.001, 6.907178885383853},
      {0.1, 2.252712651734206},
      {0.3, 1.0957979948180756},
      {0.5, 0.5723649429247001},
      {0.55, 0.48003085611112595},
      {0.6, 0.39823385806923495},
      {0.65, 0.32555218791990287},
      {0.6796875, 0.2862428123190013},
      {0.8, 0.15205967839983756},
      {0.9, 0.06637623973474295},
      {1.1, -0.049872441259839764},
      {1.2, -0.08537409000331583},
      {1.5, -0.12078223763524522},
      {1.6, -0.11259176569675577},
      {1.9, -0.03898427592308336},
      {2.1, 0.04543773854448518},
      {2.5, 0.2846828704729192},
      {3.0, 0.6931471805599453},
      {3.9, 1.6675803472417396},
      {4.0, 1.791759469228055},
      {4.5, 2.4537365708424423},
      {5.0, 3.1780538303479458},
      {7.3, 7.147892523022248},
      {10.0, 12.801827480081469},
      {11.99, 17.477885575426185},
      {12.0, 17.502307845873887},
      {12.5, 18.734347511936445},
      {20.0, 39.339884187199495},
      {33.3, 82.60372358165495},
      {100.0, 359.1342053695754},
      {10000.0, 82099.71749644238},
      {100000000.0, 1742068066.1038346},
      {1420000000.0, 28504970236.536583},
      {10000000000.0, 220258509288.81058},
      {1e+20, 4.505170185988091e+21},
      {4e+36, 3.3311743083562214e+38},
  };
  for (const auto& c : cases) {
    const double got = gamma_log(c.x);
    // The bound is absolute while the reference is below 1 in size, because ln Gamma passes
    // through zero at 1 and 2, and relative above that. At x = 100 it is 4e-16 * 359.13, about
    // 1.4e-13.
    EXPECT_NEAR(got, c.want, 4e-16 * std::fmax(1.0, std::fabs(c.want))) << "x=" << c.x;
  }
}

TEST(GammaLog, ExactValuesAndOutOfRange) {
  EXPECT_EQ(gamma_log(1.0), 0.0);
  EXPECT_EQ(gamma_log(2.0), 0.0);
  // Gamma(1/2) is sqrt(pi). Doubles near 0.57 lie 1.1e-16 apart, so this tolerance accepts only
  // the identical value.
  EXPECT_NEAR(gamma_log(0.5), std::log(std::sqrt(M_PI)), 1e-16);
  for (double x : {0.0, -1.0, -0.5, -1e300, 4.09e36, 1e300}) EXPECT_EQ(gamma_log(x), kHuge) << x;
  // Together with 4.09e36 above, this brackets the upper cutoff. The true value here is only about
  // 3.4e38, so the limit lies in the routine's range and not in the range of a double.
  EXPECT_LT(gamma_log(4.08e36), kHuge);
  // Near zero Gamma(x) behaves like 1/x. The next term, about 0.58 * x, is far too small to change
  // a result near 39.
  EXPECT_EQ(gamma_log(1e-17), -std::log(1e-17));
}

// Lower regularised incomplete gamma P(p, x), reference values with 50-digit
// arithmetic. Series (x < p or x <= 1) and continued fraction (x >= p, x > 1) branches.
TEST(GammaInc, MatchesReferenceValues) {
  struct Case {
    double p, x, want;
  } cases[] = {
      {0.5, 0.01, 0.1124629160182849},
      {0.5, 0.5, 0.6826894921370859},
      {0.5, 2.0, 0.9544997361036416},
      {0.5, 10.0, 0.999992255783569},
      {1.0, 0.3, 0.2591817793182821},
      {1.0, 5.0, 0.9932620530009145},
      {2.5, 0.8, 0.09875065549872636},
      {2.5, 1.2, 0.20852587940567532},
      {2.5, 6.0, 0.9652122194937581},
      {3.0, 2.0, 0.32332358381693654},
      {10.0, 3.0, 0.0011024881301154798},
      {10.0, 9.5, 0.4781739777627926},
      {10.0, 10.5, 0.6028674006491893},
      {10.0, 20.0, 0.9950045876916924},
      {50.0, 40.0, 0.07033506665939496},
      {50.0, 60.0, 0.9155933189063081},
      {50.0, 80.0, 0.9998692160234086},
      {200.0, 180.0, 0.07485803498415958},
      {200.0, 230.0, 0.9796688566711638},
      {999.0, 950.0, 0.05869785804510464},
      {999.0, 1050.0, 0.94491199374907},
      {0.01, 0.5, 0.9943732438060329},
      {25.0, 1.0, 2.4664231717319416e-26},
      {25.0, 0.999, 2.407807559449365e-26},
  };
  for (const auto& c : cases) {
    const double got = gamma_inc(c.p, c.x);
    // Both expansions stop at a 1e-7 step: the series is accurate relative to P, the
    // continued fraction relative to 1 - P.
    const bool series = c.x <= 1.0 || c.x < c.p;
    // For p = 10, x = 20 the fraction applies and the scale is 1 - 0.9950 = 0.0050, so the error
    // may reach about 2.5e-9. For p = 25, x = 1 the series applies and the scale is the tiny P
    // itself, so a result of 0 would fail.
    const double scale = series ? c.want : 1.0 - c.want;
    EXPECT_NEAR(got, c.want, 5e-7 * scale) << "p=" << c.p << " x=" << c.x;
  }
}

TEST(GammaInc, BranchesAndLimits) {
  // Shape 2000 is included so that x = 0 is also tried where the normal approximation is used.
  for (double p : {0.3, 1.0, 7.0, 2000.0}) EXPECT_EQ(gamma_inc(p, 0.0), 0.0) << p;
  EXPECT_EQ(gamma_inc(3.0, -1.0), 0.0);
  EXPECT_EQ(gamma_inc(5.0, 2e8), 1.0);
  // Exponential and chi-square(2) distribution functions.
  for (double x : {0.01, 0.5, 1.0, 2.0, 7.5, 30.0}) {
    EXPECT_NEAR(gamma_inc(1.0, x), 1.0 - std::exp(-x), 1e-7) << x;
    // Chi-square with 2 degrees of freedom has the distribution function P(1, x / 2).
    EXPECT_NEAR(gamma_inc(1.0, x / 2.0), 1.0 - std::exp(-x / 2.0), 1e-7) << x;
  }
  // Above a shape of 1000 the cube-root normal approximation takes over.
  for (double x : {1900.0, 2000.0, 2100.0}) {
    const double p = 2000.0;
    // The cube root of x / p is nearly normal with mean 1 - 1 / (9p) and variance 1 / (9p), and z
    // standardises it. At x = p = 2000, z is about 0.00745 and phi(z) about 0.50297.
    const double z = 3.0 * std::sqrt(p) * (std::cbrt(x / p) + 1.0 / (9.0 * p) - 1.0);
    EXPECT_NEAR(gamma_inc(p, x), phi(z), 1e-14) << x;
  }
  // A fixed number replaces the formula here, so the error of the approximation counts as well and
  // the tolerance is wider.
  EXPECT_NEAR(gamma_inc(2000.0, 2000.0), 0.50297350060, 1e-5);
  // Deep tails underflow to exactly 0 and 1.
  EXPECT_EQ(gamma_inc(200.0, 20.0), 0.0);
  EXPECT_EQ(gamma_inc(2.0, 300.0), 1.0);
}

TEST(GammaInc, NonPositiveShapeStops) {
  for (double p : {0.0, -2.0}) {
    try {
      (void)gamma_inc(p, 1.0);
      // FAIL returns from the test body, so if shape 0 does not stop, shape -2 is not tried.
      FAIL() << "no stop for p=" << p;
    } catch (const korvane::Stop& s) {
      // The text is matched exactly, including the first line of one space and the two leading
      // spaces of the last.
      EXPECT_EQ(s.lines, (std::vector<std::string>{" ", "GAMMA_INC - Fatal error!",
                                                   "  Parameter P <= 0."}));
      EXPECT_EQ(s.status, korvane::kRefusal);
      EXPECT_FALSE(s.to_stderr);
    }
  }
}

// Standard normal distribution function, reference values with 50-digit arithmetic.
TEST(Normal01Cdf, MatchesReferenceValues) {
  struct Case {
    double x, want;
  } cases[] = {
      {-12.5, 3.732564298877713e-36},
      {-10.0, 7.619853024160525e-24},
      {-8.1, 2.7479593923982286e-16},
      {-6.0, 9.86587645037698e-10},
      {-4.0, 3.1671241833119924e-05},
      {-3.0, 0.0013498980316300946},
      {-2.0, 0.02275013194817921},
      {-1.5, 0.06680720126885807},
      {-1.29, 0.09852532904974783},
      {-1.28, 0.10027256795444209},
      {-1.0, 0.15865525393145705},
      {-0.5, 0.3085375387259869},
      {-0.1, 0.460172162722971},
      {0.1, 0.539827837277029},
      {0.3, 0.6179114221889527},
      {0.7, 0.758036347776927},
      {1.0, 0.8413447460685429},
      {1.28, 0.8997274320455579},
      {1.3, 0.9031995154143897},
      {2.0, 0.9772498680518208},
      {3.5, 0.9997673709209645},
      {5.0, 0.9999997133484281},
      {8.1, 0.9999999999999998},
  };
  for (const auto& c : cases) {
    const double got = phi(c.x);
    EXPECT_NEAR(got, c.want, 1e-11) << "x=" << c.x;
    // The lower tail keeps its relative accuracy.
    if (c.x < 0) {
      // The absolute bound alone would accept 0 for x = -12.5, where the true value is about
      // 3.7e-36, so the ratio is checked as well.
      EXPECT_NEAR(got / c.want, 1.0, 1e-10) << "x=" << c.x;
    }
  }
}

TEST(Normal01Cdf, ExactValuesAndSymmetry) {
  EXPECT_EQ(phi(0.0), 0.5);
  // The true value, about 6e-39, still fits in a double, so this 0 comes from a cutoff in the
  // routine. The check at -12.7 below shows that the cutoff lies further out than that.
  EXPECT_EQ(phi(-13.0), 0.0);
  EXPECT_EQ(phi(13.0), 1.0);
  EXPECT_GT(phi(-12.7), 0.0);
  for (double x : {0.2, 1.28, 1.2800001, 3.3, 9.0}) EXPECT_NEAR(phi(x) + phi(-x), 1.0, 1e-15) << x;
}

TEST(LogBinomialCoef, Values) {
  // There is one way to choose none or all, and ln 1 must come out as exactly 0, with no rounding
  // residue.
  EXPECT_EQ(log_binomial_coef(7, 0), 0.0);
  EXPECT_EQ(log_binomial_coef(7, 7), 0.0);
  EXPECT_EQ(log_binomial_coef(0, 0), 0.0);
  EXPECT_NEAR(log_binomial_coef(10, 3), std::log(120.0), 1e-14);
  // Symmetric in k and n - k to the last bit.
  EXPECT_EQ(log_binomial_coef(10, 3), log_binomial_coef(10, 7));
  // Uses ln n! = lgamma(n + 1). The terms run to about 5912 and cancel down to about 669, which
  // costs digits and explains the looser tolerance.
  EXPECT_NEAR(log_binomial_coef(1000, 400),
              std::lgamma(1001.0) - std::lgamma(401.0) - std::lgamma(601.0), 1e-9);
  EXPECT_EQ(log_binomial_coef(5, 1), std::log(5.0));
}

TEST(LogBinomialCoef, OutOfRangeWritesLineAndGoesOn) {
  std::ostringstream captured;
  // Redirects std::cout into the string stream and keeps the previous buffer for restoring.
  auto* old = std::cout.rdbuf(captured.rdbuf());
  (void)log_binomial_coef(3, 5);
  (void)log_binomial_coef(3, -1);
  // Restored before the check and before captured goes out of scope, since std::cout must not keep
  // pointing at a destroyed buffer.
  std::cout.rdbuf(old);
  // The arguments are (n, k) but the message names k first, so the call (3, 5) prints k= 5 ;n= 3.
  EXPECT_EQ(captured.str(), " error in logbinom: k= 5 ;n= 3\n error in logbinom: k= -1 ;n= 3\n");
}
