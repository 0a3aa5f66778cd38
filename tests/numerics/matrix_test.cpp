#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/stop.hpp"
#include "numerics/matrix.hpp"

using namespace korvane::numerics;

namespace {

using Mat = std::vector<double>;  // column-major, n x n

double& el(Mat& a, int n, int i, int j) { return a[static_cast<std::size_t>(i + j * n)]; }
double el(const Mat& a, int n, int i, int j) { return a[static_cast<std::size_t>(i + j * n)]; }

Mat mul(const Mat& x, const Mat& y, int n) {
  Mat out(x.size(), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) el(out, n, i, j) += el(x, n, i, k) * el(y, n, k, j);
  return out;
}

Mat transpose(const Mat& x, int n) {
  Mat out(x.size());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) el(out, n, i, j) = el(x, n, j, i);
  return out;
}

// A A^T + n I from standard normal entries: symmetric positive definite, well conditioned.
Mat random_spd(int n, std::mt19937& gen) {
  std::normal_distribution<double> z;
  Mat a(static_cast<std::size_t>(n * n));
  for (auto& x : a) x = z(gen);
  Mat s = mul(a, transpose(a, n), n);
  for (int i = 0; i < n; ++i) el(s, n, i, i) += n;
  return s;
}

double max_abs_diff(const Mat& x, const Mat& y) {
  double m = 0.0;
  for (std::size_t e = 0; e < x.size(); ++e) m = std::fmax(m, std::fabs(x[e] - y[e]));
  return m;
}

Mat identity(int n) {
  Mat id(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) el(id, n, i, i) = 1.0;
  return id;
}

void expect_singular_stop(const Mat& a, int n) {
  Mat out(a.size());
  try {
    inv(out.data(), a.data(), n);
    FAIL() << "no stop";
  } catch (const korvane::Stop& s) {
    EXPECT_EQ(s.lines, std::vector<std::string>{"STOP Singular matrix."});
    EXPECT_EQ(s.status, korvane::kRefusal);
    EXPECT_TRUE(s.to_stderr);
  }
}

}  // namespace

TEST(Chol, SmallExamples) {
  Mat id = identity(3);
  chol(id.data(), 3);
  EXPECT_EQ(id, identity(3));

  Mat a{4, 2, 2, 3};  // [[4, 2], [2, 3]]
  chol(a.data(), 2);
  EXPECT_EQ(a, (Mat{2, 1, 0, std::sqrt(2.0)}));  // [[2, 0], [1, sqrt 2]]

  // Only the lower triangle is read.
  Mat b{4, 2, 99, 3};
  chol(b.data(), 2);
  EXPECT_EQ(b, a);

  Mat bad{1, 2, 2, 1};
  chol(bad.data(), 2);
  EXPECT_TRUE(std::isnan(el(bad, 2, 1, 1)));
}

