#pragma once
// Scalar special functions. Pure, reentrant, no allocation.

namespace korvane::numerics {

/// ln Gamma(x) by the Cody-Hillstrom rational approximations. Returns the largest
/// double for x <= 0 or x > 4.08e36.
double gamma_log(double x);

/// Regularised lower incomplete gamma P(p, x) (AS 239). p <= 0 ends the run with the
/// GAMMA_INC message.
double gamma_inc(double p, double x);

/// cdf <- Phi(x), the standard normal distribution function (AS 66).
void normal_01_cdf(double x, double& cdf);

/// ln C(n, k). k < 0 or k > n prints "error in logbinom" and returns 0.
double log_binomial_coef(int n, int k);

}  // namespace korvane::numerics
