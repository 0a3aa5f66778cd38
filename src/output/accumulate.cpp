#include "output/accumulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/blocks.hpp"
#include "model/parallel.hpp"
#include "numerics/exact_math.hpp"
#include "numerics/matrix.hpp"
#include "numerics/ranks.hpp"
#include "numerics/vector_kernels.hpp"

namespace korvane::output {
namespace {

/// m <- ((n - 1)*m + x)/n, with nm1 = n - 1 and dn = n as reals.
inline void run_mean(double& m, double x, double nm1, double dn) { m = (nm1 * m + x) / dn; }

void zero(std::vector<double>& v, std::size_t size) { v.assign(size, 0.0); }

// Step 1: the deviance terms and the CPO means. The terms of every pair are formed in
// the parallel loop and summed afterwards in a fixed order, so the deviance does not
// depend on the number of threads.
void deviance_and_cpo(Accumulators& acc, const model::ModelState& s, double nm1, double dn) {
  const model::RunConfig& cfg = *s.cfg;
  const int npop = s.npop, nsnp = s.nsnp;
  const bool pool = cfg.poolseq != 0;
  // In pool-sequencing mode the reads are binomial draws from the pool frequency
  // y_obs/poolsize of the latent count.
  const int* y = pool ? s.y_reads.data() : s.y_obs.data();
  const int* nn = pool ? s.n_reads.data() : s.n_obs.data();
  const double* lc = s.log_cn.data();
  const int* yl = s.y_obs.data();
  const int* psize = pool ? s.poolsize.data() : nullptr;
  const double* p1 = s.inits_pij.data();
  double* terms = acc.dev_terms.data();
  double* cpo = acc.cpo.data();

  const bool vector_math = model::use_vector_math(cfg);
  if (vector_math || numerics::exact_math_in_vectors()) {
    // The logarithms and exponentials of a block's pairs, a vector at a time: from the
    // vector library with -vectormath, else with the scalar functions' bits.
    const auto logs = vector_math ? numerics::log_many : numerics::log_exact;
    const auto exps = vector_math ? numerics::exp_many : numerics::exp_exact;
    model::parallel_loop(acc.nthreads, model::blocks(nsnp), [&](int b, int t) {
      LaneWork& W = acc.lane_work[static_cast<std::size_t>(t)];
      const model::Block bk = model::block_of(b, nsnp);
      const std::size_t e0 = acc.ji(0, bk.i0);
      const int count = bk.n * npop;
      double* lp = W.x.data();
      double* lq = W.z.data();
      for (int k = 0; k < count; ++k) {
        const std::size_t e = e0 + static_cast<std::size_t>(k);
        const double p = pool ? static_cast<double>(yl[e]) / static_cast<double>(psize[k % npop]) : p1[e];
        lp[k] = p;
        lq[k] = 1.0 - p;
      }
      logs(lp, lp, count);
      logs(lq, lq, count);
      for (int k = 0; k < count; ++k) {
        const std::size_t e = e0 + static_cast<std::size_t>(k);
        const double p = pool ? static_cast<double>(yl[e]) / static_cast<double>(psize[k % npop]) : p1[e];
        double l = 0.0;
        const bool in = loglik_terms(y[e], nn[e], p, lc[e], lp[k], lq[k], l);
        terms[e] = l;
        lp[k] = in ? -l : 0.0;
        lq[k] = in ? 1.0 : 0.0;
      }
      exps(lp, lp, count);
      for (int k = 0; k < count; ++k)
        if (lq[k] == 0.0) lp[k] = 1.0;  // a pair that does not contribute adds 1
      numerics::running_mean(cpo + e0, lp, count, nm1, dn);
    });
  } else {
    model::parallel_loop(acc.nthreads, nsnp, [&](int i, int) {
      const std::size_t base = static_cast<std::size_t>(i) * static_cast<std::size_t>(npop);
      for (int j = 0; j < npop; ++j) {
        const std::size_t e = base + static_cast<std::size_t>(j);
        const double p = pool ? static_cast<double>(yl[e]) / static_cast<double>(psize[j]) : p1[e];
        double l;
        const double u = loglik_term(y[e], nn[e], p, lc[e], l) ? std::exp(-l) : 1.0;
        terms[e] = l;
        run_mean(cpo[e], u, nm1, dn);
      }
    });
  }

  double sum = 0.0;
  const std::size_t total = acc.pop_layer();
  for (std::size_t e = 0; e < total; ++e) sum = sum + terms[e];
  run_mean(acc.mean_deviance, -2.0 * sum, nm1, dn);
}

// Step 2: per marker, pi, Pstd, XtX, the frequencies (and latent counts), and the
// contrasts. Markers go in blocks of kLanes: Pstd and XtX one marker per vector lane, the
// running means of the block's consecutive elements as one stretch.
void per_marker(Accumulators& acc, const model::ModelState& s, double nm1, double dn) {
  const model::RunConfig& cfg = *s.cfg;
  const int npop = s.npop, nsnp = s.nsnp, ncontrast = acc.ncontrast;
  constexpr int kL = model::kLanes;
  const bool pool = cfg.poolseq != 0, root_pool = cfg.root_pool != 0;
  const bool contrast = cfg.opt_contrast != 0 && ncontrast > 0;
  const std::size_t L = acc.pop_layer();
  const std::size_t NS = static_cast<std::size_t>(nsnp);
  const std::size_t NP = static_cast<std::size_t>(npop);
  const std::size_t CL = acc.contrast_layer();
  const double* inv_c = s.inv_c_mat.data();

  model::parallel_loop(acc.nthreads, model::blocks(nsnp), [&](int b, int t) {
    LaneWork& W = acc.lane_work[static_cast<std::size_t>(t)];
    const model::Block bk = model::block_of(b, nsnp);
    const std::size_t i0 = static_cast<std::size_t>(bk.i0);
    const int n = bk.n;
    const int count = n * npop;  // the block's (population, marker) elements, consecutive
    const std::size_t e0 = acc.ji(0, bk.i0);

    numerics::running_mean(acc.mean_pi.data() + i0, s.inits_pi.data() + i0, n, nm1, dn);
    numerics::running_mean_sq(acc.mean_pi.data() + NS + i0, s.inits_pi.data() + i0, n, nm1, dn);

    // Pstd: the markers' deviations decorrelated by Omega (inv_c_mat is the inverse of the
    // lower Cholesky factor), so XtX = x' Omega^-1 x is their sum of squares.
    double* x = W.x.data();
    double* z = W.z.data();
    for (int l = 0; l < kL; ++l) {
      const double* a = l < n ? s.alpha_col(bk.i0 + l) : nullptr;
      for (std::size_t j = 0; j < NP; ++j) x[j * kL + static_cast<std::size_t>(l)] = a ? a[j] : 0.0;
    }
    numerics::mat_vec_lanes(npop, inv_c, x, z);
    double xtx[kL];
    numerics::inner_lanes(npop, z, z, xtx);
    double* pstd = acc.dum_freq.data() + e0;
    for (int l = 0; l < n; ++l)
      for (std::size_t j = 0; j < NP; ++j) pstd[static_cast<std::size_t>(l) * NP + j] = z[j * kL + static_cast<std::size_t>(l)];
    numerics::running_mean(acc.mean_xtx.data() + i0, xtx, n, nm1, dn);
    numerics::running_mean_sq(acc.mean_xtx.data() + NS + i0, xtx, n, nm1, dn);

    double* v = W.x.data();  // free again: the block's values of one quantity
    if (pool) {
      for (int e = 0; e < count; ++e) v[e] = static_cast<double>(s.y_obs[e0 + static_cast<std::size_t>(e)]);
      numerics::running_mean(acc.mean_yij.data() + e0, v, count, nm1, dn);
      numerics::running_mean_sq(acc.mean_yij.data() + L + e0, v, count, nm1, dn);
    }
    const double* p = s.inits_pij.data() + e0;
    for (int e = 0; e < count; ++e) {
      double pc = p[e];
      if (pc > 1.0) pc = 1.0;
      if (pc < 0.0) pc = 0.0;
      v[e] = pc;
    }
    numerics::running_mean(acc.mean_pij.data() + e0, v, count, nm1, dn);
    numerics::running_mean_sq(acc.mean_pij.data() + L + e0, v, count, nm1, dn);
    numerics::running_mean(acc.mean_pij.data() + 2 * L + e0, pstd, count, nm1, dn);
    numerics::running_mean_sq(acc.mean_pij.data() + 3 * L + e0, pstd, count, nm1, dn);

    for (int l = 0; l < n; ++l) {
      const std::size_t ui = i0 + static_cast<std::size_t>(l);
      if (root_pool) {
        const double r = static_cast<double>(s.r_cnt[3 * ui]);
        run_mean(acc.mean_rooty[ui], r, nm1, dn);
        run_mean(acc.mean_rooty[NS + ui], r * r, nm1, dn);
      }
      if (contrast) {
        const double* zi = pstd + static_cast<std::size_t>(l) * NP;
        for (int c = 0; c < ncontrast; ++c) {
          const int* w = s.contrastes.data() + static_cast<std::size_t>(c) * NP;
          double sum = 0.0;
          for (int j = 0; j < npop; ++j) sum = sum + static_cast<double>(w[j]) * zi[j];
          const double cc = sum / s.contrast_sd[static_cast<std::size_t>(c)];
          const double c2 = cc * cc;
          const std::size_t e = acc.ci(c, static_cast<int>(ui));
          run_mean(acc.mean_contrast[e], c2, nm1, dn);
          run_mean(acc.mean_contrast[CL + e], c2 * c2, nm1, dn);
        }
      }
    }
  });
}

// Step 5: the covariate effects of the MCMC covariate mode, their hyperparameters and
// the predicted covariate values.
void covariate_effects(Accumulators& acc, const model::ModelState& s, double nm1, double dn) {
  const model::RunConfig& cfg = *s.cfg;
  const int nsnp = s.nsnp, ncov = acc.ncov, npop = s.npop;
  const std::size_t CL = acc.cov_layer();
  const std::size_t NC = static_cast<std::size_t>(ncov);
  if (cfg.opt_aux == 0) {
    for (int k = 0; k < ncov; ++k) {
      for (int i = 0; i < nsnp; ++i) {
        const std::size_t e = acc.ik(i, k);
        const double b = s.inits_beta_i[e];
        run_mean(acc.mean_beta_i[e], b, nm1, dn);
        run_mean(acc.mean_beta_i[CL + e], b * b, nm1, dn);
      }
      if (cfg.estim_tau_beta != 0) {
        const double t = s.inits_tau_beta[static_cast<std::size_t>(k)];
        run_mean(acc.mean_tau_beta[static_cast<std::size_t>(k)], t, nm1, dn);
        run_mean(acc.mean_tau_beta[NC + static_cast<std::size_t>(k)], t * t, nm1, dn);
      }
    }
  } else {
    for (int k = 0; k < ncov; ++k) {
      for (int i = 0; i < nsnp; ++i) {
        const std::size_t e = acc.ik(i, k);
        const double d = static_cast<double>(s.inits_delta[e]);
        const double b = d * s.inits_beta_i[e];
        run_mean(acc.mean_beta_i[e], b, nm1, dn);
        run_mean(acc.mean_beta_i[CL + e], b * b, nm1, dn);
        run_mean(acc.mean_delta_i[e], d, nm1, dn);
      }
      const double pd = s.init_pdelta[static_cast<std::size_t>(k)];
      run_mean(acc.mean_p_delta[static_cast<std::size_t>(k)], pd, nm1, dn);
      run_mean(acc.mean_p_delta[NC + static_cast<std::size_t>(k)], pd * pd, nm1, dn);
    }
  }
  if (cfg.opt_predcov != 0) {
    const std::size_t PL = static_cast<std::size_t>(npop) * NC;
    for (int k = 0; k < ncov; ++k) {
      for (int j = 0; j < npop; ++j) {
        const std::size_t e = static_cast<std::size_t>(j) + static_cast<std::size_t>(k) * npop;
        const double v = s.pheno_val[e];
        run_mean(acc.mean_phenoval[e], v, nm1, dn);
        run_mean(acc.mean_phenoval[PL + e], v * v, nm1, dn);
      }
    }
  }
}

// Step 6: correlations of each marker's standardised frequencies with each covariate and
// the importance-sampling Bayes factor and effect estimate over the grid of effect sizes.
// Markers go in blocks of kLanes, one marker per vector lane, each lane computed in its
// own marker's order of operations.
void importance_sampling(Accumulators& acc, const model::ModelState& s, double nm1, double dn) {
  const int npop = s.npop, nsnp = s.nsnp, ncov = acc.ncov, G = acc.nbetagrid;
  constexpr int kL = model::kLanes;
  const std::size_t CL = acc.cov_layer();
  const std::size_t NP = static_cast<std::size_t>(npop);
  const double* inv_c = s.inv_c_mat.data();
  const bool vector_math = model::use_vector_math(*s.cfg);

  // The covariates decorrelated by Omega, once per sample for all markers, and the ranks
  // of the covariates copied to every lane.
  for (int k = 0; k < ncov; ++k) {
    numerics::mat_vec(npop, inv_c, s.pheno_val.data() + static_cast<std::size_t>(k) * NP,
                      acc.dum_real_pop2.data() + static_cast<std::size_t>(k) * NP);
    const double* rank = s.pheno_rank.data() + static_cast<std::size_t>(k) * NP;
    double* lanes = acc.pheno_rank_lanes.data() + static_cast<std::size_t>(k) * NP * kL;
    for (std::size_t j = 0; j < NP; ++j)
      for (int l = 0; l < kL; ++l) lanes[j * kL + static_cast<std::size_t>(l)] = rank[j];
  }

  const double denom_bf = static_cast<double>(2 * G - 2);
  const double* hbs = acc.half_beta_sq.data();
  const double* mid = acc.beta_mid.data();

  model::parallel_loop(acc.nthreads, model::blocks(nsnp), [&](int b, int t) {
    IsWork& W = acc.is_work[static_cast<std::size_t>(t)];
    const model::Block bk = model::block_of(b, nsnp);
    // Each lane's Pstd vector, as formed by the per-marker step of this sample; lanes past
    // the block repeat its last marker.
    double* z = W.z_lanes.data();
    double sd[kL];
    bool nan = false;
    for (int l = 0; l < kL; ++l) {
      const int i = bk.i0 + std::min(l, bk.n - 1);
      const double* zi = acc.dum_freq.data() + acc.ji(0, i);
      for (std::size_t j = 0; j < NP; ++j) {
        z[j * kL + static_cast<std::size_t>(l)] = zi[j];
        nan = nan || zi[j] != zi[j];
      }
      const double pi = s.inits_pi[static_cast<std::size_t>(i)];
      sd[l] = std::sqrt(pi * (1.0 - pi));
    }
    double* ranks = W.ranks.data();
    numerics::rank_lanes(npop, z, ranks);
    if (nan) {
      // Ranks among NaNs are those of the sort.
      for (int l = 0; l < bk.n; ++l) {
        const double* zi = acc.dum_freq.data() + acc.ji(0, bk.i0 + l);
        double* r = W.rank_one.data();
        numerics::quickrankify(r, zi, npop, W.rank_work.data(), W.rank_iwork.data());
        for (std::size_t j = 0; j < NP; ++j) ranks[j * kL + static_cast<std::size_t>(l)] = r[j];
      }
    }
    double* w = W.dum_pheno_std.data();
    double* f = W.dum_vect_grid.data();
    double rp[kL], rs[kL], sw[kL], q[kL], bf[kL], beta_is[kL];

    for (int k = 0; k < ncov; ++k) {
      const double* cov = acc.dum_real_pop2.data() + static_cast<std::size_t>(k) * NP;
      for (std::size_t j = 0; j < NP; ++j)
        for (int l = 0; l < kL; ++l) w[j * kL + static_cast<std::size_t>(l)] = cov[j] / sd[l];

      numerics::pearson_lanes(npop, z, w, rp);
      numerics::pearson_lanes(npop, ranks, acc.pheno_rank_lanes.data() + static_cast<std::size_t>(k) * NP * kL, rs);
      // Likelihood ratio of effect beta_g against 0 for z = beta*w + standard noise.
      numerics::inner_lanes(npop, w, z, sw);
      numerics::inner_lanes(npop, w, w, q);
      // The trapezoid rule needs two grid points; a shorter grid gives no estimate.
      if (G >= 2) {
        numerics::grid_ratio_lanes(G, W.grid_is.data(), hbs, mid, denom_bf, sw, q, vector_math, f, bf, beta_is);
        // The covariate's column of the grid keeps -0.5*beta^2*q of the thread's last marker.
        double* quad = W.grid_is.data() + static_cast<std::size_t>(1 + k) * G;
        for (int g = 0; g < G; ++g) quad[g] = hbs[g] * q[bk.n - 1];
      } else {
        for (int l = 0; l < kL; ++l) bf[l] = beta_is[l] = std::numeric_limits<double>::quiet_NaN();
      }
      // The block's markers are consecutive in every layer: one stretch per quantity.
      const std::size_t e = acc.ik(bk.i0, k);
      const int n = bk.n;
      double* rho = acc.mean_rho_coef.data() + e;
      double* isbf = acc.mean_isbf.data() + e;
      numerics::running_mean(rho, rp, n, nm1, dn);
      numerics::running_mean_sq(rho + CL, rp, n, nm1, dn);
      numerics::running_mean(rho + 2 * CL, rs, n, nm1, dn);
      numerics::running_mean_sq(rho + 3 * CL, rs, n, nm1, dn);
      numerics::running_mean(isbf, bf, n, nm1, dn);
      numerics::running_mean_sq(isbf + CL, bf, n, nm1, dn);
      numerics::running_mean(isbf + 2 * CL, beta_is, n, nm1, dn);
      numerics::running_mean_sq(isbf + 3 * CL, beta_is, n, nm1, dn);
    }
  });
}

}  // namespace

void start_accumulators(Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  acc = Accumulators{};
  acc.nsnp = s.nsnp;
  acc.npop = s.npop;
  acc.ncov = s.ncov;
  acc.ncontrast = cfg.opt_contrast != 0 ? cfg.ncontrast : 0;
  acc.nbetagrid = cfg.nbetagrid;
  acc.nthreads = s.nthreads > 0 ? s.nthreads : 1;

  const std::size_t NS = static_cast<std::size_t>(s.nsnp);
  const std::size_t PL = acc.pop_layer();
  const std::size_t MM = static_cast<std::size_t>(s.npop) * static_cast<std::size_t>(s.npop);
  const std::size_t NC = static_cast<std::size_t>(s.ncov);
  const std::size_t CL = acc.cov_layer();

  zero(acc.mean_pi, 2 * NS);
  zero(acc.mean_xtx, 3 * NS);
  zero(acc.mean_pij, 4 * PL);
  if (cfg.poolseq != 0) zero(acc.mean_yij, 2 * PL);
  if (cfg.root_pool != 0) zero(acc.mean_rooty, 2 * NS);
  zero(acc.mean_lda, 2 * MM);
  zero(acc.mean_omega, 2 * MM);
  if (cfg.indseq == 0) {
    zero(acc.cpo, PL);
    zero(acc.dev_terms, PL);
  }
  zero(acc.dum_freq, PL);
  // Every thread's work space is its own allocation (model::for_each_thread).
  acc.lane_work.resize(static_cast<std::size_t>(acc.nthreads));
  model::for_each_thread(acc.nthreads, [&](int t) {
    LaneWork& W = acc.lane_work[static_cast<std::size_t>(t)];
    zero(W.x, static_cast<std::size_t>(s.npop) * model::kLanes);
    zero(W.z, static_cast<std::size_t>(s.npop) * model::kLanes);
  });

  if (acc.ncontrast > 0) zero(acc.mean_contrast, 3 * acc.contrast_layer());

  if (cfg.opt_pheno != 0) {
    zero(acc.mean_beta_i, 2 * CL);
    zero(acc.mean_tau_beta, 2 * NC);
    if (cfg.opt_aux != 0) {
      zero(acc.mean_delta_i, CL);
      zero(acc.mean_p_delta, 2 * NC);
    }
    if (cfg.opt_predcov != 0) zero(acc.mean_phenoval, 2 * static_cast<std::size_t>(s.npop) * NC);
  }

  if (cfg.opt_reg != 0) {
    const int G = cfg.nbetagrid;
    const std::size_t UG = static_cast<std::size_t>(G > 0 ? G : 0);
    zero(acc.mean_rho_coef, 4 * CL);
    zero(acc.mean_isbf, 4 * CL);
    zero(acc.dum_real_pop2, static_cast<std::size_t>(s.npop) * NC);
    constexpr std::size_t kL = model::kLanes;
    const std::size_t NPL = static_cast<std::size_t>(s.npop) * kL;
    zero(acc.pheno_rank_lanes, NPL * NC);
    acc.is_work.resize(static_cast<std::size_t>(acc.nthreads));
    const double h = G >= 2 ? (cfg.max_beta - cfg.min_beta) / static_cast<double>(G - 1) : 0.0;
    model::for_each_thread(acc.nthreads, [&](int t) {
      IsWork& W = acc.is_work[static_cast<std::size_t>(t)];
      zero(W.grid_is, UG * (1 + NC));
      zero(W.dum_vect_grid, G > 0 ? static_cast<std::size_t>(numerics::grid_ratio_scratch_rows(G)) * kL : 0);
      zero(W.dum_pheno_std, NPL);
      zero(W.z_lanes, NPL);
      zero(W.ranks, NPL);
      zero(W.rank_one, static_cast<std::size_t>(s.npop));
      zero(W.rank_work, static_cast<std::size_t>(s.npop));
      W.rank_iwork.assign(static_cast<std::size_t>(s.npop), 0);
      if (G > 0) {
        W.grid_is[0] = cfg.min_beta;
        for (int g = 1; g < G; ++g) W.grid_is[static_cast<std::size_t>(g)] = W.grid_is[static_cast<std::size_t>(g - 1)] + h;
      }
    });
    // Fixed functions of the grid, formed once: -0.5*beta^2 and the interval midpoints.
    const std::vector<double>& beta = acc.is_work[0].grid_is;
    acc.half_beta_sq.resize(UG);
    for (std::size_t g = 0; g < UG; ++g) acc.half_beta_sq[g] = -0.5 * (beta[g] * beta[g]);
    acc.beta_mid.resize(UG > 0 ? UG - 1 : 0);
    for (std::size_t g = 0; g + 1 < UG; ++g) acc.beta_mid[g] = 0.5 * (beta[g] + beta[g + 1]);
  }
}

double deviance(const int* y, const int* n, const double* p, const double* lc, int npop, int nsnp) {
  double sum = 0.0;
  for (int i = 0; i < nsnp; ++i) {
    const std::size_t base = static_cast<std::size_t>(i) * static_cast<std::size_t>(npop);
    for (int j = 0; j < npop; ++j) {
      const std::size_t e = base + static_cast<std::size_t>(j);
      double l;
      loglik_term(y[e], n[e], p[e], lc[e], l);
      sum = sum + l;
    }
  }
  return -2.0 * sum;
}

void void_update_summary(Accumulators& acc, const model::ModelState& s, int n) {
  const model::RunConfig& cfg = *s.cfg;
  const double nm1 = static_cast<double>(n - 1), dn = static_cast<double>(n);

  if (cfg.indseq == 0) deviance_and_cpo(acc, s, nm1, dn);

  per_marker(acc, s, nm1, dn);

  if (cfg.estim_pibeta != 0) {
    const double a = s.beta_pi_params[0], b = s.beta_pi_params[1];
    run_mean(acc.mean_beta_pi[0], a, nm1, dn);
    run_mean(acc.mean_beta_pi[1], a * a, nm1, dn);
    run_mean(acc.mean_beta_pi[2], b, nm1, dn);
    run_mean(acc.mean_beta_pi[3], b * b, nm1, dn);
  }

  const std::size_t MM = static_cast<std::size_t>(s.npop) * static_cast<std::size_t>(s.npop);
  for (std::size_t e = 0; e < MM; ++e) {
    const double l = s.inits_lda[e], o = s.omega_mat[e];
    run_mean(acc.mean_lda[e], l, nm1, dn);
    run_mean(acc.mean_lda[MM + e], l * l, nm1, dn);
    run_mean(acc.mean_omega[e], o, nm1, dn);
    run_mean(acc.mean_omega[MM + e], o * o, nm1, dn);
  }

  if (cfg.opt_pheno != 0) covariate_effects(acc, s, nm1, dn);

  if (cfg.opt_reg != 0) importance_sampling(acc, s, nm1, dn);
}

}  // namespace korvane::output
