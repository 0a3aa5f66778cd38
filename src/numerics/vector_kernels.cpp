#include "numerics/vector_kernels.hpp"

#include "numerics/lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/simd.hpp"
#include "numerics/exact_math.hpp"
#include "numerics/vector_log.hpp"

namespace korvane::numerics {
namespace {

using lanes::load;
using lanes::magnitude;
using lanes::store;
using lanes::v2d;
using lanes::v4d;
using lanes::v8d;

// The bodies below serve every width V and take the offset `o` of the first lane they
// handle; each is inlined into each instruction set's function.

// Rows [j, j + R) of Y = M X for the lanes [o, o + width of V): R independent sums in
// registers, each row's over the columns in order.
template <class V, int R>
[[gnu::always_inline]] inline void mat_vec_rows(int J, const double* M, const double* X, double* y, int o, int j) {
  const std::size_t n = static_cast<std::size_t>(J);
  V a[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) a[r] = V{};
  for (int l = 0; l < J; ++l) {
    const V xl = load<V>(X + static_cast<std::size_t>(l) * kLanes + o);
    const double* col = M + static_cast<std::size_t>(l) * n + static_cast<std::size_t>(j);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) a[r] = a[r] + col[r] * xl;
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) store<V>(y + static_cast<std::size_t>(j + r) * kLanes + o, a[r]);
}

// Y = M X for the lanes [o, o + width of V): the rows eight at a time, the last eight to
// fifteen of them twelve at a time (four rows alone would leave the adders waiting on
// their sums), then four, then one.
template <class V>
[[gnu::always_inline]] inline void mat_vec_body(int J, const double* M, const double* X, double* y, int o) {
  int j = 0;
  for (; J - j >= 16; j += 8) mat_vec_rows<V, 8>(J, M, X, y, o, j);
  if (J - j >= 12) {
    mat_vec_rows<V, 12>(J, M, X, y, o, j);
    j += 12;
  } else if (J - j >= 8) {
    mat_vec_rows<V, 8>(J, M, X, y, o, j);
    j += 8;
  }
  if (J - j >= 4) {
    mat_vec_rows<V, 4>(J, M, X, y, o, j);
    j += 4;
  }
  for (; j < J; ++j) mat_vec_rows<V, 1>(J, M, X, y, o, j);
}

// s = sum_j a_j b_j for the lanes [o, o + width of V).
template <class V>
[[gnu::always_inline]] inline void inner_body(int J, const double* A, const double* B, double* s, int o) {
  // One accumulator, so each lane adds its J products strictly in order of k; J = 0 stores zeros.
  V a = V{};
  for (int k = 0; k < J; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * kLanes + o;
    a = a + load<V>(A + at) * load<V>(B + at);
  }
  store<V>(s + o, a);
}

// m = ((n - 1) m + x)/n over whole vectors of V from e0, x squared first when Sq; returns
// the first element not done.
template <class V, bool Sq>
[[gnu::always_inline]] inline int running_body(double* m, const double* x, int n, double nm1, double dn, int e0) {
  // Lanes per vector. The loop stops at the last whole vector and the returned index tells the
  // next, narrower step where to go on.
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  for (; e0 + W <= n; e0 += W) {
    V v = load<V>(x + e0);
    if constexpr (Sq) v = v * v;
    // n counts elements here and is not the number of draws: the weights come in as nm1 and dn,
    // and the result is a mean when dn = nm1 + 1. With nm1 = 2, dn = 3, m = 4 and x = 7 it becomes
    // (8 + 7)/3 = 5.
    store<V>(m + e0, (nm1 * load<V>(m + e0) + v) / dn);
  }
  return e0;
}

// Finishes elements e0..n-1 with the expression of running_body. It must start exactly where that
// stopped: m is updated in place, so an element visited twice would take in x twice.
template <bool Sq>
inline void running_tail(double* m, const double* x, int n, double nm1, double dn, int e0) {
  for (int e = e0; e < n; ++e) {
    const double v = Sq ? x[e] * x[e] : x[e];
    m[e] = (nm1 * m[e] + v) / dn;
  }
}

// (p - pi - mu)/s, or (p - pi - (mu - b Z))/s with Z, over whole vectors of V from j0;
// returns the first element not done.
template <class V, bool WithZ>
[[gnu::always_inline]] inline int resid_body(int n, const double* p, const double* mu, const double* Z, double pi,
                                             double b, double s, double* r, int j0) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  for (; j0 + W <= n; j0 += W) {
    V m = load<V>(mu + j0);
    // Without WithZ neither Z nor b is used, which is why deviations can pass a null Z.
    if constexpr (WithZ) m = m - b * load<V>(Z + j0);
    store<V>(r + j0, (load<V>(p + j0) - pi - m) / s);
  }
  return j0;
}

// Scalar counterpart of resid_body for the elements after the last whole vector. It keeps the same
// grouping, subtracting pi first and then the whole fitted part m, since another grouping could
// round differently.
template <bool WithZ>
inline void resid_tail(int n, const double* p, const double* mu, const double* Z, double pi, double b, double s,
                       double* r, int j0) {
  for (int j = j0; j < n; ++j) {
    double m = mu[j];
    if constexpr (WithZ) m = m - b * Z[j];
    r[j] = (p[j] - pi - m) / s;
  }
}

// s = sum_j (u_j - b w_j)^2 for the lanes [o, o + width of V).
template <class V>
[[gnu::always_inline]] inline void sq_dist_body(int J, const double* U, const double* W, const double* b, double* s,
                                                int o) {
  // Each lane has its own multiplier b, read once and applied to all J entries of that lane of W.
  const V bb = load<V>(b + o);
  V a = V{};
  for (int k = 0; k < J; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * kLanes + o;
    const V d = load<V>(U + at) - bb * load<V>(W + at);
    a = a + d * d;
  }
  store<V>(s + o, a);
}

// Forms y = M X and then q = X'y, so q is the quadratic form X'M X of each lane. The order matters
// because the inner product reads the y just written, which stays behind as a second result.
template <class V>
[[gnu::always_inline]] inline void lanes_body(int J, const double* M, const double* X, double* q, double* y, int o) {
  mat_vec_body<V>(J, M, X, y, o);
  inner_body<V>(J, X, y, q, o);
}

// The Pearson correlation of the lanes [o, o + width of V). The square root is taken lane
// by lane (it is exact, so any form gives the same bits).
template <class V>
[[gnu::always_inline]] inline void pearson_body(int J, const double* A, const double* B, double* r, int o) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  const double dn = static_cast<double>(J);
  // Two passes over the data: the means must be complete before the deviations in the second loop
  // can be formed.
  V sa = V{}, sb = V{};
  for (int j = 0; j < J; ++j) {
    const std::size_t at = static_cast<std::size_t>(j) * kLanes + o;
    sa = sa + load<V>(A + at);
    sb = sb + load<V>(B + at);
  }
  const V ma = sa / dn, mb = sb / dn;
  V va = V{}, vb = V{}, c = V{};
  for (int j = 0; j < J; ++j) {
    const std::size_t at = static_cast<std::size_t>(j) * kLanes + o;
    const V da = load<V>(A + at) - ma, db = load<V>(B + at) - mb;
    va = va + da * da;
    vb = vb + db * db;
    c = c + da * db;
  }
  // Variances with divisor J. The covariance sum c is left undivided here, and the dn in the final
  // quotient makes up for it.
  va = va / dn;
  vb = vb / dn;
  double prod[W], root[W];
  store<V>(prod, va * vb);
  for (int l = 0; l < W; ++l) root[l] = std::sqrt(prod[l]);
  // A lane whose deviations are all zero divides 0 by 0 and yields a NaN.
  store<V>(r + o, c / (dn * load<V>(root)));
}

// Ranks of the lanes [o, o + width of V) by counting, per value, those below and those equal.
template <class V>
[[gnu::always_inline]] inline void rank_body(int J, const double* X, double* R, int o) {
  using M = decltype(V{} < V{});  // -1 where true, 0 where false
  // Each value is compared with all J values of its lane, itself included. The work is J * J
  // comparisons but has no data-dependent branch, so lanes with different orderings run together
  // in one vector.
  for (int j = 0; j < J; ++j) {
    const V xj = load<V>(X + static_cast<std::size_t>(j) * kLanes + o);
    M less = M{}, equal = M{};
    for (int k = 0; k < J; ++k) {
      const V xk = load<V>(X + static_cast<std::size_t>(k) * kLanes + o);
      // A true comparison is -1 in its lane, so subtracting the mask adds one to the count.
      less = less - (xk < xj);
      equal = equal - (xk == xj);
    }
    // Ties share ranks less + 1 to less + equal, and twice their mean is the sum of those two
    // ends. In 3, 5, 5, 9 a 5 has less = 1 and equal = 2, so twice = 2 + 3 = 5 and the rank is
    // 2.5. Keeping the sum in integers leaves the halving as the single floating-point step.
    const M twice = (less + 1) + (less + equal);
    store<V>(R + static_cast<std::size_t>(j) * kLanes + o, __builtin_convertvector(twice, V) / 2.0);
  }
}

