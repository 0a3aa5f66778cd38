#pragma once
// Posterior accumulation: running means of every summarised quantity (and of its square),
// folded in after each retained sample, plus the per-sample statistics that are not part
// of the model state (standardised frequencies, XtX, deviance, CPO terms, contrasts, and
// the correlation and importance-sampling statistics of the IS covariate mode).
//
// Every accumulator m of a quantity x becomes ((n - 1)*m + x)/n after sample n, so after
// N samples it is the plain mean over the N samples; the second layer of a pair holds the
// mean of x^2.
//
// Layouts (0-based, flat, the last index slowest):
//   per marker          (nsnp, L)        i + nsnp*l
//   population x marker (npop, nsnp, L)  j + npop*i + npop*nsnp*l   (as in the model state)
//   matrix              (npop, npop, L)  r + npop*c + npop*npop*l
//   contrast x marker   (ncontrast, nsnp, L)  c + ncontrast*i + ncontrast*nsnp*l
//   marker x covariate  (nsnp, ncov, L)  i + nsnp*k + nsnp*ncov*l
//   population x cov.   (npop, ncov, L)  j + npop*k + npop*ncov*l
//   per covariate       (ncov, L)        k + ncov*l
// Arrays of modes that are off stay empty.

#include <cmath>
#include <cstddef>
#include <vector>

#include "model/state.hpp"

namespace korvane::output {

/// Work columns of one worker thread for the IS covariate mode, on their own cache lines.
/// The markers of a block are handled together, one per lane: the "lanes" arrays hold
/// element j of lane l at j*kLanes + l.
struct alignas(64) IsWork {
  /// (G, 1 + ncov): g + G*col. Column 0 holds the grid of effect sizes (fixed once filled);
  /// column 1 + k receives -0.5*beta_g^2*q for covariate k of the thread's last marker.
  std::vector<double> grid_is;
  std::vector<double> dum_vect_grid;  // (G, lanes): the likelihood ratios f_g, and the grid's scratch
  std::vector<double> dum_pheno_std;  // (npop, lanes): a decorrelated covariate scaled to each marker
  std::vector<double> z_lanes;        // (npop, lanes): the markers' standardised frequencies
  std::vector<double> ranks;          // (npop, lanes): their ranks
  std::vector<double> rank_one;       // (npop): ranks of one marker by sorting
  std::vector<double> rank_work;      // (npop): scratch of the ranking
  std::vector<int> rank_iwork;        // (npop): scratch of the ranking
};

/// Work columns of one worker thread for the per-marker step: a block's vectors lane by
/// lane (element j of lane l at j*kLanes + l), npop*kLanes each.
struct alignas(64) LaneWork {
  std::vector<double> x, z;
};

struct Accumulators {
  int nsnp = 0, npop = 0, ncov = 0, ncontrast = 0, nbetagrid = 0, nthreads = 1;

  // ---- basic model ----
  std::vector<double> mean_pi;     // (nsnp, 2)
  std::vector<double> mean_xtx;    // (nsnp, 3): XtX, XtX^2; layer 2 gets XtXst at the end
  std::vector<double> mean_pij;    // (npop, nsnp, 4): p clamped to [0,1], p^2, Pstd, Pstd^2
  std::vector<double> mean_yij;    // (npop, nsnp, 2)  pool mode: latent count, its square
  std::vector<double> mean_rooty;  // (nsnp, 2)        root pool mode: latent root count
  std::vector<double> mean_lda;    // (npop, npop, 2)
  std::vector<double> mean_omega;  // (npop, npop, 2)
  double mean_beta_pi[4] = {0, 0, 0, 0};  // a, a^2, b, b^2 of the Pi prior (estim_pibeta)
  double mean_deviance = 0.0;              // not in individual-sequencing mode
  std::vector<double> cpo;                 // (npop, nsnp): mean of 1/L_ij (not indseq)

  // ---- work areas, meaningful only within one step ----
  /// (npop, nsnp): the standardised frequencies Pstd of the current sample; at the end the
  /// calibrated values d_ij that the contrast table reads.
  std::vector<double> dum_freq;
  /// (npop, nsnp): the deviance term l_ij of each pair for the current sample, formed in
  /// the parallel loop and summed in marker-then-population order on the main thread.
  std::vector<double> dev_terms;
  std::vector<LaneWork> lane_work;  // (nthreads)

  // ---- contrasts ----
  std::vector<double> mean_contrast;  // (ncontrast, nsnp, 3): C2, C2^2; layer 2 C2_std at the end

