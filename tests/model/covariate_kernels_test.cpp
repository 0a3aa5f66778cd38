// The covariate kernels leave their target distribution invariant. For one marker with
// frequencies p, ancestral frequency pi, s = sqrt(pi(1 - pi)), Omega = L L' and M = L^-1,
// the model says u = M (p - pi)/s ~ N(beta w, I) with w = M Z / s when the covariate's
// effect is in (indicator 1) and N(0, I) when it is out. The tests compute u and w from
// that definition, then compare long runs of each kernel with the exact posterior (a
// normal for the Gaussian prior, a truncated normal for the uniform one, a two-point law
// for the indicator) or, for the hyperparameters, check that the joint prior is kept.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "model/covariates.hpp"
#include "model/sweep.hpp"
#include "numerics/matrix.hpp"
#include "numerics/variates.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

// Running mean and variance.
struct Moments {
  double n = 0, m = 0, m2 = 0;
  void add(double x) {
    n += 1;
    const double d = x - m;
    m += d / n;
    m2 += d * (x - m);
  }
  [[nodiscard]] double var() const { return m2 / (n - 1); }
};

// One marker of three populations and one covariate, with M from Omega.
struct Marker {
  static constexpr int J = 3;
  std::vector<double> omega = {0.06, 0.015, 0.005, 0.015, 0.05, 0.01, 0.005, 0.01, 0.07};
  std::vector<double> M = std::vector<double>(9);
  std::vector<double> p = {0.38, 0.57, 0.46}, Z = {-1.0, 0.4, 1.1};
  double pi = 0.47;
  std::vector<double> u = std::vector<double>(3), w = std::vector<double>(3);
  double uw = 0, ww = 0, uu = 0;

  Marker() {
    std::vector<double> L = omega;
    numerics::chol(L.data(), J);
    numerics::inv(M.data(), L.data(), J);
    const double s = std::sqrt(pi * (1 - pi));
    for (int r = 0; r < J; ++r)
      for (int c = 0; c < J; ++c) {
        u[r] += M[r + 3 * c] * (p[c] - pi) / s;
        w[r] += M[r + 3 * c] * Z[c] / s;
      }
    for (int j = 0; j < J; ++j) {
      uw += u[j] * w[j];
      ww += w[j] * w[j];
      uu += u[j] * u[j];
    }
  }
  // ln of the likelihood of effect b: -|u - b w|^2 / 2.
  [[nodiscard]] double loglik(double b) const {
    double q = 0;
    for (int j = 0; j < J; ++j) q += (u[j] - b * w[j]) * (u[j] - b * w[j]);
    return -0.5 * q;
  }
};

// Mean and variance of a density known up to a constant on [lo, hi] (midpoint rule).
std::pair<double, double> density_moments(const std::function<double(double)>& logf, double lo, double hi) {
  const int n = 200000;
  const double h = (hi - lo) / n;
  double mx = -1e300;
  for (int k = 0; k < n; ++k) mx = std::max(mx, logf(lo + (k + 0.5) * h));
  double z = 0, m = 0, m2 = 0;
  for (int k = 0; k < n; ++k) {
    const double x = lo + (k + 0.5) * h, e = std::exp(logf(x) - mx);
    z += e;
    m += e * x;
    m2 += e * x * x;
  }
  m /= z;
  return {m, m2 / z - m * m};
}

// The covariate part mu of the marker follows the effect that is in: mu = delta beta Z.
void expect_mu(const Marker& mk, const std::vector<double>& mu, int delta, double beta) {
  for (int j = 0; j < Marker::J; ++j) ASSERT_NEAR(mu[j], delta * beta * mk.Z[j], 1e-12);
}

}  // namespace

TEST(CovariateKernels, GaussianEffectDrawsFromTheConjugatePosterior) {
  // Effect in: N(uw/P, 1/P) with P = w'w + tau; effect out: the prior N(0, 1/tau).
  const Marker mk;
  const double tau = 4.0;
  for (int delta : {1, 0}) {
    SCOPED_TRACE(delta);
    auto st = rng::mt_seeded(3 + delta);
    double beta = 0.3;
    std::vector<double> mu = {delta * beta * mk.Z[0], delta * beta * mk.Z[1], delta * beta * mk.Z[2]};
    std::vector<double> su(6), sw(3);
    Moments m;
    for (int it = 0; it < 100000; ++it) {
      up_beta_i(st, beta, 3, mk.p.data(), mk.M.data(), delta, mk.Z.data(), mu.data(), mk.pi, tau, su.data(),
                sw.data());
      m.add(beta);
      if (it % 1000 == 0) expect_mu(mk, mu, delta, beta);
    }
    const double P = delta ? mk.ww + tau : tau, mean = delta ? mk.uw / P : 0.0;
    EXPECT_NEAR(m.m, mean, 4.5 * std::sqrt(1 / P / m.n));
    EXPECT_NEAR(m.var() * P, 1.0, 0.02);
  }
}