// The exponents beta_g*s + hbs_g*q of the grid for the lanes [o, o + width of V).
template <class V>
[[gnu::always_inline]] inline void grid_args_body(int G, const double* beta, const double* hbs, const double* sw,
                                                  const double* q, double* f, int o) {
  // s and q belong to the lane, while beta and hbs belong to the grid point; row g of f receives
  // the results for grid point g.
  const V s = load<V>(sw + o), qq = load<V>(q + o);
  for (int g = 0; g < G; ++g) {
    const V quad = hbs[g] * qq;
    store<V>(f + static_cast<std::size_t>(g) * kLanes + o, beta[g] * s + quad);
  }
}

// The -vectormath path's ratios, a chunk of kGridChunk consecutive grid points at a time:
// the first point's exponential, then a recurrence. On the grid's step h the exponent
// E_g = beta_g s + hbs_g q steps by D_g = h (s - q (beta_g + h/2)), which itself steps by
// -q h^2, so f_{g+1} = f_g exp(D_g) and exp(D_{g+1}) = exp(D_g) exp(-q h^2). Rows of the
// scratch A (kLanes values each): 2c and 2c + 1 the exponents E and D at chunk c's first
// point, 2C the lanes' -q h^2 (C chunks), then a flag per chunk, nonzero where a lane's
// exponent or step at either end of the chunk lies beyond +-700 or is not finite (its
// products could leave the normal numbers): that chunk takes its exponentials directly.
constexpr int kGridChunk = 8;
constexpr double kGridExponentLimit = 700.0;

inline int grid_chunks(int G) { return (G + kGridChunk - 1) / kGridChunk; }

// The lanes (bits) where any of a, b, c, d lies beyond +-kGridExponentLimit or is NaN, by
// the squares' ordered comparisons. GCC would form the vector types' own comparisons lane
// by lane on 512 bits: the wider forms take the instructions, not forced inline (which
// the compiler refuses into the lane bodies), inlined once such a body is inside a
// function built for them; clang (the ThreadSanitizer build) compares lane by lane.
[[maybe_unused]] __attribute__((target("avx512f"))) inline unsigned beyond_limit8(v8d a, v8d b, v8d c, v8d d) {
  const __m512d l2 = _mm512_set1_pd(kGridExponentLimit * kGridExponentLimit);
  const unsigned ok = _mm512_cmp_pd_mask(_mm512_mul_pd(a, a), l2, _CMP_LE_OQ) &
                      _mm512_cmp_pd_mask(_mm512_mul_pd(b, b), l2, _CMP_LE_OQ) &
                      _mm512_cmp_pd_mask(_mm512_mul_pd(c, c), l2, _CMP_LE_OQ) &
                      _mm512_cmp_pd_mask(_mm512_mul_pd(d, d), l2, _CMP_LE_OQ);
  return ~ok & 0xffu;
}
[[maybe_unused]] __attribute__((target("avx2"))) inline unsigned beyond_limit4(v4d a, v4d b, v4d c, v4d d) {
  const __m256d l2 = _mm256_set1_pd(kGridExponentLimit * kGridExponentLimit);
  const __m256d ab = _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(a, a), l2, _CMP_LE_OQ),
                                   _mm256_cmp_pd(_mm256_mul_pd(b, b), l2, _CMP_LE_OQ));
  const __m256d cd = _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(c, c), l2, _CMP_LE_OQ),
                                   _mm256_cmp_pd(_mm256_mul_pd(d, d), l2, _CMP_LE_OQ));
  return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(ab, cd))) & 0xfu;
}
template <class V>
[[gnu::always_inline]] inline unsigned beyond_limit(V a, V b, V c, V d) {
#if !defined(__clang__)
  if constexpr (sizeof(V) == 64) {
    return beyond_limit8(a, b, c, d);
  } else if constexpr (sizeof(V) == 32) {
    return beyond_limit4(a, b, c, d);
  }
#endif
  constexpr double l2 = kGridExponentLimit * kGridExponentLimit;
  unsigned bad = 0;
  for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(double)); ++l)
    if (!(a[l] * a[l] <= l2 && b[l] * b[l] <= l2 && c[l] * c[l] <= l2 && d[l] * d[l] <= l2)) bad |= 1u << l;
  return bad;
}

template <class V>
[[gnu::always_inline]] inline void grid_chunk_args_body(int G, const double* beta, const double* hbs,
                                                        const double* sw, const double* q, double h, double* A,
                                                        int o) {
  const V s = load<V>(sw + o), qq = load<V>(q + o);
  const int C = grid_chunks(G);
  double* flags = A + static_cast<std::size_t>(2 * C + 1) * kLanes;
  for (int c = 0; c < C; ++c) {
    const int g0 = c * kGridChunk, g1 = std::min(G - 1, g0 + kGridChunk - 1);
    const V e0 = beta[g0] * s + hbs[g0] * qq, e1 = beta[g1] * s + hbs[g1] * qq;
    const V d0 = h * (s - qq * (beta[g0] + 0.5 * h)), d1 = d0 - static_cast<double>(g1 - g0) * (qq * (h * h));
    store<V>(A + static_cast<std::size_t>(2 * c) * kLanes + o, e0);
    store<V>(A + static_cast<std::size_t>(2 * c + 1) * kLanes + o, d0);
    // E is concave in beta and D linear: within the limit at both ends, within it between.
    // The lane groups come in increasing o: the first sets the chunk's flag, the others add.
    const bool bad = beyond_limit(e0, e1, d0, d1) != 0u;
    flags[c] = (o == 0 ? 0.0 : flags[c]) + (bad ? 1.0 : 0.0);
  }
  store<V>(A + static_cast<std::size_t>(2 * C) * kLanes + o, -(qq * (h * h)));
}

// The recurrence, from A's rows after their exponentials.
template <class V>
[[gnu::always_inline]] inline void grid_chunk_exps_body(int G, const double* A, double* f, int o) {
  const int C = grid_chunks(G);
  const V cv = load<V>(A + static_cast<std::size_t>(2 * C) * kLanes + o);
  for (int c = 0; c < C; ++c) {
    V fv = load<V>(A + static_cast<std::size_t>(2 * c) * kLanes + o);
    V rv = load<V>(A + static_cast<std::size_t>(2 * c + 1) * kLanes + o);
    const int g1 = std::min(G, (c + 1) * kGridChunk);
    for (int g = c * kGridChunk; g < g1; ++g) {
      store<V>(f + static_cast<std::size_t>(g) * kLanes + o, fv);
      fv = fv * rv;
      rv = rv * cv;
    }
  }
}

// The pair sums of the likelihood ratios in increasing g, the Bayes factor and the effect
// estimate for the lanes [o, o + width of V).
template <class V>
[[gnu::always_inline]] inline void grid_sums_body(int G, const double* mid, double denom, const double* f, double* bf,
                                                  double* est, int o) {
  V pairs = V{}, num = V{};
  // The upper row of one pair is the lower row of the next, so carrying it over loads each row of
  // f once. With f = 1, 2, 3 along the grid the pairs are 3 and 5, so pairs = 8: inner points
  // count twice and the two ends once.
  V next = load<V>(f + o);
  for (int g = 0; g + 1 < G; ++g) {
    const V cur = next;
    next = load<V>(f + static_cast<std::size_t>(g + 1) * kLanes + o);
    const V fg = cur + next;
    pairs = pairs + fg;
    num = num + mid[g] * fg;
  }
  store<V>(bf + o, pairs / denom);
  store<V>(est + o, num / (pairs + next));
}

// Weighted sum of the rows of X listed in rows. The list may be in any order, and a row listed
// twice counts twice; the indices are not checked against the size of X. With n = 0 the output is
// zero.
template <class V>
[[gnu::always_inline]] inline void rows_body(int n, const double* X, const int* rows, const double* w, double* out,
                                             int o) {
  V s{};
  for (int m = 0; m < n; ++m) s = s + load<V>(X + static_cast<std::size_t>(rows[m]) * kLanes + o) * w[m];
  store<V>(out + o, s);
}