  // ---- MCMC covariate mode ----
  std::vector<double> mean_beta_i;    // (nsnp, ncov, 2): effect (delta*beta with aux), square
  std::vector<double> mean_tau_beta;  // (ncov, 2)
  std::vector<double> mean_delta_i;   // (nsnp, ncov)     auxiliary-variable mode
  std::vector<double> mean_p_delta;   // (ncov, 2)        auxiliary-variable mode
  std::vector<double> mean_phenoval;  // (npop, ncov, 2)  covariate prediction

  // ---- IS covariate mode ----
  std::vector<double> mean_rho_coef;  // (nsnp, ncov, 4): Pearson, its square, Spearman, square
  std::vector<double> mean_isbf;      // (nsnp, ncov, 4): BF, BF^2, Beta_is, Beta_is^2
  std::vector<double> dum_real_pop2;  // (npop, ncov): inv_c_mat x pheno_val of the sample
  std::vector<double> pheno_rank_lanes;  // (npop, lanes, ncov): pheno_rank copied to every lane
  std::vector<double> half_beta_sq;   // (G): -0.5*beta_g^2 of the grid (fixed)
  std::vector<double> beta_mid;       // (G - 1): 0.5*(beta_g + beta_{g+1}) (fixed)
  std::vector<IsWork> is_work;        // (nthreads)

  // ---- index helpers ----
  std::size_t ji(int j, int i) const {
    return static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * static_cast<std::size_t>(npop);
  }
  std::size_t pop_layer() const { return static_cast<std::size_t>(npop) * static_cast<std::size_t>(nsnp); }
  std::size_t ik(int i, int k) const {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * static_cast<std::size_t>(nsnp);
  }
  std::size_t cov_layer() const { return static_cast<std::size_t>(nsnp) * static_cast<std::size_t>(ncov); }
  std::size_t ci(int c, int i) const {
    return static_cast<std::size_t>(c) + static_cast<std::size_t>(i) * static_cast<std::size_t>(ncontrast);
  }
  std::size_t contrast_layer() const {
    return static_cast<std::size_t>(ncontrast) * static_cast<std::size_t>(nsnp);
  }
};

/// Creates every accumulator and work area of the modes that are on (flags of *s.cfg,
/// sizes of s) and sets them to 0; fills the IS grid of every thread from min_beta by
/// successive additions of (max_beta - min_beta)/(nbetagrid - 1). Called when the
/// sampling phase starts. Exhausted memory ends the run (std::bad_alloc).
void start_accumulators(Accumulators& acc, const model::ModelState& s);

/// The accumulation step for retained sample n (1-based): folds the current state into
/// the running means. Runs on the main thread between sweeps and opens parallel loops over
/// markers of its own (at most acc.nthreads threads, thread t using is_work[t]).
void void_update_summary(Accumulators& acc, const model::ModelState& s, int n);

/// Log-likelihood term of one count: y of n genes at frequency p, lc = ln C(n, y).
/// Returns false (and l = 0) when the pair does not contribute: p outside
/// (1e-16, largest double below 1) or n < 1.
inline bool loglik_term(int y, int n, double p, double lc, double& l);

/// Deviance -2*sum of the log-likelihood terms over all pairs (y, n, p, lc: (npop, nsnp)
/// arrays, population fastest), summed marker by marker, population by population.
[[nodiscard]] double deviance(const int* y, const int* n, const double* p, const double* lc, int npop, int nsnp);

/// As loglik_term with the logarithms given: lp = ln p and lq = ln(1 - p).
inline bool loglik_terms(int y, int n, double p, double lc, double lp, double lq, double& l);

// ---- inline definitions ----

/// The term with ln p and ln(1 - p) from lp() and lq(), each called only where needed.
template <class Lp, class Lq>
inline bool loglik_with(int y, int n, double p, double lc, Lp lp, Lq lq, double& l) {
  // 0.9999999999999999 is the largest double below 1.
  if (!(p > 1e-16 && p < 0.9999999999999999) || n < 1) {
    l = 0.0;
    return false;
  }
  if (y == 0)
    l = static_cast<double>(n) * lq();
  else if (y == n)
    l = static_cast<double>(n) * lp();
  else
    l = static_cast<double>(y) * lp() + static_cast<double>(n - y) * lq() + lc;
  return true;
}

inline bool loglik_terms(int y, int n, double p, double lc, double lp, double lq, double& l) {
  return loglik_with(y, n, p, lc, [lp] { return lp; }, [lq] { return lq; }, l);
}

inline bool loglik_term(int y, int n, double p, double lc, double& l) {
  return loglik_with(y, n, p, lc, [p] { return std::log(p); }, [p] { return std::log(1.0 - p); }, l);
}

}  // namespace korvane::output
