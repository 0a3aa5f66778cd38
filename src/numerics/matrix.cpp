#include "numerics/matrix.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/stop.hpp"

namespace korvane::numerics {
namespace {

// Column-major element (i, j), 0-based, of a matrix with n rows.
inline std::size_t at(int i, int j, int n) {
  return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
}

// A zero pivot left after pivoting is replaced by this, so the substitution goes on.
constexpr double kTinyPivot = 1e-20;

// Forward pass, undoing the row exchanges as it goes (leading zeros of the right-hand
// side are skipped), then the back substitution, for the right-hand side x.
void substitute1(const double* a, int n, const int* pivot, double* x) {
  int first = -1;
  for (int i = 0; i < n; ++i) {
    const int p = pivot[i];
    double s = x[p];
    x[p] = x[i];
    if (first >= 0) {
      for (int m = first; m < i; ++m) s = s - a[at(i, m, n)] * x[m];
    } else if (s != 0.0) {
      first = i;
    }
    x[i] = s;
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = x[i];
    for (int m = i + 1; m < n; ++m) s = s - a[at(i, m, n)] * x[m];
    x[i] = s / a[at(i, i, n)];
  }
}

constexpr int kSideBySide = 4;

// substitute1 for the columns col..col+3 of b side by side: a column's forward products
// start at its first nonzero (start), as above.
void substitute4(const double* a, int n, const int* pivot, double* b, int col) {
  constexpr int W = kSideBySide;
  constexpr int kNone = 1 << 30;
  double* x[W];
  int start[W];
  for (int c = 0; c < W; ++c) {
    x[c] = b + static_cast<std::size_t>(col + c) * static_cast<std::size_t>(n);
    start[c] = kNone;
  }
  for (int i = 0; i < n; ++i) {
    const int p = pivot[i];
    double s[W];
    for (int c = 0; c < W; ++c) {
      s[c] = x[c][p];
      x[c][p] = x[c][i];
    }
    int lo = start[0];
    for (int c = 1; c < W; ++c) lo = start[c] < lo ? start[c] : lo;
    for (int m = lo; m < i; ++m) {
      const double aim = a[at(i, m, n)];
#pragma GCC unroll 4
      for (int c = 0; c < W; ++c) {
        const double t = s[c] - aim * x[c][m];
        s[c] = m >= start[c] ? t : s[c];
      }
    }
    for (int c = 0; c < W; ++c) {
      if (start[c] == kNone && s[c] != 0.0) start[c] = i;
      x[c][i] = s[c];
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    double s[W];
    for (int c = 0; c < W; ++c) s[c] = x[c][i];
    for (int m = i + 1; m < n; ++m) {
      const double aim = a[at(i, m, n)];
#pragma GCC unroll 4
      for (int c = 0; c < W; ++c) s[c] = s[c] - aim * x[c][m];
    }
    const double d = a[at(i, i, n)];
    for (int c = 0; c < W; ++c) x[c][i] = s[c] / d;
  }
}

}  // namespace

void chol(double* a, int n) {
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int k = 0; k < i; ++k) s += a[at(i, k, n)] * a[at(i, k, n)];
    const double d = std::sqrt(a[at(i, i, n)] - s);  // NaN on a non-positive pivot
    a[at(i, i, n)] = d;
    for (int j = i + 1; j < n; ++j) {
      double t = 0.0;
      for (int k = 0; k < i; ++k) t += a[at(j, k, n)] * a[at(i, k, n)];
      a[at(j, i, n)] = (a[at(j, i, n)] - t) / d;
    }
  }
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) a[at(i, j, n)] = 0.0;
}