TEST(CovariateKernels, UniformPriorEffectTargetsTheTruncatedLikelihood) {
  // Effect in: density exp(-|u - b w|^2/2) on [bmin, bmax], by a Metropolis walk; bounds
  // that cut the likelihood off on one side and windows narrow and wide. Effect out: a
  // uniform draw on [bmin, bmax].
  const Marker mk;
  const double centre = mk.uw / mk.ww, sd = 1 / std::sqrt(mk.ww);
  struct Case {
    double bmin, bmax, dbeta;
    int delta;
  } cases[] = {
      {centre - 6 * sd, centre + 6 * sd, 0.3 * sd, 1},
      {centre - 6 * sd, centre + 6 * sd, 5 * sd, 1},
      {centre + 0.5 * sd, centre + 3 * sd, 1 * sd, 1},
      {-0.3, 0.3, 0.05, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.bmin << ", " << c.bmax << "] window " << c.dbeta);
    auto st = rng::mt_seeded(17);
    double beta = 0.5 * (c.bmin + c.bmax);
    std::vector<double> mu = {c.delta * beta * mk.Z[0], c.delta * beta * mk.Z[1], c.delta * beta * mk.Z[2]};
    std::vector<double> su(6), sw(3);
    Moments m;
    for (int it = 0; it < 300000; ++it) {
      up_beta_i_coop(st, beta, 3, mk.p.data(), mk.M.data(), c.delta, mk.Z.data(), mu.data(), mk.pi, c.bmin, c.bmax,
                     c.dbeta, su.data(), sw.data());
      ASSERT_GE(beta, c.bmin);
      ASSERT_LE(beta, c.bmax);
      m.add(beta);
      if (it % 1000 == 0) expect_mu(mk, mu, c.delta, beta);
    }
    const auto [mean, var] =
        density_moments([&](double b) { return c.delta ? mk.loglik(b) : 0.0; }, c.bmin, c.bmax);
    EXPECT_NEAR(m.m, mean, 0.04 * std::sqrt(var));
    EXPECT_NEAR(m.var() / var, 1.0, 0.05);
  }
}

TEST(CovariateKernels, IndicatorAndGaussianEffectKeepTheJointPosterior) {
  // Gibbs steps on (beta, delta): prior delta ~ Bernoulli(P), beta ~ N(0, 1/tau). The
  // marginal posterior odds of delta = 1 are P/(1-P) times the Bayes factor
  // sqrt(tau/(w'w + tau)) exp((u'w)^2 / (2 (w'w + tau))); E[beta] = Pr(delta = 1) u'w/(w'w + tau).
  const Marker mk;
  for (double tau : {20.0, 400.0}) {
    for (double P : {0.2, 0.7}) {
      SCOPED_TRACE(testing::Message() << "tau " << tau << " P " << P);
      const double prec = mk.ww + tau;
      const double bf = std::sqrt(tau / prec) * std::exp(mk.uw * mk.uw / (2 * prec));
      const double want = P * bf / (P * bf + 1 - P);
      auto st = rng::mt_seeded(29);
      double beta = 0;
      int delta = 1;
      std::vector<double> mu(3, 0.0), su(6), sw(3);
      Moments d, b;
      for (int it = 0; it < 200000; ++it) {
        up_beta_i(st, beta, 3, mk.p.data(), mk.M.data(), delta, mk.Z.data(), mu.data(), mk.pi, tau, su.data(),
                  sw.data());
        delta = up_delta(st, delta, beta, 3, P, mk.p.data(), mk.M.data(), mk.Z.data(), mu.data(), mk.pi, false, 0.0,
                         0, su.data(), sw.data());
        d.add(delta);
        b.add(beta);
        if (it % 1000 == 0) expect_mu(mk, mu, delta, beta);
      }
      EXPECT_NEAR(d.m, want, 0.01);
      EXPECT_NEAR(b.m, want * mk.uw / prec, 0.03 * std::sqrt(b.var()));
    }
  }
}

