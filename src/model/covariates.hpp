#pragma once
// Covariate effects, auxiliary inclusion indicators with their Ising prior, the
// precisions of the effects and the prediction of covariate values, for the MCMC
// covariate modes. Per marker i and covariate k, with Z the covariate's values, p the
// marker's frequencies, s = sqrt(pi(1-pi)) and M the inverse of the lower Cholesky
// factor of Omega: u = M r (r the standardised frequencies without this effect) and
// w = (M Z)/s, so that u = beta w + standard normal noise.
//
// Scratch of the kernels: u of length 2J (u[0, J) receives M r, u[J, 2J) holds r) and
// w of length J.

#include "model/blocks.hpp"
#include "model/state.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::model {

/// Metropolis-Hastings update of one effect under the uniform prior [bmin, bmax].
/// mu (length J) is updated in place for the new effect. Scratch u (2J), w (J).
int up_beta_i_coop(rng::mt_state& st, double& beta, int J, const double* p, const double* M, int delta,
                   const double* Z, double* mu, double pi, double bmin, double bmax, double dbeta, double* u,
                   double* w);

/// Gibbs draw of one effect under the normal prior N(0, 1/tau). Scratch u (2J), w (J).
void up_beta_i(rng::mt_state& st, double& beta, int J, const double* p, const double* M, int delta,
               const double* Z, double* mu, double pi, double tau, double* u, double* w);

/// Gibbs draw of one inclusion indicator; `ising` adds b * (v1 - v2) to the log odds
/// (v2 the sum of the neighbours' spins, v1 = -v2). mu updated in place. Scratch u (2J),
/// w (J).
int up_delta(rng::mt_state& st, int delta, double beta, int J, double P, const double* p, const double* M,
             const double* Z, double* mu, double pi, bool ising, double b, int v2, double* u, double* w);

/// Gamma draw of the precision of one covariate's effects.
double up_tau_beta(rng::mt_state& st, const ModelState& s, int k);

/// Beta draw of the inclusion probability of one covariate.
double up_p(rng::mt_state& st, const ModelState& s, int k);

/// Whether the effects and indicators of every covariate can be updated block by block,
/// each block taking its covariates in turn (covariate_blocks): each marker's update
/// reads its own columns only, but with the Ising prior, whose indicators are updated
/// in marker order after each covariate's effects.
bool covariate_blocks_apply(const ModelState& s);

/// M Z of every covariate into s.mz_cov, which covariate_blocks reads.
void prepare_covariate_blocks(ModelState& s);

/// The effects, then the indicators (in the auxiliary-variable mode), of covariate after
/// covariate at the markers of block bk, drawing from st.
void covariate_blocks(ModelState& s, const Block& bk, rng::mt_state& st, ThreadScratch& ws);

/// The covariate steps of one sweep (effects, indicators, precisions, probabilities,
/// prediction), in this order; with blocks_done, the effects and indicators have been
/// updated already (covariate_blocks for every block of markers).
void sweep_covariates(ModelState& s, bool blocks_done = false);

}  // namespace korvane::model
