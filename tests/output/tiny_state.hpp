#pragma once
// A hand-made model state for the output tests: a few populations and markers, every
// array the accumulation and the reports read, an identity Omega unless a test sets
// another, and an output prefix inside a fresh temporary directory.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/run_config.hpp"
#include "model/state.hpp"
#include "support/temp_dir.hpp"

namespace korvane::output::testing {

using korvane::test::TempDir;

inline std::string read_file(const std::string& name) { return korvane::test::read_text_file(name); }

/// Sets Omega (and Lambda, the Cholesky factor's inverse) to d*Identity.
inline void set_diag_omega(model::ModelState& s, double d) {
  const std::size_t m = static_cast<std::size_t>(s.npop) * s.npop;
  s.omega_mat.assign(m, 0.0);
  s.inits_lda.assign(m, 0.0);
  s.c_mat.assign(m, 0.0);
  s.inv_c_mat.assign(m, 0.0);
  for (int j = 0; j < s.npop; ++j) {
    s.omega_mat[s.mat(j, j)] = d;
    s.inits_lda[s.mat(j, j)] = 1.0 / d;
    s.c_mat[s.mat(j, j)] = std::sqrt(d);
    s.inv_c_mat[s.mat(j, j)] = 1.0 / std::sqrt(d);
  }
}

/// Sizes every array of the modes on in `cfg` for npop x nsnp (ncov covariates,
/// cfg.ncontrast contrasts), filled with zeros, pi = 0.5, Omega = Identity.
inline model::ModelState make_tiny(const model::RunConfig& cfg, int npop, int nsnp, int ncov = 0, int nthreads = 1) {
  model::ModelState s;
  s.cfg = &cfg;
  s.npop = npop;
  s.nsnp = nsnp;
  s.ncov = ncov;
  s.nthreads = nthreads;
  const std::size_t L = static_cast<std::size_t>(npop) * nsnp;
  const std::size_t NS = static_cast<std::size_t>(nsnp);
  const std::size_t C = static_cast<std::size_t>(nsnp) * ncov;
  s.y_obs.assign(L, 0);
  s.n_obs.assign(L, 0);
  s.missing_data.assign(L, 0);
  s.log_cn.assign(L, 0.0);
  s.r_cnt.assign(3 * NS, 0);
  s.inits_pij.assign(2 * L, 0.0);
  s.inits_pi.assign(NS, 0.5);
  set_diag_omega(s, 1.0);
  s.delta_pi.assign(NS, 0.5);
  s.acc_pi.assign(NS, 0.0);
  const std::size_t npij = cfg.up_alpha_coop != 0 ? NS : L;
  s.delta_pij.assign(npij, 0.05);
  s.acc_pij.assign(npij, 0.0);
  if (cfg.poolseq != 0) {
    s.poolsize.assign(static_cast<std::size_t>(npop), 10);
    s.y_reads.assign(L, 0);
    s.n_reads.assign(L, 0);
    s.delta_y.assign(L, 1);
    s.acc_y.assign(L, 0.0);
  }
  if (cfg.nich_prior != 0) {
    s.delta_nichc.assign(static_cast<std::size_t>(npop), 0.05);
    s.acc_nichc.assign(static_cast<std::size_t>(npop), 0.0);
  }
  if (cfg.opt_contrast != 0) {
    s.contrastes.assign(static_cast<std::size_t>(npop) * cfg.ncontrast, 0);
    s.contrast_sd.assign(static_cast<std::size_t>(cfg.ncontrast), 1.0);
  }
  if (ncov > 0) s.pheno_val.assign(static_cast<std::size_t>(npop) * ncov, 0.0);
  if (cfg.opt_reg != 0) s.pheno_rank.assign(static_cast<std::size_t>(npop) * ncov, 1.0);
  if (cfg.opt_pheno != 0) {
    s.inits_beta_i.assign(C, 0.0);
    s.inits_delta.assign(C, 1);
    s.inits_tau_beta.assign(static_cast<std::size_t>(ncov), 1.0);
    s.init_pdelta.assign(static_cast<std::size_t>(ncov), 0.01);
    s.sum_covariates.assign(L, 0.0);
    if (cfg.unif_beta_prior != 0) {
      s.delta_betai.assign(C, 0.05);
      s.acc_betai.assign(C, 0.0);
    }
  }
  if (cfg.opt_predcov != 0) s.cov_to_pred.assign(static_cast<std::size_t>(npop) * ncov, 1);
  return s;
}

}  // namespace korvane::output::testing