void r8mat_cholesky_factor_upper(int n, const double* a, double* c, int& flag) {
  flag = 0;
  if (c != a) std::memcpy(c, a, sizeof(double) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < j; ++k) c[at(j, k, n)] = 0.0;
    for (int i = j; i < n; ++i) {
      // c(i, j) with i >= j still holds a(i, j): the lower triangle is what is read.
      double t = 0.0;
      for (int k = 0; k < j; ++k) t += c[at(k, j, n)] * c[at(k, i, n)];
      const double s = c[at(i, j, n)] - t;
      if (i == j) {
        if (s <= 0.0) {
          flag = 1;
          return;
        }
        c[at(j, j, n)] = std::sqrt(s);
      } else {
        c[at(j, i, n)] = c[at(j, j, n)] != 0.0 ? s / c[at(j, j, n)] : 0.0;
      }
    }
  }
}

void MatWork::size(int n) {
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  for (auto* v : {&m1, &m2, &m3, &m4})
    if (v->size() < nn) v->resize(nn);
  if (scale.size() < static_cast<std::size_t>(n)) scale.resize(static_cast<std::size_t>(n));
  if (pivot.size() < static_cast<std::size_t>(n)) pivot.resize(static_cast<std::size_t>(n));
}

void solve(double* a, int n, double* b, int k) {
  MatWork w;
  solve(a, n, b, k, w);
}

void solve(double* a, int n, double* b, int k, MatWork& w) {
  w.size(n);
  double* scale = w.scale.data();
  int* pivot = w.pivot.data();

  // Implicit pivoting: each row is compared as if scaled to a largest element of 1.
  for (int i = 0; i < n; ++i) {
    double big = 0.0;
    for (int j = 0; j < n; ++j) big = std::fmax(big, std::fabs(a[at(i, j, n)]));
    if (big == 0.0) throw Stop{{"STOP Singular matrix."}, kRefusal, true};
    scale[i] = 1.0 / big;
  }

  // Crout's method, column by column: U above the diagonal, L (unit diagonal) below.
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      double s = a[at(i, j, n)];
      for (int m = 0; m < i; ++m) s = s - a[at(i, m, n)] * a[at(m, j, n)];
      a[at(i, j, n)] = s;
    }
    double best = 0.0;
    int imax = j;
    for (int i = j; i < n; ++i) {
      double s = a[at(i, j, n)];
      for (int m = 0; m < j; ++m) s = s - a[at(i, m, n)] * a[at(m, j, n)];
      a[at(i, j, n)] = s;
      const double cand = scale[i] * std::fabs(s);
      if (cand >= best) {  // ties go to the later row
        best = cand;
        imax = i;
      }
    }
    if (imax != j) {
      for (int m = 0; m < n; ++m) {
        const double t = a[at(imax, m, n)];
        a[at(imax, m, n)] = a[at(j, m, n)];
        a[at(j, m, n)] = t;
      }
      scale[imax] = scale[j];
    }
    pivot[j] = imax;
    if (a[at(j, j, n)] == 0.0) a[at(j, j, n)] = kTinyPivot;
    if (j != n - 1) {
      const double r = 1.0 / a[at(j, j, n)];
      for (int i = j + 1; i < n; ++i) a[at(i, j, n)] = a[at(i, j, n)] * r;
    }
  }

  // The right-hand sides four at a time, then one at a time: each column takes the same
  // operations in the same order either way, the four only side by side (their sums
  // wait on one another's rounding no longer).
  int col = 0;
  for (; col + kSideBySide <= k; col += kSideBySide) substitute4(a, n, pivot, b, col);
  for (; col < k; ++col) substitute1(a, n, pivot, b + static_cast<std::size_t>(col) * static_cast<std::size_t>(n));
}

void inv(double* ainv, const double* a, int n) {
  MatWork w;
  inv(ainv, a, n, w);
}

void inv(double* ainv, const double* a, int n, MatWork& w) {
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  w.size(n);
  double* work = w.m1.data();
  for (std::size_t e = 0; e < nn; ++e) work[e] = a[e];
  for (std::size_t e = 0; e < nn; ++e) ainv[e] = 0.0;
  for (int i = 0; i < n; ++i) ainv[at(i, i, n)] = 1.0;
  solve(work, n, ainv, n, w);
}

}  // namespace korvane::numerics
