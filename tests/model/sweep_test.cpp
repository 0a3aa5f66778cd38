// Whole sweeps on small data sets: reproducibility from the seed, consistency of the
// state the sweep leaves behind, and the invariants of the modes.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/simd.hpp"
#include "model/kernels.hpp"
#include "model/sweep.hpp"
#include "numerics/special.hpp"
#include "rng/jump_ahead.hpp"
#include "support/synthetic.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

input::InputData counts_data(int npop, int nsnp, unsigned seed, bool with_missing = false) {
  return test::synthetic_counts(npop, nsnp, seed, 30, with_missing ? 7 : 0);
}

struct Chain {
  RunConfig cfg;
  std::vector<rng::mt_state> mts;
  ModelState s;
  Chain(const RunConfig& c, input::InputData d) : cfg(c), mts(rng::make_streams(c.nthreads, c.seed)) {
    s = make_state(cfg, std::move(d), mts);
    void_initialisation(s);
  }
  void sweeps(int n) {
    for (int k = 0; k < n; ++k) void_mcmc_iter(s);
  }
};

// A run mode of the sweep: its name and the change it makes to a basic configuration.
struct Scheme {
  const char* name;
  void (*set)(RunConfig&);
};

RunConfig basic(int npop, int nsnp) {
  RunConfig c;
  c.npop = npop;
  c.nsnp = nsnp;
  return c;
}

void expect_consistent(const ModelState& s) {
  for (int i = 0; i < s.nsnp; ++i) {
    const double pi = s.inits_pi[static_cast<std::size_t>(i)];
    ASSERT_GE(pi, 1e-4);
    ASSERT_LE(pi, 0.9999);
    const double sd = std::sqrt(pi * (1 - pi));
    for (int j = 0; j < s.npop; ++j) {
      ASSERT_NEAR(s.alpha(j, i), (s.pij(j, i) - pi - s.mu_col(i)[j]) / sd, 1e-9) << j << " " << i;
      if (!s.log_pij.empty() && s.pij(j, i) > 0 && s.pij(j, i) < 1) {
        ASSERT_DOUBLE_EQ(s.log_pij[s.ji(j, i)], std::log(s.pij(j, i)));
        ASSERT_DOUBLE_EQ(s.log_pij[s.layer() + s.ji(j, i)], std::log(1 - s.pij(j, i)));
      }
    }
    ASSERT_DOUBLE_EQ(s.log_pi[2 * static_cast<std::size_t>(i)], std::log(pi));
  }
  // The log-gamma terms the Metropolis update of the Pi prior keeps are those of its
  // current parameters.
  if (s.cfg->estim_pibeta && !s.cfg->up_pibetapar_slice) {
    const double a = s.beta_pi_params[0], b = s.beta_pi_params[1];
    ASSERT_NEAR(s.beta_pi_lgamma[0], numerics::gamma_log(a + b), 1e-12);
    ASSERT_NEAR(s.beta_pi_lgamma[1], numerics::gamma_log(a), 1e-12);
    ASSERT_NEAR(s.beta_pi_lgamma[2], numerics::gamma_log(b), 1e-12);
  }
  // Omega, its inverse and its Cholesky factor describe the same matrix.
  const int J = s.npop;
  for (int r = 0; r < J; ++r)
    for (int c = 0; c < J; ++c) {
      double prod = 0, llt = 0;
      for (int k = 0; k < J; ++k) prod += s.omega_mat[s.mat(r, k)] * s.inits_lda[s.mat(k, c)];
      for (int k = 0; k < J; ++k) llt += s.c_mat[s.mat(r, k)] * s.c_mat[s.mat(c, k)];
      ASSERT_NEAR(prod, r == c ? 1.0 : 0.0, 1e-8);
      ASSERT_NEAR(llt, s.omega_mat[s.mat(r, c)], 1e-10);
    }
}

}  // namespace