// Inner product of one plain vector v with each lane of X. Unlike inner_body, the left side has no
// lane index: v[k] multiplies the whole row k.
template <class V>
[[gnu::always_inline]] inline void dot_body(int J, const double* v, const double* X, double* d, int o) {
  V a = V{};
  for (int k = 0; k < J; ++k) a = a + v[k] * load<V>(X + static_cast<std::size_t>(k) * kLanes + o);
  store<V>(d + o, a);
}

// Rows [j0, j0 + width of V) of y = L x: the columns l = 0..j0 + width - 1 in order
// (beyond, the group's entries of L are zero). Returns the next row.
template <class V>
[[gnu::always_inline]] inline int lower_rows(int J, const double* L, const double* x, double* y, int j0) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  const std::size_t n = static_cast<std::size_t>(J);
  // Two vectors of rows at a time, each with its own sum.
  for (; j0 + 2 * W <= J; j0 += 2 * W) {
    V a{}, b{};
    // The group shares one column limit, so its upper rows also read entries above the diagonal.
    // With W = 4 and j0 = 0, row 0 multiplies columns 1..7, so those entries must be stored as
    // zeros and not merely be left unset.
    const int last = j0 + 2 * W;
    for (int l = 0; l < last; ++l) {
      const double* col = L + static_cast<std::size_t>(l) * n + j0;
      a = a + load<V>(col) * x[l];
      b = b + load<V>(col + W) * x[l];
    }
    store<V>(y + j0, a);
    store<V>(y + j0 + W, b);
  }
  // At most one further single-vector group is left for this width; the rows after it go to the
  // caller's next step.
  for (; j0 + W <= J; j0 += W) {
    V a{};
    const int last = j0 + W;
    for (int l = 0; l < last; ++l) a = a + load<V>(L + static_cast<std::size_t>(l) * n + j0) * x[l];
    store<V>(y + j0, a);
  }
  return j0;
}

// The -vectormath path's rows [j0, J) of y = L x: each row group's sum over its columns
// split over four sums (columns l mod 4), added at the end. The plain order's sums are
// one dependent chain of J multiply-adds per row; these are a quarter as deep, the same
// products in another order. Returns the next row.
template <class V>
[[gnu::always_inline]] inline int lower_rows_split(int J, const double* L, const double* x, double* y, int j0) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  static_assert(W % 4 == 0);
  const std::size_t n = static_cast<std::size_t>(J);
  for (; j0 + W <= J; j0 += W) {
    V a0{}, a1{}, a2{}, a3{};
    const int last = j0 + W;
    // last is a multiple of 4: so is W, and so is j0 where the callers start.
    for (int l = 0; l < last; l += 4) {
      const double* col = L + static_cast<std::size_t>(l) * n + j0;
      a0 = a0 + load<V>(col) * x[l];
      a1 = a1 + load<V>(col + n) * x[l + 1];
      a2 = a2 + load<V>(col + 2 * n) * x[l + 2];
      a3 = a3 + load<V>(col + 3 * n) * x[l + 3];
    }
    store<V>(y + j0, (a0 + a1) + (a2 + a3));
  }
  return j0;
}

// Rows [j0, j0 + R) of the -vectormath path's quadratic forms (below): their sums
// s_j = sum_{k<j} M_jk x_k side by side, R independent sums over the columns before the
// rows, then the triangle within them; each row's term x_j (M_jj x_j + 2 s_j) goes to
// q0 or q1 by the row's parity.
template <class V, int R>
[[gnu::always_inline]] inline void sym_form_rows(int J, const double* M, const double* X, int o, int j0, V& q0,
                                                 V& q1) {
  const std::size_t n = static_cast<std::size_t>(J);
  const auto x = [&](int k) { return load<V>(X + static_cast<std::size_t>(k) * kLanes + o); };
  V s[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s[r] = V{};
  for (int k = 0; k < j0; ++k) {
    const V xk = x(k);
    const double* col = M + static_cast<std::size_t>(k) * n + static_cast<std::size_t>(j0);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s[r] = s[r] + col[r] * xk;
  }
#pragma GCC unroll 8
  for (int c = 0; c + 1 < R; ++c) {
    const V xk = x(j0 + c);
    const double* col = M + static_cast<std::size_t>(j0 + c) * n + static_cast<std::size_t>(j0);
#pragma GCC unroll 8
    for (int r = c + 1; r < R; ++r) s[r] = s[r] + col[r] * xk;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const int j = j0 + r;
    const V xj = x(j);
    const V t = xj * (M[static_cast<std::size_t>(j) * (n + 1)] * xj + 2.0 * s[r]);
    if ((j & 1) != 0)
      q1 = q1 + t;
    else
      q0 = q0 + t;
  }
}

// The -vectormath path's quadratic forms of a symmetric M from its lower triangle:
// x'Mx = sum_j x_j (M_jj x_j + 2 sum_{k<j} M_jk x_k), half the products of the full
// form, in sums eight rows side by side, for the lanes [o, o + width of V).
template <class V>
[[gnu::always_inline]] inline void sym_form_body(int J, const double* M, const double* X, double* q, int o) {
  V q0{}, q1{};
  int j = 0;
  for (; j + 8 <= J; j += 8) sym_form_rows<V, 8>(J, M, X, o, j, q0, q1);
  for (; j + 4 <= J; j += 4) sym_form_rows<V, 4>(J, M, X, o, j, q0, q1);
  for (; j < J; ++j) sym_form_rows<V, 1>(J, M, X, o, j, q0, q1);
  store<V>(q + o, q0 + q1);
}

// The plain loop for rows from j0 on: column by column, each row's sum in the same
// order as the vector paths.
inline void lower_rows_scalar(int J, const double* L, const double* x, double* y, int j0) {
  if (j0 >= J) return;  // the vector rows took them all
  const std::size_t n = static_cast<std::size_t>(J);
  for (int j = j0; j < J; ++j) y[j] = 0.0;
  for (int l = 0; l < J; ++l) {
    const double xl = x[l];
    const double* col = L + static_cast<std::size_t>(l) * n;
    for (int j = l > j0 ? l : j0; j < J; ++j) y[j] += col[j] * xl;
  }
}

// Column l of W += sum_m a_m a_m[l] for the rows [j0, rows) in whole vectors of V; each
// element's sum over the markers in order. Returns the first row not done.
template <class V>
[[gnu::always_inline]] inline int outer_rows(const double* A, std::size_t stride, int n, double* col, int l, int j0,
                                             int rows) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  for (; j0 + W <= rows; j0 += W) {
    // Starts from what the column already holds, so the call adds to W and the caller decides when
    // W is cleared.
    V acc = load<V>(col + j0);
    for (int m = 0; m < n; ++m) {
      // Vector m begins at m * stride, so the vectors in A may be spaced further apart than their
      // J entries.
      const double* a = A + static_cast<std::size_t>(m) * stride;
      acc = acc + load<V>(a + j0) * a[l];
    }
    store<V>(col + j0, acc);
  }
  return j0;
}

// Rows j0 to rows - 1 of the same update, one at a time, again starting from the stored value and
// adding the n products in order of m.
inline void outer_rows_scalar(const double* A, std::size_t stride, int n, double* col, int l, int j0, int rows) {
  for (int j = j0; j < rows; ++j) {
    double acc = col[j];
    for (int m = 0; m < n; ++m) {
      const double* a = A + static_cast<std::size_t>(m) * stride;
      acc = acc + a[j] * a[l];
    }
    col[j] = acc;
  }
}

// Columns l0 .. l0 + 3 of W += sum_m a_m a_m[l] for the rows [j0, rows) in whole
// vectors of V, side by side: each vector of a marker's rows loaded once for the four
// columns. Each element's sum over the markers in order, as outer_rows. Returns the first
// row not done.
template <class V>
[[gnu::always_inline]] inline int outer_rows4(const double* A, std::size_t stride, int n, double* Wm, std::size_t J,
                                              int l0, int j0, int rows) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  const std::size_t ul = static_cast<std::size_t>(l0);
  for (; j0 + W <= rows; j0 += W) {
    double* c0 = Wm + ul * J + static_cast<std::size_t>(j0);
    V s0 = load<V>(c0), s1 = load<V>(c0 + J), s2 = load<V>(c0 + 2 * J), s3 = load<V>(c0 + 3 * J);
    for (int m = 0; m < n; ++m) {
      const double* a = A + static_cast<std::size_t>(m) * stride;
      const V av = load<V>(a + j0);
      s0 = s0 + av * a[ul];
      s1 = s1 + av * a[ul + 1];
      s2 = s2 + av * a[ul + 2];
      s3 = s3 + av * a[ul + 3];
    }
    store<V>(c0, s0);
    store<V>(c0 + J, s1);
    store<V>(c0 + 2 * J, s2);
    store<V>(c0 + 3 * J, s3);
  }
  return j0;
}

