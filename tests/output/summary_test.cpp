/*
 * Checks the tables and log lines that void_print_summary derives from accumulated posterior
 * moments, and the score functions behind their last columns. Each table test sets the switches,
 * builds a state with make_tiny, calls start_accumulators, then overwrites the accumulators with
 * chosen moments instead of running a sampler. The order matters: the configuration decides which
 * arrays exist, and the moments are written by index into arrays that must already have their
 * size. The written files are then read back from a temporary directory and compared as whole
 * texts, and files of modes that are off must be absent.
 */
#include "output/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "output/tiny_state.hpp"

using namespace korvane;
using namespace korvane::output;
using korvane::output::testing::make_tiny;
using korvane::output::testing::read_file;
using korvane::output::testing::TempDir;

namespace {

// Sets the moments (m1, m2) of a pair so that M = m and SD = sd.
void moments(std::vector<double>& v, std::size_t e, std::size_t layer, double m, double sd) {
  v[e] = m;
  // The second moment is stored in the layer after the first, so the SD comes back as sqrt(m2 -
  // m1*m1). With m = 0.3 and sd = 0.1 the pair is 0.3 and 0.10, and sqrt(0.10 - 0.09) = 0.1.
  v[layer + e] = m * m + sd * sd;
}

// Compares the whole file with a non-fatal check, so one differing table does not hide the others,
// and prints the written text in full because column shifts are hard to see in a one-line message.
void expect_file(const std::string& name, const std::string& want) {
  const std::string got = read_file(name);
  EXPECT_EQ(got, want) << name << "\n---- written ----\n" << got << "---- end ----";
}

}  // namespace