TEST(Sweep, OneThreadIsAFunctionOfTheSeed) {
  RunConfig c = basic(4, 60);
  Chain a(c, counts_data(4, 60, 1)), b(c, counts_data(4, 60, 1));
  a.sweeps(30);
  b.sweeps(30);
  EXPECT_EQ(a.s.inits_pij, b.s.inits_pij);
  EXPECT_EQ(a.s.inits_pi, b.s.inits_pi);
  EXPECT_EQ(a.s.omega_mat, b.s.omega_mat);
  EXPECT_EQ(a.s.beta_pi_params[0], b.s.beta_pi_params[0]);
  c.seed = 5002;
  Chain d(c, counts_data(4, 60, 1));
  d.sweeps(30);
  EXPECT_NE(a.s.inits_pi, d.s.inits_pi);
}

// The lane kernels and the decisions taken from vector logarithms give, at every vector
// level, the chain of the plain scalar code bit for bit: populations that fill no whole
// vector (13 = 8 + 4 + 1), a last block of three markers, missing counts and counts at
// 0 and at the sample size.
TEST(Sweep, EveryVectorLevelGivesTheScalarChain) {
  using base::SimdLevel;
  const SimdLevel saved = base::simd_level();
  const RunConfig c = basic(13, 203);
  base::set_simd_level(SimdLevel::scalar);
  Chain want(c, counts_data(13, 203, 11, true));
  want.sweeps(25);
  for (const SimdLevel level : {SimdLevel::avx2, SimdLevel::avx512}) {
    if (static_cast<int>(level) > static_cast<int>(base::simd_cpu_level())) {
      std::printf("this processor has no %s; that level is not tested\n", base::simd_level_name(level));
      continue;
    }
    SCOPED_TRACE(base::simd_level_name(level));
    base::set_simd_level(level);
    Chain got(c, counts_data(13, 203, 11, true));
    got.sweeps(25);
    EXPECT_EQ(got.s.inits_pij, want.s.inits_pij);
    // The vector levels keep the vector logarithms of the frequencies (their decisions
    // hinge on std::log's only inside the margin, where they are recomputed): within the
    // vector logarithm's few units in the last place of std::log's, NaN where they are.
    ASSERT_EQ(got.s.log_pij.size(), want.s.log_pij.size());
    for (std::size_t e = 0; e < want.s.log_pij.size(); ++e) {
      if (std::isnan(want.s.log_pij[e]))
        ASSERT_TRUE(std::isnan(got.s.log_pij[e])) << e;
      else
        ASSERT_DOUBLE_EQ(got.s.log_pij[e], want.s.log_pij[e]) << e;
    }
    EXPECT_EQ(got.s.inits_pi, want.s.inits_pi);
    EXPECT_EQ(got.s.log_pi, want.s.log_pi);
    EXPECT_EQ(got.s.omega_mat, want.s.omega_mat);
    EXPECT_EQ(got.s.acc_pij, want.s.acc_pij);
    EXPECT_EQ(got.s.acc_pi, want.s.acc_pi);
    EXPECT_EQ(got.s.beta_pi_params[0], want.s.beta_pi_params[0]);
  }
  base::set_simd_level(saved);
}

TEST(Sweep, LeavesTheStateConsistentInEveryFrequencyScheme) {
  const Scheme cases[] = {
      {"joint", [](RunConfig&) {}},
      {"one population at a time", [](RunConfig& c) { c.up_alpha_coop = 0; }},
      {"nicholson", [](RunConfig& c) { c.nich_prior = 1; }},
      {"nicholson, one at a time", [](RunConfig& c) { c.nich_prior = 1, c.up_alpha_coop = 0; }},
      {"slice sampler of the pi prior", [](RunConfig& c) { c.up_pibetapar_slice = 1; }},
      {"fixed pi prior", [](RunConfig& c) { c.estim_pibeta = 0; }},
      {"two threads", [](RunConfig& c) { c.nthreads = 2; }},
      {"one population at a time, three threads", [](RunConfig& c) { c.up_alpha_coop = 0, c.nthreads = 3; }},
      {"vector logarithms", [](RunConfig& c) { c.vectormath = 1; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c = basic(5, 80);
    k.set(c);
    Chain r(c, counts_data(5, 80, 3, true));
    r.sweeps(40);
    expect_consistent(r.s);
    if (c.nich_prior) {
      for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
          if (a != b) {
            EXPECT_EQ(r.s.omega_mat[r.s.mat(a, b)], 0.0);
          }
        }
      }
    }
  }
}

