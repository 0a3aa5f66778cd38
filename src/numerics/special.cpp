/*
 * Evaluates scalar functions of the gamma, normal and binomial families in double precision.
 * gamma_log chooses a rational approximation or an asymptotic series by the range of its argument.
 * gamma_inc calls it to form the logarithm of the factor in front of a series or continued
 * fraction, and takes the exponential last so that large powers do not overflow on the way; for
 * very large p it hands a transformed argument to normal_01_cdf instead. log_binomial_coef stands
 * alone and sums logarithms directly. No function keeps state between calls, so they can be called
 * in any order.
 */
#include "numerics/special.hpp"

#include <cmath>
#include <limits>
#include <iostream>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::numerics {
namespace {

constexpr double kHuge = 1.7976931348623157e308;

// Cody-Hillstrom rational approximations of ln Gamma: numerator/denominator pairs for
// the ranges (0.5, 1.5], [1.5, 4] and [4, 12], and the asymptotic correction series.
constexpr double kD1 = -5.772156649015328605195174e-1;
constexpr double kP1[8] = {4.945235359296727046734888e0, 2.018112620856775083915565e2,
                           2.290838373831346393026739e3, 1.131967205903380828685045e4,
                           2.855724635671635335736389e4, 3.848496228443793359990269e4,
                           2.637748787624195437963534e4, 7.225813979700288197698961e3};
constexpr double kQ1[8] = {6.748212550303777196073036e1, 1.113332393857199323513008e3,
                           7.738757056935398733233834e3, 2.763987074403340708898585e4,
                           5.499310206226157329794414e4, 6.161122180066002127833352e4,
                           3.635127591501940507276287e4, 8.785536302431013170870835e3};
constexpr double kD2 = 4.227843350984671393993777e-1;
constexpr double kP2[8] = {4.974607845568932035012064e0, 5.424138599891070494101986e2,
                           1.550693864978364947665077e4, 1.847932904445632425417223e5,
                           1.088204769468828767498470e6, 3.338152967987029735917223e6,
                           5.106661678927352456275255e6, 3.074109054850539556250927e6};
constexpr double kQ2[8] = {1.830328399370592604055942e2, 7.765049321445005871323047e3,
                           1.331903827966074194402448e5, 1.136705821321969608938755e6,
                           5.267964117437946917577538e6, 1.346701454311101692290052e7,
                           1.782736530353274213975932e7, 9.533095591844353613395747e6};
// ln 6 = ln Gamma(4): the value gamma_log returns at x = 4, where u is 0.
constexpr double kD4 = 1.791759469228055000094023e0;
constexpr double kP4[8] = {1.474502166059939948905062e4, 2.426813369486704502836312e6,
                           1.214755574045093227939592e8, 2.663432449630976949898078e9,
                           2.940378956634553899906876e10, 1.702665737765398868392998e11,
                           4.926125793377430887588120e11, 5.606251856223951465078242e11};
constexpr double kQ4[8] = {2.690530175870899333379843e3, 6.393885654300092398984238e5,
                           4.135599930241388052042842e7, 1.120872109616147941376570e9,
                           1.488613728678813811542398e10, 1.016803586272438228077304e11,
                           3.417476345507377132798597e11, 4.463158187419713286462081e11};
// Not stored in order of use: gamma_log starts its recurrence from kC[6] and then adds kC[0] to
// kC[5].
constexpr double kC[7] = {-1.910444077728e-03,          8.4171387781295e-04,
                          -5.952379913043012e-04,       7.93650793500350248e-04,
                          -2.777777777777681622553e-03, 8.333333333333333331554247e-02,
                          5.7083835261e-03};

constexpr double kSqrtPiLog = 0.9189385332046728;  // ln sqrt(2 pi)
constexpr double kXBig = 4.08e36;                  // beyond it the result overflows
constexpr double kFrtBig = 1.42e9;                 // beyond it the correction vanishes
constexpr double kPnt68 = 0.6796875;
constexpr double kEps = 2.220446049250313e-16;

// num(t)/den(t) by the joint recurrences over the eight coefficients.
inline double ratio(const double (&p)[8], const double (&q)[8], double t, double den0) {
  // The numerator starts at 0 and the denominator at den0, so after eight steps the denominator is
  // one degree higher, with leading term den0 * t^8.
  double num = 0.0, den = den0;
  for (int i = 0; i < 8; ++i) {
    num = num * t + p[i];
    den = den * t + q[i];
  }
  return num / den;
}

}  // namespace

