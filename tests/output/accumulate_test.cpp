#include "output/accumulate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/simd.hpp"
#include "output/tiny_state.hpp"

using namespace korvane;
using namespace korvane::output;
using korvane::output::testing::make_tiny;
using korvane::output::testing::set_diag_omega;

namespace {

// Frequencies of three populations at three markers, with their deviations from pi = 0.5
// (alpha = (p - 0.5)/0.5), a value above 1 and one below 0 among them.
void fill_frequencies(model::ModelState& s, const std::vector<double>& p) {
  for (int i = 0; i < s.nsnp; ++i)
    for (int j = 0; j < s.npop; ++j) {
      s.pij(j, i) = p[s.ji(j, i)];
      s.alpha(j, i) = (p[s.ji(j, i)] - 0.5) / 0.5;
    }
}

}  // namespace

TEST(Accumulate, RunningMeansAfterOneAndTwoSamples) {
  model::RunConfig cfg;
  model::ModelState s = make_tiny(cfg, 3, 3);
  const std::vector<double> p1{0.2, 0.4, 1.2, 0.5, 0.5, 0.5, -0.1, 0.9, 0.6};
  const std::vector<double> p2{0.4, 0.4, 0.8, 0.7, 0.1, 0.5, 0.3, 0.9, 0.2};
  Accumulators acc;
  start_accumulators(acc, s);

  fill_frequencies(s, p1);
  s.inits_pi = {0.3, 0.5, 0.7};
  s.beta_pi_params[0] = 2.0;
  s.beta_pi_params[1] = 3.0;
  set_diag_omega(s, 1.0);
  void_update_summary(acc, s, 1);

  const std::size_t L = acc.pop_layer();
  // After one sample every first layer holds the value, every second its square.
  EXPECT_DOUBLE_EQ(acc.mean_pi[0], 0.3);
  EXPECT_DOUBLE_EQ(acc.mean_pi[3], 0.09);
  EXPECT_EQ(acc.mean_pij[s.ji(2, 0)], 1.0);  // 1.2 is counted as 1
  EXPECT_EQ(acc.mean_pij[s.ji(0, 2)], 0.0);  // -0.1 is counted as 0
  EXPECT_DOUBLE_EQ(acc.mean_pij[s.ji(1, 2)], 0.9);
  EXPECT_DOUBLE_EQ(acc.mean_pij[L + s.ji(1, 2)], 0.81);
  // Identity Omega: Pstd is the deviation itself and XtX its sum of squares.
  const double a0[3] = {-0.6, -0.2, 1.4};
  for (int j = 0; j < 3; ++j) {
    EXPECT_DOUBLE_EQ(acc.mean_pij[2 * L + s.ji(j, 0)], a0[j]);
    EXPECT_DOUBLE_EQ(acc.mean_pij[3 * L + s.ji(j, 0)], a0[j] * a0[j]);
  }
  EXPECT_DOUBLE_EQ(acc.mean_xtx[0], 0.36 + 0.04 + 1.96);
  EXPECT_DOUBLE_EQ(acc.mean_xtx[3], 2.36 * 2.36);
  EXPECT_EQ(acc.mean_beta_pi[0], 2.0);
  EXPECT_EQ(acc.mean_beta_pi[1], 4.0);
  EXPECT_EQ(acc.mean_beta_pi[3], 9.0);
  EXPECT_EQ(acc.mean_omega[s.mat(1, 1)], 1.0);

  fill_frequencies(s, p2);
  s.inits_pi = {0.5, 0.5, 0.5};
  s.beta_pi_params[0] = 4.0;
  set_diag_omega(s, 4.0);
  void_update_summary(acc, s, 2);

  EXPECT_DOUBLE_EQ(acc.mean_pi[0], 0.4);
  EXPECT_DOUBLE_EQ(acc.mean_pi[3], (0.09 + 0.25) / 2);
  EXPECT_DOUBLE_EQ(acc.mean_pij[s.ji(2, 0)], 0.9);
  EXPECT_DOUBLE_EQ(acc.mean_pij[L + s.ji(2, 0)], (1.0 + 0.64) / 2);
  // Omega = 4 Identity halves the standardised frequencies.
  EXPECT_DOUBLE_EQ(acc.mean_pij[2 * L + s.ji(2, 0)], (1.4 + 0.3) / 2);
  EXPECT_DOUBLE_EQ(acc.mean_xtx[0], (2.36 + (0.01 + 0.01 + 0.09)) / 2);
  EXPECT_EQ(acc.mean_beta_pi[0], 3.0);
  EXPECT_EQ(acc.mean_beta_pi[1], 10.0);
  EXPECT_EQ(acc.mean_omega[s.mat(0, 0)], 2.5);
  EXPECT_EQ(acc.mean_omega[9 + s.mat(0, 0)], 8.5);
  EXPECT_EQ(acc.mean_omega[s.mat(0, 1)], 0.0);
  EXPECT_EQ(acc.mean_lda[s.mat(2, 2)], 0.625);
}

