#include "model/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "base/format.hpp"
#include "base/simd.hpp"
#include "model/blocks.hpp"
#include "model/covariates.hpp"
#include "model/kernels.hpp"
#include "model/parallel.hpp"
#include "model/pool_lanes.hpp"
#include "numerics/exact_math.hpp"
#include "numerics/matrix.hpp"
#include "numerics/vector_kernels.hpp"
#include "numerics/variates.hpp"
#include "numerics/wishart.hpp"

namespace korvane::model {
namespace {

using rng::mt_genrand_double3;

// A binomial draw below zero cannot come from a sound generator; it is kept as drawn and
// shown on the screen (marker, population, new count, missing flag, frequency, pool size,
// drawn value) so that the run can be inspected afterwards.
void report_negative_count(int i, int j, int drawn, double p, int P) {
  using base::free_num;
  const std::string line =
      base::free_record({free_num(static_cast<long long>(i) + 1), free_num(static_cast<long long>(j) + 1),
                           free_num(static_cast<long long>(drawn)), "T", free_num(p),
                           free_num(static_cast<long long>(P)), free_num(static_cast<long long>(drawn))});
  base::put_line(std::cout, line);
}

// Latent pool counts: a missing count is redrawn from its binomial prior (and counts as
// accepted), an observed one moves by update_y.
void sweep_pool_counts(ModelState& s, Stage at) {
  const bool vector_math = use_vector_math(*s.cfg);
  for_blocks(s, at, [&](int b, int t) {
    pool_counts_block((*s.mts)[static_cast<std::size_t>(t)], pool_block(s, block_of(b, s.nsnp)),
                      s.scratch[static_cast<std::size_t>(t)], vector_math, report_negative_count);
  });
}

void sweep_root_counts(ModelState& s, Stage at) {
  const int R = s.cfg->rootpoolsize;
  for_blocks(s, at, [&](int b, int t) {
    rng::mt_state& st = (*s.mts)[static_cast<std::size_t>(t)];
    const Block bk = block_of(b, s.nsnp);
    for (int i = bk.i0; i < bk.i0 + bk.n; ++i) {
      const std::size_t ui = static_cast<std::size_t>(i);
      if (s.root_missing[ui]) continue;
      int c = s.r_cnt[3 * ui];
      const int acc = update_y(st, c, s.root_table, s.r_reads[3 * ui], s.r_reads[3 * ui + 2], s.rootyminmax[2 * ui],
                               s.rootyminmax[2 * ui + 1], s.inits_pi[ui], s.delta_rooty[ui]);
      s.acc_rooty[ui] += static_cast<double>(acc);
      s.r_cnt[3 * ui] = c;
      s.r_cnt[3 * ui + 1] = R - c;
    }
  });
}

void sweep_frequencies_coop(ModelState& s, Stage at) {
  const int J = s.npop, I = s.nsnp;
  const std::size_t layer = s.layer();
  const bool vector_math = use_vector_math(*s.cfg);
  // Without vector logarithms (the plain x86-64 level) every decision takes the scalar ones.
  const bool scalar_logs = !vector_math && base::simd_level() == base::SimdLevel::scalar;
  // The logarithms kept with the frequencies serve this update's ratios, whose decisions
  // on the exact path hold to a margin far wider than the vector logarithm's last bits
  // and otherwise are taken again from std::log's (recomputed from the frequencies): so
  // the vector ones are kept, unless the pool moves read them as they stand.
  const bool exact_kept = !vector_math && s.cfg->poolseq;
  const auto exact_logs = [J](const MarkerFreqs& m) {
    for (int j = 0; j < J; ++j) {
      m.lp[j] = std::log(m.p[j]);
      m.l1p[j] = std::log(1.0 - m.p[j]);
    }
  };
  for_blocks(s, at, [&](int b, int t) {
    rng::mt_state& st = (*s.mts)[static_cast<std::size_t>(t)];
    ThreadScratch& w = s.scratch[static_cast<std::size_t>(t)];
    const Block bk = block_of(b, I);
    const auto marker = [&](int l) {
      const std::size_t c = s.ji(0, bk.i0 + l);
      return MarkerFreqs{s.y_obs.data() + c,   s.n_obs.data() + c,           s.inits_pij.data() + c,
                         s.inits_pij.data() + layer + c, s.log_pij.data() + c, s.log_pij.data() + layer + c};
    };
    const auto scratch = [&](int l) {
      return VectScratch{lane_vec(w, J, l, 0), lane_vec(w, J, l, 1), lane_vec(w, J, l, 2), w.v4.data(),
                         lane_vec(w, J, l, 3), w.lane_known.data() + static_cast<std::size_t>(l) * J};
    };
    bool ok[kLanes];
    double u[kLanes], qf_old[kLanes], qf_new[kLanes];
    for (int l = 0; l < bk.n; ++l) {
      const std::size_t i = static_cast<std::size_t>(bk.i0 + l);
      ok[l] = alpha_vect_propose(st, J, marker(l), s.inits_pi[i], s.mu_col(bk.i0 + l), s.delta_pij[i],
                                 s.c_mat.data(), scratch(l), u[l], vector_math);
    }
    const double* lda = s.inits_lda.data();
    block_quad_forms(w, J, lda, bk, [&](int l) { return s.alpha_col(bk.i0 + l); }, nullptr, qf_old, vector_math);
    block_quad_forms(w, J, lda, bk, [&](int l) { return lane_vec(w, J, l, 2); }, ok, qf_new, vector_math);
    if (scalar_logs) {
      for (int l = 0; l < bk.n; ++l) {
        const std::size_t i = static_cast<std::size_t>(bk.i0 + l);
        int acc = 0;
        if (ok[l])
          acc = alpha_vect_finish(J, marker(l), qf_old[l], qf_new[l], u[l], scratch(l), s.qf_alpha[i], false);
        else
          s.qf_alpha[i] = qf_old[l];
        s.acc_pij[i] += static_cast<double>(acc);
      }
      return;
    }
    // The proposals in the support; the vector logarithms of their acceptance uniforms, of
    // their frequencies and of one minus them, and their ratios, the markers side by side.
    int lane[kLanes], nk = 0;
    double lu[kLanes], r[kLanes], mag[kLanes];
    for (int l = 0; l < bk.n; ++l) {
      if (!ok[l]) {
        s.qf_alpha[static_cast<std::size_t>(bk.i0 + l)] = qf_old[l];
        continue;
      }
      lu[nk] = u[l];
      lane[nk++] = l;
    }
    numerics::log_many(lu, lu, nk);
    for (int k = 0; k < nk; ++k) {
      const int l = lane[k];
      r[l] = 0.5 * (qf_old[l] - qf_new[l]);
      // The exact path's margin; -vectormath decides on r alone.
      if (!vector_math) mag[l] = 0.5 * (std::fabs(qf_old[l]) + std::fabs(qf_new[l])) + std::fabs(lu[k]);
    }
    const std::size_t uJ = static_cast<std::size_t>(J);
    double* LP = w.lane_x.data();   // ln p' of marker l's proposal at l*J
    double* L1P = w.lane_y.data();  // ln(1 - p')
    const std::size_t c0 = s.ji(0, bk.i0);
    numerics::count_log_ratios(J, nk, lane, s.y_obs.data() + c0, s.n_obs.data() + c0, s.inits_pij.data() + c0,
                               s.log_pij.data() + c0, s.log_pij.data() + layer + c0, uJ, lane_vec(w, J, 0, 1),
                               static_cast<std::size_t>(kLaneVecs) * uJ, LP, L1P, r, vector_math ? nullptr : mag);
    for (int k = 0; k < nk; ++k) {
      const int l = lane[k];
      const std::size_t i = static_cast<std::size_t>(bk.i0 + l);
      const VectScratch sc = scratch(l);
      const MarkerFreqs m = marker(l);
      int acc;
      if (vector_math) {
        acc = lu[k] <= r[l] ? 1 : 0;
      } else {
        // The scalar logarithms differ from these in their last bits at most: a margin
        // far wider than that settles the decision as they would; otherwise they decide.
        const double d = r[l] - lu[k], slack = kLogSlack * mag[l];
        acc = d > slack ? 1 : d < -slack ? 0 : -1;
        if (acc < 0) {
          // The kept logarithms may be the vector ones: the scalar decision takes std::log's.
          if (!exact_kept) exact_logs(m);
          s.acc_pij[i] += static_cast<double>(
              alpha_vect_finish(J, m, qf_old[l], qf_new[l], u[l], sc, s.qf_alpha[i], false));
          continue;
        }
      }
      if (acc) {
        for (int j = 0; j < J; ++j) {
          m.p[j] = sc.pp[j];
          m.a[j] = sc.ap[j];
        }
        if (!exact_kept) {
          const double* lp = LP + static_cast<std::size_t>(l) * uJ;
          const double* l1p = L1P + static_cast<std::size_t>(l) * uJ;
          for (int j = 0; j < J; ++j) {
            m.lp[j] = lp[j];
            m.l1p[j] = l1p[j];
          }
        } else {
          // std::log's bits, several at a time.
          numerics::log_exact(sc.pp, m.lp, J);
          for (int j = 0; j < J; ++j) m.l1p[j] = 1.0 - sc.pp[j];
          numerics::log_exact(m.l1p, m.l1p, J);
        }
      }
      s.qf_alpha[i] = acc ? qf_new[l] : qf_old[l];
      s.acc_pij[i] += static_cast<double>(acc);
    }
  });
}

// v[j], the variance of population j's deviation given the marker's other deviations:
// Omega_jj - Omega_j,o reg_j over the other populations o, summed in their order.
void conditional_variances(const ModelState& s, double* v) {
  const int J = s.npop;
  const std::size_t Jm = static_cast<std::size_t>(J - 1);
  for (int j = 0; j < J; ++j) {
    const int* o = s.omega_index_subpop.data() + Jm * static_cast<std::size_t>(j);
    const double* rg = s.reg_mat.data() + Jm * static_cast<std::size_t>(j);
    const double vj = s.omega_mat[s.mat(j, j)];
    double sub = 0.0;
    for (std::size_t m = 0; m < Jm; ++m) sub += s.omega_mat[s.mat(o[m], j)] * rg[m];
    v[j] = vj - sub;
  }
}

// Genotype likelihoods: the markers in blocks of kLanes, one marker per lane, each block
// taking its populations in order (a marker's update reads only its own populations, so
// every marker sees what population after population would). Every update draws two
// uniforms, so with one thread population j's draws are those 2*nsnp*j draws on: each
// population draws from its own copy of the stream set there. The variances v_j are in
// s.dum_real_pop (conditional_variances).
void sweep_frequencies_indseq(ModelState& s, Stage at) {
  const int J = s.npop, I = s.nsnp;
  const std::size_t layer = s.layer();
  const std::size_t Jm = static_cast<std::size_t>(J - 1);
  const bool vector_math = use_vector_math(*s.cfg);
  const bool one = s.nthreads <= 1;
  // v_j, the variance of population j's deviation given the others.
  const double* vj = s.dum_real_pop.data();
  std::vector<rng::mt_state>& pop_streams = s.scratch[0].pop_streams;
  if (one) {
    rng::mt_state& st0 = (*s.mts)[0];
    for (int j = 0; j < J; ++j) {
      pop_streams[static_cast<std::size_t>(j)] = st0;
      rng::mt_skip_double3(st0, 2 * static_cast<std::int64_t>(I));
    }
  }
  for_blocks(s, at, [&](int b, int t) {
    const Block bk = block_of(b, I);
    ThreadScratch& w = s.scratch[static_cast<std::size_t>(t)];
    // The block's deviations lane by lane, kept up to date population after population:
    // the conditional means m_ij of the block are formed together from them.
    double* X = w.lane_x.data();
    for (int l = 0; l < kLanes; ++l) {
      const double* a = l < bk.n ? s.alpha_col(bk.i0 + l) : nullptr;
      for (int j = 0; j < J; ++j) X[static_cast<std::size_t>(j) * kLanes + static_cast<std::size_t>(l)] = a ? a[j] : 0.0;
    }
    for (int j = 0; j < J; ++j) {
      const std::size_t uj = static_cast<std::size_t>(j);
      IndseqLanes k;
      numerics::weighted_rows_lanes(J - 1, X, s.omega_index_subpop.data() + Jm * uj, s.reg_mat.data() + Jm * uj, k.m);
      for (int l = 0; l < bk.n; ++l) {
        const int i = bk.i0 + l;
        const std::size_t ji = s.ji(j, i);
        k.a[l] = X[uj * kLanes + static_cast<std::size_t>(l)];
        k.like[l] = s.cur_freq_like[ji];
        k.pi[l] = s.inits_pi[static_cast<std::size_t>(i)];
        k.mu[l] = s.mu_col(i)[j];
        k.delta[l] = s.delta_pij[ji];
      }
      // The same population's likelihoods at the next block are on their way meanwhile.
      const int nj = s.ind.nind_par_pop[uj];
      if (bk.i0 + kLanes < I) {
        const char* next = reinterpret_cast<const char*>(s.ind.pl_block(bk.i0 + kLanes, j));
        for (int c = 0; c < 3 * kLanes * 8 * nj; c += 64) __builtin_prefetch(next + c);
      }
      rng::mt_state& st = one ? pop_streams[uj] : (*s.mts)[static_cast<std::size_t>(t)];
      update_alpha_indseq_lanes(st, bk.n, s.ind.pl_block(bk.i0, j), nj, vj[j], k, w.lane_ind.data(), vector_math);
      for (int l = 0; l < bk.n; ++l) {
        const std::size_t ji = s.ji(j, bk.i0 + l);
        if (k.acc[l]) {
          s.inits_pij[ji] = k.p[l];
          s.inits_pij[layer + ji] = k.a[l];
          X[uj * kLanes + static_cast<std::size_t>(l)] = k.a[l];
          s.cur_freq_like[ji] = k.like[l];
          s.log_pij[ji] = k.lp[l];
          s.log_pij[layer + ji] = k.l1p[l];
        }
        s.acc_pij[ji] += static_cast<double>(k.acc[l]);
      }
    }
  });
}

// One population at a time: population j's deviation given the marker's other
// deviations (conditional mean m_ij from reg_mat, variance v_j). The update of (j, i)
// reads marker i's columns only, so markers do not wait for one another: one thread
// takes the populations in turn, each over all markers in order (the chain's order of
// draws); several threads share the blocks of markers in one parallel loop and take each
// block's populations in turn, rather than meeting at the end of a loop per population.
// The variances v_j are in s.dum_real_pop (conditional_variances).
void sweep_frequencies_single(ModelState& s, Stage at) {
  const int J = s.npop, I = s.nsnp;
  const std::size_t layer = s.layer();
  const std::size_t Jm = static_cast<std::size_t>(J - 1);
  const double* v = s.dum_real_pop.data();
  // Population j at the markers of block bk, in marker order.
  const auto population_block = [&](int j, const Block& bk, rng::mt_state& st) {
    const int* o = s.omega_index_subpop.data() + Jm * static_cast<std::size_t>(j);
    const double* rg = s.reg_mat.data() + Jm * static_cast<std::size_t>(j);
    for (int i = bk.i0; i < bk.i0 + bk.n; ++i) {
      const double* a = s.alpha_col(i);
      double mij = 0.0;
      for (std::size_t m = 0; m < Jm; ++m) mij += a[o[m]] * rg[m];
      const std::size_t ji = s.ji(j, i);
      const double pi = s.inits_pi[static_cast<std::size_t>(i)];
      const double mu = s.mu_col(i)[j];
      const int acc = update_alpha(st, s.y_obs[ji], s.n_obs[ji], s.inits_pij[ji], s.inits_pij[layer + ji],
                                   s.log_pij[ji], s.log_pij[layer + ji], pi, mu, mij, v[j], s.delta_pij[ji]);
      s.acc_pij[ji] += static_cast<double>(acc);
    }
  };
  if (s.nthreads <= 1) {
    rng::mt_state& st = (*s.mts)[0];
    for (int j = 0; j < J; ++j)
      for (int b = 0; b < blocks(I); ++b) population_block(j, block_of(b, I), st);
    return;
  }
  for_blocks(s, at, [&](int b, int t) {
    rng::mt_state& st = (*s.mts)[static_cast<std::size_t>(t)];
    const Block bk = block_of(b, I);
    for (int j = 0; j < J; ++j) population_block(j, bk, st);
  });
}

// Pool mode: each population's frequency moves with its latent count (update_pij_y),
// the deviation's prior taken given the other populations of the marker as they stand.
// The pi update of this sweep reads alpha' lda alpha from the frequency update.
void sweep_pool_joint(ModelState& s, Stage at) {
  const bool keep_qf = s.cfg->up_alpha_coop != 0;
  const bool vector_math = use_vector_math(*s.cfg);
  for_blocks(s, at, [&](int b, int t) {
    const Block bk = block_of(b, s.nsnp);
    pool_joint_block((*s.mts)[static_cast<std::size_t>(t)], pool_block(s, bk), s.inits_lda.data(),
                     s.scratch[static_cast<std::size_t>(t)], vector_math,
                     keep_qf ? s.qf_alpha.data() + bk.i0 : nullptr);
  });
}

// Adds a a' (upper triangle) of the deviations of markers i0 .. i0+n-1, in marker order,
// to the thread's partial sums of the Omega update.
void add_outer_products(const ModelState& s, int i0, int n, double* mw) {
  numerics::outer_sums_add(s.npop, s.alpha_col(i0), static_cast<std::size_t>(s.npop), n, mw, use_vector_math(*s.cfg));
}

void zero_outer_products(ModelState& s) {
  for (auto& t : s.scratch) std::fill(t.wish.begin(), t.wish.end(), 0.0);
}

// With omega_sums, each block also adds its markers' final deviations to the thread's
// partial sums of the Omega update (zeroed before the sweep's first block), while they
// are at hand (the sums are those void_update_lda would form, in the same order on one
// thread).
void sweep_pi(ModelState& s, bool have_qf, bool omega_sums, Stage at) {
  const int J = s.npop, I = s.nsnp;
  const bool vector_math = use_vector_math(*s.cfg);
  for_blocks(s, at, [&](int b, int t) {
    rng::mt_state& st = (*s.mts)[static_cast<std::size_t>(t)];
    ThreadScratch& w = s.scratch[static_cast<std::size_t>(t)];
    const Block bk = block_of(b, I);
    const double* lda = s.inits_lda.data();
    // Every marker takes exactly two uniforms, so the block's are drawn first, in order.
    double u1[kLanes], u2[kLanes], pn[kLanes], wd[kLanes], wn[kLanes], qf[kLanes], qf_new[kLanes];
    for (int l = 0; l < bk.n; ++l) {
      u1[l] = mt_genrand_double3(st);
      u2[l] = mt_genrand_double3(st);
    }
    for (int l = 0; l < bk.n; ++l) {
      const int i = bk.i0 + l;
      const std::size_t ui = static_cast<std::size_t>(i);
      pn[l] = pi_propose(J, s.inits_pi[ui], s.pij_col(i), s.mu_col(i), s.delta_pi[ui], u1[l], lane_vec(w, J, l, 0),
                         wd[l], wn[l]);
    }
    if (have_qf) {
      for (int l = 0; l < bk.n; ++l) qf[l] = s.qf_alpha[static_cast<std::size_t>(bk.i0 + l)];
    } else {
      block_quad_forms(w, J, lda, bk, [&](int l) { return s.alpha_col(bk.i0 + l); }, nullptr, qf, vector_math);
    }
    block_quad_forms(w, J, lda, bk, [&](int l) { return lane_vec(w, J, l, 0); }, nullptr, qf_new, vector_math);
    // The five logarithms of each marker's decision, (ln pi', ln(1 - pi'), ln w, ln wn,
    // ln u) at logs[k*kLanes + l], for the block in one call: std::log's bits on the exact
    // path (so they decide and are kept as they stand), the vector library's with
    // -vectormath.
    double logs[5 * kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const bool in = l < bk.n;
      logs[l] = in ? pn[l] : 1.0;
      logs[kLanes + l] = in ? 1.0 - pn[l] : 1.0;
      logs[2 * kLanes + l] = in ? wd[l] : 1.0;
      logs[3 * kLanes + l] = in ? wn[l] : 1.0;
      logs[4 * kLanes + l] = in ? u2[l] : 1.0;
    }
    if (vector_math)
      numerics::log_many(logs, logs, 5 * kLanes);
    else
      numerics::log_exact(logs, logs, 5 * kLanes);
    for (int l = 0; l < bk.n; ++l) {
      const int i = bk.i0 + l;
      const std::size_t ui = static_cast<std::size_t>(i);
      const double lg[5] = {logs[l], logs[kLanes + l], logs[2 * kLanes + l], logs[3 * kLanes + l],
                            logs[4 * kLanes + l]};
      const int acc = pi_finish(J, s.inits_pi[ui], s.log_pi.data() + 2 * ui, s.alpha_col(i), s.beta_pi_params,
                                s.r_cnt[3 * ui], s.r_cnt[3 * ui + 1], pn[l], lg, qf[l], qf_new[l],
                                lane_vec(w, J, l, 0));
      s.acc_pi[ui] += static_cast<double>(acc);
    }
    if (omega_sums) add_outer_products(s, bk.i0, bk.n, w.wish.data());
  });
}

void sweep_pi_prior(ModelState& s) {
  rng::mt_state& st0 = (*s.mts)[0];
  if (s.cfg->up_pibetapar_slice) {
    slc_mubetapar(st0, s.beta_pi_params, s.nsnp, s.inits_pi.data());
    return;
  }
  double l1 = 0.0, l2 = 0.0;
  // The two sums side by side, each over the markers in order.
  for (int i = 0; i < s.nsnp; ++i) {
    l1 += s.log_pi[2 * static_cast<std::size_t>(i)];
    l2 += s.log_pi[2 * static_cast<std::size_t>(i) + 1];
  }
  int am = 0, ap = 0;
  update_beta_pi_params(st0, s.beta_pi_params, s.nsnp, l1, l2, s.beta_pi_lgamma, s.delta_pi_beta_mu,
                        s.delta_pi_beta_phi, am, ap);
  s.acc_b_mu += static_cast<double>(am);
  s.acc_b_phi += static_cast<double>(ap);
}

void sweep_nicholson(ModelState& s) {
  const int J = s.npop, I = s.nsnp;
  parallel_loop(s.nthreads, J, [&](int j, int t) {
    rng::mt_state& st = (*s.mts)[static_cast<std::size_t>(t)];
    double sum = 0.0;
    for (int i = 0; i < I; ++i) sum += s.alpha(j, i) * s.alpha(j, i);
    const std::size_t jj = s.mat(j, j);
    double c = s.omega_mat[jj];
    const int acc = update_nichc(st, I, c, sum, s.delta_nichc[static_cast<std::size_t>(j)]);
    s.acc_nichc[static_cast<std::size_t>(j)] += static_cast<double>(acc);
    s.omega_mat[jj] = c;
    s.inits_lda[jj] = 1.0 / c;
    s.c_mat[jj] = std::sqrt(c);
    s.inv_c_mat[jj] = 1.0 / std::sqrt(c);
  });
}

// Gibbs draw of the precision matrix: given the deviations, lda ~ Wishart with rho + nsnp
// degrees of freedom and scale (rho I + sum_i a_i a_i')^-1. The sum of outer products is
// formed in per-thread partial sums (upper triangle), which the pi update of the sweep
// has formed (sweep_pi with omega_sums), reduced here.
void void_update_lda(ModelState& s) {
  const int J = s.npop, I = s.nsnp;
  const std::size_t JJ = static_cast<std::size_t>(J) * static_cast<std::size_t>(J);
  double* w0 = s.scratch[0].wish.data();
  for (std::size_t t = 1; t < s.scratch.size(); ++t) {
    const double* wt = s.scratch[t].wish.data();
    for (std::size_t k = 0; k < JJ; ++k) w0[k] += wt[k];
  }
  for (int j = 0; j < J; ++j) w0[s.mat(j, j)] += static_cast<double>(s.cfg->rho);
  for (int l = 0; l < J; ++l)
    for (int j = 0; j < l; ++j) w0[s.mat(l, j)] = w0[s.mat(j, l)];
  double* scale = s.dum_scale.data();
  numerics::inv(scale, w0, J, s.matwork);
  numerics::wishart_sample(J, s.cfg->rho + I, scale, s.inits_lda.data(), (*s.mts)[0], s.matwork);
  numerics::inv(s.omega_mat.data(), s.inits_lda.data(), J, s.matwork);
  s.c_mat = s.omega_mat;
  numerics::chol(s.c_mat.data(), J);
  numerics::inv(s.inv_c_mat.data(), s.c_mat.data(), J, s.matwork);
  if (!s.cfg->up_alpha_coop) compute_reg_mat(s);
}

}  // namespace

void compute_reg_mat(ModelState& s) {
  const int J = s.npop;
  const int Jm = J - 1;
  const std::size_t n2 = static_cast<std::size_t>(Jm) * static_cast<std::size_t>(Jm);
  if (s.reg_m.size() < n2) s.reg_m.resize(n2);
  if (s.reg_minv.size() < n2) s.reg_minv.resize(n2);
  double* M = s.reg_m.data();
  double* Minv = s.reg_minv.data();
  for (int j = 0; j < J; ++j) {
    const int* o = s.omega_index_subpop.data() + static_cast<std::size_t>(Jm) * j;
    for (int c = 0; c < Jm; ++c)
      for (int r = 0; r < Jm; ++r) M[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * Jm] = s.omega_mat[s.mat(o[r], o[c])];
    numerics::inv(Minv, M, Jm, s.matwork);
    double* rg = s.reg_mat.data() + static_cast<std::size_t>(Jm) * j;
    for (int r = 0; r < Jm; ++r) {
      double sum = 0.0;
      for (int c = 0; c < Jm; ++c) sum += Minv[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * Jm] * s.omega_mat[s.mat(o[c], j)];
      rg[r] = sum;
    }
  }
}

// The per-marker stages of a sweep read and write their marker's own columns, besides
// what stays fixed until the last of them is done (Lambda and Omega, the pi prior, the
// covariates' values, precisions and inclusion probabilities). One thread takes the
// stages one after the other, each over all markers in order (the chain's order of
// draws); several threads take each block of markers through all its stages in one
// parallel loop, so that the sweep meets at one barrier and finds a block's columns in
// the cache from one stage to the next. Every marker goes through the same updates in
// the same order either way.
void void_mcmc_iter(ModelState& s) {
  const RunConfig& cfg = *s.cfg;
  // Nothing between the pi update and the Omega update moves a deviation.
  const bool omega_sums = cfg.estim_omega && !cfg.nich_prior;
  if (omega_sums) zero_outer_products(s);
  if (!cfg.up_alpha_coop) conditional_variances(s, s.dum_real_pop.data());
  // The covariates' effects and indicators join the loop where they can; in the
  // covariate modes Omega is given and stays fixed through the sweep.
  const bool covariate_stage = cfg.opt_pheno && s.nthreads > 1 && !cfg.estim_omega && covariate_blocks_apply(s);
  if (covariate_stage) prepare_covariate_blocks(s);
  const auto stages = [&](Stage at) {
    if (cfg.poolseq) sweep_pool_counts(s, at);
    if (cfg.root_pool) sweep_root_counts(s, at);
    if (cfg.up_alpha_coop)
      sweep_frequencies_coop(s, at);
    else if (cfg.indseq)
      sweep_frequencies_indseq(s, at);
    else
      sweep_frequencies_single(s, at);
    if (cfg.poolseq && cfg.pool_joint_move) sweep_pool_joint(s, at);
    sweep_pi(s, cfg.up_alpha_coop != 0, omega_sums, at);
    if (covariate_stage) {
      const Block bk = block_of(at.block, s.nsnp);
      covariate_blocks(s, bk, (*s.mts)[static_cast<std::size_t>(at.thread)],
                       s.scratch[static_cast<std::size_t>(at.thread)]);
    }
  };
  if (s.nthreads <= 1)
    stages(Stage{});
  else
    parallel_loop(s.nthreads, blocks(s.nsnp), [&](int b, int t) { stages(Stage{b, t}); });
  if (cfg.estim_pibeta) sweep_pi_prior(s);
  if (cfg.estim_omega) {
    if (cfg.nich_prior)
      sweep_nicholson(s);
    else
      void_update_lda(s);
  }
  // The covariate effects, indicators, their hyperparameters and the covariate
  // prediction of the MCMC covariate modes follow here.
  if (cfg.opt_pheno) sweep_covariates(s, covariate_stage);
}

}  // namespace korvane::model