// Rows 0..l of each column, rounded up to whole vectors of V but within the column; four
// columns at a time where they round up to the same rows.
template <class V, class H>
[[gnu::always_inline]] inline void outer_body(int J, const double* A, std::size_t stride, int n, double* Wm) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  const std::size_t uJ = static_cast<std::size_t>(J);
  // Rows j0 .. rows - 1 of column l beyond the whole vectors of V.
  const auto rest = [&](int l, int j0, int rows) {
    double* col = Wm + static_cast<std::size_t>(l) * uJ;
    if constexpr (!std::is_same_v<H, double>) j0 = outer_rows<H>(A, stride, n, col, l, j0, rows);
    outer_rows_scalar(A, stride, n, col, l, j0, rows);
  };
  for (int l = 0; l < J;) {
    const int rows = std::min(J, (l + W) / W * W);
    if (l + 4 <= J && l % W + 4 <= W) {
      const int j = outer_rows4<V>(A, stride, n, Wm, uJ, l, 0, rows);
      for (int c = 0; c < 4; ++c) rest(l + c, j, rows);
      l += 4;
      continue;
    }
    rest(l, outer_rows<V>(A, stride, n, Wm + static_cast<std::size_t>(l) * uJ, l, 0, rows), rows);
    ++l;
  }
}

// The vector functions of libmvec (x86-64 vector function ABI: 4 lanes in AVX2 registers,
// 8 in AVX-512 registers): the logarithm at the AVX2 level (at AVX-512 ours,
// numerics/vector_log.hpp) and the exponential.
extern "C" {
__attribute__((target("avx2"))) __m256d _ZGVdN4v_log(__m256d x);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d x);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_exp(__m512d x);
}

using vlog::log8_fast;

// log8_fast for the lane bodies written for every width, which have no instruction set of
// their own: not forced inline (which the compiler refuses into them), it is inlined once
// such a body is inside an AVX-512 function.
[[maybe_unused]] __attribute__((target("avx512f"))) inline __m512d log8_fast_inl(__m512d x) { return log8_fast(x); }

// The target attribute lets this one function use AVX-512 while the rest of the file stays at the
// baseline. It must be reached through the level dispatch, since a processor without these
// instructions would fault on it.
__attribute__((target("avx512f"))) void lanes_avx512(int J, const double* M, const double* X, double* q, double* y) {
  lanes_body<v8d>(J, M, X, q, y, 0);
}

// Two independent passes, lanes 0..3 and then 4..7. Each computes its own part of y before its
// part of q, so neither needs anything from the other.
__attribute__((target("avx2"))) void lanes_avx2(int J, const double* M, const double* X, double* q, double* y) {
  lanes_body<v4d>(J, M, X, q, y, 0);
  lanes_body<v4d>(J, M, X, q, y, 4);
}

// g++ fuses a function's products into its sums when asked; other compilers (the
// ThreadSanitizer build's) keep the plain forms there.
#if defined(__GNUC__) && !defined(__clang__)
#define KV_FUSED , optimize("fp-contract=fast")
#else
#define KV_FUSED
#endif

// The -vectormath path's forms: the same sums in the same order, each product fused into
// its sum by the processor's multiply-add (one rounding instead of two, half the
// instructions). AVX2 processors have it but for a rare few, which keep the plain forms.
__attribute__((target("avx512f") KV_FUSED)) void lanes_avx512_fused(int J, const double* M,
                                                                                         const double* X, double* q) {
  sym_form_body<v8d>(J, M, X, q, 0);
}

__attribute__((target("avx2,fma") KV_FUSED)) void lanes_avx2_fused(int J, const double* M,
                                                                                        const double* X, double* q) {
  sym_form_body<v4d>(J, M, X, q, 0);
  sym_form_body<v4d>(J, M, X, q, 4);
}

__attribute__((target("avx512f") KV_FUSED)) void lower_avx512_fused(int J, const double* L,
                                                                                         const double* x, double* y) {
  lower_rows_scalar(J, L, x, y, lower_rows_split<v4d>(J, L, x, y, lower_rows_split<v8d>(J, L, x, y, 0)));
}

__attribute__((target("avx2,fma") KV_FUSED)) void lower_avx2_fused(int J, const double* L,
                                                                                        const double* x, double* y) {
  lower_rows_scalar(J, L, x, y, lower_rows_split<v4d>(J, L, x, y, 0));
}

__attribute__((target("avx512f") KV_FUSED)) void outer_avx512_fused(int J, const double* A,
                                                                                         std::size_t stride, int n,
                                                                                         double* W) {
  // Four-lane vectors take up rows that the eight-lane pass leaves when a column ends before a
  // multiple of eight.
  outer_body<v8d, v4d>(J, A, stride, n, W);
}

__attribute__((target("avx2,fma") KV_FUSED)) void outer_avx2_fused(int J, const double* A,
                                                                                        std::size_t stride, int n,
                                                                                        double* W) {
  outer_body<v4d, double>(J, A, stride, n, W);
}

// The level of the fused forms: that of the run where the processor has them.
base::SimdLevel fused_level(bool fused) {
  // Asked of the processor once, on the first call, and kept for the rest of the run.
  static const bool fma = __builtin_cpu_supports("fma") != 0;
  const base::SimdLevel level = base::simd_level();
  // Here scalar means that no fused form applies, not that the run is scalar. The callers then go
  // on to their ordinary dispatch, so an AVX2 processor without fma still gets the plain AVX2
  // kernel.
  if (!fused || level == base::SimdLevel::scalar || (level == base::SimdLevel::avx2 && !fma))
    return base::SimdLevel::scalar;
  return level;
}

__attribute__((target("avx512f"))) void dot_avx512(int J, const double* v, const double* X, double* d) {
  dot_body<v8d>(J, v, X, d, 0);
}

__attribute__((target("avx2"))) void dot_avx2(int J, const double* v, const double* X, double* d) {
  dot_body<v4d>(J, v, X, d, 0);
  dot_body<v4d>(J, v, X, d, 4);
}

__attribute__((target("avx512f"))) void lower_avx512(int J, const double* L, const double* x, double* y) {
  // The same chain of narrowing steps as the fused form, with product and sum written as separate
  // operations.
  lower_rows_scalar(J, L, x, y, lower_rows<v4d>(J, L, x, y, lower_rows<v8d>(J, L, x, y, 0)));
}

__attribute__((target("avx2"))) void lower_avx2(int J, const double* L, const double* x, double* y) {
  lower_rows_scalar(J, L, x, y, lower_rows<v4d>(J, L, x, y, 0));
}

__attribute__((target("avx512f"))) void outer_avx512(int J, const double* A, std::size_t stride, int n, double* W) {
  outer_body<v8d, v4d>(J, A, stride, n, W);
}

__attribute__((target("avx2"))) void outer_avx2(int J, const double* A, std::size_t stride, int n, double* W) {
  // H = double, so the rows after the last four-lane vector go straight to the scalar loop.
  outer_body<v4d, double>(J, A, stride, n, W);
}

__attribute__((target("avx512f"))) void mat_vec_avx512(int J, const double* M, const double* X, double* Y) {
  mat_vec_body<v8d>(J, M, X, Y, 0);
}
__attribute__((target("avx2"))) void mat_vec_avx2(int J, const double* M, const double* X, double* Y) {
  mat_vec_body<v4d>(J, M, X, Y, 0);
  mat_vec_body<v4d>(J, M, X, Y, 4);
}

__attribute__((target("avx512f"))) void inner_avx512(int J, const double* A, const double* B, double* s) {
  inner_body<v8d>(J, A, B, s, 0);
}
__attribute__((target("avx2"))) void inner_avx2(int J, const double* A, const double* B, double* s) {
  inner_body<v4d>(J, A, B, s, 0);
  inner_body<v4d>(J, A, B, s, 4);
}

