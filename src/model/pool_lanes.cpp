#include "model/pool_lanes.hpp"

// The lane helpers below are always inlined into functions built for their instruction
// set, so no vector crosses a call: the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cmath>
#include <cstring>

#include "base/simd.hpp"

#include "model/kernels.hpp"
#include "numerics/variates.hpp"
#include "numerics/vector_kernels.hpp"

namespace korvane::model {

using rng::mt_genrand_double3;

namespace {

// Whether numerics::log_many gives std::log's bits: at the scalar level it is std::log.
inline bool logs_are_exact() { return base::simd_level() == base::SimdLevel::scalar; }

}  // namespace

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
  int* pop = w.lane_int.data() + 2 * kLanes * J;  // the moves' populations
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
        pop[moves] = j;
        at[moves++] = k;
      }
    }
  // The log ratios of the moves, then the decisions: on the exact path the vector
  // logarithms of the uniforms decide wherever they can (the ratios hold no approximate
  // logarithm, so an infinite ratio decides alone), std::log's the rest.
  double* lu = w.lane_y.data();
  double* r = w.lane_vecs.data();
  numerics::log_many(u, lu, moves);
  const bool as_they_are = vector_math || logs_are_exact();
  for (int m = 0; m < moves; ++m) {
    const int k = at[m];
    // ln p and ln(1 - p) of the frequency limited to [0, 1], from those kept with it.
    const double p = b.p[k];
    const double lp = p > 1.0 ? 0.0 : p < 0.0 ? -HUGE_VAL : b.lp[k];
    const double l1p = p > 1.0 ? -HUGE_VAL : p < 0.0 ? 0.0 : b.l1p[k];
    r[m] = y_log_ratio(b.tables[pop[m]], b.y[k], yn[m], b.y_reads[k], b.n_reads[k], lp, l1p);
  }
  for (int m = 0; m < moves; ++m) {
    const int k = at[m];
    bool yes = !(lu[m] > r[m]);
    if (!as_they_are) {
      const double margin = kLogSlack * -lu[m];
      yes = lu[m] < r[m] - margin;
      if (!yes && !(lu[m] > r[m] + margin)) yes = !(std::log(u[m]) > r[m]);
    }
    b.y[k] = yes ? yn[m] : b.y[k];
    b.acc_y[k] += yes ? 1.0 : 0.0;
  }
}

