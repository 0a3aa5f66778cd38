#pragma once
// The run configuration: every option value, the data sizes, the output file names and
// the run-mode flags. Filled at start-up by the program entry, read-only afterwards.

#include <string>

#include "base/simd.hpp"

namespace korvane::model {

struct RunConfig {
  // ---- data sizes ----
  int nsnp = 0;        // markers
  int npop = 0;        // populations
  int nind = 0;        // individuals (individual-sequencing mode)
  int maxind_pop = 0;  // largest number of individuals in a population
  int ncov = 0;        // covariates
  int ncontrast = 0;   // contrasts

  // ---- options (names of the command line in comments) ----
  int seed = 5001;         // -seed
  int nbetagrid = 201;     // -nbetagrid
  int npilot = 20;         // -npilot
  int burnin = 5000;       // -burnin
  int thin = 20;           // -thin
  int nval = 1000;         // -nval
  int pilotlength = 500;   // -pilotlength
  int d0yij = 1;           // -d0yij
  int rho = 1;             // -rho
  int nthreads = 1;        // -nthreads
  int rootpoolsize = -1;   // -rootpoolsize
  double d0cj = 0.05;      // -d0cj
  double d0pi = 0.5;       // -d0pi
  double d0pij = 0.05;     // -d0pij
  double rate_adjust = 1.25;  // -adjrate
  double acc_inf = 0.25;      // -accinf
  double acc_sup = 0.4;       // -accsup
  double min_beta = -0.3;     // -minbeta
  double max_beta = 0.3;      // -maxbeta
  double tau_beta0 = -1.0;    // -tauB0
  double isingbeta = 0.0;     // -isingbeta
  double covpriormean = 0.0;  // -covpriormean
  double covpriorsd = 1.0;    // -covpriorsd
  double covpriorprec = 1.0;  // 1 / covpriorsd^2
  double betapiprior[2] = {1.0, 1.0};      // -betapiprior
  double auxPbetaprior[2] = {0.02, 1.98};  // -auxPbetaprior

  // ---- run-mode flags (0 off, 1 on) ----
  int poolseq = 0, indseq = 0, root_geno = 0, root_pool = 0;
  int opt_reg = 0, opt_pheno = 0, opt_aux = 0, opt_predcov = 0, opt_contrast = 0;
  int nich_prior = 0, estim_omega = 1, estim_pibeta = 1, up_pibetapar_slice = 0;
  int up_alpha_coop = 1, estim_tau_beta = 0, unif_beta_prior = 0, use_ising = 0;
  int scale_cov = 0, printintmat = 0, printsampledomega = 0;
  /// Pool mode: after the frequency update of a marker, move each population's frequency
  /// and its latent count together (update_pij_y). Not an option of the command line;
  /// benchmarks switch it off to compare with the chain without the joint move.
  int pool_joint_move = 1;
  /// -vectormath: the sweep's logarithms from the vector library (numerics::log_many)
  /// and its sums of products fused (numerics' `fused` forms) where the processor has a
  /// vector path. A run stays a deterministic function of the seed on one processor, but
  /// its last bits may differ from the exact path's.
  int vectormath = 0;

  // ---- input file names (trailing blanks removed) ----
  std::string gfile, poolsizefile, rootgfile, efile, efilesd, contrastfile, omegafile;

  // ---- output ----
  std::string outprefix;  // "" or the -outprefix value followed by "_"
  /// Output file name: the prefix followed by the fixed name, cut to 255 characters.
  std::string out_name(const std::string& fixed) const {
    std::string s = outprefix + fixed;
    if (s.size() > 255) s.resize(255);
    return s;
  }
};

/// Whether the sweep and the summaries take the vector library's logarithms and
/// exponentials: with -vectormath at a vector level. The scalar level has no vector
/// functions, so there -vectormath runs the exact path, which is also its fastest.
[[nodiscard]] inline bool use_vector_math(const RunConfig& c) {
  return c.vectormath != 0 && base::simd_level() != base::SimdLevel::scalar;
}

}  // namespace korvane::model