TEST(CholeskyFactorUpper, SmallExamples) {
  const Mat a{4, 2, 2, 3};
  Mat c(4, -1.0);
  int flag = -1;
  r8mat_cholesky_factor_upper(2, a.data(), c.data(), flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(c, (Mat{2, 0, 1, std::sqrt(2.0)}));  // [[2, 1], [0, sqrt 2]]

  const Mat indefinite{1, 2, 2, 1};
  r8mat_cholesky_factor_upper(2, indefinite.data(), c.data(), flag);
  EXPECT_EQ(flag, 1);
  const Mat zero_pivot{0, 0, 0, 1};
  r8mat_cholesky_factor_upper(2, zero_pivot.data(), c.data(), flag);
  EXPECT_EQ(flag, 1);
}

TEST(CholeskyFactors, RandomSpdReproduceMatrix) {
  std::mt19937 gen(7);
  for (int n : {1, 2, 5, 13, 30, 60}) {
    const Mat s = random_spd(n, gen);
    Mat l = s;
    chol(l.data(), n);
    Mat r(s.size());
    int flag = -1;
    r8mat_cholesky_factor_upper(n, s.data(), r.data(), flag);
    ASSERT_EQ(flag, 0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) {
        EXPECT_EQ(el(l, n, i, j), 0.0);
        EXPECT_EQ(el(r, n, j, i), 0.0);
      }
    const double scale = n * 4.0;
    EXPECT_LT(max_abs_diff(mul(l, transpose(l, n), n), s), 1e-12 * scale) << n;
    EXPECT_LT(max_abs_diff(mul(transpose(r, n), r, n), s), 1e-12 * scale) << n;
    EXPECT_LT(max_abs_diff(r, transpose(l, n)), 1e-12 * scale) << n;
  }
}

TEST(Inv, DiagonalAndInputUnchanged) {
  const Mat d{2, 0, 0, 0, -4, 0, 0, 0, 0.5};
  Mat out(9);
  inv(out.data(), d.data(), 3);
  EXPECT_EQ(out, (Mat{0.5, 0, 0, 0, -0.25, 0, 0, 0, 2}));
  EXPECT_EQ(d, (Mat{2, 0, 0, 0, -4, 0, 0, 0, 0.5}));
}

TEST(Inv, RandomSpdUpTo60) {
  std::mt19937 gen(11);
  for (int n : {1, 3, 8, 20, 45, 60}) {
    const Mat s = random_spd(n, gen);
    Mat si(s.size());
    inv(si.data(), s.data(), n);
    EXPECT_LT(max_abs_diff(mul(s, si, n), identity(n)), 1e-12) << n;
    EXPECT_LT(max_abs_diff(mul(si, s, n), identity(n)), 1e-12) << n;
  }
}

// A zero in the top-left corner forces a row exchange; so do rows whose scaled
// magnitudes put the pivot elsewhere.
TEST(Solve, PivotingCases) {
  {
    Mat a{0, 1, 2, 1, 0, 3, 4, -2, 1};  // columns: (0,1,2) (1,0,3) (4,-2,1)
    const Mat a0 = a;
    const Mat x{1, -2, 3};
    Mat b(3, 0.0);
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) b[static_cast<std::size_t>(i)] += el(a0, 3, i, k) * x[static_cast<std::size_t>(k)];
    solve(a.data(), 3, b.data(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-14);
  }
  {
    // Implicit scaling: row 1 has the larger entry in column 1 but is dominated by its
    // 2000, so row 2 becomes the pivot; the LU factors show the exchange.
    Mat a{2, 1, 2000, 1};  // [[2, 2000], [1, 1]]
    Mat b{4002, 3};        // solution (1, 2)
    solve(a.data(), 2, b.data(), 1);
    EXPECT_EQ(a[0], 1.0);  // U(1,1) from row 2
    EXPECT_EQ(a[1], 2.0);  // L(2,1) = 2 / 1
    EXPECT_NEAR(b[0], 1.0, 1e-12);
    EXPECT_NEAR(b[1], 2.0, 1e-12);
  }
  {
    // Equal scaled candidates: the later row wins.
    Mat a{1, 1, 0, 1};  // [[1, 0], [1, 1]]
    Mat b{1, 3};
    solve(a.data(), 2, b.data(), 1);
    EXPECT_EQ(a[2], 1.0);  // U(1,2) comes from the former row 2
    EXPECT_EQ(b, (Mat{1, 2}));
  }
  {
    // Two right-hand sides at once, the first starting with zeros.
    Mat a{3, 1, 0, 2, 5, 1, 1, 0, 4};
    const Mat a0 = a;
    Mat b{0, 0, 1, 1, 2, 3};
    const Mat b0 = b;
    solve(a.data(), 3, b.data(), 2);
    for (int col = 0; col < 2; ++col)
      for (int i = 0; i < 3; ++i) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) s += el(a0, 3, i, k) * b[static_cast<std::size_t>(k + 3 * col)];
        EXPECT_NEAR(s, b0[static_cast<std::size_t>(i + 3 * col)], 1e-14);
      }
  }
}

// Several right-hand sides at once give, bit for bit, what each gives alone: columns
// with leading zeros at different depths (negative zeros among them), as the identity's
// columns of an inverse have, and dense ones, in groups that do not divide by four.
TEST(Solve, ManyRightHandSidesGiveTheBitsOfEachAlone) {
  std::mt19937 gen(5);
  std::normal_distribution<double> z;
  for (int n : {1, 2, 5, 20}) {
    Mat a(static_cast<std::size_t>(n * n));
    for (auto& x : a) x = z(gen);
    for (int k : {1, 3, 4, 7, 9}) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", k = " << k);
      Mat b(static_cast<std::size_t>(n * k));
      for (int c = 0; c < k; ++c)
        for (int i = 0; i < n; ++i) {
          const int lead = (c * 3) % (n + 1);  // zeros before row `lead`
          el(b, n, i, c) = i < lead ? (c % 2 ? -0.0 : 0.0) : z(gen);
        }
      Mat together_a = a, together_b = b;
      solve(together_a.data(), n, together_b.data(), k);
      for (int c = 0; c < k; ++c) {
        Mat alone_a = a;
        Mat alone_b(b.begin() + c * n, b.begin() + (c + 1) * n);
        solve(alone_a.data(), n, alone_b.data(), 1);
        for (int i = 0; i < n; ++i) {
          const double x = el(together_b, n, i, c), y = alone_b[static_cast<std::size_t>(i)];
          EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "column " << c << " row " << i << ": " << x << " " << y;
        }
      }
    }
  }
}

TEST(Inv, SingularMatrices) {
  expect_singular_stop(Mat{1, 0, 2, 0}, 2);            // second row all zeros
  expect_singular_stop(Mat{0, 0, 0, 0, 0, 0, 0, 0, 0}, 3);
  // Dependent rows without a zero row are not detected: the zero pivot becomes 1e-20.
  Mat out(4);
  inv(out.data(), Mat{1, 2, 2, 4}.data(), 2);
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_GT(std::fabs(out[0]), 1e15);
}
