#include "model/pool_lanes.hpp"

#include <cmath>

#include "model/kernels.hpp"
#include "numerics/variates.hpp"
#include "numerics/vector_kernels.hpp"

namespace korvane::model {

using rng::mt_genrand_double3;

PoolBlock pool_block(ModelState& s, const Block& bk) {
  const std::size_t c = s.ji(0, bk.i0), layer = s.layer();
  PoolBlock b;
  b.i0 = bk.i0;
  b.J = s.npop;
  b.n = bk.n;
  b.y = s.y_obs.data() + c;
  b.p = s.inits_pij.data() + c;
  b.a = s.inits_pij.data() + layer + c;
  b.lp = s.log_pij.data() + c;
  b.l1p = s.log_pij.data() + layer + c;
  b.y_reads = s.y_reads.data() + c;
  b.n_reads = s.n_reads.data() + c;
  b.yminmax = s.yminmax.data() + 2 * c;
  b.missing = s.missing_data.data() + c;
  b.delta_y = s.delta_y.data() + c;
  b.acc_y = s.acc_y.data() + c;
  if (!s.delta_pijy.empty()) {
    b.delta_pijy = s.delta_pijy.data() + c;
    b.acc_pijy = s.acc_pijy.data() + c;
  }
  b.tables = s.pool_tables.data();
  b.pi = s.inits_pi.data() + bk.i0;
  b.mu = s.mu_col(bk.i0);
  b.mu_stride = s.sum_covariates.empty() ? 0 : static_cast<std::size_t>(s.npop);
  return b;
}

void pool_counts_block(rng::mt_state& st, const PoolBlock& b, ThreadScratch& w, bool vector_math,
                       NegativeCount on_negative) {
  const int J = b.J;
  // The moves that take an acceptance uniform, in stream order: entry, proposed count,
  // the uniform (then its logarithm).
  int* at = w.lane_int.data();
  int* yn = at + kLanes * J;
  double* u = w.lane_x.data();
  int moves = 0;
  for (int l = 0; l < b.n; ++l)
    for (int j = 0; j < J; ++j) {
      const int k = l * J + j;
      const int P = b.tables[j].n;
      if (b.missing[k]) {
        b.acc_y[k] += 1.0;
        const double p = b.p[k];
        if (p > 0.0 && p < 1.0) {
          const int drawn = numerics::random_binomial2(P, p, st);
          b.y[k] = drawn;
          if (drawn < 0) on_negative(b.i0 + l, j, drawn, p, P);
        } else if (p < 1e-16) {
          b.y[k] = 0;
        } else if (p > 0.9999) {
          b.y[k] = P;
        }
        continue;
      }
      if (y_propose(b.y[k], b.yminmax[2 * k], b.yminmax[2 * k + 1], b.delta_y[k], mt_genrand_double3(st), yn[moves])) {
        u[moves] = mt_genrand_double3(st);
        at[moves++] = k;
      }
    }
  // On the exact path the vector logarithms decide wherever they can, std::log the rest.
  double* lu = w.lane_y.data();
  numerics::log_many(u, lu, moves);
  for (int m = 0; m < moves; ++m) {
    const int k = at[m];
    // ln p and ln(1 - p) of the frequency limited to [0, 1], from those kept with it.
    const double p = b.p[k];
    const double lp = p > 1.0 ? 0.0 : p < 0.0 ? -HUGE_VAL : b.lp[k];
    const double l1p = p > 1.0 ? -HUGE_VAL : p < 0.0 ? 0.0 : b.l1p[k];
    const double r = y_log_ratio(b.tables[k % J], b.y[k], yn[m], b.y_reads[k], b.n_reads[k], lp, l1p);
    bool accept;
    if (vector_math) {
      accept = !(lu[m] > r);
    } else {
      // r holds no approximate logarithm: an infinite r decides alone.
      const int d = r == HUGE_VAL ? 1 : r == -HUGE_VAL ? 0 : numerics::log_le_decided(lu[m], r, 0.0);
      accept = d < 0 ? !(std::log(u[m]) > r) : d == 1;
    }
    if (!accept) continue;
    b.y[k] = yn[m];
    b.acc_y[k] += 1.0;
  }
}

void pool_joint_block(rng::mt_state& st, const PoolBlock& b, const double* lda, ThreadScratch& w, bool vector_math,
                      double* qf) {
  const int J = b.J;
  const std::size_t uJ = static_cast<std::size_t>(J);
  // Every entry's draws in stream order: the proposal (pn, yn) and, for a pair in the
  // support, its slot `at` among the moves whose (pn, 1 - pn, U) are then replaced by
  // their logarithms.
  double* pn = w.lane_vecs.data();
  double* lg = pn + kLanes * uJ;
  double* u = w.lane_y.data();  // the acceptance uniforms (until the quadratic forms)
  int* at = w.lane_int.data();
  int* yn = at + kLanes * J;
  int moves = 0;
  for (int l = 0; l < b.n; ++l)
    for (int j = 0; j < J; ++j) {
      const int k = l * J + j;
      const bool ok = pij_y_propose(b.y[k], b.p[k], b.tables[j].n, b.yminmax[2 * k], b.yminmax[2 * k + 1],
                                    b.delta_pijy[k], mt_genrand_double3(st), pn[k], yn[k]);
      if (!ok) {
        at[k] = -1;
        continue;
      }
      u[moves] = mt_genrand_double3(st);
      lg[3 * moves] = pn[k];
      lg[3 * moves + 1] = 1.0 - pn[k];
      lg[3 * moves + 2] = u[moves];
      at[k] = moves++;
    }
  // On the exact path the vector logarithms decide wherever they can, std::log the rest
  // and every logarithm the state keeps.
  numerics::log_many(lg, lg, 3 * moves);
  // The deviations lane by lane: population j of marker l at X[j*kLanes + l].
  double* X = w.lane_x.data();
  for (int l = 0; l < kLanes; ++l)
    for (std::size_t j = 0; j < uJ; ++j) X[j * kLanes + static_cast<std::size_t>(l)] = l < b.n ? b.a[l * uJ + j] : 0.0;
  double s[kLanes], g[kLanes];
  bool moved[kLanes] = {};
  for (int l = 0; l < b.n; ++l) s[l] = std::sqrt(b.pi[l] * (1.0 - b.pi[l]));
  for (int j = 0; j < J; ++j) {
    const double* col = lda + static_cast<std::size_t>(j) * uJ;
    numerics::dot_lanes(J, col, X, g);
    const double v = 1.0 / col[j];
    for (int l = 0; l < b.n; ++l) {
      const int k = l * J + j;
      if (at[k] < 0) continue;
      double& a = X[static_cast<std::size_t>(j) * kLanes + static_cast<std::size_t>(l)];
      const double m = a - g[l] * v;
      const double mu = b.mu[static_cast<std::size_t>(l) * b.mu_stride + static_cast<std::size_t>(j)];
      const double* L = lg + 3 * at[k];
      int acc;
      if (vector_math) {
        acc = pij_y_finish(b.y[k], b.p[k], a, b.lp[k], b.l1p[k], b.tables[j], b.y_reads[k], b.n_reads[k], b.pi[l], mu,
                           s[l], m, v, pn[k], yn[k], L);
      } else {
        double an = 0.0, size = 0.0;
        const double r = pij_y_log_ratio(b.y[k], b.p[k], a, b.lp[k], b.l1p[k], b.tables[j], b.y_reads[k],
                                         b.n_reads[k], b.pi[l], mu, s[l], m, v, pn[k], yn[k], L[0], L[1], an, size);
        const int d = numerics::log_le_decided(L[2], r, size);
        if (d < 0) {
          const double exact[3] = {std::log(pn[k]), std::log(1.0 - pn[k]), std::log(u[at[k]])};
          acc = pij_y_finish(b.y[k], b.p[k], a, b.lp[k], b.l1p[k], b.tables[j], b.y_reads[k], b.n_reads[k], b.pi[l],
                             mu, s[l], m, v, pn[k], yn[k], exact);
        } else {
          acc = d;
          if (acc != 0) {  // as pij_y_finish writes, with std::log's logarithms
            b.y[k] = yn[k];
            b.p[k] = pn[k];
            a = an;
            b.lp[k] = std::log(pn[k]);
            b.l1p[k] = std::log(1.0 - pn[k]);
          }
        }
      }
      if (acc == 0) continue;
      b.acc_pijy[k] += 1.0;
      moved[l] = true;
    }
  }
  for (int l = 0; l < b.n; ++l)
    if (moved[l])
      for (std::size_t j = 0; j < uJ; ++j) b.a[l * uJ + j] = X[j * kLanes + static_cast<std::size_t>(l)];
  if (qf == nullptr) return;
  double q[kLanes];
  numerics::quad_form_lanes(J, lda, X, q, w.lane_y.data());
  for (int l = 0; l < b.n; ++l)
    if (moved[l]) qf[l] = q[l];
}

}  // namespace korvane::model
