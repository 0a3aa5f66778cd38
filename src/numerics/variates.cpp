#include "numerics/variates.hpp"

#include <cmath>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::numerics {
namespace {

using rng::mt_genrand_double3;

constexpr double kTiny = 2.2250738585072014e-308;     // smallest normal double
constexpr double kInvHuge = 5.562684646268003e-309;   // 1 / largest double

[[noreturn]] void fatal(const char* text) { stop_run({base::free_record({text})}); }

// x to the integer power n >= 0 by binary powering from the low bit up, so that the
// rounding is the same on every platform.
inline double int_power(double x, int n) {
  unsigned int e = static_cast<unsigned int>(n);
  double y = (e % 2u) ? x : 1.0;
  while (e >>= 1) {
    x = x * x;
    if (e % 2u) y = y * x;
  }
  return y;
}

// Nearest integer, halves away from zero.
inline int nearest(double x) { return static_cast<int>(std::lround(x)); }

// Stirling correction term of the final BTPE test.
inline double stirling_e(double y) {
  const double y2 = y * y;
  return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / y2) / y2) / y2) / y2) * (1.0 / y) *
         6.012506012506012e-06;
}

}  // namespace

double random_normal(rng::mt_state& st) {
  for (;;) {
    const double u = mt_genrand_double3(st);
    const double v = 1.7156 * (mt_genrand_double3(st) - 0.5);
    const double x = u - 0.449871;
    const double y = std::fabs(v) + 0.386595;
    const double q = x * x + y * (0.19600 * y - 0.25472 * x);
    // Quick accept inside the inner bound, quick reject outside the outer one; only the
    // thin band between needs the logarithm.
    if (q < 0.27597) return v / u;
    if (q > 0.27846) continue;
    if (v * v < -4.0 * std::log(u) * (u * u)) return v / u;
  }
}

double random_gamma1(double s, rng::mt_state& st) {
  const double d = s - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = random_normal(st);
      const double t = 1.0 + c * x;
      v = t * t * t;
    } while (v <= 0.0);
    const double u = mt_genrand_double3(st);
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * (x2 * x2)) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

double random_gamma2(double s, rng::mt_state& st) {
  if (s >= 1.0 || s <= 0.0) fatal("SHAPE PARAMETER VALUE OUTSIDE PERMITTED RANGE");
  const double a = 1.0 - s;
  const double p = a / (a + s * std::exp(s - 1.0));
  if (s < kTiny) fatal("SHAPE PARAMETER VALUE TOO SMALL");
  // Below uf the power-law piece would underflow: the deviate is 0.
  const double uf = p * std::pow(kTiny / a, s);
  const double log_a = std::log(a);
  const double vr = 1.0 - kTiny;  // rounds to 1
  for (;;) {
    double r = mt_genrand_double3(st);
    if (r >= vr) continue;
    double x, w;
    if (r > p) {
      x = a - std::log((1.0 - r) / (1.0 - p));
      w = a * (std::log(x) - log_a);
    } else if (r > uf) {
      x = a * std::pow(r / p, 1.0 / s);
      w = x;
    } else {
      return 0.0;
    }
    r = mt_genrand_double3(st);
    if (1.0 - r <= w && r > 0.0) {
      if (r * (w + 1.0) >= 1.0) continue;
      if (-std::log(r) <= w) continue;
    }
    return x;
  }
}

double random_beta(double aa, double bb, rng::mt_state& st) {
  if (aa <= 0.0 || bb <= 0.0) fatal("IMPERMISSIBLE SHAPE PARAMETER VALUE(S)");
  const bool swap = bb > aa;
  const double a = swap ? bb : aa;  // larger shape
  const double b = swap ? aa : bb;  // smaller shape
  const double d = a / b;
  const double f = a + b;
  double h, t;
  if (b > 1.0) {
    h = std::sqrt((2.0 * a * b - f) / (f - 2.0));
    t = 1.0;
  } else {
    h = b;
    t = 1.0 / (1.0 + std::pow(a * kInvHuge / b, b));
  }
  const double c = a + h;
  double value;
  for (;;) {
    const double r = mt_genrand_double3(st);
    double x = mt_genrand_double3(st);
    const double s = r * r * x;
    if (r < kTiny || s <= 0.0) continue;
    if (r < t) {
      x = std::log(r / (1.0 - r)) / h;
      const double y = d * std::exp(x);
      const double z = c * x + f * std::log((1.0 + d) / (1.0 + y)) - 1.3862944;
      if (s - 1.0 > z) {
        if (s * (1.0 - z) > 1.0) continue;
        if (std::log(s) > z) continue;
      }
      value = y / (1.0 + y);
    } else {
      if (4.0 * s > std::pow(1.0 + 1.0 / d, f)) continue;
      value = 1.0;
    }
    break;
  }
  return swap ? 1.0 - value : value;
}