// The basic model with contrasts and the IS covariate mode: 2 populations, 3 markers,
// 1 covariate, 1 contrast, 4 samples of 5 sweeps.
TEST(Summary, BasicContrastAndImportanceSamplingTables) {
  TempDir dir;
  model::RunConfig cfg;
  cfg.outprefix = dir.prefix();
  // Acceptance rates divide the counters by nval * thin, here 4 * 5 = 20 proposals. The Pij
  // counters 10, 12 and 8 give 0.5, 0.6 and 0.4, with mean 0.5; b_mu gives 7/20 = 0.35 and b_phi
  // 9/20 = 0.45.
  cfg.nval = 4;
  cfg.thin = 5;
  cfg.opt_contrast = 1;
  cfg.ncontrast = 1;
  cfg.opt_reg = 1;
  // Must come after the switches above: make_tiny sizes the arrays by them and keeps a pointer to
  // cfg, so cfg has to outlive the state.
  model::ModelState s = make_tiny(cfg, 2, 3, 1);
  s.contrastes = {1, -1};
  // C2_std is the squared contrast of the M_Pstd values over their variance and over this SD
  // squared. Marker 1: (1 - (-1))^2 = 4, divided by 31/15 and by 2^2, gives 0.48387097.
  s.contrast_sd = {2.0};
  s.acc_pij = {10, 12, 8};
  s.delta_pij = {0.05, 0.1, 0.15};
  s.acc_pi = {4, 6, 20};
  s.delta_pi = {0.5, 0.25, 0.75};
  s.acc_b_mu = 7;
  s.acc_b_phi = 9;
  s.delta_pi_beta_mu = 0.0625;
  s.delta_pi_beta_phi = 1.25;
  s.y_obs = {2, 3, 0, 5, 4, 4};
  s.n_obs = {4, 6, 4, 5, 8, 0};
  s.log_cn = {std::log(6.0), std::log(20.0), 0, 0, std::log(70.0), 0};

  Accumulators acc;
  // Has to run before the moments are set, since they are stored by index and not appended.
  start_accumulators(acc, s);
  // Distances between a first moment and its second one: markers, populations x markers,
  // populations x populations, contrasts x markers and covariates x markers.
  const std::size_t NS = 3, L = 6, MM = 4, CL = 3, KL = 3;
  const double mpi[3] = {0.3, 0.5, 0.7}, spi[3] = {0.1, 0.2, 0.0};
  const double mx[3] = {1.5, 2.0, 0.5}, sx[3] = {1.0, 0.5, 0.0};
  for (std::size_t i = 0; i < NS; ++i) {
    moments(acc.mean_pi, i, NS, mpi[i], spi[i]);
    moments(acc.mean_xtx, i, NS, mx[i], sx[i]);
  }
  const double mp[6] = {0.4, 0.6, 0.25, 0.75, 0.5, 0.5};
  const double mz[6] = {1.0, -1.0, 0.5, 0.5, 2.0, -2.0};
  for (std::size_t e = 0; e < L; ++e) {
    moments(acc.mean_pij, e, L, mp[e], 0.125);
    // mean_pij holds four layers of length L: both moments of the frequencies, then both of the
    // standardized ones, which therefore start at 2 * L. Within a layer the population runs
    // fastest, so entry 1 is population 2 at marker 1.
    moments(acc.mean_pij, 2 * L + e, L, mz[e], 0.25);
  }
  // The two matrices are not inverses of each other, so a table that computed one from the other
  // would not match.
  const double lda[4] = {2.0, -0.5, -0.5, 4.0}, om[4] = {0.5, 0.0625, 0.0625, 0.25};
  for (std::size_t e = 0; e < MM; ++e) {
    moments(acc.mean_lda, e, MM, lda[e], 0.5);
    moments(acc.mean_omega, e, MM, om[e], 0.03125);
  }
  // Unlike the layered arrays, the moments lie side by side here: mean and second moment of a,
  // then of b. The SDs are sqrt(2.5 - 2.25) = 0.5 and sqrt(4.01 - 4) = 0.1.
  acc.mean_beta_pi[0] = 1.5;
  acc.mean_beta_pi[1] = 2.5;
  acc.mean_beta_pi[2] = 2.0;
  acc.mean_beta_pi[3] = 4.01;
  // pD is this mean deviance minus the deviance at the mean frequencies, 10.5 - 12.468 = -1.968,
  // and DIC adds pD to the mean deviance: 8.532. A negative pD is printed as it is.
  acc.mean_deviance = 10.5;
  acc.cpo = {1.0, 2.0, 1.5, 1.0, 4.0, 1.0};
  for (std::size_t i = 0; i < NS; ++i) moments(acc.mean_contrast, i, CL, 1.0 + i, 0.5);
  // The table prints Bayes factors in decibels, 10 * log10(BF): 1 gives 0, 100 gives 20 and 0.5
  // gives -3.0103. The eBPis column is the two-sided normal score of Beta_is/SD, so marker 1 is
  // scored at 0.05/0.1 = 0.5.
  const double rp[3] = {0.5, -0.25, 0.0}, rs[3] = {-0.5, 0.25, 0.125}, bf[3] = {1.0, 100.0, 0.5}, bis[3] = {0.05, -0.2, 0.0};
  const double sbis[3] = {0.1, 0.01, 0.0};
  for (std::size_t i = 0; i < NS; ++i) {
    moments(acc.mean_rho_coef, i, KL, rp[i], 0.125);
    moments(acc.mean_rho_coef, 2 * KL + i, KL, rs[i], 0.25);
    moments(acc.mean_isbf, i, KL, bf[i], 0.5);
    moments(acc.mean_isbf, 2 * KL + i, KL, bis[i], sbis[i]);
  }

  std::ostringstream log;
  void_print_summary(acc, s, log);
  const std::string p = cfg.outprefix;
  EXPECT_EQ(log.str(),
            "      Mean Final Acceptance Rate Pij  =  0.50000   mean delta_pij=  0.10000\n"
            "      Mean Final Acceptance Rate Pi   =  0.50000   mean delta_pi=  0.50000\n"
            "      Mean Final Acceptance Rate b_mu =  0.35000        delta  =  0.06250\n"
            "      Mean Final Acceptance Rate b_phi=  0.45000        delta  =  1.25000\n");
  expect_file(p + "summary_lda_omega.out",
              " I J M_lda_ij SD_lda_ij M_omega_ij SD_omega_ij\n"
              "    1     1      2.00000000      0.50000000      0.50000000      0.03125000\n"
              "    1     2     -0.50000000      0.50000000      0.06250000      0.03125000\n"
              "    2     1     -0.50000000      0.50000000      0.06250000      0.03125000\n"
              "    2     2      4.00000000      0.50000000      0.25000000      0.03125000\n");
  expect_file(p + "mat_omega.out",
              "    0.500000     0.062500\n"
              "    0.062500     0.250000\n");
  expect_file(p + "summary_pij.out",
              " POP MRK M_P SD_P M_Pstd SD_Pstd\n"
              "   1        1   0.40000000   0.12500000   1.00000000   0.25000000\n"
              "   2        1   0.60000000   0.12500000  -1.00000000   0.25000000\n"
              "   1        2   0.25000000   0.12500000   0.50000000   0.25000000\n"
              "   2        2   0.75000000   0.12500000   0.50000000   0.25000000\n"
              "   1        3   0.50000000   0.12500000   2.00000000   0.25000000\n"
              "   2        3   0.50000000   0.12500000  -2.00000000   0.25000000\n");
  // Calibration: mean 1/6 and SD sqrt(31/15) of the six M_Pstd values.
  expect_file(p + "summary_pi_xtx.out",
              " MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)\n"
              "       1   0.30000000   0.10000000   1.50000000   1.00000000   0.99462366   0.10586491\n"
              "       2   0.50000000   0.20000000   2.00000000   0.50000000   0.10752688   0.98010523\n"
              "       3   0.70000000   0.00000000   0.50000000   0.00000000   3.89784946   0.54537726\n");
  expect_file(p + "summary_beta_params.out",
              " PARAM Mean SD\n"
              "a_beta_pi      1.500000     0.500000\n"
              "b_beta_pi      2.000000     0.100000\n");
  // Marker 2 has equal calibrated values: C2_std = 0, pval = 1.
  expect_file(p + "summary_contrast.out",
              " CONTRAST MRK M_C2 SD_C2 C2_std log10(1/pval)\n"
              "  1       1   1.00000000   0.50000000   0.48387097   0.31276173\n"
              "  1       2   2.00000000   0.50000000   0.00000000   0.00000000\n"
              "  1       3   3.00000000   0.50000000   1.93548387   0.78473337\n");
  // Marker 2: |Beta_is/SD| = 20 counts as 8.1. Marker 3: 0/0 is not a number.
  expect_file(p + "summary_betai_reg.out",
              "COVARIABLE MRK M_Pearson SD_Pearson M_Spearman SD_Spearman BF(dB) Beta_is SD_Beta_is eBPis \n"
              "  1       1     0.50000000     0.12500000    -0.50000000     0.25000000     0.00000000     0.05000000     0.10000000     0.20966199\n"
              "  1       2    -0.25000000     0.12500000     0.25000000     0.25000000    20.00000000    -0.20000000     0.01000000    15.25561977\n"
              "  1       3     0.00000000     0.12500000     0.12500000     0.25000000    -3.01029996     0.00000000     0.00000000       Infinity\n");
  // D at the mean frequencies: 12.468...; LPML = -ln(2*1.5*4).
  expect_file(p + "DIC.out",
              " bar(D) pD DIC LPML\n"
              "               10.50                -1.97                 8.53                -2.48\n");
}

