/*
 * Carries out the single steps of an MCMC sweep: Metropolis updates of frequencies, pool counts
 * and hyperparameters, and one slice update, each drawing from the caller's random stream. The
 * larger steps are split in two: a propose function draws the move into scratch, the caller
 * evaluates quadratic forms or logarithms, and a finish function decides and commits. The update_
 * functions of the same steps run these parts in sequence. All chain values belong to the caller
 * and change only on acceptance, along with the logarithms and likelihoods cached beside them,
 * which must match their values on entry. The order and number of random draws fix the course of
 * the chain, so moving a draw changes results.
 */
#include "model/kernels.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/exact_math.hpp"
#include "numerics/matrix.hpp"
#include "numerics/vector_kernels.hpp"
#include "numerics/special.hpp"
#include "numerics/variates.hpp"

namespace korvane::model {

using numerics::gamma_log;
using numerics::random_normal;
using rng::mt_genrand_double3;

// Built for AVX2 as well where the processor has it: wider vectors, the same IEEE
// operations in the same order (no contraction into fused multiply-adds), so the same
// numbers on every machine.
__attribute__((target_clones("avx2", "default")))
double quad_form(int J, const double* __restrict M, const double* __restrict x, double* __restrict y) {
  // The product M x stays in y after the call; the sum below then gives x'Mx. With J = 0 the
  // result is 0.
  numerics::mat_vec(J, M, x, y);
  double q = 0.0;
  for (int j = 0; j < J; ++j) q += x[j] * y[j];
  return q;
}


// Proposes new frequencies for all J populations of a marker at once. On return w.pp holds p' and
// w.ap the matching standardised values, ready for alpha_vect_finish; the marker itself is
// untouched. On false, u is not set.
__attribute__((target_clones("avx512f", "avx2", "default")))
bool alpha_vect_propose(rng::mt_state& st, int J, const MarkerFreqs& m, double pi, const double* mu, double delta,
                        const double* cmat, const VectScratch& w, double& u, bool vector_math) {
  const int* const y = m.y;
  const int* const n = m.n;
  double* const z = w.z;
  double* const pp = w.pp;
  double* const ap = w.ap;
  // All J normals are drawn before any support test, so a rejected proposal still uses them up.
  numerics::random_normals(st, z, J);
  for (int j = 0; j < J; ++j) z[j] = delta * z[j];
  // e = C (delta z) with C lower triangular (the terms above the diagonal are zero).
  numerics::lower_mat_vec(J, cmat, z, pp, vector_math);
  // p = pi + mu + s a links the two scales; the loop adds the step to p and solves for a. With pi
  // = 0.2, s = 0.4, mu = 0.1 and p' = 0.5, a' = 0.2 / 0.4 = 0.5.
  const double s = std::sqrt(pi * (1.0 - pi));
  for (int j = 0; j < J; ++j) {
    pp[j] = m.p[j] + pp[j];
    ap[j] = (pp[j] - pi - mu[j]) / s;
  }
  // The support tests come first: a proposal outside the support is rejected without a
  // uniform, whichever population fails (all are tested, without a branch on each).
  const bool outside = !numerics::count_support(J, y, n, pp, kMinFreq, kMaxFreq);
  if (outside) return false;
  u = mt_genrand_double3(st);
  return true;
}

// Decides the move left in w by alpha_vect_propose. qf_old must be the quadratic form of m.a and
// qf_new that of w.ap. On rejection only qf and scratch are written; on acceptance p, a and both
// cached logarithms change together, so they stay consistent.
int alpha_vect_finish(int J, const MarkerFreqs& m, double qf_old, double qf_new, double u, const VectScratch& w,
                      double& qf, bool vector_math) {
  const int* const y = m.y;
  const int* const n = m.n;
  double* const z = w.z;
  double* const pp = w.pp;
  double* const ap = w.ap;
  double* const lz = w.lz;
  unsigned char* const known = w.known;
  // With vector math every ln p' and ln(1 - p') is taken at once beforehand.
  if (vector_math) {
    // lz first holds 1 - p' and is then replaced by its logarithm in place; z loses the normals,
    // which are no longer needed.
    for (int j = 0; j < J; ++j) lz[j] = 1.0 - pp[j];
    numerics::log_many(pp, z, J);
    numerics::log_many(lz, lz, J);
  }
  // With vector math these return what z and lz already hold, so the assignments in the loop below
  // change nothing.
  const auto ln_p = [&](int j) { return vector_math ? z[j] : std::log(pp[j]); };
  const auto ln_1mp = [&](int j) { return vector_math ? lz[j] : std::log(1.0 - pp[j]); };
  // Gaussian prior part of the log ratio. The random walk is symmetric, so no proposal term is
  // added.
  double r = 0.5 * (qf_old - qf_new);
  // Likelihood ratio, population by population. z receives ln p' and lz ln(1 - p') where
  // the formula needs them, and `known` says which.
  for (int j = 0; j < J; ++j) {
    const double pj = m.p[j], pn = pp[j];
    const int yj = y[j], nj = n[j];
    known[j] = vector_math ? kLnP | kLn1mP : 0;
    // With y = n only the ln p term is left, and a frequency at or above 1 is read as 1. For y = n
    // = 10 and p going from 0.5 to 1.02 the gain is 10 * (0 - ln 0.5) = 6.93.
    if (yj == nj) {
      if (nj == 0) continue;  // a missing count: 0 * (finite difference) adds nothing
      const double ln_new = pn >= 1.0 ? 0.0 : (z[j] = ln_p(j), known[j] |= kLnP, z[j]);
      const double ln_old = pj >= 1.0 ? 0.0 : m.lp[j];
      r += static_cast<double>(yj) * (ln_new - ln_old);
    } else if (yj > 0) {
      z[j] = ln_p(j);
      lz[j] = ln_1mp(j);
      known[j] = kLnP | kLn1mP;
      r += static_cast<double>(yj) * (z[j] - m.lp[j]) + static_cast<double>(nj - yj) * (lz[j] - m.l1p[j]);
    } else {
      // Mirror case y = 0: only ln(1 - p) counts, and a frequency at or below 0 is read as 0.
      const double ln_new = pn <= 0.0 ? 0.0 : (lz[j] = ln_1mp(j), known[j] |= kLn1mP, lz[j]);
      const double ln_old = pj <= 0.0 ? 0.0 : m.l1p[j];
      r += static_cast<double>(nj) * (ln_new - ln_old);
    }
  }
  // Written as a negated <= so that a NaN ratio rejects the move; turning it into > would accept
  // it.
  if (!(std::log(u) <= r)) {
    qf = qf_old;
    return 0;
  }
  // Logarithms the likelihood skipped are computed here, so the caches are refilled for every
  // population, including those with n = 0.
  for (int j = 0; j < J; ++j) {
    m.p[j] = pp[j];
    m.a[j] = ap[j];
    m.lp[j] = (known[j] & kLnP) ? z[j] : std::log(pp[j]);
    m.l1p[j] = (known[j] & kLn1mP) ? lz[j] : std::log(1.0 - pp[j]);
  }
  qf = qf_new;
  return 1;
}

// Runs the whole step. The current quadratic form is computed even after a failed proposal,
// because qf is an output in both cases. w.work is overwritten by the second form, which is
// harmless since only the returned sums are used.
int update_alpha_vect(rng::mt_state& st, int J, const MarkerFreqs& m, double pi, const double* mu, double delta,
                      const double* lda, const double* cmat, double& qf, const VectScratch& w) {
  double u = 0.0;
  const bool ok = alpha_vect_propose(st, J, m, pi, mu, delta, cmat, w, u);
  const double qf_old = quad_form(J, lda, m.a, w.work);
  if (!ok) {
    qf = qf_old;
    return 0;
  }
  return alpha_vect_finish(J, m, qf_old, quad_form(J, lda, w.ap, w.work), u, w, qf, false);
}

// Updates one population's frequency through its standardised value a, whose conditional prior is
// normal with mean m and variance v. The window of width delta is centred on a, hence symmetric: a
// = 0.4, delta = 0.2 and a uniform of 0.75 give a' = 0.45; with pi = 0.2 and mu = 0, p' = 0.2 +
// 0.4 * 0.45 = 0.38.
int update_alpha(rng::mt_state& st, int y, int n, double& p, double& a, double& lp, double& l1p, double pi,
                 double mu, double m, double v, double delta) {
  const double an = a - delta / 2.0 + delta * mt_genrand_double3(st);
  const double s = std::sqrt(pi * (1.0 - pi));
  const double pn = pi + mu + s * an;
  const double t = ((a - m) * (a - m) - (an - m) * (an - m)) * 0.5 / v;
  double r;
  double lpn = 0.0, l1pn = 0.0;
  // Bit 1 says lpn is filled, bit 2 that l1pn is, so an accepted move computes only the missing
  // logarithm.
  int have = 0;
  if (y == n) {
    // Only the lower bound applies when y = n. A count of y = n = 0 also comes here: its
    // likelihood term is zero and the prior decides. Leaving here, as in the other branches, skips
    // the second uniform.
    if (pn < kMinFreq) return 0;
    const double ln_new = pn >= 1.0 ? 0.0 : (lpn = std::log(pn), have = 1, lpn);
    const double ln_old = p >= 1.0 ? 0.0 : lp;
    r = t + static_cast<double>(y) * (ln_new - ln_old);
  } else if (y > 0) {
    if (pn > 1.0 || pn < 0.0) return 0;
    lpn = std::log(pn);
    l1pn = std::log(1.0 - pn);
    have = 3;
    r = t + static_cast<double>(y) * (lpn - lp) + static_cast<double>(n - y) * (l1pn - l1p);
  } else {
    if (pn > kMaxFreq) return 0;
    const double ln_new = pn <= 0.0 ? 0.0 : (l1pn = std::log(1.0 - pn), have = 2, l1pn);
    const double ln_old = p <= 0.0 ? 0.0 : l1p;
    r = t + static_cast<double>(n) * (ln_new - ln_old);
  }
  if (!(std::log(mt_genrand_double3(st)) <= r)) return 0;
  p = pn;
  a = an;
  lp = (have & 1) ? lpn : std::log(pn);
  l1p = (have & 2) ? l1pn : std::log(1.0 - pn);
  return 1;
}

// Log-likelihood of nind individuals at frequency q. gl holds three genotype weights per
// individual, mixed with q^2, 2q(1-q) and (1-q)^2: weights 1, 0.5, 0 at q = 0.5 give 0.25 + 0.25 =
// 0.5. No individuals give 0.
double indseq_loglike(const double* gl, int nind, double q) {
  double l = 0.0;
  for (int o = 0; o < nind; ++o) {
    const double* g = gl + 3 * o;
    l += std::log(g[0] * (q * q) + g[1] * 2.0 * q * (1.0 - q) + g[2] * ((1.0 - q) * (1.0 - q)));
  }
  return l;
}

// As update_alpha, but with the genotype likelihood in place of counts. like must be the
// log-likelihood of the current p on entry, and is replaced with it on acceptance. No proposal is
// turned down early, so two uniforms are used in every call.
int update_alpha_indseq(rng::mt_state& st, const double* gl, int nind, double& like, double& p, double& a,
                        double& lp, double& l1p, double pi, double mu, double m, double v, double delta) {
  const double an = a - delta / 2.0 + delta * mt_genrand_double3(st);
  const double s = std::sqrt(pi * (1.0 - pi));
  const double pn = pi + mu + s * an;
  const double t = ((a - m) * (a - m) - (an - m) * (an - m)) * 0.5 / v;
  // Only the likelihood sees the clamped frequency. p keeps the raw value, so that p = pi + mu + s
  // a still holds.
  const double ln = indseq_loglike(gl, nind, clamp_freq(pn));
  if (!(std::log(mt_genrand_double3(st)) <= t + ln - like)) return 0;
  p = pn;
  a = an;
  like = ln;
  lp = std::log(pn);
  l1p = std::log(1.0 - pn);
  return 1;
}

// Does the step of update_alpha_indseq for n markers side by side, with 1 <= n <= kLanes since the
// local arrays have that size. The outcome goes to b.acc instead of a return value.
void update_alpha_indseq_lanes(rng::mt_state& st, int n, const double* P, int nind, double v, IndseqLanes& b,
                               double* work, bool vector_math) {
  constexpr int W = numerics::kLanes;
  // Every marker takes exactly two uniforms, so the block's are drawn first, in order.
  double u1[W], u2[W], an[W], pn[W], t[W], q[W], ln[W];
  // Drawing u1 then u2 marker by marker keeps the order of n successive scalar updates; two
  // separate loops would hand the uniforms to other markers.
  for (int l = 0; l < n; ++l) {
    u1[l] = mt_genrand_double3(st);
    u2[l] = mt_genrand_double3(st);
  }
  for (int l = 0; l < n; ++l) {
    const double a = b.a[l], m = b.m[l], delta = b.delta[l], pi = b.pi[l];
    an[l] = a - delta / 2.0 + delta * u1[l];
    const double s = std::sqrt(pi * (1.0 - pi));
    pn[l] = pi + b.mu[l] + s * an[l];
    t[l] = ((a - m) * (a - m) - (an[l] - m) * (an[l] - m)) * 0.5 / v;
    q[l] = clamp_freq(pn[l]);
  }
  // Lanes past the block take the first marker's frequency; their results are not used.
  for (int l = n; l < W; ++l) q[l] = q[0];
  numerics::genotype_mix_lanes(nind, P, q, work);
  // On the exact path std::log's bits, from numerics::log_exact: in vector registers where
  // they give them, every lane at once; otherwise (the plain x86-64 level, or a C library
  // whose logarithm the vector code does not reproduce) std::log one by one, and ln u,
  // ln p', ln(1 - p') only where the decision and an accepted proposal need them.
  numerics::log_sum_lanes(nind, work, ln, !vector_math);
  const bool all_logs = vector_math || numerics::exact_math_in_vectors();
  double logs[3 * W];
  if (all_logs) {
    // Three runs of W values: u, p' and 1 - p'. Unused lanes get 1, whose logarithm is 0, so no
    // uninitialised value is read.
    for (int l = 0; l < W; ++l) {
      const bool in = l < n;
      logs[l] = in ? u2[l] : 1.0;
      logs[W + l] = in ? pn[l] : 1.0;
      logs[2 * W + l] = in ? 1.0 - pn[l] : 1.0;
    }
    if (vector_math)
      numerics::log_many(logs, logs, 3 * W);
    else
      numerics::log_exact(logs, logs, 3 * W);
  }
  for (int l = 0; l < n; ++l) {
    b.acc[l] = 0;
    const double lu = all_logs ? logs[l] : std::log(u2[l]);
    // A rejected marker keeps its p, a, likelihood and logarithms; only its flag is written.
    if (!(lu <= t[l] + ln[l] - b.like[l])) continue;
    b.acc[l] = 1;
    b.p[l] = pn[l];
    b.a[l] = an[l];
    b.like[l] = ln[l];
    b.lp[l] = all_logs ? logs[W + l] : std::log(pn[l]);
    b.l1p[l] = all_logs ? logs[2 * W + l] : std::log(1.0 - pn[l]);
  }
}

// Draws pi' uniformly from a window around pi cut to [0.0001, 0.9999], and restandardises the
// fixed p under it into ap. w and wn are the forward and reverse window widths. For pi = 0.05,
// delta = 0.2, u = 0.5: the window is [0.0001, 0.15], w = 0.1499, pi' = 0.07505 and wn = 0.17505 -
// 0.0001 = 0.17495.
__attribute__((target_clones("avx512f", "avx2", "default")))
double pi_propose(int J, double pi, const double* p, const double* mu, double delta, double u, double* ap,
                  double& w, double& wn) {
  const double lo = std::max(pi - delta / 2.0, 1e-4);
  const double hi = std::min(pi + delta / 2.0, 0.9999);
  w = hi - lo;
  const double pn = lo + w * u;
  wn = std::min(pn + delta / 2.0, 0.9999) - std::max(pn - delta / 2.0, 1e-4);
  const double sn = std::sqrt(pn * (1.0 - pn));
  for (int j = 0; j < J; ++j) ap[j] = (p[j] - pn - mu[j]) / sn;
  return pn;
}

// Accepts or rejects pi'. logs must hold, in this order, ln pi', ln(1 - pi'), ln w, ln wn and ln
// u.
int pi_finish(int J, double& pi, double lpi[2], double* a, const double ab[2], int r1, int r2, double pn,
              const double logs[5], double qf, double qf_new, const double* ap) {
  // J/2 comes from the factor 1/s per population when the density of a is turned into one of p,
  // and 1 from the Beta exponents. With J = 4, ab = {1, 1} and r1 = r2 = 0, both A and B are -2.
  const double c = static_cast<double>(J) / 2.0 + 1.0;
  const double A = ab[0] + static_cast<double>(r1) - c;
  const double B = ab[1] + static_cast<double>(r2) - c;
  const double lpn = logs[0], l1pn = logs[1];
  // ln w - ln wn corrects for cut windows of unequal width; without it values near the bounds
  // would be sampled with the wrong frequency.
  const double r = A * (lpn - lpi[0]) + B * (l1pn - lpi[1]) + (logs[2] - logs[3]) + 0.5 * (qf - qf_new);
  if (!(logs[4] <= r)) return 0;
  pi = pn;
  lpi[0] = lpn;
  lpi[1] = l1pn;
  for (int j = 0; j < J; ++j) a[j] = ap[j];
  return 1;
}

// Runs the whole step for pi. qf must belong to the current a; it is passed by value, so after an
// accepted move the caller's number still describes the old a.
int update_pi(rng::mt_state& st, int J, double& pi, double lpi[2], const double* p, double* a, const double* mu,
              const double* lda, const double ab[2], int r1, int r2, double delta, double qf, double* ap,
              double* work) {
  double w = 0.0, wn = 0.0;
  const double pn = pi_propose(J, pi, p, mu, delta, mt_genrand_double3(st), ap, w, wn);
  const double qf_new = quad_form(J, lda, ap, work);
  const double u = mt_genrand_double3(st);
  const double logs[5] = {std::log(pn), std::log(1.0 - pn), std::log(w), std::log(wn), std::log(u)};
  return pi_finish(J, pi, lpi, a, ab, r1, r2, pn, logs, qf, qf_new, ap);
}

namespace {

// Shared Metropolis step for a pool count. The part p^y (1-p)^(n-y) changes by (y' - y) logit p,
// so n is not needed: p = 0.8 and y from 3 to 4 give ln 4 = 1.386. loglike supplies everything
// else that depends on y. A refused proposal uses one uniform, otherwise two.
template <class LogLike>
int update_y_impl(rng::mt_state& st, int& y, int ymin, int ymax, double p, int d, LogLike loglike) {
  int yn = 0;
  if (!y_propose(y, ymin, ymax, d, mt_genrand_double3(st), yn)) return 0;
  const double r = static_cast<double>(yn - y) * (std::log(p) - std::log(1.0 - p)) + (loglike(yn) - loglike(y));
  if (std::log(mt_genrand_double3(st)) > r) return 0;
  y = yn;
  return 1;
}

// ln(p^y (1-p)^(n-y)) from the cached logs, with the frequency kernels' reading of a
// frequency beyond a bound: with y = n a frequency at or above 1 counts as 1, with y = 0
// one at or below 0 counts as 0.
inline double binomial_term(int y, int n, double p, double lp, double l1p) {
  if (y == n) return p >= 1.0 ? 0.0 : static_cast<double>(y) * lp;
  if (y > 0) return static_cast<double>(y) * lp + static_cast<double>(n - y) * l1p;
  return p <= 0.0 ? 0.0 : static_cast<double>(n) * l1p;
}

}  // namespace

// Same move with the log ratio taken from the pool's table, which replaces the per-call likelihood
// evaluation.
int update_y(rng::mt_state& st, int& y, const PoolTable& t, int y_reads, int n_reads, int ymin, int ymax, double p,
             int d) {
  int yn = 0;
  if (!y_propose(y, ymin, ymax, d, mt_genrand_double3(st), yn)) return 0;
  const double r = y_log_ratio(t, y, yn, y_reads, n_reads, std::log(p), std::log(1.0 - p));
  if (std::log(mt_genrand_double3(st)) > r) return 0;
  y = yn;
  return 1;
}

// Log ratio for moving frequency and count together: normal prior of a, binomial term of y given
// p, and likelihood of the reads given y. It also returns the standardised a' and, in size, the
// summed magnitudes of the terms, which shows how much cancellation lies behind the ratio.
double pij_y_log_ratio(int y, double p, double a, double lp, double l1p, const PoolTable& t, int y_reads, int n_reads,
                       double pi, double mu, double s, double m, double v, double pn, int yn, double lpn, double l1pn,
                       double& an, double& size) {
  const int n = t.n;
  an = (pn - pi - mu) / s;
  const double yr = static_cast<double>(y_reads), nr = static_cast<double>(n_reads - y_reads);
  const double prior = ((a - m) * (a - m) - (an - m) * (an - m)) * 0.5 / v;
  const double b1 = binomial_term(yn, n, pn, lpn, l1pn), b0 = binomial_term(y, n, p, lp, l1p);
  const double r1 = pool_loglike(t, yn, yr, nr), r0 = pool_loglike(t, y, yr, nr);
  size = std::fabs(prior) + std::fabs(b1) + std::fabs(b0) + std::fabs(r1) + std::fabs(r0);
  return prior + (b1 - b0) + (r1 - r0);
}

// Commits y, p, a and both logarithms together or not at all. s must be sqrt(pi(1-pi)), and logs
// holds ln p', ln(1 - p') and ln u.
int pij_y_finish(int& y, double& p, double& a, double& lp, double& l1p, const PoolTable& t, int y_reads, int n_reads,
                 double pi, double mu, double s, double m, double v, double pn, int yn, const double logs[3]) {
  double an = 0.0, size = 0.0;
  const double r =
      pij_y_log_ratio(y, p, a, lp, l1p, t, y_reads, n_reads, pi, mu, s, m, v, pn, yn, logs[0], logs[1], an, size);
  if (!(logs[2] <= r)) return 0;
  y = yn;
  p = pn;
  a = an;
  lp = logs[0];
  l1p = logs[1];
  return 1;
}

// One uniform yields both the new frequency and the new count; the second is drawn only if that
// proposal stands.
int update_pij_y(rng::mt_state& st, int& y, double& p, double& a, double& lp, double& l1p, const PoolTable& t,
                 int y_reads, int n_reads, int ymin, int ymax, double pi, double mu, double m, double v,
                 double delta) {
  double pn = 0.0;
  int yn = 0;
  if (!pij_y_propose(y, p, t.n, ymin, ymax, delta, mt_genrand_double3(st), pn, yn)) return 0;
  const double s = std::sqrt(pi * (1.0 - pi));
  const double lpn = std::log(pn), l1pn = std::log(1.0 - pn);
  const double logs[3] = {lpn, l1pn, std::log(mt_genrand_double3(st))};
  return pij_y_finish(y, p, a, lp, l1p, t, y_reads, n_reads, pi, mu, s, m, v, pn, yn, logs);
}

// Variant without a table: the read likelihood is computed directly, with y/n as the chance of a
// read. The binomial coefficient of y belongs here because the shared step covers only the powers
// of p.
int update_y(rng::mt_state& st, int& y, int n, int y_reads, int n_reads, int ymin, int ymax, double p, int d) {
  return update_y_impl(st, y, ymin, ymax, p, d, [&](int x) {
    // At x = 0 or x = n one logarithm below would be infinite. Zero is the exact value when the
    // reads agree with such a pool, for instance x = 0 with y_reads = 0.
    if (x <= 0 || x >= n) return 0.0;
    const double f = static_cast<double>(x) / static_cast<double>(n);
    return numerics::log_binomial_coef(n, x) + static_cast<double>(y_reads) * std::log(f) +
           static_cast<double>(n_reads - y_reads) * std::log(1.0 - f);
  });
}

// Updates the Beta parameters ab as mean mu = a/(a+b) and size phi = a+b, one after the other. s1
// and s2 stand for the sums of ln pi and ln(1 - pi) over the markers. lg must hold the log gammas
// of phi, a and b on entry, and does so again for the new ab on exit.
void update_beta_pi_params(rng::mt_state& st, double ab[2], int nsnp, double s1, double s2, double lg[3],
                           double delta_mu, double delta_phi, int& acc_mu, int& acc_phi) {
  double phi = ab[0] + ab[1];
  double mu = ab[0] / phi;
  const double ns = static_cast<double>(nsnp);
  double g_phi = lg[0], g_a = lg[1], g_b = lg[2];

  // mu step: uniform window cut at the bounds of its prior, with the matching
  // correction for the width of the reverse window.
  {
    const double lo = std::max(mu - delta_mu / 2.0, 0.001);
    const double hi = std::min(mu + delta_mu / 2.0, 0.999);
    const double w = hi - lo;
    const double mun = lo + w * mt_genrand_double3(st);
    const double wn = std::min(mun + delta_mu / 2.0, 0.999) - std::max(mun - delta_mu / 2.0, 0.001);
    const double an = phi * mun, bn = phi * (1.0 - mun);
    const double ga = gamma_log(an), gb = gamma_log(bn);
    // phi is fixed here, so its log gamma cancels and only those of a and b enter.
    const double r = phi * (s1 - s2) * (mun - mu) + ns * ((g_a + g_b) - (ga + gb)) + (std::log(w) - std::log(wn));
    if (std::log(mt_genrand_double3(st)) <= r) {
      acc_mu = 1;
      mu = mun;
      g_a = ga;
      g_b = gb;
    } else {
      acc_mu = 0;
    }
  }
  // phi step: random walk on ln phi under an exponential(1) prior.
  {
    const double D = g_a + g_b;  // lnGamma(mu phi) + lnGamma((1 - mu) phi) for the current values
    const double zn = random_normal(st);
    const double phin = std::exp(std::log(phi) + delta_phi * zn);
    const double H = gamma_log(mu * phin), I = gamma_log((1.0 - mu) * phin), Jg = gamma_log(phin);
    // The walk is on ln phi, so delta_phi * zn = ln(phi'/phi) is the Jacobian term. With phi = 2,
    // delta_phi = 0.5 and zn = 1, phi' = 3.297 and the term is 0.5. The -1 in the first bracket is
    // the exponential prior.
    const double r = (mu * s1 + (1.0 - mu) * s2 - 1.0) * (phin - phi) + ns * (D + Jg - (H + I) - g_phi) +
                     delta_phi * zn;
    if (std::log(mt_genrand_double3(st)) <= r) {
      acc_phi = 1;
      phi = phin;
      lg[0] = Jg;
      lg[1] = H;
      lg[2] = I;
    } else {
      acc_phi = 0;
      // mu may have moved in the first step even though phi did not, so the last two entries are
      // taken at the new mu.
      lg[0] = g_phi;
      lg[1] = gamma_log(mu * phi);
      lg[2] = gamma_log((1.0 - mu) * phi);
    }
  }
  ab[0] = mu * phi;
  ab[1] = (1.0 - mu) * phi;
}

// Slice-sampling alternative for the same two parameters, without tuning widths or rejections.
// Each pi must lie strictly between 0 and 1, and the current mu and phi inside the ranges searched
// below, or the shrinking intervals could lose them.
void slc_mubetapar(rng::mt_state& st, double ab[2], int nsnp, const double* pi) {
  const double a = ab[0], b = ab[1];
  const double phi = a + b;
  const double mu = a / phi;
  const double ns = static_cast<double>(nsnp);
  double s1 = 0.0, s2 = 0.0;
  for (int i = 0; i < nsnp; ++i) s1 += std::log(pi[i]);
  for (int i = 0; i < nsnp; ++i) s2 += std::log(1.0 - pi[i]);

  // mu step
  const double lphi = gamma_log(phi);
  // Height of the slice: the log density at the current mu plus ln u.
  const double L1 = std::log(mt_genrand_double3(st)) + ns * (lphi - (gamma_log(b) + gamma_log(a))) +
                    (a - 1.0) * s1 + (b - 1.0) * s2;
  auto f = [&](double m) {
    return ns * (lphi - (gamma_log(phi * m) + gamma_log(phi * (1.0 - m)))) + (phi * m - 1.0) * s1 +
           (phi * (1.0 - m) - 1.0) * s2;
  };
  double lo = 1e-6, hi = 0.999999, width = 0.9999979999999999;
  double mun, fmu;
  for (;;) {
    mun = lo + width * mt_genrand_double3(st);
    fmu = f(mun);
    if (L1 <= fmu) break;
    // A failed point becomes the new end on its side of the current mu. With mu = 0.3 and a
    // failure at 0.6 the interval becomes (1e-6, 0.6). The current value lies in the slice and
    // stays enclosed, so the search closes in on acceptable points.
    if (mun < mu)
      lo = mun;
    else
      hi = mun;
    width = hi - lo;
  }
  // phi step
  const double L2 = std::log(mt_genrand_double3(st)) + fmu;
  auto g = [&](double ph) {
    return (ph * mun - 1.0) * s1 + (ph * (1.0 - mun) - 1.0) * s2 +
           ns * (gamma_log(ph) - (gamma_log(ph * (1.0 - mun)) + gamma_log(ph * mun)));
  };
  lo = 1e-6;
  hi = 100.0;
  // phi has a flat prior on its range; the interval shrinks around the current phi as it did for
  // mu.
  double phin = 1e-6 + 99.999999 * mt_genrand_double3(st);
  for (;;) {
    if (g(phin) >= L2) break;
    if (phin < phi)
      lo = phin;
    else
      hi = phin;
    phin = lo + (hi - lo) * mt_genrand_double3(st);
  }
  ab[0] = mun * phin;
  ab[1] = (1.0 - mun) * phin;
}

// Updates c on [1e-5, 1] under a density proportional to c^(-nsnp/2) exp(-s/(2c)), with a cut
// uniform window and its width correction. For nsnp = 100, s = 20 and c from 0.1 to 0.2, the terms
// are 50 and -34.66, so r is 15.34 before that correction.
int update_nichc(rng::mt_state& st, int nsnp, double& c, double s, double delta) {
  const double lo = std::max(c - delta / 2.0, 1e-5);
  const double hi = std::min(c + delta / 2.0, 1.0);
  const double w = hi - lo;
  const double cn = lo + w * mt_genrand_double3(st);
  const double wn = std::min(cn + delta / 2.0, 1.0) - std::max(cn - delta / 2.0, 1e-5);
  const double r = (1.0 / c - 1.0 / cn) * (s / 2.0) + (static_cast<double>(nsnp) / 2.0) * (std::log(c) - std::log(cn)) +
                   (std::log(w) - std::log(wn));
  if (r < std::log(mt_genrand_double3(st))) return 0;
  c = cn;
  return 1;
}

}  // namespace korvane::model