TEST(CovariateKernels, IsingIndicatorsKeepTheirJointLaw) {
  // Three markers in a row with fixed effects; prior P^delta (1-P)^(1-delta) per marker
  // and exp(b * sum of s_i s_(i+1)) over neighbours (spins s = 2 delta - 1). Updating the
  // indicators in marker order must visit the 8 configurations with their exact
  // probabilities.
  const Marker mk;
  const double betas[3] = {0.8 * mk.uw / mk.ww, -0.2, 1.5 * mk.uw / mk.ww};
  const double P = 0.4, b = 0.6;
  std::vector<double> target(8);
  double z = 0;
  for (int cfg = 0; cfg < 8; ++cfg) {
    double lp = 0;
    int s[3];
    for (int i = 0; i < 3; ++i) {
      const int di = (cfg >> i) & 1;
      s[i] = 2 * di - 1;
      lp += di ? std::log(P) + mk.loglik(betas[i]) : std::log(1 - P) + mk.loglik(0.0);
    }
    lp += b * (s[0] * s[1] + s[1] * s[2]);
    target[cfg] = std::exp(lp);
    z += target[cfg];
  }
  auto st = rng::mt_seeded(41);
  int delta[3] = {1, 1, 1};
  std::vector<std::vector<double>> mu(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) mu[i][j] = betas[i] * mk.Z[j];
  std::vector<double> su(6), sw(3), freq(8, 0.0);
  const int iters = 200000;
  for (int it = 0; it < iters; ++it) {
    for (int i = 0; i < 3; ++i) {
      int v2 = 0;
      if (i > 0) v2 += delta[i - 1] ? 1 : -1;
      if (i < 2) v2 += delta[i + 1] ? 1 : -1;
      delta[i] = up_delta(st, delta[i], betas[i], 3, P, mk.p.data(), mk.M.data(), mk.Z.data(), mu[i].data(), mk.pi,
                          true, b, v2, su.data(), sw.data());
    }
    freq[delta[0] + 2 * delta[1] + 4 * delta[2]] += 1;
  }
  for (int cfg = 0; cfg < 8; ++cfg) EXPECT_NEAR(freq[cfg] / iters, target[cfg] / z, 0.006) << "configuration " << cfg;
}

namespace {

// A state holding only what the hyperparameter draws read: nsnp markers, one covariate.
struct HyperState {
  RunConfig cfg;
  ModelState s;
  explicit HyperState(int nsnp) {
    cfg.nsnp = nsnp;
    cfg.ncov = 1;
    cfg.auxPbetaprior[0] = 2.0;
    cfg.auxPbetaprior[1] = 3.0;
    s.cfg = &cfg;
    s.nsnp = nsnp;
    s.ncov = 1;
    s.inits_beta_i.assign(static_cast<std::size_t>(nsnp), 0.0);
    s.inits_delta.assign(static_cast<std::size_t>(nsnp), 1);
  }
};

}  // namespace

TEST(CovariateKernels, PrecisionAndInclusionDrawsKeepTheirPriors) {
  // With no data the joint prior is the target: alternating the effects (indicators)
  // drawn from their prior given tau (P) with the kernel's draw of tau (P) must leave
  // tau ~ Gamma(1, rate 10) and P ~ Beta(2, 3), the priors of the model.
  HyperState h(5);
  auto st = rng::mt_seeded(53);
  Moments tau_m, p_m;
  double tau = 0.1, P = 0.4;
  for (int it = 0; it < 200000; ++it) {
    for (int i = 0; i < 5; ++i) {
      h.s.inits_delta[static_cast<std::size_t>(i)] = i < 3 ? 1 : (rng::mt_genrand_double3(st) < P ? 1 : 0);
      h.s.inits_beta_i[static_cast<std::size_t>(i)] = numerics::random_normal(st) / std::sqrt(tau);
    }
    tau = up_tau_beta(st, h.s, 0);
    tau_m.add(tau);
    for (int i = 0; i < 5; ++i) h.s.inits_delta[static_cast<std::size_t>(i)] = rng::mt_genrand_double3(st) < P ? 1 : 0;
    P = up_p(st, h.s, 0);
    p_m.add(P);
  }
  EXPECT_NEAR(tau_m.m, 0.1, 0.003);
  EXPECT_NEAR(tau_m.var(), 0.01, 0.0008);
  EXPECT_NEAR(p_m.m, 0.4, 0.004);
  EXPECT_NEAR(p_m.var(), 0.04, 0.002);
}