TEST(Sweep, PoolModeKeepsCountsAndFrequenciesTogether) {
  // Pools of 40 with deep reads and strong drift: many pools hold one allele only, where
  // the joint move takes frequencies beyond 0 or 1 with the count at its bound.
  const Scheme cases[] = {
      {"joint frequency update", [](RunConfig&) {}},
      {"one population at a time", [](RunConfig& c) { c.up_alpha_coop = 0; }},
      {"without the joint move", [](RunConfig& c) { c.pool_joint_move = 0; }},
      {"two threads", [](RunConfig& c) { c.nthreads = 2; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c = basic(4, 60);
    c.poolseq = 1;
    k.set(c);
    Chain r(c, test::synthetic_pool_reads(4, 60, 9, 40, 60.0, 0.5));
    ASSERT_EQ(r.s.delta_pijy.size(), c.pool_joint_move ? 240u : 0u);
    r.sweeps(60);
    expect_consistent(r.s);
    for (int i = 0; i < 60; ++i)
      for (int j = 0; j < 4; ++j) {
        const std::size_t ji = r.s.ji(j, i);
        const int y = r.s.y_obs[ji];
        ASSERT_GE(y, r.s.yminmax[2 * ji]);
        ASSERT_LE(y, r.s.yminmax[2 * ji + 1]);
        // A frequency beyond a bound goes with the count at that bound.
        if (r.s.pij(j, i) > 1) {
          ASSERT_EQ(y, 40);
        }
        if (r.s.pij(j, i) < 0) {
          ASSERT_EQ(y, 0);
        }
      }
    if (c.pool_joint_move) {
      double acc = 0;
      for (double a : r.s.acc_pijy) acc += a;
      EXPECT_GT(acc / (240.0 * 60), 0.05);
    }
  }
}

// The thread count of a run is the one its state (streams, scratch) was built for: a
// process-wide OpenMP setting made afterwards neither adds threads past the scratch
// arrays nor draws from streams the run does not have, so a one-thread chain stays the
// same function of its seed.
TEST(Sweep, ThreadCountIsTheRunsNotTheProcesss) {
  const Scheme cases[] = {
      {"joint", [](RunConfig&) {}},
      {"one population at a time", [](RunConfig& c) { c.up_alpha_coop = 0; }},
      {"nicholson", [](RunConfig& c) { c.nich_prior = 1; }},
      {"covariate effects with indicators",
       [](RunConfig& c) { c.opt_pheno = c.opt_aux = c.unif_beta_prior = 1, c.ncov = 1; }},
      {"covariate prediction", [](RunConfig& c) { c.opt_pheno = c.opt_predcov = 1, c.ncov = 1; }},
      {"pools with the joint move", [](RunConfig& c) { c.poolseq = 1; }},
  };
  const int J = 4, I = 60;
  auto data = [&](const RunConfig& c) {
    if (c.poolseq) return test::synthetic_pool_reads(J, I, 9, 40, 60.0, 0.5);
    input::InputData d = counts_data(J, I, 9);
    if (c.opt_pheno) {
      d.cov.pheno_val = {-1.0, -0.3, 0.4, 0.9};
      d.cov.pheno_obs = {-1.0, -0.3, 0.4, 0.9, 4.0, 4.0, 4.0, 4.0};
      d.cov.cov_to_pred = {0, 1, 0, 1};
    }
    return d;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c = basic(J, I);
    k.set(c);
    Chain alone(c, data(c)), crowded(c, data(c));
    alone.s.aux_active = crowded.s.aux_active = c.opt_aux;
    omp_set_num_threads(1);
    alone.sweeps(15);
    omp_set_num_threads(4);
    crowded.sweeps(15);
    omp_set_num_threads(1);
    EXPECT_EQ(alone.s.inits_pij, crowded.s.inits_pij);
    EXPECT_EQ(alone.s.inits_pi, crowded.s.inits_pi);
    EXPECT_EQ(alone.s.omega_mat, crowded.s.omega_mat);
    EXPECT_EQ(alone.s.inits_beta_i, crowded.s.inits_beta_i);
    EXPECT_EQ(alone.s.pheno_val, crowded.s.pheno_val);
    EXPECT_EQ(alone.s.y_obs, crowded.s.y_obs);
  }
}

// Genotype likelihoods: the markers go in blocks, every population of a block in turn.
// With one or two threads and with exact or vector logarithms, each population's
// log-likelihood stays that of its current frequency, the deviations follow the
// frequencies, and the frequencies move.
TEST(Sweep, GenotypeLikelihoodsStayThoseOfTheFrequencies) {
  const Scheme cases[] = {
      {"one thread", [](RunConfig&) {}},
      {"vector logarithms", [](RunConfig& c) { c.vectormath = 1; }},
      {"two threads", [](RunConfig& c) { c.nthreads = 2; }},
  };
  const std::vector<int> nind = {1, 3, 2, 5};
  const int J = 4, I = 21;  // two whole blocks and part of one
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c = basic(J, I);
    c.indseq = 1, c.up_alpha_coop = 0, c.nind = 11, c.maxind_pop = 5;
    k.set(c);
    Chain r(c, test::synthetic_likelihoods(nind, I, 4));
    const std::vector<double> start = r.s.inits_pij;
    r.sweeps(40);
    expect_consistent(r.s);
    int moved = 0;
    for (int i = 0; i < I; ++i)
      for (int j = 0; j < J; ++j) {
        const double q = clamp_freq(r.s.pij(j, i));
        const auto& d = r.s.ind;
        double like = 0.0;
        for (int o = 0; o < nind[static_cast<std::size_t>(j)]; ++o)
          like += std::log(d.pl(0, i, j, o) * q * q + d.pl(1, i, j, o) * 2 * q * (1 - q) +
                           d.pl(2, i, j, o) * (1 - q) * (1 - q));
        EXPECT_NEAR(r.s.cur_freq_like[r.s.ji(j, i)], like, 1e-9 * (1 + std::abs(like))) << j << " " << i;
        moved += r.s.inits_pij[r.s.ji(j, i)] != start[r.s.ji(j, i)];
      }
    EXPECT_GT(moved, J * I * 3 / 4);
  }
}

// On several threads the covariate updates take each block of markers through every
// covariate (the Ising prior's indicators in marker order after them), within the
// sweep's one loop where Omega is given: the covariate part of every marker stays the sum
// of its effects, and its deviations follow it.
TEST(Sweep, CovariateModesOnThreadsKeepTheCovariatePartTheSumOfTheEffects) {
  const Scheme cases[] = {
      {"effects", [](RunConfig&) {}},
      {"effects with indicators", [](RunConfig& c) { c.opt_aux = 1; }},
      {"indicators under the Ising prior", [](RunConfig& c) { c.opt_aux = c.use_ising = 1, c.isingbeta = 0.5; }},
      {"effects, Omega given", [](RunConfig& c) { c.estim_omega = 0; }},
      {"effects with indicators, Omega given", [](RunConfig& c) { c.estim_omega = 0, c.opt_aux = 1; }},
      {"Ising prior, Omega given",
       [](RunConfig& c) { c.estim_omega = 0, c.opt_aux = c.use_ising = 1, c.isingbeta = 0.5; }},
  };
  const int J = 4, I = 90, K = 2;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c = basic(J, I);
    c.opt_pheno = c.unif_beta_prior = 1;
    c.ncov = K;
    c.nthreads = 3;
    k.set(c);
    input::InputData d = counts_data(J, I, 4);
    d.cov.pheno_val = {-1.0, -0.3, 0.4, 0.9, 0.5, -1.2, 0.2, 0.5};
    if (!c.estim_omega) d.omega = {1.0, 0.2, 0.1, 0.0, 0.2, 1.0, 0.3, 0.1, 0.1, 0.3, 1.0, 0.2, 0.0, 0.1, 0.2, 1.0};
    Chain r(c, std::move(d));
    r.s.aux_active = c.opt_aux;
    r.sweeps(30);
    expect_consistent(r.s);
    for (int i = 0; i < I; ++i)
      for (int j = 0; j < J; ++j) {
        double mu = 0.0;
        for (int kk = 0; kk < K; ++kk)
          mu += r.s.inits_delta[r.s.ik(i, kk)] * r.s.inits_beta_i[r.s.ik(i, kk)] * r.s.pheno_val[j + kk * J];
        ASSERT_NEAR(r.s.mu_col(i)[j], mu, 1e-9) << j << " " << i;
      }
  }
}