template <bool Sq>
__attribute__((target("avx512f"))) void running_avx512(double* m, const double* x, int n, double nm1, double dn) {
  // The body runs first, as an argument, and its return value is the element from which the tail
  // goes on.
  running_tail<Sq>(m, x, n, nm1, dn, running_body<v8d, Sq>(m, x, n, nm1, dn, 0));
}
template <bool Sq>
__attribute__((target("avx2"))) void running_avx2(double* m, const double* x, int n, double nm1, double dn) {
  running_tail<Sq>(m, x, n, nm1, dn, running_body<v4d, Sq>(m, x, n, nm1, dn, 0));
}

template <bool WithZ>
__attribute__((target("avx512f"))) void resid_avx512(int n, const double* p, const double* mu, const double* Z,
                                                     double pi, double b, double s, double* r) {
  resid_tail<WithZ>(n, p, mu, Z, pi, b, s, r, resid_body<v8d, WithZ>(n, p, mu, Z, pi, b, s, r, 0));
}
template <bool WithZ>
__attribute__((target("avx2"))) void resid_avx2(int n, const double* p, const double* mu, const double* Z, double pi,
                                                double b, double s, double* r) {
  resid_tail<WithZ>(n, p, mu, Z, pi, b, s, r, resid_body<v4d, WithZ>(n, p, mu, Z, pi, b, s, r, 0));
}
// Common dispatch for deviations and residuals. WithZ is settled at compile time, so the test for
// Z costs nothing inside the loops.
template <bool WithZ>
void resid_any(int n, const double* p, const double* mu, const double* Z, double pi, double b, double s, double* r) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: resid_avx512<WithZ>(n, p, mu, Z, pi, b, s, r); return;
    case base::SimdLevel::avx2: resid_avx2<WithZ>(n, p, mu, Z, pi, b, s, r); return;
    case base::SimdLevel::scalar: break;
  }
  // At the baseline level the body still works on pairs, leaving at most one element to the tail.
  resid_tail<WithZ>(n, p, mu, Z, pi, b, s, r, resid_body<v2d, WithZ>(n, p, mu, Z, pi, b, s, r, 0));
}

// Picks the widest form the level allows for both running means. Sq is fixed at compile time, so
// the mean of x and the mean of its square share this code without a test per element.
template <bool Sq>
void running_any(double* m, const double* x, int n, double nm1, double dn) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: running_avx512<Sq>(m, x, n, nm1, dn); return;
    case base::SimdLevel::avx2: running_avx2<Sq>(m, x, n, nm1, dn); return;
    case base::SimdLevel::scalar: break;
  }
  running_tail<Sq>(m, x, n, nm1, dn, running_body<v2d, Sq>(m, x, n, nm1, dn, 0));
}

__attribute__((target("avx512f"))) void sq_dist_avx512(int J, const double* U, const double* W, const double* b,
                                                       double* s) {
  sq_dist_body<v8d>(J, U, W, b, s, 0);
}
__attribute__((target("avx2"))) void sq_dist_avx2(int J, const double* U, const double* W, const double* b, double* s) {
  sq_dist_body<v4d>(J, U, W, b, s, 0);
  sq_dist_body<v4d>(J, U, W, b, s, 4);
}

__attribute__((target("avx512f"))) void pearson_avx512(int J, const double* A, const double* B, double* r) {
  pearson_body<v8d>(J, A, B, r, 0);
}
__attribute__((target("avx2"))) void pearson_avx2(int J, const double* A, const double* B, double* r) {
  pearson_body<v4d>(J, A, B, r, 0);
  pearson_body<v4d>(J, A, B, r, 4);
}

__attribute__((target("avx512f"))) void rank_avx512(int J, const double* X, double* R) { rank_body<v8d>(J, X, R, 0); }
__attribute__((target("avx2"))) void rank_avx2(int J, const double* X, double* R) {
  rank_body<v4d>(J, X, R, 0);
  rank_body<v4d>(J, X, R, 4);
}

__attribute__((target("avx512f"))) void grid_args_avx512(int G, const double* beta, const double* hbs,
                                                         const double* sw, const double* q, double* f) {
  grid_args_body<v8d>(G, beta, hbs, sw, q, f, 0);
}
__attribute__((target("avx2"))) void grid_args_avx2(int G, const double* beta, const double* hbs, const double* sw,
                                                    const double* q, double* f) {
  grid_args_body<v4d>(G, beta, hbs, sw, q, f, 0);
  grid_args_body<v4d>(G, beta, hbs, sw, q, f, 4);
}

__attribute__((target("avx512f"))) void grid_chunk_args_avx512(int G, const double* beta, const double* hbs,
                                                               const double* sw, const double* q, double h,
                                                               double* A) {
  grid_chunk_args_body<v8d>(G, beta, hbs, sw, q, h, A, 0);
}
__attribute__((target("avx2"))) void grid_chunk_args_avx2(int G, const double* beta, const double* hbs,
                                                          const double* sw, const double* q, double h, double* A) {
  grid_chunk_args_body<v4d>(G, beta, hbs, sw, q, h, A, 0);
  grid_chunk_args_body<v4d>(G, beta, hbs, sw, q, h, A, 4);
}
__attribute__((target("avx512f"))) void grid_chunk_exps_avx512(int G, const double* A, double* f) {
  grid_chunk_exps_body<v8d>(G, A, f, 0);
}
__attribute__((target("avx2"))) void grid_chunk_exps_avx2(int G, const double* A, double* f) {
  grid_chunk_exps_body<v4d>(G, A, f, 0);
  grid_chunk_exps_body<v4d>(G, A, f, 4);
}

__attribute__((target("avx512f"))) void grid_sums_avx512(int G, const double* mid, double denom, const double* f,
                                                         double* bf, double* est) {
  grid_sums_body<v8d>(G, mid, denom, f, bf, est, 0);
}
__attribute__((target("avx2"))) void grid_sums_avx2(int G, const double* mid, double denom, const double* f,
                                                    double* bf, double* est) {
  grid_sums_body<v4d>(G, mid, denom, f, bf, est, 0);
  grid_sums_body<v4d>(G, mid, denom, f, bf, est, 4);
}

// Whole vectors straight through; the last part vector padded with ones.
__attribute__((target("avx512f"))) void log_avx512(const double* x, double* out, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) _mm512_storeu_pd(out + k, log8_fast(_mm512_loadu_pd(x + k)));
  if (k < n) {
    const __mmask8 m = static_cast<__mmask8>((1u << (n - k)) - 1u);
    const __m512d v = _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), m, x + k);
    _mm512_mask_storeu_pd(out + k, m, log8_fast(v));
  }
}

__attribute__((target("avx2"))) void log_avx2(const double* x, double* out, int n) {
  int k = 0;
  for (; k + 4 <= n; k += 4) _mm256_storeu_pd(out + k, _ZGVdN4v_log(_mm256_loadu_pd(x + k)));
  if (k < n) {
    // AVX2 takes the short remainder through a full buffer. The unused places hold 1, whose
    // logarithm is an ordinary 0, and they are not copied back.
    alignas(32) double buf[4] = {1.0, 1.0, 1.0, 1.0};
    for (int r = 0; r < n - k; ++r) buf[r] = x[k + r];
    _mm256_store_pd(buf, _ZGVdN4v_log(_mm256_load_pd(buf)));
    for (int r = 0; r < n - k; ++r) out[k + r] = buf[r];
  }
}

// Log-likelihood ratios of the joint frequency update (count_log_ratios): the vector
// logarithm at each width, the counts widened to doubles (exact: they are small integers).
typedef int v4i __attribute__((vector_size(16)));
// Eight 32-bit counts fill 32 bytes and widen to the 64 bytes of a v8d, so a count vector is half
// as long as its double vector.
typedef int v8i __attribute__((vector_size(32)));

// ln x and ln(1 - x); with Wide, a four-lane x takes one eight-lane call for both.
template <class V, bool Wide>
[[gnu::always_inline]] inline void vlog_pair(const V& x, V& lx, V& l1x) {
  if constexpr (std::is_same_v<V, double>) {
    lx = std::log(x);
    l1x = std::log(1.0 - x);
#if defined(__clang__)
  } else if constexpr (true) {
    // clang passes no vector to the vector library from a function that is not built for
    // its width (this one is inlined into such functions only by g++): the ThreadSanitizer
    // build takes the scalar logarithm lane by lane.
    for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(double)); ++l) {
      lx[l] = std::log(x[l]);
      l1x[l] = std::log(1.0 - x[l]);
    }