// A NaN fails each range test and leaves through the last branch, still a NaN.
double gamma_log(double x) {
  if (x <= 0.0 || x > kXBig) return kHuge;
  // Near 0, Gamma(x) is 1/x to double precision.
  if (x <= kEps) return -std::log(x);
  if (x <= 1.5) {
    double corr, t;
    if (x < kPnt68) {
      // Gamma(x) = Gamma(x + 1)/x, so the approximation is taken at x + 1 and -ln x corrects it.
      // For x = 0.25 this is ln 4 = 1.386 plus ln Gamma(1.25).
      corr = -std::log(x);
      t = x;
    } else {
      corr = 0.0;
      t = x - 1.0;
    }
    if (x <= 0.5 || x >= kPnt68) return corr + t * (kD1 + t * ratio(kP1, kQ1, t, 1.0));
    // Between 0.5 and kPnt68 the point x + 1 is nearer 2 than 1, so the pair centred on 2 serves,
    // with u = (x + 1) - 2.
    const double u = x - 1.0;
    return corr + u * (kD2 + u * ratio(kP2, kQ2, u, 1.0));
  }
  if (x <= 4.0) {
    const double u = x - 2.0;
    return u * (kD2 + u * ratio(kP2, kQ2, u, 1.0));
  }
  if (x <= 12.0) {
    const double u = x - 4.0;
    return kD4 + u * ratio(kP4, kQ4, u, -1.0);
  }
  double s = 0.0;
  if (x <= kFrtBig) {
    s = kC[6];
    const double xsq = x * x;
    for (int i = 0; i < 6; ++i) s = s / xsq + kC[i];
  }
  s = s / x;
  const double corr = std::log(x);
  // Stirling's formula: (x - 1/2) ln x - x + ln sqrt(2 pi), plus the series in 1/x left in s.
  s = s + kSqrtPiLog - 0.5 * corr;
  return s + x * (corr - 1.0);
}