// Pool sequencing with a pooled root, the Nicholson prior, and the MCMC covariate mode
// with a uniform effect prior, estimated precisions and covariate prediction:
// 2 populations, 2 markers, 2 covariates, 10 samples of 2 sweeps.
TEST(Summary, PoolNicholsonAndUniformEffectTables) {
  TempDir dir;
  model::RunConfig cfg;
  cfg.outprefix = dir.prefix();
  cfg.nval = 10;
  cfg.thin = 2;
  cfg.poolseq = 1;
  cfg.root_pool = 1;
  cfg.nich_prior = 1;
  cfg.estim_pibeta = 0;
  // Makes the Pij counters and step sizes one per population and marker (4 here) instead of one
  // per marker. With 10 * 2 = 20 proposals, each count of 5 is a rate of 0.25.
  cfg.up_alpha_coop = 0;
  cfg.opt_pheno = 1;
  cfg.unif_beta_prior = 1;
  cfg.estim_tau_beta = 1;
  cfg.opt_predcov = 1;
  model::ModelState s = make_tiny(cfg, 2, 2, 2);
  s.acc_y = {20, 10, 0, 10};
  s.delta_y = {1, 2, 3, 4};
  s.acc_pij = {5, 5, 5, 5};
  s.acc_nichc = {8, 4};
  s.delta_nichc = {0.5, 0.25};
  s.acc_pi = {10, 0};
  s.acc_betai = {2, 4, 6, 8};
  s.delta_betai = {0.05, 0.1, 0.2, 0.4};
  // One flag per covariate and population, population running fastest. A 0 marks a value that was
  // not predicted, and predcov.out then prints na in place of its SD.
  s.cov_to_pred = {0, 1, 1, 0};
  s.poolsize = {10, 10};
  s.y_obs = {5, 2, 10, 0};
  s.n_obs = {10, 10, 10, 10};
  // The deviance uses these reads, not y_obs and n_obs. log_cn stays at the zeros of make_tiny, so
  // D at the mean is -2 times the sum of y*ln(p) + (n-y)*ln(1-p) = 20.65; hence pD = 30 - 20.65 =
  // 9.35 and DIC = 39.35.
  s.y_reads = {3, 1, 9, 0};
  s.n_reads = {6, 4, 10, 5};

  Accumulators acc;
  start_accumulators(acc, s);
  const std::size_t L = 4, NS = 2, KL = 4, MM = 4;
  // The standardized values have mean 0 and variance 5/3 (squares summing to 5, divided by 4 - 1).
  // XtXst is then 0.5/(5/3) = 0.3 for marker 1 and 4.5/(5/3) = 2.7 for marker 2.
  const double my[4] = {5.0, 2.5, 9.75, 0.0}, mz[4] = {0.5, -0.5, 1.5, -1.5};
  for (std::size_t e = 0; e < L; ++e) {
    moments(acc.mean_yij, e, L, my[e], 0.5);
    moments(acc.mean_pij, e, L, my[e] / 10, 0.0625);
    moments(acc.mean_pij, 2 * L + e, L, mz[e], 0.125);
  }
  for (std::size_t i = 0; i < NS; ++i) {
    moments(acc.mean_pi, i, NS, 0.5, 0.0);
    moments(acc.mean_xtx, i, NS, 2.0, 1.0);
    // Fills the M_Y and SD_Y columns, which summary_pi_xtx.out has here and not in the basic test.
    moments(acc.mean_rooty, i, NS, 12.5 * (i + 1), 1.5);
  }
  // Only the diagonal entries 0 and 3 of the 2 x 2 matrix are set. They become the M_cj column,
  // while mat_omega.out still shows the full matrix with zeros off the diagonal.
  moments(acc.mean_omega, 0, MM, 0.75, 0.25);
  moments(acc.mean_omega, 3, MM, 1.25, 0.125);
  const double mb[4] = {0.1, -0.2, 0.0, 5.0}, sb[4] = {0.1, 0.05, 0.5, 0.5};
  for (std::size_t e = 0; e < KL; ++e) moments(acc.mean_beta_i, e, KL, mb[e], sb[e]);
  moments(acc.mean_tau_beta, 0, 2, 3.0, 0.5);
  moments(acc.mean_tau_beta, 1, 2, 0.25, 0.0);
  const double mv[4] = {1.0, -0.5, 0.25, 2.0};
  for (std::size_t e = 0; e < 4; ++e) moments(acc.mean_phenoval, e, 4, mv[e], 0.125);
  acc.mean_deviance = 30.0;
  acc.cpo = {1.0, 1.0, 1.0, 1.0};

  std::ostringstream log;
  void_print_summary(acc, s, log);
  const std::string p = cfg.outprefix;
  EXPECT_EQ(log.str(),
            "      Mean Final Acceptance Rate Y  =  0.50000   mean delta_y=     2.5\n"
            "      Mean Final Acceptance Rate Pij  =  0.25000   mean delta_pij=  0.05000\n"
            "      Mean Final Acceptance Rate Cj   =  0.30000   mean delta_cj=  0.37500\n"
            "      Mean Final Acceptance Rate Pi   =  0.25000   mean delta_pi=  0.50000\n");
  expect_file(p + "summary_lda_omega.out",
              " POP M_cj SD_cj DELTA_C ACC_C\n"
              "    1      0.75000000      0.25000000      0.50000000      0.40000000\n"
              "    2      1.25000000      0.12500000      0.25000000      0.20000000\n");
  expect_file(p + "mat_omega.out",
              "    0.750000     0.000000\n"
              "    0.000000     1.250000\n");
  expect_file(p + "summary_yij_pij.out",
              " POP MRK M_Y SD_Y M_P SD_P M_Pstd SD_Pstd\n"
              "   1        1     5.00     0.50   0.50000000   0.06250000   0.50000000   0.12500000\n"
              "   2        1     2.50     0.50   0.25000000   0.06250000  -0.50000000   0.12500000\n"
              "   1        2     9.75     0.50   0.97500000   0.06250000   1.50000000   0.12500000\n"
              "   2        2     0.00     0.50   0.00000000   0.06250000  -1.50000000   0.12500000\n");
  expect_file(p + "summary_pi_xtx.out",
              " MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval) M_Y SD_Y\n"
              "       1   0.50000000   0.00000000   2.00000000   1.00000000   0.30000000   0.55504376  12.50000000   1.50000000\n"
              "       2   0.50000000   0.00000000   2.00000000   1.00000000   2.70000000   0.28526755  25.00000000   1.50000000\n");
  // |M/SD| = 10 counts as 8.1.
  expect_file(p + "summary_betai.out",
              " COVARIABLE MRK M_Beta SD_Beta AccRateB DeltaB eBPmc\n"
              "  1       1   0.10000000   0.10000000   0.10000000   0.05000000   0.49851555\n"
              "  1       2  -0.20000000   0.05000000   0.20000000   0.10000000   4.19830491\n"
              "  2       1   0.00000000   0.50000000   0.30000000   0.20000000   0.00000000\n"
              "  2       2   5.00000000   0.50000000   0.40000000   0.40000000  15.35252978\n");
  expect_file(p + "summary_tau.out",
              " COVARIABLE M_Tau SD_tau\n"
              "  1   3.00000000   0.50000000\n"
              "  2   0.25000000   0.00000000\n");
  expect_file(p + "predcov.out",
              " COVARIABLE POP M_cov SD_cov\n"
              "  1    1   1.00000000 na\n"
              "  1    2  -0.50000000   0.12500000\n"
              "  2    1   0.25000000   0.12500000\n"
              "  2    2   2.00000000 na\n");
  // In pool mode D at the posterior mean is that of the reads at the mean pool frequency
  // M_Y / P: 0.5, 0.25, 0.975 and 0 (which adds nothing).
  expect_file(p + "DIC.out",
              " bar(D) pD DIC LPML\n"
              "               30.00                 9.35                39.35                 0.00\n");
  // Pool mode writes summary_yij_pij.out instead of summary_pij.out.
  EXPECT_FALSE(std::filesystem::exists(p + "summary_pij.out"));
  EXPECT_FALSE(std::filesystem::exists(p + "summary_beta_params.out"));
}