#endif
  } else if constexpr (sizeof(V) == 64) {
    lx = log8_fast_inl(x);
    l1x = log8_fast_inl(1.0 - x);
  } else if constexpr (Wide) {
    const V y = 1.0 - x;
    const v8d both = __builtin_shufflevector(x, y, 0, 1, 2, 3, 4, 5, 6, 7);
    const v8d l = log8_fast_inl(both);
    lx = __builtin_shufflevector(l, l, 0, 1, 2, 3);
    l1x = __builtin_shufflevector(l, l, 4, 5, 6, 7);
  } else {
    lx = _ZGVdN4v_log(x);
    l1x = _ZGVdN4v_log(1.0 - x);
  }
}

template <class V>
[[gnu::always_inline]] inline V load_ints(const int* p) {
  // Widths served are one, four and eight lanes; there is no two-lane form, so the baseline level
  // of the count kernels goes one population at a time.
  if constexpr (std::is_same_v<V, double>) {
    return static_cast<double>(*p);
  } else {
    using I = std::conditional_t<sizeof(V) == 64, v8i, v4i>;
    I v;
    // Copied bytewise, so p needs no more than the alignment of an int.
    std::memcpy(&v, p, sizeof(I));
    return __builtin_convertvector(v, V);
  }
}
// Chooses a or b lane by lane, or as a whole when V is double. Both values are already computed
// when it is called, so a NaN or infinity in the one not chosen is simply dropped.
template <class V, class M>
[[gnu::always_inline]] inline V pick(const M& c, const V& a, const V& b) {
  return c ? a : b;
}

// Populations [j, end of whole vectors of V) of one proposal: the logarithms of q and
// 1 - q into lq, l1q, each population's term of the ratio added into t and the magnitude
// of its products into b, every case computed and the right one chosen lane by lane.
// Returns the first population not done.
template <class V, bool Wide = false, bool Mag = true>
[[gnu::always_inline]] inline int ratio_body(int J, int j, const int* y, const int* c, const double* p,
                                             const double* lp, const double* l1p, const double* q, double* lq,
                                             double* l1q, V& t, V& b) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  const V zero = V{} + 0.0;
  for (; j + W <= J; j += W) {
    const V yj = load_ints<V>(y + j), nj = load_ints<V>(c + j);
    const V ny = nj - yj;
    const V pj = load<V>(p + j), lpj = load<V>(lp + j), l1pj = load<V>(l1p + j);
    const V pnj = load<V>(q + j);
    V lpnj, l1pnj;
    vlog_pair<V, Wide>(pnj, lpnj, l1pnj);
    store<V>(lq + j, lpnj);
    store<V>(l1q + j, l1pnj);
    // y = n: a frequency at or above 1 reads as 1; y = 0 < n: one at or below 0 reads as 0.
    const V a_new = pick(pnj >= 1.0, zero, lpnj);
    const V a_old = pick(pj >= 1.0, zero, lpj);
    const V c_new = pick(pnj <= 0.0, zero, l1pnj);
    const V c_old = pick(pj <= 0.0, zero, l1pj);
    const V t_all = yj * (a_new - a_old);
    const V t_mid = yj * (lpnj - lpj) + ny * (l1pnj - l1pj);
    const V t_none = nj * (c_new - c_old);
    const V t_some = pick(yj == 0.0, t_none, t_mid);
    const V t_eq = pick(nj == 0.0, zero, t_all);
    t = t + pick(yj == nj, t_eq, t_some);
    if constexpr (Mag) {
      const V b_all = yj * (magnitude(a_new) + magnitude(a_old));
      const V b_mid = yj * (magnitude(lpnj) + magnitude(lpj)) + ny * (magnitude(l1pnj) + magnitude(l1pj));
      const V b_none = nj * (magnitude(c_new) + magnitude(c_old));
      const V b_some = pick(yj == 0.0, b_none, b_mid);
      const V b_eq = pick(nj == 0.0, zero, b_all);
      b = b + pick(yj == nj, b_eq, b_some);
    }
  }
  return j;
}

// The sum of v's lanes, halves added pairwise (a tree: log2 of the width deep).
template <class V>
[[gnu::always_inline]] inline double lane_total(const V& v) {
  if constexpr (std::is_same_v<V, double>) {
    return v;
  } else if constexpr (sizeof(V) == 64) {
    return lane_total(__builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7));
  } else if constexpr (sizeof(V) == 32) {
    return lane_total(__builtin_shufflevector(v, v, 0, 1) + __builtin_shufflevector(v, v, 2, 3));
  } else {
    return v[0] + v[1];
  }
}

// Arguments of count_log_ratios in one bundle, so that the wrappers for each instruction set take
// a single reference. It holds borrowed pointers and owns nothing. y, c, p, lp and l1p share one
// stride, Q has its own, and LQ and L1Q are packed with J entries per row.
struct RatioArgs {
  int J, n;
  const int* lanes;
  const int *y, *c;
  const double *p, *lp, *l1p;
  std::size_t stride;
  const double* Q;
  std::size_t qstride;
  double *LQ, *L1Q, *r, *mag;
};

// Every proposal of the block with vectors of V, then of H, then one population at a time;
// with Mag, the magnitudes too (the exact path's margin; -vectormath decides without).
template <class V, class H, bool Wide = false, bool Mag = true>
[[gnu::always_inline]] inline void ratios_body(const RatioArgs& a) {
  const std::size_t uJ = static_cast<std::size_t>(a.J);
  for (int k = 0; k < a.n; ++k) {
    const std::size_t l = static_cast<std::size_t>(a.lanes[k]), o = l * a.stride;
    const int *y = a.y + o, *c = a.c + o;
    const double *p = a.p + o, *lp = a.lp + o, *l1p = a.l1p + o, *q = a.Q + l * a.qstride;
    double *lq = a.LQ + l * uJ, *l1q = a.L1Q + l * uJ;
    V tv = V{} + 0.0, bv = tv;
    H th = H{} + 0.0, bh = th;
    double t1 = 0.0, b1 = 0.0;
    int j = ratio_body<V, false, Mag>(a.J, 0, y, c, p, lp, l1p, q, lq, l1q, tv, bv);
    if constexpr (!std::is_same_v<H, double>)
      j = ratio_body<H, Wide, Mag>(a.J, j, y, c, p, lp, l1p, q, lq, l1q, th, bh);
    ratio_body<double, false, Mag>(a.J, j, y, c, p, lp, l1p, q, lq, l1q, t1, b1);
    a.r[l] += (lane_total(tv) + lane_total(th)) + t1;
    if constexpr (Mag) a.mag[l] += (lane_total(bv) + lane_total(bh)) + b1;
  }
}

// Populations [j, end of whole vectors of V) of the support test of count_support: one
// added into `fails` for every test a population fails (a NaN fails them all). Returns
// the first population not done.
template <class V>
[[gnu::always_inline]] inline int support_body(int J, int j, const int* y, const int* c, const double* q, double lo,
                                               double hi, V& fails) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
  const V zero = V{} + 0.0, one = zero + 1.0;
  for (; j + W <= J; j += W) {
    const V yj = load_ints<V>(y + j), nj = load_ints<V>(c + j), pn = load<V>(q + j);
    // Each test asks whether the condition holds and counts a failure otherwise. Since a
    // comparison with a NaN is false, a NaN frequency is counted as failing.
    const V f_lo = pick(pn >= lo, zero, one), f_hi = pick(pn <= hi, zero, one);
    const V f_mid = pick(pn >= 0.0, zero, one) + pick(pn <= 1.0, zero, one);
    // With y = n the frequency must reach lo; an empty population, where n = 0 as well, must also
    // stay at or below hi.
    const V f_all = f_lo + pick(nj == 0.0, f_hi, zero);
    // With 0 < y < n the frequency must lie in 0..1, and with y = 0 < n it must not exceed hi.
    fails = fails + pick(yj == nj, f_all, pick(yj > 0.0, f_mid, f_hi));
  }
  return j;
}

__attribute__((target("avx512f"))) bool support_avx512(int J, const int* y, const int* c, const double* q, double lo,
                                                        double hi) {
  v8d f8 = v8d{} + 0.0;
  v4d f4 = v4d{} + 0.0;
  double f1 = 0.0;
  // From the inside out: eight lanes, then four, then single populations, each with its own
  // failure counter.
  support_body<double>(J, support_body<v4d>(J, support_body<v8d>(J, 0, y, c, q, lo, hi, f8), y, c, q, lo, hi, f4), y,
                       c, q, lo, hi, f1);
  // The counters hold small whole numbers, which doubles represent exactly, so comparing with 0.0
  // is an exact test for no failure.
  return lane_total(f8) + lane_total(f4) + f1 == 0.0;
}