TEST(CovariateKernels, SweepOfTwoCovariatesDrawsTheJointConjugatePosterior) {
  // Frequencies held fixed; two covariates under the Gaussian prior. Per marker the
  // effects are bivariate normal with precision W'W + tau I and mean (W'W + tau I)^-1 W'u
  // (columns of W the whitened covariates); the deviations follow mu = sum_k beta_k Z_k.
  const Marker mk;
  const int J = 3, I = 2, K = 2;
  RunConfig c;
  c.npop = J;
  c.nsnp = I;
  c.ncov = K;
  c.opt_pheno = 1;
  c.estim_omega = 0;
  c.tau_beta0 = 30.0;
  input::InputData d;
  d.counts.y_obs = {4, 6, 5, 2, 3, 4};
  d.counts.n_obs.assign(6, 10);
  d.counts.missing_data.assign(6, 0);
  d.counts.log_cn.assign(6, 0.0);
  const std::vector<double> Z2 = {0.7, -1.2, 0.3};
  d.cov.pheno_val = mk.Z;
  d.cov.pheno_val.insert(d.cov.pheno_val.end(), Z2.begin(), Z2.end());
  d.omega = mk.omega;
  std::vector<rng::mt_state> mts = {rng::mt_seeded(61)};
  omp_set_num_threads(1);
  ModelState s = make_state(c, std::move(d), mts);
  void_initialisation(s);

  struct Post {
    double m[2], cov[2][2];
  } post[I];
  for (int i = 0; i < I; ++i) {
    const double pi = s.inits_pi[static_cast<std::size_t>(i)], sd = std::sqrt(pi * (1 - pi));
    double u[3] = {0, 0, 0}, w[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (int r = 0; r < J; ++r)
      for (int q = 0; q < J; ++q) {
        u[r] += mk.M[r + 3 * q] * (s.pij(q, i) - pi) / sd;
        w[0][r] += mk.M[r + 3 * q] * mk.Z[q] / sd;
        w[1][r] += mk.M[r + 3 * q] * Z2[q] / sd;
      }
    double Q[2][2], b[2];
    for (int k = 0; k < 2; ++k) {
      b[k] = 0;
      for (int r = 0; r < J; ++r) b[k] += w[k][r] * u[r];
      for (int l = 0; l < 2; ++l) {
        Q[k][l] = k == l ? c.tau_beta0 : 0.0;
        for (int r = 0; r < J; ++r) Q[k][l] += w[k][r] * w[l][r];
      }
    }
    const double det = Q[0][0] * Q[1][1] - Q[0][1] * Q[1][0];
    Post& p = post[i];
    p.cov[0][0] = Q[1][1] / det;
    p.cov[1][1] = Q[0][0] / det;
    p.cov[0][1] = p.cov[1][0] = -Q[0][1] / det;
    for (int k = 0; k < 2; ++k) p.m[k] = p.cov[k][0] * b[0] + p.cov[k][1] * b[1];
  }

  const std::vector<double> p0(s.inits_pij.begin(), s.inits_pij.begin() + J * I), pi0 = s.inits_pi;
  Moments m[I][2];
  double cross[I] = {0, 0};
  const int iters = 100000;
  for (int it = 0; it < iters; ++it) {
    sweep_covariates(s);
    for (int i = 0; i < I; ++i) {
      const double b0 = s.inits_beta_i[s.ik(i, 0)], b1 = s.inits_beta_i[s.ik(i, 1)];
      m[i][0].add(b0);
      m[i][1].add(b1);
      cross[i] += (b0 - post[i].m[0]) * (b1 - post[i].m[1]);
      if (it % 1000 == 0) {
        const double pi = s.inits_pi[static_cast<std::size_t>(i)], sd = std::sqrt(pi * (1 - pi));
        for (int j = 0; j < J; ++j) {
          const double mu = b0 * mk.Z[j] + b1 * Z2[j];
          ASSERT_NEAR(s.mu_col(i)[j], mu, 1e-12);
          ASSERT_NEAR(s.alpha(j, i), (s.pij(j, i) - pi - mu) / sd, 1e-9);
        }
      }
    }
  }
  // The covariate steps leave the frequencies alone (their deviations follow mu).
  EXPECT_EQ(std::vector<double>(s.inits_pij.begin(), s.inits_pij.begin() + J * I), p0);
  EXPECT_EQ(s.inits_pi, pi0);
  for (int i = 0; i < I; ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(m[i][k].m, post[i].m[k], 4.5 * std::sqrt(post[i].cov[k][k] / iters));
      EXPECT_NEAR(m[i][k].var() / post[i].cov[k][k], 1.0, 0.03);
    }
    const double corr = post[i].cov[0][1] / std::sqrt(post[i].cov[0][0] * post[i].cov[1][1]);
    EXPECT_NEAR(cross[i] / iters / std::sqrt(post[i].cov[0][0] * post[i].cov[1][1]), corr, 0.02);
  }
}