// The auxiliary-variable mode with 1000 samples, individual sequencing (no DIC) and a
// given Omega (no Omega tables).
TEST(Summary, AuxiliaryVariableTablesAndAbsentFiles) {
  TempDir dir;
  model::RunConfig cfg;
  cfg.outprefix = dir.prefix();
  cfg.nval = 1000;
  cfg.thin = 1;
  cfg.indseq = 1;
  cfg.estim_omega = 0;
  cfg.estim_pibeta = 0;
  cfg.opt_pheno = 1;
  cfg.opt_aux = 1;
  model::ModelState s = make_tiny(cfg, 2, 4, 1);
  Accumulators acc;
  start_accumulators(acc, s);
  // With 1000 samples a PIP below 1/1000 is treated as 0.5/1000, and one above 999/1000 as
  // 999.5/1000, which keeps the odds finite and above zero. So 0.0 and 0.0005 share the same Bayes
  // factor, 10 * log10(99 * 0.5/999.5) = -13.05.
  const double pip[4] = {0.0, 1.0, 0.5, 0.0005};
  for (std::size_t i = 0; i < 4; ++i) {
    acc.mean_delta_i[i] = pip[i];
    moments(acc.mean_beta_i, i, 4, 0.25 * i, 0.125);
  }
  // Appears only in summary_Pdelta.out. The Bayes factors use the starting value 0.01 set by
  // make_tiny: odds of 0.985/0.015 from this mean would print 18.17 instead of 19.96 for a PIP of
  // 0.5.
  moments(acc.mean_p_delta, 0, 1, 0.015, 0.005);
  std::ostringstream log;
  void_print_summary(acc, s, log);
  const std::string p = cfg.outprefix;
  // Prior odds against inclusion (1 - 0.01)/0.01 = 99.
  expect_file(p + "summary_betai.out",
              " COVARIABLE MRK M_Beta SD_Beta PIP BF(dB) \n"
              "  1       1   0.00000000   0.12500000   0.00000000 -13.05177600\n"
              "  1       2   0.25000000   0.12500000   1.00000000  52.96447989\n"
              "  1       3   0.50000000   0.12500000   0.50000000  19.95635195\n"
              "  1       4   0.75000000   0.12500000   0.00050000 -13.05177600\n");
  expect_file(p + "summary_Pdelta.out",
              " COVARIABLE M_P SD_P\n"
              "  1   0.01500000   0.00500000\n");
  for (const char* absent : {"summary_lda_omega.out", "mat_omega.out", "DIC.out", "summary_tau.out",
                             "summary_beta_params.out", "predcov.out", "summary_betai_reg.out",
                             "summary_contrast.out"})
    EXPECT_FALSE(std::filesystem::exists(p + absent)) << absent;
}