namespace {

// The log ratios of the joint moves of one population of a block, one marker per lane
// (lanes without a move hold harmless values): the arithmetic of pij_y_log_ratio, each
// lane in its order of operations, the branches of the binomial term taken as selects.
struct JointLanes {
  double n[kLanes], v[kLanes];  // pool size; conditional variance of the deviation
  double a[kLanes], g[kLanes], pn[kLanes], yn[kLanes], y[kLanes], p[kLanes], lp[kLanes], l1p[kLanes];
  double lpn[kLanes], l1pn[kLanes], pi[kLanes], mu[kLanes], s[kLanes], r1[kLanes], r0[kLanes];
  double an[kLanes], r[kLanes], size[kLanes];  // out
};

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

template <class V>
[[gnu::always_inline]] inline V at_lane(const double* x, int o) {
  V v;
  std::memcpy(&v, x + o, sizeof(V));
  return v;
}
template <class V>
[[gnu::always_inline]] inline void to_lane(double* x, int o, V v) {
  std::memcpy(x + o, &v, sizeof(V));
}
template <class V>
[[gnu::always_inline]] inline V magnitude(V x) {
  return x < 0.0 ? -x : x;
}

template <class V>
[[gnu::always_inline]] inline V binomial_lane(V y, V n, V p, V lp, V l1p) {
  const V zero = y - y;  // y is a count: finite
  const V all = p >= 1.0 ? zero : y * lp;
  const V some = y * lp + (n - y) * l1p;
  const V none = p <= 0.0 ? zero : n * l1p;
  return y == n ? all : (y > 0.0 ? some : none);
}

// Lanes o .. o + (width of V) - 1.
template <class V>
[[gnu::always_inline]] inline void joint_ratio_body(JointLanes& q, int o) {
  const V a = at_lane<V>(q.a, o), n = at_lane<V>(q.n, o), v = at_lane<V>(q.v, o);
  const V m = a - at_lane<V>(q.g, o) * v;
  const V pn = at_lane<V>(q.pn, o);
  const V an = (pn - at_lane<V>(q.pi, o) - at_lane<V>(q.mu, o)) / at_lane<V>(q.s, o);
  const V prior = ((a - m) * (a - m) - (an - m) * (an - m)) * 0.5 / v;
  const V b1 = binomial_lane<V>(at_lane<V>(q.yn, o), n, pn, at_lane<V>(q.lpn, o), at_lane<V>(q.l1pn, o));
  const V b0 = binomial_lane<V>(at_lane<V>(q.y, o), n, at_lane<V>(q.p, o), at_lane<V>(q.lp, o), at_lane<V>(q.l1p, o));
  const V r1 = at_lane<V>(q.r1, o), r0 = at_lane<V>(q.r0, o);
  to_lane<V>(q.an, o, an);
  to_lane<V>(q.r, o, prior + (b1 - b0) + (r1 - r0));
  to_lane<V>(q.size, o, magnitude(prior) + magnitude(b1) + magnitude(b0) + magnitude(r1) + magnitude(r0));
}

__attribute__((target("avx512f"))) void joint_ratio_avx512(JointLanes& q) { joint_ratio_body<v8d>(q, 0); }
__attribute__((target("avx2"))) void joint_ratio_avx2(JointLanes& q) {
  joint_ratio_body<v4d>(q, 0);
  joint_ratio_body<v4d>(q, 4);
}
// The plain x86-64 level: two lanes at a time in SSE2 registers.
void joint_ratio_plain(JointLanes& q) {
  for (int o = 0; o < kLanes; o += 2) joint_ratio_body<v2d>(q, o);
}

void joint_ratio(JointLanes& q) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: joint_ratio_avx512(q); return;
    case base::SimdLevel::avx2: joint_ratio_avx2(q); return;
    case base::SimdLevel::scalar: break;
  }
  joint_ratio_plain(q);
}

}  // namespace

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
  const bool as_they_are = vector_math || logs_are_exact();
  // The deviations lane by lane: population j of marker l at X[j*kLanes + l].
  double* X = w.lane_x.data();
  for (int l = 0; l < kLanes; ++l)
    for (std::size_t j = 0; j < uJ; ++j) X[j * kLanes + static_cast<std::size_t>(l)] = l < b.n ? b.a[l * uJ + j] : 0.0;
  JointLanes q;
  bool moved[kLanes] = {};
  int* accepted = yn + kLanes * J;  // the entries whose logarithms are still to be taken
  int naccepted = 0;
  for (int l = 0; l < kLanes; ++l) {
    q.pi[l] = l < b.n ? b.pi[l] : 0.5;
    q.s[l] = std::sqrt(q.pi[l] * (1.0 - q.pi[l]));
  }
  for (int j = 0; j < J; ++j) {
    const PoolTable& t = b.tables[j];
    const double* col = lda + static_cast<std::size_t>(j) * uJ;
    double* a = X + static_cast<std::size_t>(j) * kLanes;  // population j of every lane
    numerics::dot_lanes(J, col, X, q.g);
    const double v = 1.0 / col[j];
    for (int l = 0; l < kLanes; ++l) {
      q.v[l] = v;
      q.n[l] = static_cast<double>(t.n);
    }
    bool any = false;
    for (int l = 0; l < kLanes; ++l) {
      const int k = l * J + j;
      q.a[l] = a[l];
      if (l >= b.n || at[k] < 0) {
        q.pn[l] = q.p[l] = 0.5;
        q.yn[l] = q.y[l] = q.lp[l] = q.l1p[l] = q.lpn[l] = q.l1pn[l] = q.mu[l] = q.r1[l] = q.r0[l] = 0.0;
        continue;
      }
      any = true;
      const double* L = lg + 3 * at[k];
      const double yr = static_cast<double>(b.y_reads[k]), nr = static_cast<double>(b.n_reads[k] - b.y_reads[k]);
      q.pn[l] = pn[k];
      q.yn[l] = static_cast<double>(yn[k]);
      q.y[l] = static_cast<double>(b.y[k]);
      q.p[l] = b.p[k];
      q.lp[l] = b.lp[k];
      q.l1p[l] = b.l1p[k];
      q.lpn[l] = L[0];
      q.l1pn[l] = L[1];
      q.mu[l] = b.mu[static_cast<std::size_t>(l) * b.mu_stride + static_cast<std::size_t>(j)];
      q.r1[l] = pool_loglike(t, yn[k], yr, nr);
      q.r0[l] = pool_loglike(t, b.y[k], yr, nr);
    }
    if (!any) continue;
    joint_ratio(q);
    for (int l = 0; l < b.n; ++l) {
      const int k = l * J + j;
      if (at[k] < 0) continue;
      const double* L = lg + 3 * at[k];
      // With vector math (or where log_many is std::log) the logarithms are taken as they
      // are; otherwise they decide where they can, and std::log's decide the rest.
      const int d = as_they_are ? (L[2] <= q.r[l] ? 1 : 0) : numerics::log_le_decided(L[2], q.r[l], q.size[l]);
      if (d < 0) {
        const double exact[3] = {std::log(pn[k]), std::log(1.0 - pn[k]), std::log(u[at[k]])};
        const int acc = pij_y_finish(b.y[k], b.p[k], a[l], b.lp[k], b.l1p[k], t, b.y_reads[k], b.n_reads[k], b.pi[l],
                                     q.mu[l], q.s[l], q.a[l] - q.g[l] * v, v, pn[k], yn[k], exact);
        b.acc_pijy[k] += static_cast<double>(acc);
        moved[l] = moved[l] || acc != 0;
        continue;
      }
      // As pij_y_finish writes; on the exact path the logarithms the state keeps are
      // std::log's, taken for the accepted moves once the block is decided.
      const bool yes = d == 1;
      b.y[k] = yes ? yn[k] : b.y[k];
      b.p[k] = yes ? pn[k] : b.p[k];
      a[l] = yes ? q.an[l] : a[l];
      b.lp[k] = yes ? L[0] : b.lp[k];
      b.l1p[k] = yes ? L[1] : b.l1p[k];
      b.acc_pijy[k] += yes ? 1.0 : 0.0;
      moved[l] = moved[l] || yes;
      accepted[naccepted] = k;
      naccepted += yes && !as_they_are;
    }
  }
  for (int m = 0; m < naccepted; ++m) {
    const int k = accepted[m];
    b.lp[k] = std::log(b.p[k]);
    b.l1p[k] = std::log(1.0 - b.p[k]);
  }
  for (int l = 0; l < b.n; ++l)
    if (moved[l])
      for (std::size_t j = 0; j < uJ; ++j) b.a[l * uJ + j] = X[j * kLanes + static_cast<std::size_t>(l)];
  if (qf == nullptr) return;
  double forms[kLanes];
  numerics::quad_form_lanes(J, lda, X, forms, w.lane_y.data());
  for (int l = 0; l < b.n; ++l)
    if (moved[l]) qf[l] = forms[l];
}

}  // namespace korvane::model
