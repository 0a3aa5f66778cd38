#include "model/covariates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/blocks.hpp"
#include "model/parallel.hpp"
#include "numerics/matrix.hpp"
#include "numerics/vector_kernels.hpp"
#include "numerics/variates.hpp"

namespace korvane::model {
namespace {

using rng::mt_genrand_double3;

// M is the inverse of a lower triangular factor, but the inverse is computed by a general
// LU solve and leaves rounding residue (of order 1e-17) above the diagonal: the products
// with M take every element (numerics::mat_vec).
using numerics::mat_vec;

// w = (M Z) * (1/s)
void whiten_cov(int J, const double* M, const double* Z, double s, double* w) {
  mat_vec(J, M, Z, w);
  const double inv = 1.0 / s;
  for (int j = 0; j < J; ++j) w[j] = w[j] * inv;
}

// u = M r with r_j = (p_j - pi - mu0_j)/s
void whiten_res(int J, const double* M, const double* p, double pi, const double* mu0, double s, double* r,
                double* u) {
  for (int j = 0; j < J; ++j) r[j] = (p[j] - pi - mu0[j]) / s;
  mat_vec(J, M, r, u);
}

// Keeps a marker's deviations equal to (p - pi - mu)/sqrt(pi(1-pi)) after mu changed.
void refresh_alpha(ModelState& s, int i) {
  const double pi = s.inits_pi[static_cast<std::size_t>(i)];
  const double sd = std::sqrt(pi * (1.0 - pi));
  numerics::deviations(s.npop, s.pij_col(i), s.mu_col(i), pi, sd, s.alpha_col(i));
}

}  // namespace

int up_beta_i_coop(rng::mt_state& st, double& beta, int J, const double* p, const double* M, int delta,
                   const double* Z, double* mu, double pi, double bmin, double bmax, double dbeta, double* u,
                   double* w) {
  if (delta != 1) {
    beta = bmin + (bmax - bmin) * mt_genrand_double3(st);
    return 1;
  }
  const double lo = std::max(beta - dbeta, bmin);
  const double hi = std::min(beta + dbeta, bmax);
  const double wf = hi - lo;
  const double bn = lo + wf * mt_genrand_double3(st);
  const double wr = std::min(bn + dbeta, bmax) - std::max(bn - dbeta, bmin);
  const double s = std::sqrt(pi * (1.0 - pi));
  whiten_cov(J, M, Z, s, w);
  // residual without this effect: mu - beta Z
  double* r = u + J;  // u has room for 2J
  for (int j = 0; j < J; ++j) r[j] = (p[j] - pi - (mu[j] - beta * Z[j])) / s;
  mat_vec(J, M, r, u);
  double q_old = 0.0, q_new = 0.0;
  for (int j = 0; j < J; ++j) {
    const double d = u[j] - beta * w[j];
    q_old += d * d;
  }
  for (int j = 0; j < J; ++j) {
    const double d = u[j] - bn * w[j];
    q_new += d * d;
  }
  const double racc = 0.5 * (q_old - q_new) + std::log(wf) - std::log(wr);
  if (std::log(mt_genrand_double3(st)) > racc) return 0;
  const double dlt = bn - beta;
  for (int j = 0; j < J; ++j) mu[j] = mu[j] + dlt * Z[j];
  beta = bn;
  return 1;
}

void up_beta_i(rng::mt_state& st, double& beta, int J, const double* p, const double* M, int delta,
               const double* Z, double* mu, double pi, double tau, double* u, double* w) {
  if (delta == 0) {
    beta = numerics::random_normal(st) / std::sqrt(tau);
    return;
  }
  const double s = std::sqrt(pi * (1.0 - pi));
  whiten_cov(J, M, Z, s, w);
  double* r = u + J;
  for (int j = 0; j < J; ++j) r[j] = (p[j] - pi - (mu[j] - beta * Z[j])) / s;
  mat_vec(J, M, r, u);
  double ww = 0.0, uw = 0.0;
  for (int j = 0; j < J; ++j) ww += w[j] * w[j];
  for (int j = 0; j < J; ++j) uw += u[j] * w[j];
  const double P = ww + tau;
  const double m = uw / P;
  const double bn = numerics::random_normal(st) / std::sqrt(P) + m;
  const double dlt = bn - beta;
  for (int j = 0; j < J; ++j) mu[j] = mu[j] + dlt * Z[j];
  beta = bn;
}

int up_delta(rng::mt_state& st, int delta, double beta, int J, double P, const double* p, const double* M,
             const double* Z, double* mu, double pi, bool ising, double b, int v2, double* u, double* w) {
  // mu0: the covariate part without this coefficient
  if (delta != 0)
    for (int j = 0; j < J; ++j) mu[j] = mu[j] - beta * Z[j];
  const double s = std::sqrt(pi * (1.0 - pi));
  double* r = u + J;
  whiten_res(J, M, p, pi, mu, s, r, u);
  double q0 = 0.0;
  for (int j = 0; j < J; ++j) q0 += u[j] * u[j];
  whiten_cov(J, M, Z, s, w);
  double q1 = 0.0;
  for (int j = 0; j < J; ++j) {
    const double d = u[j] - beta * w[j];
    q1 += d * d;
  }
  double E;
  if (ising) {
    const double v1 = -static_cast<double>(v2);
    E = q1 / 2.0 - q0 / 2.0 + std::log(1.0 - P) - std::log(P) + b * v1 - b * static_cast<double>(v2);
  } else {
    E = (q1 * 0.5 + (std::log(1.0 - P) - q0 * 0.5)) - std::log(P);
  }
  const int dn = mt_genrand_double3(st) < 1.0 / (1.0 + std::exp(E)) ? 1 : 0;
  if (dn != 0)
    for (int j = 0; j < J; ++j) mu[j] = mu[j] + beta * Z[j];
  return dn;
}

namespace {

// The draw of up_tau_beta from the sums over the markers of the indicators (d) and of
// the squared effects of the included markers (b2).
double tau_beta_draw(rng::mt_state& st, double d, double b2) {
  constexpr double k_tau_prior = 1.0, l_tau_prior = 10.0;
  const double g = numerics::random_gamma1(k_tau_prior + 0.5 * d, st);
  return g / (l_tau_prior + 0.5 * b2);
}

// The indicators of covariate k summed as integers: the exact value of their sum in
// doubles marker after marker (every partial sum is an integer far below 2^53), without
// its chain of dependent additions.
double indicator_sum(const ModelState& s, int k) {
  const int* delta = s.inits_delta.data() + s.ik(0, k);
  std::int64_t n = 0;
  for (int i = 0; i < s.nsnp; ++i) n += delta[i];
  return static_cast<double>(n);
}

// b2 of covariate k: the included markers' squared effects added marker after marker.
double squared_effects(const ModelState& s, int k) {
  const int* delta = s.inits_delta.data() + s.ik(0, k);
  const double* beta = s.inits_beta_i.data() + s.ik(0, k);
  double b2 = 0.0;
  for (int i = 0; i < s.nsnp; ++i) b2 += static_cast<double>(delta[i]) * (beta[i] * beta[i]);
  return b2;
}

// The precisions of every covariate's effects, drawn covariate after covariate; the sums
// of two covariates are formed in one pass over the markers, each in marker order as
// alone, so that their additions wait on each other no longer.
void up_tau_betas(rng::mt_state& st, ModelState& s) {
  const int K = s.ncov, I = s.nsnp;
  int k = 0;
  for (; k + 2 <= K; k += 2) {
    const int *d0 = s.inits_delta.data() + s.ik(0, k), *d1 = s.inits_delta.data() + s.ik(0, k + 1);
    const double *e0 = s.inits_beta_i.data() + s.ik(0, k), *e1 = s.inits_beta_i.data() + s.ik(0, k + 1);
    double b0 = 0.0, b1 = 0.0;
    for (int i = 0; i < I; ++i) {
      b0 += static_cast<double>(d0[i]) * (e0[i] * e0[i]);
      b1 += static_cast<double>(d1[i]) * (e1[i] * e1[i]);
    }
    s.inits_tau_beta[static_cast<std::size_t>(k)] = tau_beta_draw(st, indicator_sum(s, k), b0);
    s.inits_tau_beta[static_cast<std::size_t>(k + 1)] = tau_beta_draw(st, indicator_sum(s, k + 1), b1);
  }
  if (k < K) s.inits_tau_beta[static_cast<std::size_t>(k)] = up_tau_beta(st, s, k);
}

}  // namespace

double up_tau_beta(rng::mt_state& st, const ModelState& s, int k) {
  return tau_beta_draw(st, indicator_sum(s, k), squared_effects(s, k));
}

double up_p(rng::mt_state& st, const ModelState& s, int k) {
  const double S = indicator_sum(s, k);
  const RunConfig& c = *s.cfg;
  return numerics::random_beta(c.auxPbetaprior[0] + S, c.auxPbetaprior[1] + static_cast<double>(s.nsnp) - S, st);
}

namespace {

// Prediction of the uncertain values of covariate k from the measurement, the prior and
// the markers' effects; the new values go to pheno_val(., k) and sum_covariates follows.
void up_phenoz(ModelState& s, int k, std::vector<double>& mat_ddot_alpha, std::vector<double>& betai_tilde) {
  const RunConfig& c = *s.cfg;
  const int J = s.npop, I = s.nsnp;
  const double* M = s.inv_c_mat.data();
  double* Z = s.pheno_val.data() + static_cast<std::size_t>(J) * k;
  const std::size_t JK = static_cast<std::size_t>(J) * static_cast<std::size_t>(s.ncov);
  const double* v = s.pheno_obs.data() + static_cast<std::size_t>(J) * k;
  const double* om = s.pheno_obs.data() + JK + static_cast<std::size_t>(J) * k;
  const int* flag = s.cov_to_pred.data() + static_cast<std::size_t>(J) * k;

  parallel_loop(s.nthreads, I, [&](int i, int t) {
    ThreadScratch& ws = s.scratch[static_cast<std::size_t>(t)];
    const double pi = s.inits_pi[static_cast<std::size_t>(i)];
    const double sd = std::sqrt(pi * (1.0 - pi));
    const double wi = static_cast<double>(s.inits_delta[s.ik(i, k)]) * s.inits_beta_i[s.ik(i, k)];
    betai_tilde[static_cast<std::size_t>(i)] = wi / sd;
    const double* p = s.pij_col(i);
    const double* mu = s.mu_col(i);
    double* r = ws.v1.data();
    for (int j = 0; j < J; ++j) r[j] = (p[j] - pi - mu[j] + wi * Z[j]) / sd;
    mat_vec(J, M, r, mat_ddot_alpha.data() + static_cast<std::size_t>(J) * i);
  });

  double* zn = s.scratch[0].v2.data();
  for (int j = 0; j < J; ++j) zn[j] = Z[j];
  double B = 0.0;
  for (int i = 0; i < I; ++i) B += betai_tilde[static_cast<std::size_t>(i)] * betai_tilde[static_cast<std::size_t>(i)];
  rng::mt_state& st0 = (*s.mts)[0];
  for (int j = 0; j < J; ++j) {
    if (flag[j] == 0) continue;
    const double h = M[s.mat(j, j)];
    double Sj = 0.0;
    for (int i = 0; i < I; ++i)
      Sj += mat_ddot_alpha[static_cast<std::size_t>(j) + static_cast<std::size_t>(J) * i] * betai_tilde[static_cast<std::size_t>(i)];
    double Tj = 0.0;
    for (int l = 0; l < J; ++l) Tj += M[s.mat(j, l)] * zn[l];
    const double P = h * h * B + (c.covpriorprec + om[j]);
    const double m = (h * (Sj + (zn[j] * h - Tj) * B) + (om[j] * v[j] + c.covpriorprec * c.covpriormean)) / P;
    zn[j] = numerics::random_normal(st0) / std::sqrt(P) + m;
  }

  parallel_loop(s.nthreads, I, [&](int i, int) {
    const double wi = static_cast<double>(s.inits_delta[s.ik(i, k)]) * s.inits_beta_i[s.ik(i, k)];
    double* mu = s.sum_covariates.data() + s.ji(0, i);
    for (int j = 0; j < J; ++j) mu[j] = mu[j] + (zn[j] - Z[j]) * wi;
    refresh_alpha(s, i);
  });
  for (int j = 0; j < J; ++j) Z[j] = zn[j];
}

}  // namespace

namespace {

// The lane arrays of a block in the thread's scratch (npop x kLanes each, element j of
// marker l at j*kLanes + l): the residuals r, their whitened form u = M r and the
// whitened covariate w = (M Z)/s.
struct CovLanes {
  double* r;
  double* u;
  double* w;
  double* one;  // one marker's vector (npop)
};
CovLanes cov_lanes(ThreadScratch& ws, int J) {
  return {ws.lane_x.data(), ws.lane_y.data(), ws.lane_vecs.data(),
          ws.lane_vecs.data() + static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(J)};
}

// Fills lane l with the marker's residuals r_j = (p_j - pi - m_j)/s, m_j = mu_j - b Z_j
// (m = mu without Z), and w_j = MZ_j * (1/s), the forms of the one-marker kernels; lanes
// without a marker get zeros.
void fill_lane(const CovLanes& L, int J, int l, const double* p, double pi, const double* mu, double b,
               const double* Z, const double* MZ, double s) {
  const std::size_t o = static_cast<std::size_t>(l);
  if (Z != nullptr)
    numerics::residuals(J, p, mu, Z, pi, b, s, L.one);
  else
    numerics::deviations(J, p, mu, pi, s, L.one);
  const double inv = 1.0 / s;
  for (int j = 0; j < J; ++j) {
    const std::size_t at = static_cast<std::size_t>(j) * kLanes + o;
    L.r[at] = L.one[j];
    L.w[at] = MZ[j] * inv;
  }
}
void clear_lane(const CovLanes& L, int J, int l) {
  for (int j = 0; j < J; ++j) {
    const std::size_t at = static_cast<std::size_t>(j) * kLanes + static_cast<std::size_t>(l);
    L.r[at] = 0.0;
    L.w[at] = 0.0;
  }
}

// The effects of covariate k at the markers of one block, each marker as up_beta_i_coop
// (uniform prior) or up_beta_i (normal prior) would update it alone: its draws taken in
// marker order, its sums formed in its own lane.
void effects_block(ModelState& s, int k, const double* MZ, const Block& bk, rng::mt_state& st, ThreadScratch& ws,
                   bool vector_math) {
  const RunConfig& c = *s.cfg;
  const int J = s.npop;
  const double* M = s.inv_c_mat.data();
  const double* Z = s.pheno_val.data() + static_cast<std::size_t>(J) * k;
  const bool unif = c.unif_beta_prior != 0;
  const double tau = unif ? 0.0 : s.inits_tau_beta[static_cast<std::size_t>(k)];
  const CovLanes L = cov_lanes(ws, J);
  bool on[kLanes] = {};
  double b_old[kLanes] = {}, b_new[kLanes] = {}, sd[kLanes] = {};
  double logs[3 * kLanes];  // ln wf, ln wr, ln U of the acceptance, lane by lane
  for (int l = 0; l < kLanes; ++l) logs[l] = logs[kLanes + l] = logs[2 * kLanes + l] = 1.0;

  if (unif) {
    for (int l = 0; l < bk.n; ++l) {
      const std::size_t ik = s.ik(bk.i0 + l, k);
      double& beta = s.inits_beta_i[ik];
      on[l] = s.inits_delta[ik] == 1;
      if (!on[l]) {
        beta = c.min_beta + (c.max_beta - c.min_beta) * mt_genrand_double3(st);
        continue;
      }
      const double db = s.delta_betai[ik];
      const double lo = std::max(beta - db, c.min_beta);
      const double hi = std::min(beta + db, c.max_beta);
      const double wf = hi - lo;
      const double bn = lo + wf * mt_genrand_double3(st);
      logs[l] = wf;
      logs[kLanes + l] = std::min(bn + db, c.max_beta) - std::max(bn - db, c.min_beta);
      logs[2 * kLanes + l] = mt_genrand_double3(st);
      b_old[l] = beta;
      b_new[l] = bn;
    }
  } else {
    double nrm[kLanes];
    numerics::random_normals(st, nrm, bk.n);
    for (int l = 0; l < bk.n; ++l) {
      const std::size_t ik = s.ik(bk.i0 + l, k);
      on[l] = s.inits_delta[ik] != 0;
      if (!on[l]) s.inits_beta_i[ik] = nrm[l] / std::sqrt(tau);
      b_old[l] = s.inits_beta_i[ik];
      b_new[l] = nrm[l];
    }
  }

  bool any = false;
  for (int l = 0; l < kLanes; ++l) {
    if (l < bk.n && on[l]) {
      const int i = bk.i0 + l;
      const double pi = s.inits_pi[static_cast<std::size_t>(i)];
      sd[l] = std::sqrt(pi * (1.0 - pi));
      fill_lane(L, J, l, s.pij_col(i), pi, s.sum_covariates.data() + s.ji(0, i), b_old[l], Z, MZ, sd[l]);
      any = true;
    } else {
      clear_lane(L, J, l);
    }
  }
  if (any) {
    numerics::mat_vec_lanes(J, M, L.r, L.u);
    if (unif) {
      double q_old[kLanes], q_new[kLanes];
      numerics::sq_dist_lanes(J, L.u, L.w, b_old, q_old);
      numerics::sq_dist_lanes(J, L.u, L.w, b_new, q_new);
      double args[3 * kLanes];
      std::copy(logs, logs + 3 * kLanes, args);
      numerics::log_many(logs, logs, 3 * kLanes);
      for (int l = 0; l < bk.n; ++l) {
        if (!on[l]) continue;
        const double half = 0.5 * (q_old[l] - q_new[l]);
        const double racc = half + logs[l] - logs[kLanes + l];
        bool accept = !(logs[2 * kLanes + l] > racc);
        if (!vector_math) {
          // The exact path decides with the vector logarithms where they are far enough
          // from the boundary, with std::log's elsewhere.
          const double size = std::fabs(half) + std::fabs(logs[l]) + std::fabs(logs[kLanes + l]);
          const int d = numerics::log_le_decided(logs[2 * kLanes + l], racc, size);
          if (d < 0) {
            const double exact = half + std::log(args[l]) - std::log(args[kLanes + l]);
            accept = !(std::log(args[2 * kLanes + l]) > exact);
          } else {
            accept = d == 1;
          }
        }
        if (!accept) on[l] = false;  // rejected: nothing moves
      }
    } else {
      double ww[kLanes], uw[kLanes];
      numerics::inner_lanes(J, L.w, L.w, ww);
      numerics::inner_lanes(J, L.u, L.w, uw);
      for (int l = 0; l < bk.n; ++l) {
        if (!on[l]) continue;
        const double P = ww[l] + tau;
        const double m = uw[l] / P;
        b_new[l] = b_new[l] / std::sqrt(P) + m;
      }
    }
  }
  for (int l = 0; l < bk.n; ++l) {
    const int i = bk.i0 + l;
    const std::size_t ik = s.ik(i, k);
    if (on[l]) {
      double* mu = s.sum_covariates.data() + s.ji(0, i);
      const double dlt = b_new[l] - b_old[l];
      for (int j = 0; j < J; ++j) mu[j] = mu[j] + dlt * Z[j];
      s.inits_beta_i[ik] = b_new[l];
    }
    // Under the uniform prior a draw from the prior counts as accepted, a rejection not.
    if (unif) s.acc_betai[ik] += (on[l] || s.inits_delta[ik] != 1) ? 1.0 : 0.0;
    refresh_alpha(s, i);
  }
}

// The indicators of covariate k at the markers of one block, each marker as up_delta
// (without the Ising prior) would update it alone.
void indicators_block(ModelState& s, int k, const double* MZ, const Block& bk, rng::mt_state& st, ThreadScratch& ws,
                      bool vector_math) {
  const int J = s.npop;
  const double* M = s.inv_c_mat.data();
  const double* Z = s.pheno_val.data() + static_cast<std::size_t>(J) * k;
  const double P = s.init_pdelta[static_cast<std::size_t>(k)];
  const double log_q = std::log(1.0 - P), log_p = std::log(P);
  const CovLanes L = cov_lanes(ws, J);
  double beta[kLanes] = {}, u[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    if (l >= bk.n) {
      clear_lane(L, J, l);
      continue;
    }
    const int i = bk.i0 + l;
    const std::size_t ik = s.ik(i, k);
    beta[l] = s.inits_beta_i[ik];
    // mu0: the covariate part without this coefficient.
    double* mu = s.sum_covariates.data() + s.ji(0, i);
    if (s.inits_delta[ik] != 0)
      for (int j = 0; j < J; ++j) mu[j] = mu[j] - beta[l] * Z[j];
    const double pi = s.inits_pi[static_cast<std::size_t>(i)];
    fill_lane(L, J, l, s.pij_col(i), pi, mu, 0.0, nullptr, MZ, std::sqrt(pi * (1.0 - pi)));
  }
  for (int l = 0; l < bk.n; ++l) u[l] = mt_genrand_double3(st);
  numerics::mat_vec_lanes(J, M, L.r, L.u);
  double q0[kLanes], q1[kLanes], e[kLanes];
  numerics::inner_lanes(J, L.u, L.u, q0);
  numerics::sq_dist_lanes(J, L.u, L.w, beta, q1);
  for (int l = 0; l < kLanes; ++l) e[l] = (q1[l] * 0.5 + (log_q - q0[l] * 0.5)) - log_p;
  double ev[kLanes];
  numerics::exp_many(e, ev, kLanes);
  for (int l = 0; l < bk.n; ++l) {
    const int i = bk.i0 + l;
    const double prob = 1.0 / (1.0 + ev[l]);
    int dn = u[l] < prob ? 1 : 0;
    if (!vector_math) {
      // The exact path decides with the vector exponential where u is far enough from the
      // probability, with std::exp's elsewhere.
      const double margin = 1e-12 * prob;
      if (!(prob - prob == 0.0) || !(u[l] < prob - margin || u[l] > prob + margin))
        dn = u[l] < 1.0 / (1.0 + std::exp(e[l])) ? 1 : 0;
    }
    if (dn != 0) {
      double* mu = s.sum_covariates.data() + s.ji(0, i);
      for (int j = 0; j < J; ++j) mu[j] = mu[j] + beta[l] * Z[j];
    }
    s.inits_delta[s.ik(i, k)] = dn;
    refresh_alpha(s, i);
  }
}

}  // namespace

bool covariate_blocks_apply(const ModelState& s) {
  const RunConfig& c = *s.cfg;
  return !(c.opt_aux && s.aux_active && c.use_ising);
}

void prepare_covariate_blocks(ModelState& s) {
  const int J = s.npop;
  for (int k = 0; k < s.ncov; ++k)
    mat_vec(J, s.inv_c_mat.data(), s.pheno_val.data() + static_cast<std::size_t>(J) * k,
            s.mz_cov.data() + static_cast<std::size_t>(J) * k);
}

void covariate_blocks(ModelState& s, const Block& bk, rng::mt_state& st, ThreadScratch& ws) {
  const RunConfig& c = *s.cfg;
  const bool vector_math = use_vector_math(c);
  const bool indicators = c.opt_aux && s.aux_active;
  for (int k = 0; k < s.ncov; ++k) {
    const double* MZ = s.mz_cov.data() + static_cast<std::size_t>(s.npop) * k;
    effects_block(s, k, MZ, bk, st, ws, vector_math);
    if (indicators) indicators_block(s, k, MZ, bk, st, ws, vector_math);
  }
}

namespace {

// The effects and indicators of the covariates: on one thread covariate after covariate,
// each over all markers in order (the chain's order of draws), the indicators after the
// effects; on several threads each block takes its covariates in turn in one loop,
// unless the Ising prior's indicators must go in marker order between covariates.
void covariate_markers(ModelState& s) {
  const RunConfig& c = *s.cfg;
  const int J = s.npop, I = s.nsnp, K = s.ncov;
  const double* M = s.inv_c_mat.data();
  const bool vector_math = use_vector_math(c);
  const bool indicators = c.opt_aux && s.aux_active;
  // M Z of every covariate, shared read-only by the loops over markers.
  prepare_covariate_blocks(s);
  if (s.nthreads > 1 && covariate_blocks_apply(s)) {
    parallel_loop(s.nthreads, blocks(I), [&](int b, int t) {
      covariate_blocks(s, block_of(b, I), (*s.mts)[static_cast<std::size_t>(t)], s.scratch[static_cast<std::size_t>(t)]);
    });
    return;
  }
  for (int k = 0; k < K; ++k) {
    const double* Z = s.pheno_val.data() + static_cast<std::size_t>(J) * k;
    const double* MZ = s.mz_cov.data() + static_cast<std::size_t>(J) * k;
    parallel_loop(s.nthreads, blocks(I), [&](int b, int t) {
      effects_block(s, k, MZ, block_of(b, I), (*s.mts)[static_cast<std::size_t>(t)],
                    s.scratch[static_cast<std::size_t>(t)], vector_math);
    });
    if (!indicators) continue;
    if (c.use_ising) {
      const double P = s.init_pdelta[static_cast<std::size_t>(k)];
      const auto ising = [&](int i, rng::mt_state& st, ThreadScratch& ws) {
        int v2 = 0;
        if (i > 0) v2 += s.inits_delta[s.ik(i - 1, k)] ? 1 : -1;
        if (i < I - 1) v2 += s.inits_delta[s.ik(i + 1, k)] ? 1 : -1;
        const std::size_t ik = s.ik(i, k);
        s.inits_delta[ik] = up_delta(st, s.inits_delta[ik], s.inits_beta_i[ik], J, P, s.pij_col(i), M, Z,
                                     s.sum_covariates.data() + s.ji(0, i), s.inits_pi[static_cast<std::size_t>(i)],
                                     true, c.isingbeta, v2, ws.v3.data(), ws.v5.data());
        refresh_alpha(s, i);
      };
      // In marker order on stream 0 whatever the thread count: each marker sees its left
      // neighbour already updated, the scan the Ising prior's update is defined by.
      for (int i = 0; i < I; ++i) ising(i, (*s.mts)[0], s.scratch[0]);
    } else {
      parallel_loop(s.nthreads, blocks(I), [&](int b, int t) {
        indicators_block(s, k, MZ, block_of(b, I), (*s.mts)[static_cast<std::size_t>(t)],
                         s.scratch[static_cast<std::size_t>(t)], vector_math);
      });
    }
  }
}

}  // namespace

void sweep_covariates(ModelState& s, bool blocks_done) {
  const RunConfig& c = *s.cfg;
  const int K = s.ncov;
  if (!blocks_done) covariate_markers(s);
  if (c.estim_tau_beta)
    up_tau_betas((*s.mts)[0], s);
  if (c.opt_aux && s.aux_active)
    for (int k = 0; k < K; ++k) s.init_pdelta[static_cast<std::size_t>(k)] = up_p((*s.mts)[0], s, k);
  if (c.opt_predcov) {
    std::vector<double>& mda = s.mat_ddot_alpha;
    std::vector<double>& bt = s.betai_tilde;
    for (int k = 0; k < K; ++k) up_phenoz(s, k, mda, bt);
  }
}

}  // namespace korvane::model