// Normal effect prior with the fixed precision tauB0: the divergence uses it.
TEST(Summary, NormalEffectPriorDivergence) {
  TempDir dir;
  model::RunConfig cfg;
  cfg.outprefix = dir.prefix();
  cfg.estim_pibeta = 0;
  cfg.opt_pheno = 1;
  // KLD compares the normal with the posterior mean m and SD s to the prior N(0, 1/tau): 0.5 *
  // (tau*s^2 + tau*m^2 - 1 - ln(tau*s^2)). For marker 1 that is 0.5 * (0.5 + 0.5 - 1 - ln 0.5) =
  // 0.34657359.
  cfg.tau_beta0 = 2.0;
  model::ModelState s = make_tiny(cfg, 2, 2, 1);
  Accumulators acc;
  start_accumulators(acc, s);
  moments(acc.mean_beta_i, 0, 2, 0.5, 0.5);
  moments(acc.mean_beta_i, 1, 2, -1.0, 0.25);
  std::ostringstream log;
  void_print_summary(acc, s, log);
  // A fixed precision ends up in the accumulator as moments with SD 0: 2 and 2^2 = 4.
  EXPECT_EQ(acc.mean_tau_beta[0], 2.0);
  EXPECT_EQ(acc.mean_tau_beta[1], 4.0);
  expect_file(cfg.outprefix + "summary_betai.out",
              " COVARIABLE MRK M_Beta SD_Beta KLD logBPval\n"
              "  1       1   0.50000000   0.50000000   0.34657359   0.49851555\n"
              "  1       2  -1.00000000   0.25000000   1.60222077   4.19830491\n");
  EXPECT_FALSE(std::filesystem::exists(cfg.outprefix + "summary_tau.out"));
}