__attribute__((target("avx2"))) bool support_avx2(int J, const int* y, const int* c, const double* q, double lo,
                                                   double hi) {
  v4d f4 = v4d{} + 0.0;
  double f1 = 0.0;
  support_body<double>(J, support_body<v4d>(J, 0, y, c, q, lo, hi, f4), y, c, q, lo, hi, f1);
  return lane_total(f4) + f1 == 0.0;
}

__attribute__((target("avx512f"))) void ratios_avx512(const RatioArgs& a) { ratios_body<v8d, v4d, true>(a); }
__attribute__((target("avx2"))) void ratios_avx2(const RatioArgs& a) { ratios_body<v4d, double>(a); }
__attribute__((target("avx512f"))) void ratios_avx512_nomag(const RatioArgs& a) {
  ratios_body<v8d, v4d, true, false>(a);
}
__attribute__((target("avx2"))) void ratios_avx2_nomag(const RatioArgs& a) { ratios_body<v4d, double, false, false>(a); }

__attribute__((target("avx512f"))) void rows_avx512(int n, const double* X, const int* rows, const double* w,
                                                     double* out) {
  rows_body<v8d>(n, X, rows, w, out, 0);
}

__attribute__((target("avx2"))) void rows_avx2(int n, const double* X, const int* rows, const double* w, double* out) {
  rows_body<v4d>(n, X, rows, w, out, 0);
  rows_body<v4d>(n, X, rows, w, out, 4);
}

// Genotype mixtures of lanes [o, o + width of V). (1 - q) and the squares are the same
// numbers for every individual, so they are formed once.
template <class V>
[[gnu::always_inline]] inline void mix_body(int n, const double* P, const double* q, double* X, int o) {
  const V qv = load<V>(q + o);
  const V r = 1.0 - qv;
  const V qq = qv * qv, rr = r * r;
  for (int k = 0; k < n; ++k) {
    // Each individual has three consecutive rows of kLanes weights, one per genotype, hence the
    // factor 3.
    const double* g = P + 3 * static_cast<std::size_t>(k) * kLanes + o;
    // The weights meet q^2, 2q(1 - q) and (1 - q)^2. For q = 0.25 these are 0.0625, 0.375 and
    // 0.5625, which add to 1.
    const V x = load<V>(g) * qq + load<V>(g + kLanes) * 2.0 * qv * r + load<V>(g + 2 * kLanes) * rr;
    store<V>(X + static_cast<std::size_t>(k) * kLanes + o, x);
  }
}

__attribute__((target("avx512f"))) void mix_avx512(int n, const double* P, const double* q, double* X) {
  mix_body<v8d>(n, P, q, X, 0);
}

__attribute__((target("avx2"))) void mix_avx2(int n, const double* P, const double* q, double* X) {
  mix_body<v4d>(n, P, q, X, 0);
  mix_body<v4d>(n, P, q, X, 4);
}

// Lane sums of vector logarithms (the -vectormath path).
__attribute__((target("avx512f"))) void log_sum_avx512(int n, const double* X, double* s) {
  __m512d acc = _mm512_setzero_pd();
  for (int k = 0; k < n; ++k)
    acc = _mm512_add_pd(acc, log8_fast(_mm512_loadu_pd(X + static_cast<std::size_t>(k) * kLanes)));
  _mm512_storeu_pd(s, acc);
}

__attribute__((target("avx2"))) void log_sum_avx2(int n, const double* X, double* s) {
  // Two sums, a for lanes 0..3 and b for lanes 4..7, each adding its rows in order of k.
  __m256d a = _mm256_setzero_pd(), b = a;
  for (int k = 0; k < n; ++k) {
    const double* x = X + static_cast<std::size_t>(k) * kLanes;
    a = _mm256_add_pd(a, _ZGVdN4v_log(_mm256_loadu_pd(x)));
    b = _mm256_add_pd(b, _ZGVdN4v_log(_mm256_loadu_pd(x + 4)));
  }
  _mm256_storeu_pd(s, a);
  _mm256_storeu_pd(s + 4, b);
}

// The exponentials of the C library's vector functions, whole vectors straight through and
// the last part vector padded with zeros.
__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) _mm512_storeu_pd(out + k, _ZGVeN8v_exp(_mm512_loadu_pd(x + k)));
  if (k < n) {
    const __mmask8 m = static_cast<__mmask8>((1u << (n - k)) - 1u);
    // A zero in an unused lane has the ordinary exponential 1, and the masked store below discards
    // it.
    const __m512d v = _mm512_mask_loadu_pd(_mm512_setzero_pd(), m, x + k);
    _mm512_mask_storeu_pd(out + k, m, _ZGVeN8v_exp(v));
  }
}

__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, int n) {
  int k = 0;
  for (; k + 4 <= n; k += 4) _mm256_storeu_pd(out + k, _ZGVdN4v_exp(_mm256_loadu_pd(x + k)));
  if (k < n) {
    alignas(32) double buf[4] = {0.0, 0.0, 0.0, 0.0};
    for (int r = 0; r < n - k; ++r) buf[r] = x[k + r];
    _mm256_store_pd(buf, _ZGVdN4v_exp(_mm256_load_pd(buf)));
    for (int r = 0; r < n - k; ++r) out[k + r] = buf[r];
  }
}

// The plain x86-64 level: two lanes at a time in the SSE2 registers every x86-64
// processor has (each lane's operations are those of the plain loop, so its bits too).
void lanes_scalar(int J, const double* M, const double* X, double* q, double* y) {
  for (int o = 0; o < kLanes; o += 2) lanes_body<v2d>(J, M, X, q, y, o);
}

}  // namespace

void quad_form_lanes(int J, const double* M, const double* X, double* q, double* y, bool fused) {
  switch (fused_level(fused)) {
    case base::SimdLevel::avx512: lanes_avx512_fused(J, M, X, q); return;
    case base::SimdLevel::avx2: lanes_avx2_fused(J, M, X, q); return;
    case base::SimdLevel::scalar: break;
  }
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: lanes_avx512(J, M, X, q, y); return;
    case base::SimdLevel::avx2: lanes_avx2(J, M, X, q, y); return;
    case base::SimdLevel::scalar: break;
  }
  lanes_scalar(J, M, X, q, y);
}

// Adds the products of the n vectors of A with themselves into W. Just the triangle with row at
// most column is complete afterwards, as outer_body explains, and W must hold its starting values
// beforehand.
void outer_sums_add(int J, const double* A, std::size_t stride, int n, double* W, bool fused) {
  switch (fused_level(fused)) {
    case base::SimdLevel::avx512: outer_avx512_fused(J, A, stride, n, W); return;
    case base::SimdLevel::avx2: outer_avx2_fused(J, A, stride, n, W); return;
    case base::SimdLevel::scalar: break;
  }
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: outer_avx512(J, A, stride, n, W); return;
    case base::SimdLevel::avx2: outer_avx2(J, A, stride, n, W); return;
    case base::SimdLevel::scalar: break;
  }
  outer_body<v2d, double>(J, A, stride, n, W);
}

void dot_lanes(int J, const double* v, const double* X, double* d) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: dot_avx512(J, v, X, d); return;
    case base::SimdLevel::avx2: dot_avx2(J, v, X, d); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) dot_body<v2d>(J, v, X, d, o);
}

// x and out may be the same array, as in grid_ratio_lanes: at each level a group of values is read
// in full before its results are written back.
void exp_many(const double* x, double* out, int n) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: exp_avx512(x, out, n); return;
    case base::SimdLevel::avx2: exp_avx2(x, out, n); return;
    case base::SimdLevel::scalar: break;
  }
  for (int k = 0; k < n; ++k) out[k] = std::exp(x[k]);
}

void mat_vec_lanes(int J, const double* M, const double* X, double* Y) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: mat_vec_avx512(J, M, X, Y); return;
    case base::SimdLevel::avx2: mat_vec_avx2(J, M, X, Y); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) mat_vec_body<v2d>(J, M, X, Y, o);
}

void inner_lanes(int J, const double* A, const double* B, double* s) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: inner_avx512(J, A, B, s); return;
    case base::SimdLevel::avx2: inner_avx2(J, A, B, s); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) inner_body<v2d>(J, A, B, s, o);
}

