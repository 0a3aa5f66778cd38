#pragma once
// Small dense linear algebra on population-by-population matrices. Matrices are n x n,
// stored column by column: element (i, j), 0-based, is a[i + j*n].

#include <cstddef>
#include <vector>

namespace korvane::numerics {

/// Work space of the matrix routines and the Wishart sampler. Its arrays grow on first
/// use and are reused afterwards, so a caller that keeps one (the sweep does) makes these
/// routines allocate nothing after their first call.
struct MatWork {
  std::vector<double> m1, m2, m3, m4;  // n x n each
  std::vector<double> scale;           // n
  std::vector<int> pivot;              // n
  /// Grows every array to hold an n x n matrix.
  void size(int n);
};

/// y <- M x for an n x n matrix M: each y_j sums M(j, l) x_l over l in increasing order,
/// starting from 0. Every element takes part (no triangle is skipped). Inline so that a
/// caller built for wider vectors gets the loop built so too.
inline void mat_vec(int n, const double* __restrict M, const double* __restrict x, double* __restrict y) {
  for (int j = 0; j < n; ++j) y[j] = 0.0;
  for (int l = 0; l < n; ++l) {
    const double xl = x[l];
    const double* __restrict col = M + static_cast<std::size_t>(l) * static_cast<std::size_t>(n);
    for (int j = 0; j < n; ++j) y[j] += col[j] * xl;
  }
}

/// a <- L, the lower Cholesky factor of a (a = L L^T); strict upper triangle set to 0.
/// Reads only the lower triangle and diagonal. No positive-definiteness test: a
/// non-positive pivot gives NaN.
void chol(double* a, int n);

/// c <- R, upper triangular with R^T R = a. flag 0 on success, 1 when a pivot is <= 0
/// (c is then incomplete).
void r8mat_cholesky_factor_upper(int n, const double* a, double* c, int& flag);

/// b (n x k) <- a^-1 b, column by column, by Crout LU with scaled partial pivoting;
/// a <- its LU factors. A row of zeros ends the run ("Singular matrix." on stderr after
/// STOP); a zero pivot is replaced by 1e-20.
void solve(double* a, int n, double* b, int k);
void solve(double* a, int n, double* b, int k, MatWork& w);

/// ainv <- a^-1 (a unchanged). Ends the run like solve on a singular matrix.
void inv(double* ainv, const double* a, int n);
void inv(double* ainv, const double* a, int n, MatWork& w);

}  // namespace korvane::numerics