int random_binomial2(int n, double pp, rng::mt_state& st) {
  const double p = pp < 1.0 - pp ? pp : 1.0 - pp;
  const double q = 1.0 - p;
  const double np = n * p;
  const double r = p / q;
  const double g = (n + 1) * r;
  int ix;

  if (np <= 30.0) {
    // Inversion: walk up the distribution function from 0. The search gives up after
    // 111 steps and starts afresh with a new uniform.
    const double qn = int_power(q, n);
    for (;;) {
      double u = mt_genrand_double3(st);
      ix = 0;
      double f = qn;
      bool found = true;
      while (u >= f) {
        if (ix > 110) {
          found = false;
          break;
        }
        u = u - f;
        ix = ix + 1;
        f = f * (g / ix - r);
      }
      if (found) break;
    }
    return pp > 0.5 ? n - ix : ix;
  }

  // BTPE: triangle, parallelogram and two exponential tails around the mode.
  const double ffm = np + p;
  const int m = static_cast<int>(ffm);
  const double fm = m;
  const double npq = np * q;
  const double p1 = static_cast<int>(2.195 * std::sqrt(npq) - 4.6 * q) + 0.5;
  const double xm = fm + 0.5;
  const double xl = xm - p1;
  const double xr = xm + p1;
  const double c = 0.134 + 20.5 / (15.3 + fm);
  double al = (ffm - xl) / (ffm - xl * p);
  const double xll = al * (1.0 + 0.5 * al);
  al = (xr - ffm) / (xr * q);
  const double xlr = al * (1.0 + 0.5 * al);
  const double p2 = p1 * (1.0 + 2.0 * c);
  const double p3 = p2 + c / xll;
  const double p4 = p3 + c / xlr;

  for (;;) {
    const double u = p4 * mt_genrand_double3(st);
    double v = mt_genrand_double3(st);
    if (u <= p1) {
      ix = nearest(xm - p1 * v + u);
      break;
    }
    if (u <= p2) {
      const double x = xl + (u - p1) / c;
      v = v * c + 1.0 - std::fabs(xm - x) / p1;
      if (v > 1.0 || v <= 0.0) continue;
      ix = nearest(x);
    } else if (u <= p3) {
      ix = nearest(xl + std::log(v) / xll);
      if (ix < 0) continue;
      v = v * (u - p2) * xll;
    } else {
      ix = nearest(xr - std::log(v) / xlr);
      if (ix > n) continue;
      v = v * (u - p3) * xlr;
    }

    const int k = ix > m ? ix - m : m - ix;
    if (k <= 20 || k >= npq / 2.0 - 1.0) {
      // Explicit ratio f(ix)/f(m) by the recurrence of the binomial probabilities.
      double f = 1.0;
      if (m < ix) {
        for (int i = m + 1; i <= ix; ++i) f = f * (g / i - r);
      } else if (m > ix) {
        for (int i = ix + 1; i <= m; ++i) f = f / (g / i - r);
      }
      if (v > f) continue;
      break;
    }

    // Squeeze on ln f(ix)/f(m) around its normal approximation.
    const double kd = k;
    const double amaxp =
        (kd / npq) * ((kd * (kd / 3.0 + 0.625) + 0.1666666666666) / npq + 0.5);
    // k*k in 64 bits: exact where 32 bits would wrap (k beyond 46340 on huge n).
    const double ynorm = -static_cast<double>(static_cast<long long>(k) * k) / (2.0 * npq);
    const double alv = std::log(v);
    if (alv < ynorm - amaxp) break;
    if (alv > ynorm + amaxp) continue;

    // Final test against Stirling's formula.
    const double x1 = ix + 1;
    const double f1 = fm + 1.0;
    const double z = n + 1 - fm;
    const double w = n - ix + 1;
    const double bound = xm * std::log(f1 / x1) + (n - m + 0.5) * std::log(z / w) +
                         (ix - m) * std::log(w * p / (x1 * q)) + stirling_e(f1) +
                         stirling_e(z) + stirling_e(x1) + stirling_e(w);
    if (alv - bound > 0.0) continue;
    break;
  }
  return pp > 0.5 ? n - ix : ix;
}

}  // namespace korvane::numerics