double gamma_inc(double p, double x) {
  constexpr double kTol = 1e-7;     // series and continued-fraction tolerance
  constexpr double kOflo = 1e37;    // rescale the convergents before they overflow
  constexpr double kRescale = 1e-37;
  constexpr double kELimit = -88.0;  // exp() of anything lower counts as 0
  constexpr double kPLimit = 1000.0;
  constexpr double kXBigInc = 1e8;

  // A NaN p fails this comparison and goes on to the NaN test below; a non-positive p ends the run
  // whatever x is.
  if (p <= 0.0) stop_run({" ", "GAMMA_INC - Fatal error!", "  Parameter P <= 0."});
  // Neither the series nor the continued fraction ever meets its tolerance on a NaN.
  if (std::isnan(p) || std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  if (x <= 0.0) return 0.0;

  if (p > kPLimit) {
    // Wilson-Hilferty: the cube root of a gamma variate is nearly normal.
    const double z = 3.0 * std::sqrt(p) * (std::cbrt(x / p) + 1.0 / (9.0 * p) - 1.0);
    double cdf;
    normal_01_cdf(z, cdf);
    return cdf;
  }
  // Here p is at most kPLimit, so an x this large lies far beyond the bulk of the distribution.
  if (x > kXBigInc) return 1.0;

  if (x <= 1.0 || x < p) {
    // Series for the lower tail. Under this branch's condition each factor x/a is below 1, so the
    // terms shrink from the start: p = 2, x = 1 gives 1, 1/3, 1/12 and so on.
    double arg = p * std::log(x) - x - gamma_log(p + 1.0);
    double term = 1.0, sum = 1.0, a = p;
    do {
      a = a + 1.0;
      term = term * x / a;
      sum = sum + term;
    } while (term > kTol);
    arg = arg + std::log(sum);
    return arg >= kELimit ? std::exp(arg) : 0.0;
  }

  // Otherwise the continued fraction gives the upper tail, and the result is its complement.
  // pn5/pn6 is the newest convergent, built from the two before it.
  double arg = p * std::log(x) - x - gamma_log(p);
  double a = 1.0 - p;
  double b = a + x + 1.0;
  double c = 0.0;
  double pn1 = 1.0, pn2 = x, pn3 = x + 1.0, pn4 = x * b;
  double value = pn3 / pn4;
  for (;;) {
    a = a + 1.0;
    b = b + 2.0;
    c = c + 1.0;
    const double an = a * c;
    const double pn5 = b * pn3 - an * pn1;
    const double pn6 = b * pn4 - an * pn2;
    if (std::fabs(pn6) > 0.0) {
      const double rn = pn5 / pn6;
      // The smaller of the absolute and the relative tolerance, so a small value must still settle
      // to its own scale.
      if (std::fabs(value - rn) <= std::fmin(kTol, kTol * rn)) break;
      value = rn;
    }
    pn1 = pn3;
    pn2 = pn4;
    pn3 = pn5;
    pn4 = pn6;
    if (std::fabs(pn5) >= kOflo) {
      // The recurrence is linear in these four, so one common factor leaves the later ratios
      // unchanged.
      pn1 = pn1 * kRescale;
      pn2 = pn2 * kRescale;
      pn3 = pn3 * kRescale;
      pn4 = pn4 * kRescale;
    }
  }
  arg = arg + std::log(value);
  return arg >= kELimit ? 1.0 - std::exp(arg) : 1.0;
}

void normal_01_cdf(double x, double& cdf) {
  constexpr double a1 = 0.398942280444, a2 = 0.399903438504, a3 = 5.75885480458,
                   a4 = 29.8213557808, a5 = 2.62433121679, a6 = 48.6959930692,
                   a7 = 5.92885724438;
  constexpr double b0 = 0.398942280385, b1 = 3.8052e-08, b2 = 1.00000615302,
                   b3 = 3.98064794e-04, b4 = 1.98615381364, b5 = 0.151679116635,
                   b6 = 5.29330324926, b7 = 4.8385912808, b8 = 15.1508972451,
                   b9 = 0.742380924027, b10 = 30.789933034, b11 = 3.99019417011;
  const double ax = std::fabs(x);
  double q;
  if (ax <= 1.28) {
    const double y = 0.5 * x * x;
    q = 0.5 - ax * (a1 - a2 * y / (y + a3 - a4 / (y + a5 + a6 / (y + a7))));
  } else if (ax <= 12.7) {
    const double y = 0.5 * x * x;
    q = std::exp(-y) * b0 /
        (ax - b1 +
         b2 / (ax + b3 + b4 / (ax - b5 + b6 / (ax + b7 - b8 / (ax + b9 + b10 / (ax + b11))))));
  } else {
    q = 0.0;  // below the smallest tail the formula resolves
  }
  // q is the tail beyond |x|. A negative x returns it directly, so a small lower tail is not lost
  // in a subtraction from 1.
  cdf = x < 0.0 ? q : 1.0 - q;
}

double log_binomial_coef(int n, int k) {
  // C(n, k) = C(n, n - k), so the shorter product is used; m is negative when k < 0 or k > n. For
  // n = 5, k = 2: m = 2, big = 3, and the sum is ln 4 + ln 5 - ln 2 = ln 10.
  const int m = k < n - k ? k : n - k;
  const int big = k < n - k ? n - k : k;
  if (m < 0) {
    base::put_line(std::cout, base::free_record({"error in logbinom: k=", base::free_num(
                                                         static_cast<long long>(k)),
                                                     ";n=", base::free_num(
                                                         static_cast<long long>(n))}));
    return 0.0;
  }
  if (m == 0) return 0.0;
  double res = std::log(static_cast<double>(big + 1));
  for (int i = 2; i <= m; ++i) {
    // ln((big + i) / i), formed as a difference of logs of exact integers.
    const double d = std::log(static_cast<double>(big + i)) - std::log(static_cast<double>(i));
    res = res + d;
  }
  return res;
}

}  // namespace korvane::numerics
