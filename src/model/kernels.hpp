#pragma once
// Update kernels of the sampler: one marker (or one population) at a time, drawing from
// the stream passed in. Each takes the current values and hands back the new ones with
// a 0/1 acceptance flag that the sweep adds to the matching counter. A Metropolis-Hastings
// proposal with log ratio r is accepted when ln U <= r; a proposal rejected by an early
// support test draws no U.
//
// Vectors are one marker's populations (length J); matrices J x J column by column.

#include <algorithm>
#include <cmath>

#include "model/pool_table.hpp"
#include "numerics/vector_kernels.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::model {

/// Bounds of a frequency where the likelihood needs it inside (0, 1): a missing count's
/// proposal, and the frequency at which genotype likelihoods are evaluated.
inline constexpr double kMinFreq = 1e-8;
inline constexpr double kMaxFreq = 0.99999999;

/// q limited to [kMinFreq, kMaxFreq].
[[nodiscard]] inline double clamp_freq(double q) {
  if (q > kMaxFreq) q = kMaxFreq;
  if (q < kMinFreq) q = kMinFreq;
  return q;
}

/// Whether a proposed frequency pn lies in the support the counts y of n give it: with
/// y = n at least kMinFreq (and at most kMaxFreq for a missing count, n = 0), with
/// 0 < y < n within [0, 1], with y = 0 at most kMaxFreq.
[[nodiscard]] inline bool in_support(int y, int n, double pn) {
  if (y == n) return pn >= kMinFreq && (n != 0 || pn <= kMaxFreq);
  if (y > 0) return pn >= 0.0 && pn <= 1.0;
  return pn <= kMaxFreq;
}

/// x' M x with M column by column, evaluated as y = M x (each y_j summed over columns in
/// increasing order), then sum_j x_j y_j in increasing j. `y` is scratch of length J.
double quad_form(int J, const double* M, const double* x, double* y);

/// One marker's frequencies with their companions, population by population (length J
/// each).
struct MarkerFreqs {
  const int* y;  // allele counts
  const int* n;  // gene copies (0 where the count is missing)
  double* p;     // frequencies
  double* a;     // standardised deviations (p - pi - mu)/sqrt(pi(1 - pi))
  double* lp;    // ln p
  double* l1p;   // ln(1 - p)
};

/// Work space of update_alpha_vect (length J each).
struct VectScratch {
  double* z;             // the normal draws, then ln p' where the ratio needed it
  double* pp;            // proposed frequencies
  double* ap;            // their deviations
  double* work;          // M x of the quadratic forms
  double* lz;            // ln(1 - p') where the ratio needed it
  unsigned char* known;  // which of z, lz hold a logarithm: kLnP, kLn1mP
};
inline constexpr unsigned char kLnP = 1, kLn1mP = 2;

/// Joint random-walk update of one marker's frequencies with proposal covariance
/// delta^2 Omega (C the lower Cholesky factor of Omega, lda = Omega^-1).
/// In/out: the p, a, lp, l1p of `m`. qf (out): alpha' lda alpha of the deviations kept,
/// for the pi update of the same sweep. Returns the acceptance flag.
int update_alpha_vect(rng::mt_state& st, int J, const MarkerFreqs& m, double pi, const double* mu, double delta,
                      const double* lda, const double* cmat, double& qf, const VectScratch& w);

/// update_alpha_vect in two halves, so that the sweep can form the quadratic forms of a
/// block of markers together (numerics/vector_kernels.hpp) between them:
/// alpha_vect_propose draws the normals, leaves the proposal in w.pp and its deviations
/// in w.ap, and returns whether it lies in the support; only then it draws the
/// acceptance uniform u. alpha_vect_finish, for a proposal in the support, takes
/// qf_old = alpha' lda alpha and qf_new = alpha'' lda alpha'' and decides with u as
/// update_alpha_vect does (same writes, same flag); with vector_math the logarithms of
/// the proposal come from numerics::log_many, and the proposal's step from the fused
/// forms of numerics::lower_mat_vec.
bool alpha_vect_propose(rng::mt_state& st, int J, const MarkerFreqs& m, double pi, const double* mu, double delta,
                        const double* cmat, const VectScratch& w, double& u, bool vector_math = false);
int alpha_vect_finish(int J, const MarkerFreqs& m, double qf_old, double qf_new, double u, const VectScratch& w,
                      double& qf, bool vector_math);

/// Relative error allowed for a vector logarithm against std::log when a decision taken
/// from the vector logarithms stands for the scalar one: far above the few units in the
/// last place of the vector library and the rounding of the ratio's sums, far below any
/// difference a decision is likely to turn on.
inline constexpr double kLogSlack = 1e-12;

