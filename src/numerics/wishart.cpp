#include "numerics/wishart.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "numerics/matrix.hpp"
#include "numerics/variates.hpp"

namespace korvane::numerics {
namespace {

constexpr int kWishartStatus = 1;

inline std::size_t at(int i, int j, int m) {
  return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(m);
}

[[noreturn]] void df_too_small(const char* header, int df, int m) {
  stop_run({" ", header, "  DF = " + base::fmt_i(df, 6) + " < M = " + base::fmt_i(m, 6)},
           kWishartStatus);
}

// out <- x^T y for m x m column-major x, y (out distinct from both).
void mat_tmul(int m, const double* x, const double* y, double* out) {
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += x[at(k, i, m)] * y[at(k, j, m)];
      out[at(i, j, m)] = s;
    }
}

// out <- x y for m x m column-major x, y (out distinct from both).
void mat_mul(int m, const double* x, const double* y, double* out) {
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += x[at(i, k, m)] * y[at(k, j, m)];
      out[at(i, j, m)] = s;
    }
}

// The Bartlett factor C: sqrt of a chi-square on the diagonal, standard normals above,
// drawn row by row.
void bartlett_factor(int m, int df, double* c, rng::mt_state& st) {
  for (std::size_t e = 0; e < static_cast<std::size_t>(m) * static_cast<std::size_t>(m); ++e)
    c[e] = 0.0;
  for (int i = 0; i < m; ++i) {
    const int k = df - i;  // degrees of freedom of row i (0-based)
    const double shape = k / 2.0;
    // Chi-square(k) = 2 Gamma(k/2); one degree of freedom needs the small-shape method.
    const double chi2 = k < 2 ? 2.0 * random_gamma2(shape, st) : 2.0 * random_gamma1(shape, st);
    c[at(i, i, m)] = std::sqrt(chi2);
    for (int j = i + 1; j < m; ++j) c[at(i, j, m)] = random_normal(st);
  }
}

void unit_sample(int m, int df, double* a, double* c, rng::mt_state& st) {
  bartlett_factor(m, df, c, st);
  mat_tmul(m, c, c, a);
}

}  // namespace

void wishart_unit_sample(int m, int df, double* a, rng::mt_state& st) {
  if (df < m) df_too_small("WISHART_UNIT_SAMPLE - Fatal error!", df, m);
  std::vector<double> c(static_cast<std::size_t>(m) * static_cast<std::size_t>(m));
  unit_sample(m, df, a, c.data(), st);
}

void wishart_sample(int m, int df, const double* sigma, double* a, rng::mt_state& st) {
  MatWork work;
  wishart_sample(m, df, sigma, a, st, work);
}

void wishart_sample(int m, int df, const double* sigma, double* a, rng::mt_state& st, MatWork& work) {
  if (df < m) df_too_small("WISHART_SAMPLE - Fatal error!", df, m);
  work.size(m);
  double* r = work.m1.data();
  double* w = work.m2.data();
  double* aur = work.m3.data();
  double* c = work.m4.data();
  int flag = 0;
  r8mat_cholesky_factor_upper(m, sigma, r, flag);
  if (flag != 0)
    stop_run({"", "WISHART_SAMPLE - Fatal error!",
              "  Unexpected error return from R8MAT_CHOLESKY_FACTOR_UPPER.",
              "  FLAG = " + base::fmt_i(flag, 4)},
             kWishartStatus);
  unit_sample(m, df, w, c, st);
  mat_mul(m, w, r, aur);
  mat_tmul(m, r, aur, a);
}

}  // namespace korvane::numerics
