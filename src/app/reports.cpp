/*
 * Formats the opening blocks of the run log from a configuration that is only read. The counts
 * must be known before the size report, and the mode flags settled before the mode lines, because
 * the writers print the fields as they stand. The basic and covariate branches share the private
 * helpers and constant texts, so equal settings read alike in both. Numbers go into fixed-width
 * fields, where a value too wide for its field shows as asterisks.
 */
#include "app/reports.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include "base/banner.hpp"
#include "base/format.hpp"
#include "input/readers.hpp"

namespace korvane::app {

using base::Fmt;
using base::put_line;

void write_size_report(std::ostream& log, const model::RunConfig& cfg, const input::IndseqData& ind) {
  base::write_banner(log, "        Size of the data set ");
  Fmt().a(" No of Markers                      = ").i(cfg.nsnp, 9).write(log);
  if (cfg.indseq == 1) {
    put_line(log, " INDSEQ mode:   ");
    Fmt().a(" No of Individuals                  = ").i(cfg.nind, 9).write(log);
    Fmt().a(" No of Populations                  = ").i(cfg.npop, 9).write(log);
    // The extremes start at the opposite ends, all individuals and 0, so the first population
    // normally replaces both. Sizes 12, 30 and 18 with 60 individuals give from 12 to 30, mean
    // 20.00.
    int smallest = cfg.nind, largest = 0;
    long long total = 0;
    // Bounded by the vector as well as by npop, so the index stays valid if fewer sizes than
    // populations are held.
    for (int j = 0; j < cfg.npop && j < static_cast<int>(ind.nind_par_pop.size()); ++j) {
      const int n = ind.nind_par_pop[static_cast<std::size_t>(j)];
      smallest = std::min(smallest, n);
      largest = std::max(largest, n);
      total += n;
    }
    // Converted before dividing to keep the fraction: 50 individuals in 3 populations print as
    // 16.67.
    const double mean = static_cast<double>(total) / static_cast<double>(cfg.npop);
    Fmt()
        .t(3)
        .a(" From ")
        .i(smallest, 5)
        .a(" to ")
        .i(largest, 5)
        .a(" ind. per pop (mean=")
        .f(mean, 6, 2)
        .a(")")
        .write(log);
  } else {
    Fmt().a(" No of Populations                  = ").i(cfg.npop, 9).write(log);
  }
  Fmt().a(" Genotype File name                 =    ").a(cfg.gfile).write(log);
}

namespace {

constexpr const char* kNicholsonLine =
    "  (*) Omega matrix is estimated assuming a Nicholson prior (i.e.: Omega is diagonal with cj~Unif(0,1)";
constexpr const char* kXtXLine = "  (*) Outlier detection: XtX stat. for each SNP        ";

// The two Beta parameters are shown only when they are held fixed. Each has six columns with three
// decimals, so 1 prints as 1.000 and 100 would already turn into asterisks.
void pi_prior_line(std::ostream& log, const model::RunConfig& cfg) {
  if (cfg.estim_pibeta == 1) {
    put_line(log, "  (*) Parameters from the Pi prior dist. will be estimated");
  } else {
    Fmt()
        .a("  (*) Prior on Pi is Beta(")
        .f(cfg.betapiprior[0], 6, 3)
        .a(",")
        .f(cfg.betapiprior[1], 6, 3)
        .a(")")
        .write(log);
  }
}

// Serves the IS mode, and the MCMC mode when its prior is uniform.
void uniform_beta_prior_line(std::ostream& log, const model::RunConfig& cfg) {
  Fmt()
      .a("  (*) Prior on Beta coef is U(")
      .f(cfg.min_beta, 8, 4)
      .a(",")
      .f(cfg.max_beta, 8, 4)
      .a(")")
      .write(log);
}

}  // namespace

void write_mode_lines(std::ostream& log, const model::RunConfig& cfg) {
  // Start-up clears opt_reg whenever it sets opt_pheno, so at most one of the basic, IS and MCMC
  // blocks is printed.
  const bool basic = cfg.opt_reg == 0 && cfg.opt_pheno == 0;
  if (basic) {
    put_line(log, " -> Basic Mode (no covariate):");
    if (cfg.estim_omega == 1) {
      if (cfg.nich_prior == 1)
        put_line(log, kNicholsonLine);
      else
        Fmt()
            .a("  (*) Omega matrix is estimated with prior inv(Omega) ~ Wish_npop((1/rho)Id_npop,rho)  where rho= ")
            .i(cfg.rho, 5)
            .write(log);
    }
    pi_prior_line(log, cfg);
    put_line(log, kXtXLine);
  }
  // Contrasts do not depend on the covariate mode, so this line can follow the basic block or
  // precede a covariate heading.
  if (cfg.opt_contrast == 1)
    Fmt()
        .a("  (*) Contrasts between std. allele frequencies will be computed: ncontrast = ")
        .i(cfg.ncontrast, 5)
        .write(log);
  if (cfg.opt_reg == 1) {
    Fmt()
        .a("  -> IS Covariate Mode with ")
        .i(cfg.ncov, 3)
        .a(" covariates (i.e. BF and Beta coef will be estimated using an Importance Sampling algorithm):")
        .write(log);
    // Nothing is said about Omega when it is read from a file, since estim_omega is then 0.
    if (cfg.estim_omega == 1) {
      if (cfg.nich_prior == 1)
        put_line(log, kNicholsonLine);
      else
        Fmt()
            .a("  (*) Omega matrix is estimated with prior inv(Omega) ~ Wish_npop((1/rho)Id_npop,rho)  with rho= ")
            .i(cfg.rho, 5)
            .write(log);
    }
    pi_prior_line(log, cfg);
    put_line(log, kXtXLine);
    uniform_beta_prior_line(log, cfg);
    Fmt()
        .a("  (*) IS estimates are approximate on the grid with ")
        .i(cfg.nbetagrid, 4)
        .a(" points uniformly distributed over the (")
        .f(cfg.min_beta, 8, 4)
        .a(",")
        .f(cfg.max_beta, 8, 4)
        .a(") interval")
        .write(log);
  }
  // No Omega prior is reported here: start-up stops a run that asks for this mode without an Omega
  // file.
  if (cfg.opt_pheno == 1) {
    Fmt()
        .a("  -> MCMC Covariate Mode with ")
        .i(cfg.ncov, 3)
        .a(" covariates (outlier detection and estimation of omega are inactivated)")
        .write(log);
    // tau_beta0 is a precision and the line shows its inverse, the variance: 4 prints as 0.2500.
    // Start-up refuses a value of zero here, so the division is defined.
    if (cfg.unif_beta_prior == 1)
      uniform_beta_prior_line(log, cfg);
    else
      Fmt().a("  (*) Prior on Beta coef is N(0,").f(1.0 / cfg.tau_beta0, 8, 4).a(")").write(log);
    if (cfg.opt_aux == 1) {
      Fmt()
          .a("  (*) Auxiliary variable model with P~Beta(")
          .f(cfg.auxPbetaprior[0], 6, 3)
          .a(",")
          .f(cfg.auxPbetaprior[1], 6, 3)
          .a(") => BF will be calculated")
          .write(log);
      // use_ising is settled beforehand: an isingbeta strictly between -0.0001 and 0.0001 counts
      // as zero and leads to the line without dependency.
      if (cfg.use_ising == 1)
        Fmt()
            .a("        => Spatial dependency between markers is modeled via an Ising model on the auxiliary "
               "variable with beta_ising=")
            .f(cfg.isingbeta, 6, 3)
            .write(log);
      else
        put_line(log, "        => No spatial dependency between markers (isingbeta=0.)");
    } else {
      put_line(log, "  (*) Full model (BPvalue will be computed)");
    }
    // The second number is the standard deviation itself, unlike the variance shown for the Beta
    // coefficients.
    if (cfg.opt_predcov == 1)
      Fmt()
          .a("  (*) Covariate Prediction Mode assuming a prior Zj~N(")
          .f(cfg.covpriormean, 6, 3)
          .a(",")
          .f(cfg.covpriorsd, 6, 3)
          .a(") => Missing pop. covariable values will be predicted")
          .write(log);
  }
}

void write_mcmc_specifications(std::ostream& log, const model::RunConfig& cfg) {
  base::write_banner(log, "           MCMC specifications");
  put_line(log, "");
  Fmt().a(" Nb. of sampled parameter values       =").i(cfg.nval, 8).write(log);
  Fmt().a(" Thinning Rate                         =").i(cfg.thin, 8).write(log);
  Fmt().a(" Burn in Period Length                 =").i(cfg.burnin, 8).write(log);
  Fmt().a(" Max Number of Pilot runs              =").i(cfg.npilot, 8).write(log);
  Fmt().a(" Pilot run Length                      =").i(cfg.pilotlength, 8).write(log);
  put_line(log, "");
  Fmt().a(" Init. deltas for Pi proposals          =").x(1).f(cfg.d0pi, 6, 4).write(log);
  // Only the label depends on the update scheme; the same d0pij is printed either way.
  // up_alpha_coop must have its final value by now, which is why start-up applies -upalphaalt
  // before this call.
  Fmt()
      .a(cfg.up_alpha_coop == 1 ? " Coop Pij proposal with init. sig. for Pi. multivariate prop.          = "
                                : " Pij proposal with init. sig. for Pij prop.                       = ")
      .x(1)
      .f(cfg.d0pij, 6, 4)
      .write(log);
  // Four columns with two decimals hold values up to 9.99; a factor of 10 would print as
  // asterisks.
  Fmt().a(" Pilot Run Adj. Factor Pilot            = ").x(1).f(cfg.rate_adjust, 4, 2).write(log);
  Fmt()
      .a(" Targeted Rej./Acc. rates              = ")
      .x(1)
      .f(cfg.acc_inf, 4, 2)
      .a("-")
      .f(cfg.acc_sup, 4, 2)
      .write(log);
  // Six columns: 5001 gets two leading blanks, and a seed of 1000000 shows as asterisks although
  // the run uses it unchanged.
  Fmt().a(" R.N.G. seed                            = ").x(1).i(cfg.seed, 6).write(log);
}

}  // namespace korvane::app