/// One-population update with a uniform window on the deviation scale; m, v the
/// conditional mean and variance of the deviation given the other populations.
/// In/out: p, a, lp, l1p of population j at marker i. Returns the acceptance flag.
int update_alpha(rng::mt_state& st, int y, int n, double& p, double& a, double& lp, double& l1p, double pi,
                 double mu, double m, double v, double delta);

/// One-population update from genotype likelihoods: `gl` holds the three likelihoods of
/// each of the `nind` individuals of the population at the marker, consecutively;
/// `like` is the current log-likelihood (in/out). Two uniforms per call.
int update_alpha_indseq(rng::mt_state& st, const double* gl, int nind, double& like, double& p, double& a,
                        double& lp, double& l1p, double pi, double mu, double m, double v, double delta);

/// Log-likelihood of genotype likelihoods at frequency q (already limited by clamp_freq).
double indseq_loglike(const double* gl, int nind, double q);

/// One population's markers of a block, one per lane, for update_alpha_indseq_lanes.
struct IndseqLanes {
  // In: the deviation, log-likelihood, ancestral frequency, covariate part, conditional
  // mean and proposal width of each marker.
  double a[numerics::kLanes], like[numerics::kLanes], pi[numerics::kLanes], mu[numerics::kLanes],
      m[numerics::kLanes], delta[numerics::kLanes];
  // Out: the flag; where it is 1, a and like hold the new values and p, lp, l1p the new
  // frequency with ln p and ln(1 - p).
  double p[numerics::kLanes], lp[numerics::kLanes], l1p[numerics::kLanes];
  int acc[numerics::kLanes];
};

/// update_alpha_indseq for the first n (1..kLanes) markers of a block, all with `nind`
/// individuals and the conditional variance v: the same draws from `st` in marker order
/// (two per marker) and, with vector_math false, the same numbers, every marker in its
/// own order of operations; the mixtures and the sums of their logarithms are formed
/// for the block together (numerics::genotype_mix_lanes, log_sum_lanes). P holds the
/// likelihoods lane by lane: individual r's of genotype g for the marker of lane l at
/// P[(3r + g)*kLanes + l] (every lane readable, those past n too). With vector_math the
/// logarithms come from the vector logarithm. `work` holds kLanes * nind reals.
void update_alpha_indseq_lanes(rng::mt_state& st, int n, const double* P, int nind, double v, IndseqLanes& b,
                               double* work, bool vector_math);

/// Update of the ancestral frequency of one marker (truncated uniform window).
/// In/out: pi, a (deviations), lpi = (ln pi, ln(1 - pi)). qf: alpha' lda alpha of the
/// current deviations (in). ab: the Beta prior parameters; r1, r2 the root counts.
/// Scratch: ap, work (length J).
int update_pi(rng::mt_state& st, int J, double& pi, double lpi[2], const double* p, double* a, const double* mu,
              const double* lda, const double ab[2], int r1, int r2, double delta, double qf, double* ap,
              double* work);

/// update_pi in two halves around the quadratic form of the proposal's deviations:
/// pi_propose takes the first uniform u, returns pi' and leaves its deviations in ap and
/// the window widths around pi and pi' in w, wn; pi_finish takes qf_new = ap' lda ap and
/// the logarithms (ln pi', ln(1 - pi'), ln w, ln wn, ln u) of the second uniform u,
/// decides and writes as update_pi does.
double pi_propose(int J, double pi, const double* p, const double* mu, double delta, double u, double* ap,
                  double& w, double& wn);
int pi_finish(int J, double& pi, double lpi[2], double* a, const double ab[2], int r1, int r2, double pn,
              const double logs[5], double qf, double qf_new, const double* ap);

/// Latent count update in pool-sequencing mode (integer window reflected at the bounds).
/// Returns the acceptance flag; `y` is replaced by the new count.
int update_y(rng::mt_state& st, int& y, const PoolTable& t, int y_reads, int n_reads, int ymin, int ymax, double p,
             int d);
/// update_y in halves, so that a block of markers can draw first and decide together:
/// y_propose maps the first uniform u to the proposed count yn and returns whether it is
/// a move that takes the acceptance uniform (a new count within ymin..ymax);
/// y_log_ratio is the move's log ratio with lp = ln p, l1p = ln(1 - p).
inline bool y_propose(int y, int ymin, int ymax, int d, double u, int& yn) {
  const int lower = std::max(y - d, ymin);
  const int upper = std::min(y + d, ymax);
  // The real proposal x in [y - d, y + d + 1) reflected into [lower, upper]: truncation
  // inside, mirror images beyond either bound, so the proposal stays symmetric.
  const double x = static_cast<double>(y - d) + static_cast<double>(2 * d + 1) * u;
  if (x >= static_cast<double>(lower) && x < static_cast<double>(upper) + 1.0)
    yn = static_cast<int>(x);
  else if (x < static_cast<double>(lower))
    yn = static_cast<int>(2.0 * static_cast<double>(lower) - x);
  else
    yn = static_cast<int>(std::ceil(2.0 * static_cast<double>(upper) + 1.0 - x));
  // A window wider than the admissible range (the width may grow to the pool size) can
  // reflect past the far bound: such a count is impossible and is rejected outright.
  return yn != y && yn >= ymin && yn <= ymax;
}
inline double y_log_ratio(const PoolTable& t, int y, int yn, int y_reads, int n_reads, double lp, double l1p) {
  const double yr = static_cast<double>(y_reads), nr = static_cast<double>(n_reads - y_reads);
  return static_cast<double>(yn - y) * (lp - l1p) + (pool_loglike(t, yn, yr, nr) - pool_loglike(t, y, yr, nr));
}
/// The same without a table (computes the terms).
int update_y(rng::mt_state& st, int& y, int n, int y_reads, int n_reads, int ymin, int ymax, double p, int d);