TEST(Accumulate, DevianceTermsAndCpo) {
  const double lc = std::log(10.0);  // ln C(5, 2)
  struct Case {
    int y, n;
    double p;
    double l;  // expected log-likelihood term; 0 when the pair does not contribute
  } cases[] = {
      {2, 5, 0.0, 0.0},                    // frequency 0
      {2, 5, 1.0, 0.0},                    // frequency 1
      {2, 5, 1e-16, 0.0},                  // at the lower bound
      {0, 0, 0.5, 0.0},                    // no genes sampled
      {0, 5, 0.2, 5 * std::log(0.8)},      // y = 0
      {5, 5, 0.2, 5 * std::log(0.2)},      // y = n
      {2, 5, 0.2, 2 * std::log(0.2) + 3 * std::log(0.8) + lc},
  };
  model::RunConfig cfg;
  cfg.estim_pibeta = 0;
  const int n = static_cast<int>(std::size(cases));
  model::ModelState s = make_tiny(cfg, 1, n);
  s.npop = 1;
  for (int i = 0; i < n; ++i) {
    s.y_obs[i] = cases[i].y;
    s.n_obs[i] = cases[i].n;
    s.pij(0, i) = cases[i].p;
    s.log_cn[i] = (cases[i].y > 0 && cases[i].y < cases[i].n) ? lc : 0.0;
  }
  double sum = 0.0;
  for (const Case& c : cases) sum += c.l;
  EXPECT_NEAR(deviance(s.y_obs.data(), s.n_obs.data(), s.inits_pij.data(), s.log_cn.data(), 1, n), -2 * sum, 1e-12);

  Accumulators acc;
  start_accumulators(acc, s);
  void_update_summary(acc, s, 1);
  EXPECT_NEAR(acc.mean_deviance, -2 * sum, 1e-12);
  // The step sums the same terms in the same order as the deviance of the summaries.
  EXPECT_EQ(acc.mean_deviance, deviance(s.y_obs.data(), s.n_obs.data(), s.inits_pij.data(), s.log_cn.data(), 1, n));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(acc.cpo[i], std::exp(-cases[i].l), 1e-12) << i;
  void_update_summary(acc, s, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(acc.cpo[i], 1.0) << i;  // 1 per sample, mean stays 1
}

TEST(Accumulate, PoolModeUsesReadsAndPoolFrequency) {
  model::RunConfig cfg;
  cfg.poolseq = 1;
  cfg.root_pool = 1;
  model::ModelState s = make_tiny(cfg, 2, 1);
  s.poolsize = {10, 4};
  s.y_obs = {3, 2};  // latent counts: frequencies 0.3 and 0.5
  s.y_reads = {1, 7};
  s.n_reads = {4, 7};
  s.log_cn = {std::log(4.0), 0.0};
  s.r_cnt = {6, 4, 10};
  Accumulators acc;
  start_accumulators(acc, s);
  void_update_summary(acc, s, 1);
  const double l0 = 1 * std::log(0.3) + 3 * std::log(0.7) + std::log(4.0);
  const double l1 = 7 * std::log(0.5);
  EXPECT_NEAR(acc.mean_deviance, -2 * (l0 + l1), 1e-12);
  EXPECT_NEAR(acc.cpo[0], std::exp(-l0), 1e-12);
  EXPECT_EQ(acc.mean_yij[1], 2.0);
  EXPECT_EQ(acc.mean_yij[2 + 0], 9.0);
  EXPECT_EQ(acc.mean_rooty[0], 6.0);
  EXPECT_EQ(acc.mean_rooty[1], 36.0);
}

TEST(Accumulate, IndividualModeKeepsNoDevianceAndOffModesStayEmpty) {
  model::RunConfig cfg;
  cfg.indseq = 1;
  model::ModelState s = make_tiny(cfg, 2, 2);
  Accumulators acc;
  start_accumulators(acc, s);
  EXPECT_TRUE(acc.cpo.empty());
  EXPECT_TRUE(acc.mean_yij.empty());
  EXPECT_TRUE(acc.mean_contrast.empty());
  EXPECT_TRUE(acc.mean_beta_i.empty());
  EXPECT_TRUE(acc.mean_isbf.empty());
  EXPECT_TRUE(acc.is_work.empty());
  void_update_summary(acc, s, 1);
  EXPECT_EQ(acc.mean_deviance, 0.0);
}

TEST(Accumulate, ContrastStatistic) {
  model::RunConfig cfg;
  cfg.opt_contrast = 1;
  cfg.ncontrast = 2;
  model::ModelState s = make_tiny(cfg, 3, 2);
  s.contrastes = {1, -1, 0, 1, 1, -1};
  s.contrast_sd = {2.0, 1.0};
  fill_frequencies(s, {0.8, 0.2, 0.5, 0.5, 0.6, 0.6});  // alpha (0.6, -0.6, 0), (0, 0.2, 0.2)
  Accumulators acc;
  start_accumulators(acc, s);
  void_update_summary(acc, s, 1);
  // Contrast 1: (0.6 + 0.6)/2 at marker 1, (0 - 0.2)/2 at marker 2; contrast 2: 0 at both.
  EXPECT_NEAR(acc.mean_contrast[acc.ci(0, 0)], 0.36, 1e-15);
  EXPECT_NEAR(acc.mean_contrast[acc.contrast_layer() + acc.ci(0, 0)], 0.36 * 0.36, 1e-15);
  EXPECT_NEAR(acc.mean_contrast[acc.ci(1, 0)], 0.0, 1e-15);
  EXPECT_NEAR(acc.mean_contrast[acc.ci(1, 1)], 0.0, 1e-15);
  EXPECT_NEAR(acc.mean_contrast[acc.ci(0, 1)], 0.01, 1e-15);
}

TEST(Accumulate, CovariateEffects) {
  model::RunConfig cfg;
  cfg.opt_pheno = 1;
  cfg.estim_tau_beta = 1;
  cfg.opt_predcov = 1;
  model::ModelState s = make_tiny(cfg, 2, 2, 1);
  s.inits_beta_i = {0.5, -1.0};
  s.inits_tau_beta = {3.0};
  s.pheno_val = {1.5, -0.5};
  Accumulators acc;
  start_accumulators(acc, s);
  void_update_summary(acc, s, 1);
  s.inits_beta_i = {1.5, -1.0};
  s.inits_tau_beta = {5.0};
  s.pheno_val = {0.5, -0.5};
  void_update_summary(acc, s, 2);
  EXPECT_EQ(acc.mean_beta_i[0], 1.0);
  EXPECT_EQ(acc.mean_beta_i[2 + 0], 1.25);
  EXPECT_EQ(acc.mean_beta_i[1], -1.0);
  EXPECT_EQ(acc.mean_tau_beta[0], 4.0);
  EXPECT_EQ(acc.mean_tau_beta[1], 17.0);
  EXPECT_EQ(acc.mean_phenoval[0], 1.0);
  EXPECT_EQ(acc.mean_phenoval[2 + 0], 1.25);

  // With auxiliary variables the effect counts only when its indicator is on.
  model::RunConfig aux = cfg;
  aux.opt_aux = 1;
  aux.opt_predcov = 0;
  model::ModelState t = make_tiny(aux, 2, 2, 1);
  t.inits_beta_i = {0.5, -1.0};
  t.inits_delta = {1, 0};
  t.init_pdelta = {0.2};
  Accumulators b;
  start_accumulators(b, t);
  void_update_summary(b, t, 1);
  t.inits_delta = {0, 0};
  t.init_pdelta = {0.4};
  void_update_summary(b, t, 2);
  EXPECT_EQ(b.mean_beta_i[0], 0.25);
  EXPECT_EQ(b.mean_beta_i[1], 0.0);
  EXPECT_EQ(b.mean_delta_i[0], 0.5);
  EXPECT_EQ(b.mean_delta_i[1], 0.0);
  EXPECT_NEAR(b.mean_p_delta[0], 0.3, 1e-15);
  EXPECT_NEAR(b.mean_p_delta[1], 0.1, 1e-15);
  EXPECT_TRUE(b.mean_phenoval.empty());
}

TEST(ImportanceSampling, DefaultGridEndpoints) {
  model::RunConfig cfg;
  cfg.opt_reg = 1;
  model::ModelState s = make_tiny(cfg, 2, 1, 1, 3);
  Accumulators acc;
  start_accumulators(acc, s);
  ASSERT_EQ(acc.is_work.size(), 3u);
  for (const IsWork& w : acc.is_work) {
    EXPECT_EQ(w.grid_is[0], -0.3);
    EXPECT_NEAR(w.grid_is[200], 0.3, 1e-13);
    EXPECT_NEAR(w.grid_is[100], 0.0, 1e-14);
    EXPECT_EQ(w.grid_is[200], acc.is_work[0].grid_is[200]);
  }
}

// Grid -1, 0, 1; identity Omega, pi = 0.5 so that w = 2*covariate.
TEST(ImportanceSampling, HandComputedMarker) {
  model::RunConfig cfg;
  cfg.opt_reg = 1;
  cfg.nbetagrid = 3;
  cfg.min_beta = -1.0;
  cfg.max_beta = 1.0;
  model::ModelState s = make_tiny(cfg, 3, 2, 1);
  s.pheno_val = {0.5, 0.0, -0.5};  // w = (1, 0, -1)
  s.pheno_rank = {3.0, 2.0, 1.0};
  // Marker 1: z = (1, 0.5, 0): s = 1, q = 2. Marker 2: z = (1, 5, 1): s = 0.
  s.alpha(0, 0) = 1.0;
  s.alpha(1, 0) = 0.5;
  s.alpha(2, 0) = 0.0;
  s.alpha(0, 1) = 1.0;
  s.alpha(1, 1) = 5.0;
  s.alpha(2, 1) = 1.0;
  Accumulators acc;
  start_accumulators(acc, s);
  void_update_summary(acc, s, 1);
  const std::size_t CL = acc.cov_layer();

  // f = exp(beta*s - beta^2 q/2) = (e^-2, 1, 1); pair sums (1 + e^-2, 2), f_3 = 1.
  const double e2 = std::exp(-2.0);
  EXPECT_NEAR(acc.mean_isbf[0], (1 + e2 + 2) / 4, 1e-15);
  EXPECT_NEAR(acc.mean_isbf[CL], std::pow((3 + e2) / 4, 2), 1e-15);
  EXPECT_NEAR(acc.mean_isbf[2 * CL], (-0.5 * (1 + e2) + 0.5 * 2) / (1 + e2 + 2 + 1), 1e-15);
  // Pearson of (1, .5, 0) with (1, 0, -1) is 1; Spearman of ranks (3, 2, 1) with (3, 2, 1) is 1.
  EXPECT_NEAR(acc.mean_rho_coef[0], 1.0, 1e-15);
  EXPECT_NEAR(acc.mean_rho_coef[2 * CL], 1.0, 1e-15);

  // No association (s = 0): every f is at most 1, so is the Bayes factor.
  const double bf2 = acc.mean_isbf[1];
  EXPECT_LE(bf2, 1.0);
  EXPECT_NEAR(bf2, (std::exp(-1.0) + 1 + 1 + std::exp(-1.0)) / 4, 1e-15);
  EXPECT_NEAR(acc.mean_isbf[2 * CL + 1], 0.0, 1e-15);  // symmetric ratios: no effect
  EXPECT_NEAR(acc.mean_rho_coef[1], 0.0, 1e-15);
  // Ranks of (1, 5, 1) are (1.5, 3, 1.5): uncorrelated with (3, 2, 1).
  EXPECT_NEAR(acc.mean_rho_coef[2 * CL + 1], 0.0, 1e-15);
  // The covariate's column of the grid holds -0.5*beta^2*q of the last marker (q = 2).
  EXPECT_EQ(acc.is_work[0].grid_is[3 + 0], -1.0);
  EXPECT_EQ(acc.is_work[0].grid_is[3 + 1], 0.0);
}

TEST(ImportanceSampling, ZeroVarianceCovariateIsNotFinite) {
  model::RunConfig cfg;
  cfg.opt_reg = 1;
  model::ModelState s = make_tiny(cfg, 3, 1, 1);
  s.pheno_val = {0.5, 0.5, 0.5};
  s.alpha(0, 0) = 1.0;
  Accumulators acc;
  start_accumulators(acc, s);
  void_update_summary(acc, s, 1);
  EXPECT_FALSE(std::isfinite(acc.mean_rho_coef[0]));
}

namespace {

// A larger state for the IS and contrast steps: 4 populations, `nsnp` markers, 2 covariates,
// a correlated Omega; sample n moves the frequencies, ties among the Pstd values included.
model::ModelState larger_state(const model::RunConfig& cfg, int nsnp, int threads) {
  model::ModelState s = make_tiny(cfg, 4, nsnp, 2, threads);
  s.contrastes = {1, 1, -1, -1};
  s.pheno_val = {0.1, -0.2, 0.4, 0.3, 1.0, 0.0, -1.0, 0.5};
  s.pheno_rank = {2, 1, 4, 3, 4, 2, 1, 3};
  s.inv_c_mat[s.mat(1, 0)] = 0.3;
  s.inv_c_mat[s.mat(3, 2)] = -0.2;
  return s;
}

void fill_sample(model::ModelState& s, int n) {
  for (int i = 0; i < s.nsnp; ++i) {
    s.inits_pi[i] = 0.2 + 0.6 * ((i * 7 + n) % 11) / 10.0;
    for (int j = 0; j < s.npop; ++j) {
      const double p = 0.05 + 0.9 * ((i * 13 + j * 5 + n * 3) % 17) / 16.0;
      s.pij(j, i) = p;
      s.alpha(j, i) = (p - s.inits_pi[i]) / std::sqrt(s.inits_pi[i] * (1 - s.inits_pi[i]));
      s.y_obs[s.ji(j, i)] = (i + j) % 9;
      s.n_obs[s.ji(j, i)] = 8;
    }
  }
}

}  // namespace

// A larger state run on 1 and 4 threads gives the same accumulators, bit for bit.
TEST(Accumulate, ThreadCountDoesNotChangeResults) {
  model::RunConfig cfg;
  cfg.opt_reg = 1;
  cfg.opt_contrast = 1;
  cfg.ncontrast = 1;
  std::vector<Accumulators> out(2);
  const int threads[2] = {1, 4};
  for (int r = 0; r < 2; ++r) {
    model::ModelState s = larger_state(cfg, 300, threads[r]);
    start_accumulators(out[r], s);
    for (int n = 1; n <= 3; ++n) {
      fill_sample(s, n);
      void_update_summary(out[r], s, n);
    }
  }
  EXPECT_EQ(out[0].mean_pij, out[1].mean_pij);
  EXPECT_EQ(out[0].mean_xtx, out[1].mean_xtx);
  EXPECT_EQ(out[0].cpo, out[1].cpo);
  EXPECT_EQ(out[0].mean_deviance, out[1].mean_deviance);
  EXPECT_EQ(out[0].mean_contrast, out[1].mean_contrast);
  EXPECT_EQ(out[0].mean_rho_coef, out[1].mean_rho_coef);
  EXPECT_EQ(out[0].mean_isbf, out[1].mean_isbf);
}

// With -vectormath only the logarithms and exponentials change, by a few units in the last
// place: at every vector level the sums that take none are those of the exact path, the
// others close to them, and a pair that does not contribute (frequency 0 or 1, no genes)
// still adds exactly 1 to its CPO mean.
TEST(Accumulate, VectorMathPathStaysCloseToTheExactPath) {
  const base::SimdLevel saved = base::simd_level();
  for (const base::SimdLevel level : {base::SimdLevel::scalar, base::SimdLevel::avx2, base::SimdLevel::avx512}) {
    if (base::set_simd_level(level) != level) continue;
    SCOPED_TRACE(base::simd_level_name(level));
    std::vector<Accumulators> out(2);
    for (int r = 0; r < 2; ++r) {
      model::RunConfig cfg;
      cfg.opt_reg = 1;
      cfg.opt_contrast = 1;
      cfg.ncontrast = 1;
      cfg.vectormath = r;
      model::ModelState s = larger_state(cfg, 21, 1);
      start_accumulators(out[r], s);
      for (int n = 1; n <= 2; ++n) {
        fill_sample(s, n);
        s.pij(0, 3) = 0.0;
        s.pij(1, 3) = 1.0;
        s.n_obs[s.ji(2, 3)] = 0;
        void_update_summary(out[r], s, n);
      }
    }
    EXPECT_EQ(out[0].mean_pij, out[1].mean_pij);
    EXPECT_EQ(out[0].mean_xtx, out[1].mean_xtx);
    EXPECT_EQ(out[0].mean_rho_coef, out[1].mean_rho_coef);
    EXPECT_EQ(out[0].mean_contrast, out[1].mean_contrast);
    const auto close = [](const std::vector<double>& a, const std::vector<double>& b) {
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], b[e], 1e-13 * std::fabs(a[e])) << e;
    };
    close(out[0].cpo, out[1].cpo);
    close(out[0].mean_isbf, out[1].mean_isbf);
    EXPECT_NEAR(out[0].mean_deviance, out[1].mean_deviance, 1e-13 * std::fabs(out[0].mean_deviance));
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out[1].cpo[static_cast<std::size_t>(j + 4 * 3)], 1.0);
  }
  base::set_simd_level(saved);
}
