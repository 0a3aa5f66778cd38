#pragma once
// Update kernels of the sampler: one marker (or one population) at a time, drawing from
// the stream passed in. Each takes the current values and hands back the new ones with
// a 0/1 acceptance flag that the sweep adds to the matching counter. A Metropolis-Hastings
// proposal with log ratio r is accepted when ln U <= r; a proposal rejected by an early
// support test draws no U.
//
// Vectors are one marker's populations (length J); matrices J x J column by column.

#include "model/pool_table.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::model {

/// x' M x with M column by column, evaluated as y = M x (each y_j summed over columns in
/// increasing order), then sum_j x_j y_j in increasing j. `y` is scratch of length J.
double quad_form(int J, const double* M, const double* x, double* y);

/// Joint random-walk update of one marker's frequencies with proposal covariance
/// delta^2 Omega (C the lower Cholesky factor of Omega, lda = Omega^-1).
/// In/out: p, a (frequencies and deviations), lp, l1p (their cached ln p, ln(1-p)).
/// qf (out): alpha' lda alpha of the deviations kept, for the pi update of the same
/// sweep. Scratch: z, pp, ap, work, lz (length J each). Returns the acceptance flag.
int update_alpha_vect(rng::mt_state& st, int J, const int* y, const int* n, double* p, double* a, double* lp,
                      double* l1p, double pi, const double* mu, double delta, const double* lda,
                      const double* cmat, double& qf, double* z, double* pp, double* ap, double* work,
                      double* lz);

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

/// Log-likelihood of genotype likelihoods at frequency q (already limited to
/// [1e-8, 0.99999999]).
double indseq_loglike(const double* gl, int nind, double q);

/// Update of the ancestral frequency of one marker (truncated uniform window).
/// In/out: pi, a (deviations), lpi = (ln pi, ln(1 - pi)). qf: alpha' lda alpha of the
/// current deviations (in). ab: the Beta prior parameters; r1, r2 the root counts.
/// Scratch: ap, work (length J).
int update_pi(rng::mt_state& st, int J, double& pi, double lpi[2], const double* p, double* a, const double* mu,
              const double* lda, const double ab[2], int r1, int r2, double delta, double qf, double* ap,
              double* work);

/// Latent count update in pool-sequencing mode (integer window reflected at the bounds).
/// Returns the acceptance flag; `y` is replaced by the new count.
int update_y(rng::mt_state& st, int& y, const PoolTable& t, int y_reads, int n_reads, int ymin, int ymax, double p,
             int d);
/// The same without a table (computes the terms).
int update_y(rng::mt_state& st, int& y, int n, int y_reads, int n_reads, int ymin, int ymax, double p, int d);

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