TEST(SummaryStatistics, MedianXtXScoresZero) {
  // 2 ln 2 is the median of the chi-square with 2 degrees of freedom: pval = 1.
  const double v = chi2_two_sided_score(2.0 * std::log(2.0), 2);
  // The score is -log10 of the two-sided probability 1 - 2*|F - 0.5|, which is 1 at the median,
  // where F = 0.5. Rounding may leave v slightly off zero, hence the tolerance, but the printed
  // text below must carry no minus sign.
  EXPECT_NEAR(v, 0.0, 1e-9);
  EXPECT_EQ(korvane::base::fmt_f(v, 12, 8), "  0.00000000");
  EXPECT_TRUE(std::isnan(chi2_two_sided_score(std::nan(""), 3)));  // and comes back
  EXPECT_TRUE(std::isnan(chi2_upper_score(std::nan(""))));
  EXPECT_EQ(chi2_upper_score(0.0), 0.0);
}

TEST(SummaryStatistics, EmpiricalPValueLimitedAt8_1) {
  const double at = normal_two_sided_score(8.1, 1.0);
  EXPECT_EQ(normal_two_sided_score(100.0, 1.0), at);
  EXPECT_EQ(normal_two_sided_score(8.2, 1.0), at);
  // Dividing by a zero SD gives infinity, which is limited like any other large ratio; 0/0 is a
  // different case, as marker 3 of the basic test shows.
  EXPECT_EQ(normal_two_sided_score(1.0, 0.0), at);  // +Infinity counts as 8.1
  EXPECT_EQ(normal_two_sided_score(-100.0, 1.0), normal_two_sided_score(-8.1, 1.0));
  EXPECT_LT(normal_two_sided_score(8.0, 1.0), at);
}