TEST(Sweep, MissingCountsOnlyBoundTheProposalBelow) {
  RunConfig c = basic(3, 40);
  Chain r(c, counts_data(3, 40, 5, true));
  r.sweeps(50);
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 3; ++j)
      if (r.s.missing_data[r.s.ji(j, i)]) {
        EXPECT_GE(r.s.pij(j, i), 1e-8);
        EXPECT_LE(r.s.pij(j, i), 0.99999999);
      }
}

TEST(Initialisation, DegenerateDataStartFromFiniteValues) {
  // One marker, or markers with identical counts: no spread of pi for the moment
  // estimate of its prior, which starts uniform; two populations with identical counts:
  // no spread of the deviations for Omega. The mean of pi is kept away from 1/2, where
  // log-gamma terms taken from it would pass for those of a = b = 1.
  struct Case {
    const char* name;
    int nsnp;
    std::vector<int> y;  // two populations per marker, 10 gene copies each
  } cases[] = {
      {"one marker, even counts", 1, {5, 5}},
      {"one marker", 1, {1, 2}},
      {"identical markers", 3, {2, 2, 2, 2, 2, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c = basic(2, k.nsnp);
    input::InputData d;
    d.counts.y_obs = k.y;
    d.counts.n_obs.assign(k.y.size(), 10);
    d.counts.missing_data.assign(k.y.size(), 0);
    d.counts.log_cn.assign(k.y.size(), 0.0);
    Chain r(c, std::move(d));
    for (double v : r.s.omega_mat) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(r.s.beta_pi_params[0], 1.0);
    EXPECT_EQ(r.s.beta_pi_params[1], 1.0);
    expect_consistent(r.s);
    r.sweeps(20);
    expect_consistent(r.s);
  }
}

TEST(Sweep, RegressionOnTheOtherPopulationsFollowsOmega) {
  // One population at a time: row j of the regression matrix holds the coefficients of
  // E[alpha_j | alpha_others] under N(0, Omega), which solve Omega_oo r = Omega_oj; the
  // conditional variance Omega_jj - Omega_jo r is 1 / (Omega^-1)_jj. Checked for the
  // first Omega and after the sweeps have drawn new ones.
  RunConfig c = basic(4, 50);
  c.up_alpha_coop = 0;
  Chain r(c, counts_data(4, 50, 9));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    r.sweeps(round == 0 ? 1 : 10);
    const ModelState& s = r.s;
    const int J = s.npop;
    for (int j = 0; j < J; ++j) {
      const int* o = s.omega_index_subpop.data() + (J - 1) * j;
      const double* rg = s.reg_mat.data() + (J - 1) * j;
      for (int a = 0; a < J - 1; ++a) {
        double lhs = 0;
        for (int b = 0; b < J - 1; ++b) lhs += s.omega_mat[s.mat(o[a], o[b])] * rg[b];
        EXPECT_NEAR(lhs, s.omega_mat[s.mat(o[a], j)], 1e-10 * s.omega_mat[s.mat(j, j)]);
      }
      double v = s.omega_mat[s.mat(j, j)];
      for (int a = 0; a < J - 1; ++a) v -= s.omega_mat[s.mat(o[a], j)] * rg[a];
      EXPECT_NEAR(v * s.inits_lda[s.mat(j, j)], 1.0, 1e-8);
    }
  }
}
