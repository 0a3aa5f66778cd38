#pragma once
// Kernels of the sweep written once for every vector width and compiled for AVX-512,
// AVX2 and plain x86-64, the one in use chosen at run time (base/simd.hpp). Each computes
// exactly the operations of the plain loop it replaces, in the same order, so every level
// gives the same bits.

#include <cstddef>

namespace korvane::numerics {

/// Markers per block of the lane kernels: one AVX-512 register of doubles, two AVX2
/// registers, or eight passes of the scalar code.
inline constexpr int kLanes = 8;

/// q[l] = x_l' M x_l for the kLanes vectors x_l stored lane by lane: element j of lane l
/// at X[j*kLanes + l]. M is J x J column by column. Each lane is computed as the one-vector
/// quadratic form of the sweep: y = M x summed over columns in increasing order from 0,
/// then sum_j x_j y_j in increasing j from 0, with every product rounded before its sum,
/// so a lane gives the same bits at every vector level. `y` is scratch of J*kLanes.
/// With `fused` (the -vectormath path), where the processor has a multiply-add, M is
/// taken as symmetric and only its lower triangle read: x'Mx = sum_j x_j (M_jj x_j +
/// 2 sum_{k<j} M_jk x_k), half the products, each fused into its sum, in short sums of
/// their own (other last bits; `y` unused).
void quad_form_lanes(int J, const double* M, const double* X, double* q, double* y, bool fused = false);

/// d[l] = v' x_l for the kLanes vectors x_l of length J stored lane by lane (element k of
/// lane l at X[k*kLanes + l]), each lane summed from 0.0 over k in increasing order with
/// every product rounded before its sum: the bits of the one-vector loop
/// `for k: d += v[k] * x[k]` at every vector level.
void dot_lanes(int J, const double* v, const double* X, double* d);

/// y = L x for a J x J lower-triangular L column by column whose strict upper triangle
/// holds zeros (as chol leaves it), each y_j summed over l = 0..j in increasing order
/// from 0 with every product rounded before its sum. The vector paths also add the
/// zero products of the upper triangle, which leave the sums unchanged (x finite).
/// With `fused` (the -vectormath path), where the processor has a multiply-add, each
/// row's products are fused into four sums over the columns l mod 4, added at the end
/// (other last bits).
void lower_mat_vec(int J, const double* L, const double* x, double* y, bool fused = false);

/// W += a_m a_m' for m = 0..n-1 in increasing order, a_m = A + m*stride (length J), W
/// J x J column by column: each element (j, l) with j <= l receives its products
/// a_m[j]*a_m[l] one at a time in the order of m, as the plain loop over markers adds
/// them. Entries below the diagonal that share a vector with the upper triangle receive
/// their sums too (the same numbers as their mirror images); the others are left alone.
/// With `fused` (the -vectormath path) every product is fused into its sum where the
/// processor has a multiply-add: the same order, other last bits.
void outer_sums_add(int J, const double* A, std::size_t stride, int n, double* W, bool fused = false);

/// out[k] = ln x[k] for k < n (out may be x). At the AVX-512 level from a vector logarithm
/// of our own (within 2 units in the last place), at the AVX2 level from the C library's
/// (libmvec: within 4): the same result for the same input on a given processor, but not
/// always std::log's bits; at the scalar level std::log. For the -vectormath path only.
void log_many(const double* x, double* out, int n);

/// Whether a proposal q of one marker's J frequencies lies in the support of the joint
/// frequency update, given its allele counts y of c gene copies (0: missing), population
/// by population: with y = c > 0, q >= lo; missing, lo <= q <= hi; with 0 < y < c,
/// 0 <= q <= 1; with y = 0 < c, q <= hi. A NaN fails every test.
bool count_support(int J, const int* y, const int* c, const double* q, double lo, double hi);

/// The likelihood part of the log ratio of the joint frequency update, for the proposals
/// of a block of markers: for k < n, marker l = lanes[k] has allele counts y and gene
/// copies c (0: missing), frequencies p and their kept logarithms lp (ln p) and l1p
/// (ln(1 - p)) at offset l*stride of each, and its proposal q at Q + l*qstride. Its
/// logarithms ln q and ln(1 - q) go to LQ and L1Q at l*J, from the vector logarithm of
/// log_many (std::log at the scalar level); the sum of its populations' terms
///   y = c > 0:  y (ln q - ln p), a frequency at or above 1 reading as 1,
///   0 < y < c:  y (ln q - ln p) + (c - y)(ln(1 - q) - ln(1 - p)),
///   y = 0 < c:  c (ln(1 - q) - ln(1 - p)), a frequency at or below 0 reading as 0,
/// is added to r[l], and the sum of the magnitudes of their products (count times |log|)
/// to mag[l] unless mag is null (r is the same either way). The sums run in an order of
/// the vector width's choosing: a decision taken from r holds for the exact path only
/// outside a margin in proportion to mag.
void count_log_ratios(int J, int n, const int* lanes, const int* y, const int* c, const double* p, const double* lp,
                      const double* l1p, std::size_t stride, const double* Q, std::size_t qstride, double* LQ,
                      double* L1Q, double* r, double* mag);

/// out[l] = the sum over m < n of X[rows[m]*kLanes + l] * w[m] for every lane l (X
/// stored lane by lane as in quad_form_lanes), each lane's sum taken from 0.0 in
/// increasing m with every product rounded before its sum: the plain loop's bits at
/// every vector level.
void weighted_rows_lanes(int n, const double* X, const int* rows, const double* w, double* out);

/// Genotype-likelihood mixtures of a block, one marker per lane: for k < n and every lane
/// l, with q = q[l] and g_c = P[(3k + c)*kLanes + l] (individual k's likelihood of
/// genotype c at lane l's marker),
///   X[k*kLanes + l] = g_0*(q*q) + g_1*2*q*(1 - q) + g_2*((1 - q)*(1 - q)),
/// evaluated as written from left to right, every product rounded before its sum, so a
/// lane gives the bits of the plain expression at every vector level.
void genotype_mix_lanes(int n, const double* P, const double* q, double* X);

/// s[l] = the sum over k < n of ln X[k*kLanes + l] for every lane l, each lane's sum
/// taken from 0.0 in increasing k. With `exact` every logarithm is std::log's (from
/// log_exact, in vector registers where it can) and X is left holding them; otherwise
/// they come from the vector logarithm of log_many (the -vectormath path) and X is left
/// as it was.
void log_sum_lanes(int n, double* X, double* s, bool exact);

/// The decision ln u <= r of the exact path taken from lu = log_many's ln u, with r
/// computed from log_many's logarithms too, `size` bounding the magnitudes of the terms
/// summed into r: 1 (yes) or 0 (no) where lu lies so far from r that the few units in the
/// last place by which those logarithms may miss std::log's cannot change the answer
/// (a margin of 1e-12 relative to the magnitudes, thousands of times their reach), -1
/// where only std::log's logarithms can tell, and wherever r is not finite.
[[nodiscard]] inline int log_le_decided(double lu, double r, double size) {
  const double margin = 1e-12 * (size + (lu < 0.0 ? -lu : lu));
  if (!(r - r == 0.0)) return -1;  // r infinite or NaN
  if (lu < r - margin) return 1;
  if (lu > r + margin) return 0;
  return -1;
}


/// out[k] = e^x[k] for k < n (out may be x), from the vector exponential of the C library
/// at the AVX2 and AVX-512 levels, std::exp at the scalar level; as log_many, for the
/// -vectormath path only.
void exp_many(const double* x, double* out, int n);

/// Running means over n consecutive elements: m[e] = ((n - 1)*m[e] + x[e])/n with
/// nm1 = n - 1 and dn = n, or with x[e]^2 for running_mean_sq; the bits of the plain loop.
void running_mean(double* m, const double* x, int n, double nm1, double dn);
void running_mean_sq(double* m, const double* x, int n, double nm1, double dn);

/// The standardised frequencies of one marker: a[j] = (p[j] - pi - mu[j]) / s for j < n,
/// and the residuals without one covariate effect: r[j] = (p[j] - pi - (mu[j] - b*Z[j])) / s.
/// The bits of the plain loops.
void deviations(int n, const double* p, const double* mu, double pi, double s, double* a);
void residuals(int n, const double* p, const double* mu, const double* Z, double pi, double b, double s, double* r);

// ---- Lane statistics ----------------------------------------------------------------
// The kernels below take kLanes vectors of length J stored lane by lane (element j of
// lane l at X[j*kLanes + l]) and give each lane the bits of the one-vector loop named.

/// Y = M X lane by lane for a J x J matrix M column by column: each y_j sums M(j, l) x_l
/// over l in increasing order from 0, every product rounded before its sum (mat_vec).
void mat_vec_lanes(int J, const double* M, const double* X, double* Y);

/// s[l] = sum_j a_j b_j of lane l, in increasing j from 0.
void inner_lanes(int J, const double* A, const double* B, double* s);

/// s[l] = sum_j (u_j - b[l] w_j)^2 of lane l, in increasing j from 0, each difference and
/// its square rounded before the sum.
void sq_dist_lanes(int J, const double* U, const double* W, const double* b, double* s);

/// r[l] = the Pearson correlation of lane l's a and b: with the means ma = (sum a)/J,
/// mb likewise (sums in increasing j from 0), va = sum (a - ma)^2 / J, vb likewise and
/// c = sum (a - ma)(b - mb), r = c / (J*sqrt(va*vb)). A zero variance gives a non-finite r.
void pearson_lanes(int J, const double* A, const double* B, double* r);

/// R = the ranks (1..J) of each lane's values, tied values sharing the mean of their
/// ranks: (2*less + equal + 1)/2 with `less` the values below and `equal` those equal
/// (itself included). The same numbers as sorting and ranking, for values that are not
/// NaN (a NaN in a lane makes its ranks meaningless).
void rank_lanes(int J, const double* X, double* R);

/// The likelihood ratios of a grid of G >= 2 effect sizes beta_g against effect 0, for
/// lane l with z = beta*w + standard noise summarised by s = sw[l] (sum w z) and
/// q = q[l] (sum w^2): f_g = exp(beta_g*s + hbs_g*q), hbs_g = -beta_g^2/2. From them
/// bf[l] = sum_{g<G-1} (f_g + f_{g+1}) / denom (the pair sums added in increasing g) and
/// est[l] = sum_{g<G-1} mid_g (f_g + f_{g+1}) / (sum of the pair sums + f_{G-1}).
/// `f` is scratch of grid_ratio_scratch_rows(G)*kLanes. With vector_math false the
/// exponentials are std::exp's, so each lane has the bits of the one-marker loop (from
/// exp_exact). With it (the -vectormath path) the grid is taken in chunks of 8 points on
/// its step h = beta_1 - beta_0: exp_many's exponential at a chunk's first point, then
/// f_{g+1} = f_g r_g with r_g = exp(h (s - q (beta_g + h/2))) and r_{g+1} = r_g exp(-q h^2),
/// a quarter of the exponentials, within about 1e-12 (relative) of the direct ratios; a
/// chunk whose exponents or steps reach beyond +-700 at either end takes them directly.
int grid_ratio_scratch_rows(int G);
void grid_ratio_lanes(int G, const double* beta, const double* hbs, const double* mid, double denom,
                      const double* sw, const double* q, bool vector_math, double* f, double* bf, double* est);

}  // namespace korvane::numerics