// residuals without the b Z term; the null Z and zero b are placeholders that the false
// instantiation does not read.
void deviations(int n, const double* p, const double* mu, double pi, double s, double* a) {
  resid_any<false>(n, p, mu, nullptr, pi, 0.0, s, a);
}
void residuals(int n, const double* p, const double* mu, const double* Z, double pi, double b, double s, double* r) {
  resid_any<true>(n, p, mu, Z, pi, b, s, r);
}

void running_mean(double* m, const double* x, int n, double nm1, double dn) { running_any<false>(m, x, n, nm1, dn); }
void running_mean_sq(double* m, const double* x, int n, double nm1, double dn) { running_any<true>(m, x, n, nm1, dn); }

void sq_dist_lanes(int J, const double* U, const double* W, const double* b, double* s) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: sq_dist_avx512(J, U, W, b, s); return;
    case base::SimdLevel::avx2: sq_dist_avx2(J, U, W, b, s); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) sq_dist_body<v2d>(J, U, W, b, s, o);
}

void pearson_lanes(int J, const double* A, const double* B, double* r) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: pearson_avx512(J, A, B, r); return;
    case base::SimdLevel::avx2: pearson_avx2(J, A, B, r); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) pearson_body<v2d>(J, A, B, r, o);
}

void rank_lanes(int J, const double* X, double* R) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: rank_avx512(J, X, R); return;
    case base::SimdLevel::avx2: rank_avx2(J, X, R); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) rank_body<v2d>(J, X, R, o);
}

int grid_ratio_scratch_rows(int G) { return G + 3 * grid_chunks(G) + 1; }

void grid_ratio_lanes(int G, const double* beta, const double* hbs, const double* mid, double denom,
                      const double* sw, const double* q, bool vector_math, double* f, double* bf, double* est) {
  const base::SimdLevel level = base::simd_level();
  if (vector_math) {
    // Chunks: their first points' exponents and steps, exponentials, the recurrence.
    double* A = f + static_cast<std::size_t>(G) * kLanes;
    const int C = grid_chunks(G);
    const double h = G >= 2 ? beta[1] - beta[0] : 0.0;
    switch (level) {
      case base::SimdLevel::avx512: grid_chunk_args_avx512(G, beta, hbs, sw, q, h, A); break;
      case base::SimdLevel::avx2: grid_chunk_args_avx2(G, beta, hbs, sw, q, h, A); break;
      case base::SimdLevel::scalar:
        for (int o = 0; o < kLanes; o += 2) grid_chunk_args_body<v2d>(G, beta, hbs, sw, q, h, A, o);
        break;
    }
    exp_many(A, A, (2 * C + 1) * kLanes);
    switch (level) {
      case base::SimdLevel::avx512: grid_chunk_exps_avx512(G, A, f); break;
      case base::SimdLevel::avx2: grid_chunk_exps_avx2(G, A, f); break;
      case base::SimdLevel::scalar:
        for (int o = 0; o < kLanes; o += 2) grid_chunk_exps_body<v2d>(G, A, f, o);
        break;
    }
    // The flagged chunks' exponentials directly, for every lane.
    const double* flags = A + static_cast<std::size_t>(2 * C + 1) * kLanes;
    for (int c = 0; c < C; ++c) {
      if (flags[c] == 0.0) continue;
      const int g0 = c * kGridChunk, rows = std::min(G, g0 + kGridChunk) - g0;
      double* fc = f + static_cast<std::size_t>(g0) * kLanes;
      for (int o = 0; o < kLanes; o += 2) grid_args_body<v2d>(rows, beta + g0, hbs + g0, sw, q, fc, o);
      exp_many(fc, fc, rows * kLanes);
    }
  } else {
    switch (level) {
      case base::SimdLevel::avx512: grid_args_avx512(G, beta, hbs, sw, q, f); break;
      case base::SimdLevel::avx2: grid_args_avx2(G, beta, hbs, sw, q, f); break;
      case base::SimdLevel::scalar:
        for (int o = 0; o < kLanes; o += 2) grid_args_body<v2d>(G, beta, hbs, sw, q, f, o);
        break;
    }
    exp_exact(f, f, G * kLanes);
  }
  switch (level) {
    case base::SimdLevel::avx512: grid_sums_avx512(G, mid, denom, f, bf, est); return;
    case base::SimdLevel::avx2: grid_sums_avx2(G, mid, denom, f, bf, est); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) grid_sums_body<v2d>(G, mid, denom, f, bf, est, o);
}

void log_many(const double* x, double* out, int n) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: log_avx512(x, out, n); return;
    case base::SimdLevel::avx2: log_avx2(x, out, n); return;
    case base::SimdLevel::scalar: break;
  }
  for (int k = 0; k < n; ++k) out[k] = std::log(x[k]);
}

bool count_support(int J, const int* y, const int* c, const double* q, double lo, double hi) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: return support_avx512(J, y, c, q, lo, hi);
    case base::SimdLevel::avx2: return support_avx2(J, y, c, q, lo, hi);
    case base::SimdLevel::scalar: break;
  }
  // Without vector counts at this level, the body runs at width one and covers all J populations
  // itself.
  double f1 = 0.0;
  support_body<double>(J, 0, y, c, q, lo, hi, f1);
  return f1 == 0.0;
}

void count_log_ratios(int J, int n, const int* lanes, const int* y, const int* c, const double* p, const double* lp,
                      const double* l1p, std::size_t stride, const double* Q, std::size_t qstride, double* LQ,
                      double* L1Q, double* r, double* mag) {
  const RatioArgs a{J, n, lanes, y, c, p, lp, l1p, stride, Q, qstride, LQ, L1Q, r, mag};
  const bool with_mag = mag != nullptr;
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: with_mag ? ratios_avx512(a) : ratios_avx512_nomag(a); return;
    case base::SimdLevel::avx2: with_mag ? ratios_avx2(a) : ratios_avx2_nomag(a); return;
    case base::SimdLevel::scalar: break;
  }
  if (with_mag)
    ratios_body<double, double>(a);
  else
    ratios_body<double, double, false, false>(a);
}

// y = L x for a lower triangular, column-major L whose entries above the diagonal are stored as
// zeros, since the vector groups read some of them. y must not overlap x, which is read again for
// each group of rows.
void lower_mat_vec(int J, const double* L, const double* x, double* y, bool fused) {
  switch (fused_level(fused)) {
    case base::SimdLevel::avx512: lower_avx512_fused(J, L, x, y); return;
    case base::SimdLevel::avx2: lower_avx2_fused(J, L, x, y); return;
    case base::SimdLevel::scalar: break;
  }
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: lower_avx512(J, L, x, y); return;
    case base::SimdLevel::avx2: lower_avx2(J, L, x, y); return;
    case base::SimdLevel::scalar: break;
  }
  lower_rows_scalar(J, L, x, y, lower_rows<v2d>(J, L, x, y, 0));
}


// Dispatch for rows_body: the rows array is shared, so the same rows and weights apply to all
// lanes.
void weighted_rows_lanes(int n, const double* X, const int* rows, const double* w, double* out) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: rows_avx512(n, X, rows, w, out); return;
    case base::SimdLevel::avx2: rows_avx2(n, X, rows, w, out); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) rows_body<v2d>(n, X, rows, w, out, o);
}

void genotype_mix_lanes(int n, const double* P, const double* q, double* X) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: mix_avx512(n, P, q, X); return;
    case base::SimdLevel::avx2: mix_avx2(n, P, q, X); return;
    case base::SimdLevel::scalar: break;
  }
  for (int o = 0; o < kLanes; o += 2) mix_body<v2d>(n, P, q, X, o);
}

void log_sum_lanes(int n, double* X, double* s, bool exact) {
  const base::SimdLevel level = base::simd_level();
  if (!exact && level == base::SimdLevel::avx512) return log_sum_avx512(n, X, s);
  if (!exact && level == base::SimdLevel::avx2) return log_sum_avx2(n, X, s);
  const std::size_t m = static_cast<std::size_t>(n) * kLanes;
  log_exact(X, X, static_cast<int>(m));
  for (int l = 0; l < kLanes; ++l) s[l] = 0.0;
  for (std::size_t k = 0; k < m; k += kLanes)
    for (int l = 0; l < kLanes; ++l) s[l] += X[k + static_cast<std::size_t>(l)];
}

}  // namespace korvane::numerics
