#include "model/state.hpp"

#include <cmath>
#include <utility>

#include "model/kernels.hpp"
#include "model/parallel.hpp"
#include "model/sweep.hpp"
#include "numerics/matrix.hpp"
#include "numerics/special.hpp"

namespace korvane::model {

ModelState make_state(const RunConfig& cfg, input::InputData&& d, std::vector<rng::mt_state>& mts) {
  ModelState s;
  s.cfg = &cfg;
  s.nsnp = cfg.nsnp;
  s.npop = cfg.npop;
  s.ncov = (cfg.opt_reg || cfg.opt_pheno) ? cfg.ncov : 0;
  s.nthreads = cfg.nthreads;
  s.mts = &mts;
  const std::size_t J = static_cast<std::size_t>(cfg.npop);
  const std::size_t I = static_cast<std::size_t>(cfg.nsnp);
  const std::size_t K = static_cast<std::size_t>(s.ncov);

  // data
  s.y_obs = std::move(d.counts.y_obs);
  s.n_obs = std::move(d.counts.n_obs);
  s.missing_data = std::move(d.counts.missing_data);
  s.log_cn = std::move(d.counts.log_cn);
  if (cfg.poolseq) {
    s.poolsize = std::move(d.pool.poolsize);
    s.y_reads = std::move(d.pool.y_reads);
    s.n_reads = std::move(d.pool.n_reads);
    s.yminmax = std::move(d.pool.yminmax);
    s.delta_y = std::move(d.pool.delta_y);
    s.acc_y.assign(J * I, 0.0);
    for (int P : s.poolsize) s.pool_tables.push_back(make_pool_table(P));
    s.pool_flat = flat_pool_tables(s.pool_tables.data(), cfg.npop, numerics::kLanes);
    if (cfg.pool_joint_move) {
      s.delta_pijy.assign(J * I, kD0Pijy);
      s.acc_pijy.assign(J * I, 0.0);
    }
  }
  s.r_cnt = std::move(d.root.r_cnt);
  if (s.r_cnt.empty()) s.r_cnt.assign(3 * I, 0);
  s.root_missing = std::move(d.root.root_missing);
  if (cfg.root_pool) {
    s.r_reads = std::move(d.root.r_reads);
    s.rootyminmax = std::move(d.root.rootyminmax);
    s.delta_rooty = std::move(d.root.delta_rooty);
    s.acc_rooty.assign(I, 0.0);
    s.root_table = make_pool_table(cfg.rootpoolsize);
  }
  if (cfg.indseq) {
    s.ind = std::move(d.ind);
    s.cur_freq_like.assign(J * I, 0.0);
  }
  if (cfg.opt_reg || cfg.opt_pheno) {
    s.pheno_val = std::move(d.cov.pheno_val);
    s.pheno_rank = std::move(d.cov.pheno_rank);
    s.pheno_obs = std::move(d.cov.pheno_obs);
    s.cov_to_pred = std::move(d.cov.cov_to_pred);
    if (s.pheno_val.size() != J * K) s.pheno_val.assign(J * K, 0.0);
  }
  if (cfg.opt_contrast) {
    s.contrastes = std::move(d.con.contrastes);
    s.contrast_sd = std::move(d.con.contrast_sd);
  }

  // parameters
  s.inits_pij.assign(2 * J * I, 0.0);
  s.log_pij.assign(2 * J * I, 0.0);
  s.inits_pi.assign(I, 0.0);
  s.log_pi.assign(2 * I, 0.0);
  s.beta_pi_params[0] = cfg.betapiprior[0];
  s.beta_pi_params[1] = cfg.betapiprior[1];
  s.inits_lda.assign(J * J, 0.0);
  s.omega_mat.assign(J * J, 0.0);
  s.c_mat.assign(J * J, 0.0);
  s.inv_c_mat.assign(J * J, 0.0);
  if (!cfg.up_alpha_coop) {
    s.reg_mat.assign((J - 1) * J, 0.0);
    s.omega_index_subpop.assign((J - 1) * J, 0);
    for (int j = 0; j < s.npop; ++j) {
      int m = 0;
      for (int o = 0; o < s.npop; ++o)
        if (o != j) s.omega_index_subpop[static_cast<std::size_t>(m++) + static_cast<std::size_t>(j) * (J - 1)] = o;
    }
  }
  if (cfg.opt_pheno) {
    s.sum_covariates.assign(J * I, 0.0);
    s.inits_beta_i.assign(I * K, 0.0);
    s.inits_delta.assign(I * K, 1);
    s.inits_tau_beta.assign(K, cfg.tau_beta0);
    s.init_pdelta.assign(K, 0.0);
    s.delta_betai.assign(I * K, 0.05);
    s.acc_betai.assign(I * K, 0.0);
  }

  // proposal widths
  s.delta_pi.assign(I, cfg.d0pi);
  s.acc_pi.assign(I, 0.0);
  const std::size_t npij = cfg.up_alpha_coop ? I : J * I;
  s.delta_pij.assign(npij, cfg.d0pij);
  s.acc_pij.assign(npij, 0.0);
  if (cfg.nich_prior) {
    s.delta_nichc.assign(J, cfg.d0cj);
    s.acc_nichc.assign(J, 0.0);
  }

  // Each thread's scratch and stream buffers are allocated by that thread.
  s.scratch.resize(static_cast<std::size_t>(s.nthreads));
  const auto own_buffers = [&](int t) {
    ThreadScratch& w = s.scratch[static_cast<std::size_t>(t)];
    w.v1.assign(J, 0.0);
    w.v2.assign(J, 0.0);
    w.v3.assign(2 * J, 0.0);
    w.v4.assign(J, 0.0);
    w.v5.assign(2 * J, 0.0);
    w.wish.assign(J * J, 0.0);
    w.known.assign(J, 0);
    w.lane_vecs.assign(kLaneVecs * numerics::kLanes * J, 0.0);
    w.lane_known.assign(numerics::kLanes * J, 0);
    w.lane_x.assign(numerics::kLanes * J, 0.0);
    w.lane_y.assign(numerics::kLanes * J, 0.0);
    if (cfg.indseq) w.lane_ind.assign(numerics::kLanes * static_cast<std::size_t>(cfg.maxind_pop), 0.0);
    w.lane_int.assign(3 * numerics::kLanes * J, 0);
    if (cfg.poolseq) w.lane_pool.assign(kPoolLaneVecs * numerics::kLanes * (J + 1), 0.0);
    if (static_cast<std::size_t>(t) < mts.size() && s.nthreads > 1) rng::mt_own_buffers(mts[static_cast<std::size_t>(t)]);
  };
  for_each_thread(s.nthreads, own_buffers);
  s.dum_real_pop.assign(J, 0.0);
  if (cfg.indseq && s.nthreads == 1) s.scratch[0].pop_streams.assign(J, mts[0]);
  s.dum_scale.assign(J * J, 0.0);
  s.zeros_pop.assign(J, 0.0);
  s.mz_cov.assign(J * K, 0.0);
  s.qf_alpha.assign(I, 0.0);
  if (cfg.opt_predcov) {
    s.mat_ddot_alpha.assign(J * I, 0.0);
    s.betai_tilde.assign(I, 0.0);
  }

  // a given Omega and the matrices derived from it
  if (!cfg.estim_omega) {
    s.omega_mat = std::move(d.omega);
    numerics::inv(s.inits_lda.data(), s.omega_mat.data(), s.npop);
    s.c_mat = s.omega_mat;
    numerics::chol(s.c_mat.data(), s.npop);
    numerics::inv(s.inv_c_mat.data(), s.c_mat.data(), s.npop);
    if (!cfg.up_alpha_coop) compute_reg_mat(s);
  }
  return s;
}

namespace {

// Start of the frequency of population j at marker i from genotype likelihoods: the mean
// allele dosage of its individuals. Sets the current log-likelihood of the population.
double start_freq_indseq(ModelState& s, int j, int i) {
  const int nj = s.ind.nind_par_pop[static_cast<std::size_t>(j)];
  const input::IndseqData& d = s.ind;
  double sum = 0.0;
  for (int o = 0; o < nj; ++o) sum += d.pl(0, i, j, o) + 0.5 * d.pl(1, i, j, o);
  const double p = sum / static_cast<double>(nj);
  const double q = clamp_freq(p);
  double like = 0.0;
  for (int o = 0; o < nj; ++o)
    like += std::log(d.pl(1, i, j, o) * 2.0 * q * (1.0 - q) + d.pl(0, i, j, o) * (q * q) +
                     d.pl(2, i, j, o) * ((1.0 - q) * (1.0 - q)));
  s.cur_freq_like[s.ji(j, i)] = like;
  return p;
}

// Start of the latent count of population j's pool at marker i (the pool share of the
// read frequency, kept off 0 and the pool size where the reads show both alleles; half
// the pool where the reads are missing) and of the frequency from it.
double start_freq_pool(ModelState& s, int j, int i) {
  const std::size_t ji = s.ji(j, i);
  const int P = s.poolsize[static_cast<std::size_t>(j)];
  int y;
  if (s.missing_data[ji]) {
    y = P / 2;
  } else {
    y = static_cast<int>(
        std::lround(static_cast<double>(P) * static_cast<double>(s.y_reads[ji]) / static_cast<double>(s.n_reads[ji])));
    if (s.y_reads[ji] >= 1 && y == 0) y = 1;
    if (s.y_reads[ji] < s.n_reads[ji] && y == P) y = P - 1;
  }
  s.y_obs[ji] = y;
  return (1.0 + static_cast<double>(y)) / (static_cast<double>(s.n_obs[ji]) + 2.0);
}

// Start of the frequency from allele counts: (1 + y)/(n + 2).
double start_freq_counts(const ModelState& s, int j, int i) {
  const std::size_t ji = s.ji(j, i);
  return (1.0 + static_cast<double>(s.y_obs[ji])) / (static_cast<double>(s.n_obs[ji]) + 2.0);
}

// Frequencies (from the data of the run's mode), ancestral frequencies (their mean kept
// in [0.001, 0.999]), root pool counts, deviations and the cached logarithms.
void start_frequencies(ModelState& s) {
  const RunConfig& cfg = *s.cfg;
  const int J = s.npop, I = s.nsnp;
  std::fill(s.inits_pij.begin(), s.inits_pij.end(), 0.0);
  std::fill(s.inits_pi.begin(), s.inits_pi.end(), 0.0);

  for (int i = 0; i < I; ++i) {
    double* p = s.pij_col(i);
    for (int j = 0; j < J; ++j) {
      if (cfg.indseq)
        p[j] = start_freq_indseq(s, j, i);
      else if (cfg.poolseq)
        p[j] = start_freq_pool(s, j, i);
      else
        p[j] = start_freq_counts(s, j, i);
    }
    double m = 0.0;
    for (int j = 0; j < J; ++j) m += p[j];
    m /= static_cast<double>(J);
    if (!(m > 0.001)) m = 0.001;
    if (!(m < 0.999)) m = 0.999;
    s.inits_pi[static_cast<std::size_t>(i)] = m;
    s.log_pi[2 * static_cast<std::size_t>(i)] = std::log(m);
    s.log_pi[2 * static_cast<std::size_t>(i) + 1] = std::log(1.0 - m);

    if (cfg.root_pool && !s.root_missing[static_cast<std::size_t>(i)]) {
      const int R = cfg.rootpoolsize;
      int c = static_cast<int>(std::lround(m * static_cast<double>(R)));
      const std::size_t r3 = 3 * static_cast<std::size_t>(i);
      if (s.r_reads[r3] >= 1 && c == 0) c = 1;
      if (s.r_reads[r3 + 1] >= 1 && c == R) c = R - 1;
      s.r_cnt[r3] = c;
      s.r_cnt[r3 + 1] = R - c;
    }
    const double sd = std::sqrt(m * (1.0 - m));
    double* a = s.alpha_col(i);
    for (int j = 0; j < J; ++j) a[j] = (p[j] - m) / sd;
    if (!s.log_pij.empty()) {
      double* lp = s.log_pij.data() + s.ji(0, i);
      double* l1p = lp + s.layer();
      for (int j = 0; j < J; ++j) {
        lp[j] = std::log(p[j]);
        l1p[j] = std::log(1.0 - p[j]);
      }
    }
  }
}

// A diagonal Omega from the spread of each population's deviations.
void start_omega(ModelState& s) {
  const int J = s.npop, I = s.nsnp;
  std::fill(s.inits_lda.begin(), s.inits_lda.end(), 0.0);
  std::fill(s.omega_mat.begin(), s.omega_mat.end(), 0.0);
  std::fill(s.c_mat.begin(), s.c_mat.end(), 0.0);
  std::fill(s.inv_c_mat.begin(), s.inv_c_mat.end(), 0.0);
  for (int j = 0; j < J; ++j) {
    double sum = 0.0;
    for (int i = 0; i < I; ++i) sum += s.alpha(j, i) * s.alpha(j, i);
    double lda = static_cast<double>(I) / sum;
    // A population equal to the mean frequency at every marker has no spread to
    // estimate its variance from: start it at unit variance instead of infinity.
    if (!(sum > 0.0) || !std::isfinite(lda)) lda = 1.0;
    const std::size_t jj = s.mat(j, j);
    s.inits_lda[jj] = lda;
    s.omega_mat[jj] = 1.0 / lda;
    s.c_mat[jj] = std::sqrt(s.omega_mat[jj]);
    s.inv_c_mat[jj] = 1.0 / s.c_mat[jj];
  }
  if (!s.cfg->up_alpha_coop) std::fill(s.reg_mat.begin(), s.reg_mat.end(), 0.0);
}

// The Beta prior of pi by the moments of the ancestral frequencies, with the log-gamma
// terms its update keeps.
void start_pi_prior(ModelState& s) {
  const int I = s.nsnp;
  double m = 0.0;
  for (int i = 0; i < I; ++i) m += s.inits_pi[static_cast<std::size_t>(i)];
  m /= static_cast<double>(I);
  double v = 0.0;
  for (int i = 0; i < I; ++i) {
    const double pi = s.inits_pi[static_cast<std::size_t>(i)];
    v += pi * pi - m * m;
  }
  const double phi = (static_cast<double>(I) - 1.0) * m * (1.0 - m) / v - 1.0;
  double a = m * phi, b = (1.0 - m) * phi;
  // A single marker, or identical ancestral frequencies, leave no spread for the
  // moment estimate: start from the uniform prior instead.
  if (!(v > 0.0) || !std::isfinite(phi)) {
    a = 1.0;
    b = 1.0;
  }
  if (a < 0.001) a = 0.001;
  if (b < 0.001) b = 0.001;
  s.beta_pi_params[0] = a;
  s.beta_pi_params[1] = b;
  s.beta_pi_lgamma[0] = numerics::gamma_log(a + b);
  s.beta_pi_lgamma[1] = numerics::gamma_log(a);
  s.beta_pi_lgamma[2] = numerics::gamma_log(b);
}

// Covariate effects at zero with every indicator on, the prior precisions and inclusion
// probabilities at their prior values, predicted covariates at their measurements.
void start_covariates(ModelState& s) {
  const RunConfig& cfg = *s.cfg;
  std::fill(s.sum_covariates.begin(), s.sum_covariates.end(), 0.0);
  if (cfg.opt_pheno) {
    std::fill(s.inits_delta.begin(), s.inits_delta.end(), 1);
    std::fill(s.inits_beta_i.begin(), s.inits_beta_i.end(), 0.0);
    const double pd = cfg.auxPbetaprior[0] / (cfg.auxPbetaprior[0] + cfg.auxPbetaprior[1]);
    std::fill(s.init_pdelta.begin(), s.init_pdelta.end(), pd);
    std::fill(s.inits_tau_beta.begin(), s.inits_tau_beta.end(), cfg.tau_beta0);
  }
  if (cfg.opt_predcov) {
    const std::size_t n = static_cast<std::size_t>(s.npop) * static_cast<std::size_t>(s.ncov);
    for (std::size_t k = 0; k < n; ++k) s.pheno_val[k] = s.pheno_obs[k];
  }
}

}  // namespace

void void_initialisation(ModelState& s) {
  start_frequencies(s);
  if (s.cfg->estim_omega) start_omega(s);
  if (s.cfg->estim_pibeta) start_pi_prior(s);
  start_covariates(s);
}

void refresh_frequency_logs(ModelState& s) {
  if (s.log_pij.empty()) return;
  const std::size_t layer = s.layer();
  for (std::size_t e = 0; e < layer; ++e) {
    const double p = s.inits_pij[e];
    s.log_pij[e] = std::log(p);
    s.log_pij[layer + e] = std::log(1.0 - p);
  }
}

}  // namespace korvane::model