// Odds are pip/(1 - pip), except near the ends: with 1000 samples, 0.0009 lies below 1/1000 and
// gives 0.5/999.5, while 0.9995 gives 999.5/0.5 = 1999.
TEST(SummaryStatistics, InclusionOddsBounds) {
  struct Case {
    double pip, odds;
  } cases[] = {{0.0, 0.5 / 999.5}, {0.0009, 0.5 / 999.5}, {1.0, 1999.0}, {0.9995, 1999.0}, {0.5, 1.0}, {0.2, 0.25}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(inclusion_odds(c.pip, 1000), c.odds) << c.pip;
}

TEST(Summary, UnopenableFileEndsTheRunNamingIt) {
  TempDir dir;
  model::RunConfig cfg;
  cfg.outprefix = (dir.path / "missing_dir" / "x_").string();
  // Without the Omega tables, summary_pij.out is the first file to be opened, so it is the one the
  // error has to name.
  cfg.estim_omega = 0;
  model::ModelState s = make_tiny(cfg, 2, 1);
  Accumulators acc;
  start_accumulators(acc, s);
  std::ostringstream log;
  try {
    void_print_summary(acc, s, log);
    FAIL() << "no Stop";
  } catch (const korvane::Stop& e) {
    EXPECT_EQ(e.status, korvane::kPlatformFailure);
    // Fatal, because the next check reads lines[0].
    ASSERT_EQ(e.lines.size(), 1u);
    EXPECT_NE(e.lines[0].find(cfg.outprefix + "summary_pij.out"), std::string::npos) << e.lines[0];
  }
}