/// Joint move of one population's frequency and its latent pool count along the ridge
/// y = n p where the binomial of the count pins the frequency: d uniform on
/// [-delta/2, delta/2], p' = p + d, y' = y + round(n (c(p') - c(p))), c the frequency
/// clamped into [0, 1] (inside [0, 1] the shift is round(n d); rounding halves away from
/// zero makes the shift odd in d, so the reverse move is the draw -d). Accepted on the
/// whole density of the pair: the conditional normal prior of the deviation (mean m,
/// variance v given the other populations), the Binomial(n, p) of the count and the read
/// likelihood. A pair outside the support (y' outside ymin..ymax, p' impossible for y')
/// is rejected without the acceptance uniform: one uniform then, two otherwise.
/// In/out: y, p, a, lp, l1p. Returns the acceptance flag.
int update_pij_y(rng::mt_state& st, int& y, double& p, double& a, double& lp, double& l1p, const PoolTable& t,
                 int y_reads, int n_reads, int ymin, int ymax, double pi, double mu, double m, double v,
                 double delta);

/// update_pij_y in halves: pij_y_propose maps the first uniform u to the proposed pair
/// (pn, yn) and returns whether it lies in the support (only then the acceptance uniform
/// is drawn); pij_y_finish decides on it as update_pij_y does, given s = sqrt(pi(1 - pi))
/// and logs = (ln pn, ln(1 - pn), ln U), and writes the same values.
/// pij_y_log_ratio is the log ratio pij_y_finish compares ln U with, from lpn = ln pn and
/// l1pn = ln(1 - pn); it leaves the proposal's deviation in an and in `size` the sum of
/// the magnitudes of the terms it adds (for numerics::log_le_decided).
inline bool pij_y_propose(int y, double p, int n, int ymin, int ymax, double delta, double u, double& pn, int& yn) {
  pn = p + delta * (u - 0.5);
  // The count follows the frequency read within [0, 1]: beyond a bound the frequency
  // moves alone (the count stays at 0 or n), and a move back across the bound takes the
  // count with it. The shift is odd in d, so the reverse of a move is the draw -d; it is
  // rounded half away from zero (std::lround's result, |shift| <= n, without the call).
  const double shift = static_cast<double>(n) * (std::clamp(pn, 0.0, 1.0) - std::clamp(p, 0.0, 1.0));
  int k = static_cast<int>(shift);
  const double f = shift - static_cast<double>(k);
  k += f >= 0.5 ? 1 : f <= -0.5 ? -1 : 0;
  yn = y + k;
  return yn >= ymin && yn <= ymax && in_support(yn, n, pn);
}
int pij_y_finish(int& y, double& p, double& a, double& lp, double& l1p, const PoolTable& t, int y_reads, int n_reads,
                 double pi, double mu, double s, double m, double v, double pn, int yn, const double logs[3]);
double pij_y_log_ratio(int y, double p, double a, double lp, double l1p, const PoolTable& t, int y_reads, int n_reads,
                       double pi, double mu, double s, double m, double v, double pn, int yn, double lpn, double l1pn,
                       double& an, double& size);

/// Metropolis-Hastings update of the Beta prior of pi on mu = a/(a+b) and phi = a+b.
/// lg: in the current (lnGamma(a+b), lnGamma(a), lnGamma(b)), out those of the result.
/// Returns the two flags through acc_mu, acc_phi.
void update_beta_pi_params(rng::mt_state& st, double ab[2], int nsnp, double s1, double s2, double lg[3],
                           double delta_mu, double delta_phi, int& acc_mu, int& acc_phi);

/// Slice-sampling update of the Beta prior of pi.
void slc_mubetapar(rng::mt_state& st, double ab[2], int nsnp, const double* pi);

/// Nicholson-prior update of one population's drift c (support (1e-5, 1]); s the sum of
/// squared deviations over markers. Returns the flag; c replaced by the new value.
int update_nichc(rng::mt_state& st, int nsnp, double& c, double s, double delta);

}  // namespace korvane::model
