#include "model/pool_lanes.hpp"

// g++ 12 reports the deliberately undefined start values inside its own AVX-512
// intrinsics as "(may be) used uninitialized" (a false positive of its headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/simd.hpp"

#include "model/kernels.hpp"
#include "numerics/exact_math.hpp"
#include "numerics/lanes.hpp"
#include "numerics/variates.hpp"
#include "numerics/vector_kernels.hpp"

namespace korvane::model {

namespace {

using numerics::lanes::v2d;
using numerics::lanes::v4d;

template <class V>
[[gnu::always_inline]] inline V at_lane(const double* x, int o) {
  return numerics::lanes::load<V>(x + o);
}
template <class V>
[[gnu::always_inline]] inline void to_lane(double* x, int o, V v) {
  numerics::lanes::store<V>(x + o, v);
}
// Integral parts of values well inside +-2^51 (counts and their windows), exact: the
// nearest integer by adding and taking away 1.5 * 2^52, then stepped down or up.
template <class V>
[[gnu::always_inline]] inline V nearest_int(V x) {
  return (x + 6755399441055744.0) - 6755399441055744.0;
}
template <class V>
[[gnu::always_inline]] inline V floor_lane(V x) {
  const V r = nearest_int(x);
  return r > x ? r - 1.0 : r;
}
template <class V>
[[gnu::always_inline]] inline V ceil_lane(V x) {
  const V r = nearest_int(x);
  return r < x ? r + 1.0 : r;
}
template <class V>
[[gnu::always_inline]] inline V trunc_lane(V x) {
  return x < 0.0 ? ceil_lane(x) : floor_lane(x);
}

// The per-entry arrays of a block's joint moves in the thread's scratch (lane_pool): the
// entries k = l*J + j of the block's layout with kLanes more at the end, so that the
// lanes past the block's last entry read harmless values.
struct Entries {
  double *y, *ymin, *ymax, *d, *n, *p;  // in (as reals)
  double *yn, *ok, *pn, *u;             // out: proposal, whether a move (1 or 0), the acceptance uniform
  double *lpn, *l1pn, *lu, *lu_lane;    // ln pn, ln(1 - pn), ln U by entry; ln U lane by lane
  double *pi, *mu;                      // the marker's ancestral frequency, the covariate part
};

Entries entries(ThreadScratch& w, int J) {
  const std::size_t E = static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(J + 1);  // kLanes more
  double* x = w.lane_pool.data();
  Entries e;
  double** parts[] = {&e.y,  &e.ymin, &e.ymax, &e.d,  &e.n,       &e.p,  &e.yn, &e.ok,
                      &e.pn, &e.u,    &e.lpn,  &e.l1pn, &e.lu, &e.lu_lane, &e.pi, &e.mu};
  static_assert(sizeof(parts) / sizeof(parts[0]) == kPoolLaneVecs);
  for (double** q : parts) {
    *q = x;
    x += E;
  }
  return e;
}

// The block's entries copied as reals, the lanes past them filled with a count of 0 in
// a pool of 1 that cannot move. Array by array, through pointers that alias nothing else
// here, so that each copy is a plain loop the compiler vectorizes.
void copy_entries(const PoolBlock& b, const Entries& e) {
  const int J = b.J, N = b.n * J;
  const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(N);
  std::memcpy(e.d, b.delta_pijy, bytes);
  std::memcpy(e.p, b.p, bytes);
  {
    const int* __restrict by = b.y;
    const int* __restrict mm = b.yminmax;
    double* __restrict y = e.y;
    double* __restrict ymin = e.ymin;
    double* __restrict ymax = e.ymax;
    for (int k = 0; k < N; ++k) {
      y[k] = static_cast<double>(by[k]);
      ymin[k] = static_cast<double>(mm[2 * k]);
      ymax[k] = static_cast<double>(mm[2 * k + 1]);
    }
  }
  double* __restrict n = e.n;
  double* __restrict pi = e.pi;
  double* __restrict mu = e.mu;
  for (int j = 0; j < J; ++j) n[j] = static_cast<double>(b.tables[j].n);
  for (int l = 0; l < b.n; ++l) {
    const std::size_t k0 = static_cast<std::size_t>(l) * static_cast<std::size_t>(J);
    const double* __restrict ml = b.mu + static_cast<std::size_t>(l) * b.mu_stride;
    const double pl = b.pi[l];
    for (int j = 0; j < J; ++j) {
      const std::size_t k = k0 + static_cast<std::size_t>(j);
      n[k] = n[j];
      mu[k] = ml[j];
      pi[k] = pl;
    }
  }
  for (int k = N; k < N + kLanes; ++k) {
    e.y[k] = e.ymin[k] = e.ymax[k] = e.d[k] = e.mu[k] = 0.0;
    e.n[k] = 1.0;
    e.p[k] = e.pi[k] = 0.5;
  }
}

// pij_y_propose for entries k .. k + W - 1 (W the width of V), entry k + i with the
// uniform u1[i]: the proposed pair and whether it lies in the support.
template <class V>
[[gnu::always_inline]] inline void joint_propose_body(const Entries& e, int k, const double* u1) {
  const V y = at_lane<V>(e.y, k), p = at_lane<V>(e.p, k), n = at_lane<V>(e.n, k);
  const V zero = y - y, one = zero + 1.0;
  const V pn = p + at_lane<V>(e.d, k) * (at_lane<V>(u1, 0) - 0.5);
  const V cpn = pn < zero ? zero : (one < pn ? one : pn), cp = p < zero ? zero : (one < p ? one : p);
  const V shift = n * (cpn - cp);
  const V whole = trunc_lane(shift);
  const V f = shift - whole;
  const V yn = y + (whole + (f >= 0.5 ? one : (f <= -0.5 ? -one : zero)));
  const V at_0 = pn <= kMaxFreq ? one : zero;
  const V at_n = pn >= kMinFreq ? (n != 0.0 ? one : at_0) : zero;
  const V inner = pn >= 0.0 ? (pn <= 1.0 ? one : zero) : zero;
  const V support = yn == n ? at_n : (yn > 0.0 ? inner : at_0);
  const V in_range = yn >= at_lane<V>(e.ymin, k) ? (yn <= at_lane<V>(e.ymax, k) ? support : zero) : zero;
  to_lane<V>(e.yn, k, yn);
  to_lane<V>(e.pn, k, pn);
  to_lane<V>(e.ok, k, in_range);
}

__attribute__((target("avx2"))) void joint_propose_avx2(const Entries& e, int k, const double* u1) {
  joint_propose_body<v4d>(e, k, u1);
  joint_propose_body<v4d>(e, k + 4, u1 + 4);
}
// The plain x86-64 level: two lanes at a time in SSE2 registers.
void joint_propose_plain(const Entries& e, int k, const double* u1) {
  for (int i = 0; i < kLanes; i += 2) joint_propose_body<v2d>(e, k + i, u1 + i);
}
using ProposeLanes = void (*)(const Entries&, int, const double*);
ProposeLanes joint_propose_lanes() {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512:  // (GCC forms these selects lane by lane on 512 bits without AVX-512DQ)
    case base::SimdLevel::avx2: return joint_propose_avx2;
    case base::SimdLevel::scalar: break;
  }
  return joint_propose_plain;
}

// The entries 0 .. N-1 of a block through the stream in order: entry k takes a uniform
// for its proposal and, where that is a move, a second for its acceptance. The proposals
// are formed kLanes entries at a time from the draws ahead in the stream's block, as if
// every entry of the lanes were a move; the lanes up to the first that is not keep
// theirs, and the walk goes on after it. Near the block's end `one` takes an entry from
// the stream itself.
template <class One>
void walk_entries(rng::Double3Reader& draw, int N, const Entries& e, ProposeLanes lanes, One one) {
  int pos = 0, left = draw.left();
  for (int k = 0; k < N;) {
    if (left - pos < 2 * kLanes) {
      draw.skip(pos);
      one(k++);
      pos = 0;
      left = draw.left();
      continue;
    }
    double u1[kLanes];
    for (int i = 0; i < kLanes; ++i) u1[i] = draw.at(pos + 2 * i);
    lanes(e, k, u1);
    const int n = std::min(kLanes, N - k);
    int m = 0;
    for (; m < n && e.ok[k + m] != 0.0; ++m) e.u[k + m] = draw.at(pos + 2 * m + 1);
    pos += 2 * m;
    k += m;
    if (m == n) continue;
    e.u[k++] = 0.5;  // no move: the proposal's uniform alone
    pos += 1;
  }
  draw.skip(pos);
}

// y_propose for the observed entries k .. k + m - 1 of the block (m up to 8: up to the
// first missing entry or the block's end), from the draws d[0], d[1], ... at the walk's
// position (16 of them at least). Where entry i's proposal uniform lies depends on how
// many of the entries before it are moves, c of them: d[i + c]. Every entry's proposal
// is formed for every c in 0..7 at once, a vector of 8 entries for each c (bit i of
// byte c of `moves_at`: entry i is a move with its uniform at d[i + c]); the entries
// then take their c in order, a bit test each. The moves are appended as the walk does;
// pos moves past the draws taken. Returns m.
__attribute__((target("avx512f"))) int counts_chunk_avx512(const PoolBlock& b, int k, int j, const double* d, int* at,
                                                         int* yn, int* pop, double* u, int& moves, int& pos) {
  const int most = std::min(kLanes, b.n * b.J - k);
  const __mmask8 in = static_cast<__mmask8>((1u << most) - 1u);  // the block's entries
  // Up to the first missing entry (flags of 0 or 1).
  int m = most;
  if (most == kLanes) {
    std::uint64_t flags;
    std::memcpy(&flags, b.missing + k, sizeof flags);
    if (flags != 0) m = __builtin_ctzll(flags) / 8;
  } else {
    for (int i = 0; i < most; ++i)
      if (b.missing[k + i]) {
        m = i;
        break;
      }
  }
  // Whole vectors where the block has 8 entries from k, else the lanes past its end 0.
  __m256i y, dw;
  __m512i mm;
  if (most == kLanes) {
    y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.y + k));
    dw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.delta_y + k));
    mm = _mm512_loadu_si512(b.yminmax + 2 * k);
  } else {
    y = _mm512_castsi512_si256(_mm512_maskz_loadu_epi32(in, b.y + k));
    dw = _mm512_castsi512_si256(_mm512_maskz_loadu_epi32(in, b.delta_y + k));
    mm = _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << (2 * most)) - 1u), b.yminmax + 2 * k);
  }
  const __m256i ymin = _mm512_castsi512_si256(_mm512_permutexvar_epi32(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0), mm));
  const __m256i ymax = _mm512_castsi512_si256(_mm512_permutexvar_epi32(_mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 0, 0, 0, 0, 0, 0, 0), mm));
  // y_propose's terms, as it forms them.
  const __m512d lower = _mm512_cvtepi32_pd(_mm256_max_epi32(_mm256_sub_epi32(y, dw), ymin));
  const __m512d upper = _mm512_cvtepi32_pd(_mm256_min_epi32(_mm256_add_epi32(y, dw), ymax));
  const __m512d from = _mm512_cvtepi32_pd(_mm256_sub_epi32(y, dw));
  const __m512d width = _mm512_cvtepi32_pd(_mm256_add_epi32(_mm256_add_epi32(dw, dw), _mm256_set1_epi32(1)));
  const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0);
  const __m512d end = _mm512_add_pd(upper, one);  // upper + 1
  const __m512d far = _mm512_add_pd(_mm512_mul_pd(two, upper), one);  // 2 upper + 1
  const __m512d near = _mm512_mul_pd(two, lower);  // 2 lower
  alignas(64) int Y[kLanes * kLanes];
  std::uint64_t moves_at = 0;
  for (int c = 0; c < kLanes; ++c) {
    const __m512d x = _mm512_add_pd(from, _mm512_mul_pd(width, _mm512_loadu_pd(d + c)));
    const __mmask8 below = _mm512_cmp_pd_mask(x, lower, _CMP_LT_OQ);
    const __mmask8 beyond = _mm512_cmp_pd_mask(x, end, _CMP_GE_OQ);
    __m512d v = _mm512_mask_blend_pd(below, x, _mm512_sub_pd(near, x));
    v = _mm512_mask_blend_pd(beyond & static_cast<__mmask8>(~below), v,
                             _mm512_roundscale_pd(_mm512_sub_pd(far, x), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
    const __m256i n = _mm512_cvttpd_epi32(v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(Y + c * kLanes), n);
    const __m512i n16 = _mm512_castsi256_si512(n);
    const __mmask16 ok = _mm512_mask_cmpge_epi32_mask(
        _mm512_mask_cmple_epi32_mask(_mm512_cmpneq_epi32_mask(n16, _mm512_castsi256_si512(y)), n16,
                                     _mm512_castsi256_si512(ymax)),
        n16, _mm512_castsi256_si512(ymin));
    moves_at |= static_cast<std::uint64_t>(ok & in) << (8 * c);
  }
  // The entries in order: entry i's uniform at d[i + c], c the moves before it.
  int c = 0, n = moves;
  const int J = b.J;
  for (int i = 0; i < m; ++i) {
    const int f = static_cast<int>((moves_at >> (8 * c + i)) & 1u);
    yn[n] = Y[c * kLanes + i];
    u[n] = d[i + c + 1];  // kept only for a move
    pop[n] = j;
    at[n] = k + i;
    n += f;
    c += f;
    j = j + 1 == J ? 0 : j + 1;
  }
  moves = n;
  pos += m + c;
  return m;
}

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
  b.flat = &s.pool_flat;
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
  rng::Double3Reader draw(st);
  // Draws ahead in the stream's block are read at pos without a branch on whether the
  // entry is a move (a move takes its proposal's uniform and the next, a non-move only
  // the first; one entry in three or so is not a move, too many for the branch to
  // guess); near the block's end an entry takes its draws from the stream itself. At
  // AVX-512, runs of up to 8 observed entries go through counts_chunk_avx512.
  const bool wide = base::simd_level() == base::SimdLevel::avx512;
  const int N = b.n * J;
  int pos = 0, left = draw.left();
  for (int k = 0, l = 0, j = 0; k < N; ++k, j = j + 1 == J ? 0 : j + 1, l += j == 0 ? 1 : 0) {
    if (wide && left - pos >= 2 * kLanes && !b.missing[k]) {
      if (const double* d = draw.ahead(); d != nullptr) {
        // At the run's last entry; the loop's step goes past it.
        k += counts_chunk_avx512(b, k, j, d + pos, at, yn, pop, u, moves, pos) - 1;
        l = k / J;
        j = k % J;
        continue;
      }
    }
    const int P = b.tables[j].n;
    if (b.missing[k]) {
      b.acc_y[k] += 1.0;
      const double p = b.p[k];
      if (p > 0.0 && p < 1.0) {
        draw.skip(pos);
        draw.put_back();
        const int drawn = numerics::random_binomial2(P, p, st);
        draw.pick_up();
        pos = 0;
        left = draw.left();
        b.y[k] = drawn;
        if (drawn < 0) on_negative(b.i0 + l, j, drawn, p, P);
      } else if (p < 1e-16) {
        b.y[k] = 0;
      } else if (p > 0.9999) {
        b.y[k] = P;
      }
      continue;
    }
    const int ymin = b.yminmax[2 * k], ymax = b.yminmax[2 * k + 1];
    if (left - pos < 2) {
      draw.skip(pos);
      if (y_propose(b.y[k], ymin, ymax, b.delta_y[k], draw.next(), yn[moves])) {
        u[moves] = draw.next();
        pop[moves] = j;
        at[moves++] = k;
      }
      pos = 0;
      left = draw.left();
      continue;
    }
    const int move = y_propose(b.y[k], ymin, ymax, b.delta_y[k], draw.at(pos), yn[moves]) ? 1 : 0;
    u[moves] = draw.at(pos + 1);  // kept only for a move
    pop[moves] = j;
    at[moves] = k;
    moves += move;
    pos += 1 + move;
  }
  draw.skip(pos);
  draw.put_back();
  // The log ratios of the moves, then the decisions on the logarithms of the uniforms:
  // on the exact path std::log's bits, several at a time.
  double* lu = w.lane_y.data();
  double* r = w.lane_vecs.data();
  if (vector_math)
    numerics::log_many(u, lu, moves);
  else
    numerics::log_exact(u, lu, moves);
  for (int m = 0; m < moves; ++m) {
    const int k = at[m];
    // ln p and ln(1 - p) of the frequency limited to [0, 1], from those kept with it.
    const double p = b.p[k];
    const double lp = p > 1.0 ? 0.0 : p < 0.0 ? -HUGE_VAL : b.lp[k];
    const double l1p = p > 1.0 ? -HUGE_VAL : p < 0.0 ? 0.0 : b.l1p[k];
    r[m] = y_log_ratio(b.tables[pop[m]], b.y[k], yn[m], b.y_reads[k], b.n_reads[k], lp, l1p);
  }
  // The decisions without a branch (the compiler makes one of a select here, which the
  // processor guesses wrong for one move in three or so): the new count through a mask.
  int* const y = b.y;
  double* const acc_y = b.acc_y;
  for (int m = 0; m < moves; ++m) {
    const int k = at[m];
    const int take = -static_cast<int>(!(lu[m] > r[m]));  // all ones or zero
    y[k] = (yn[m] & take) | (y[k] & ~take);
    acc_y[k] += static_cast<double>(take & 1);
  }
}

namespace {

// Population j of every marker of a block, one marker per lane: what its joint move
// needs besides the deviations, from JointEntries, and the outcome.
struct JointLanes {
  const double* an;  // the proposal's deviation
  const double* b;   // b1 - b0: the binomial terms of the count, proposed less current
  const double* r;   // r1 - r0: the read terms likewise
  const double* lu;  // ln U; +inf where the lane has no move
  double v;          // the conditional variance of the deviation
  double* a;         // in: the deviations; out: those of the accepted moves replaced
  const double* g;   // (lda a)_j
  double yes[kLanes];  // out: 1.0 or 0.0
};

// Lanes o .. o + (width of V) - 1: pij_y_log_ratio's arithmetic on the prior, then the
// decision ln U <= r.
template <class V>
[[gnu::always_inline]] inline void joint_decide_body(JointLanes& q, int o) {
  const V a = at_lane<V>(q.a, o), an = at_lane<V>(q.an, o), lu = at_lane<V>(q.lu, o);
  const V m = a - at_lane<V>(q.g, o) * q.v;
  const V prior = ((a - m) * (a - m) - (an - m) * (an - m)) * 0.5 / q.v;
  const V r = (prior + at_lane<V>(q.b, o)) + at_lane<V>(q.r, o);
  const V yes = lu <= r ? a - a + 1.0 : a - a;
  to_lane<V>(q.a, o, yes == 1.0 ? an : a);
  to_lane<V>(q.yes, o, yes);
}

__attribute__((target("avx2"))) void joint_decide_avx2(JointLanes& q) {
  joint_decide_body<v4d>(q, 0);
  joint_decide_body<v4d>(q, 4);
}
void joint_decide_plain(JointLanes& q) {
  for (int o = 0; o < kLanes; o += 2) joint_decide_body<v2d>(q, o);
}

void joint_decide(JointLanes& q) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512:
    case base::SimdLevel::avx2: joint_decide_avx2(q); return;
    case base::SimdLevel::scalar: break;
  }
  joint_decide_plain(q);
}

// ln(p^y (1-p)^(n-y)) from the logarithms, with the frequency kernels' reading of a
// frequency beyond a bound (the binomial term of pij_y_log_ratio).
inline double binomial_term(double y, double n, double p, double lp, double l1p) {
  if (y == n) return p >= 1.0 ? 0.0 : y * lp;
  if (y > 0.0) return y * lp + (n - y) * l1p;
  return p <= 0.0 ? 0.0 : n * l1p;
}

// What the joint move of each entry needs besides the other populations' deviations,
// entry by entry, stored lane by lane (population j of marker l at j*kLanes + l): the
// proposal's deviation an, the binomial terms' difference bt and the read terms' rt (0
// where the entry has no move), and ln U (+inf where it has none).
void joint_terms(const PoolBlock& b, const Entries& e, double* an, double* bt, double* rt) {
  const int J = b.J;
  const double* pn = e.pn;
  const double* lpn = e.lpn;
  const double* l1pn = e.l1pn;
  for (int l = 0; l < kLanes; ++l) {
    const double pi = l < b.n ? b.pi[l] : 0.5, s = std::sqrt(pi * (1.0 - pi));
    for (int j = 0; j < J; ++j) {
      const std::size_t o = static_cast<std::size_t>(j) * kLanes + static_cast<std::size_t>(l);
      const int k = l * J + j;
      if (l >= b.n || e.ok[k] == 0.0) {
        an[o] = bt[o] = rt[o] = 0.0;
        e.lu_lane[o] = HUGE_VAL;
        continue;
      }
      const PoolTable& t = b.tables[j];
      const double n = static_cast<double>(t.n);
      const double yr = static_cast<double>(b.y_reads[k]), nr = static_cast<double>(b.n_reads[k] - b.y_reads[k]);
      const int yn = static_cast<int>(e.yn[k]);
      const double b1 = binomial_term(e.yn[k], n, pn[k], lpn[k], l1pn[k]);
      const double b0 = binomial_term(static_cast<double>(b.y[k]), n, b.p[k], b.lp[k], b.l1p[k]);
      const double r1 = pool_loglike(t, yn, yr, nr), r0 = pool_loglike(t, b.y[k], yr, nr);
      an[o] = (pn[k] - pi - e.mu[k]) / s;
      bt[o] = b1 - b0;
      rt[o] = r1 - r0;
      e.lu_lane[o] = e.lu[k];
    }
  }
}

// Eight rows of eight doubles transposed in registers: r[i][j] to X[j*8 + i] for the
// rows j < rows.
__attribute__((target("avx512f"), always_inline)) inline void transpose8(const __m512d r[8], double* X, int rows) {
  const __m512d u0 = _mm512_maskz_unpacklo_pd(0xff, r[0], r[1]), u1 = _mm512_maskz_unpackhi_pd(0xff, r[0], r[1]);
  const __m512d u2 = _mm512_maskz_unpacklo_pd(0xff, r[2], r[3]), u3 = _mm512_maskz_unpackhi_pd(0xff, r[2], r[3]);
  const __m512d u4 = _mm512_maskz_unpacklo_pd(0xff, r[4], r[5]), u5 = _mm512_maskz_unpackhi_pd(0xff, r[4], r[5]);
  const __m512d u6 = _mm512_maskz_unpacklo_pd(0xff, r[6], r[7]), u7 = _mm512_maskz_unpackhi_pd(0xff, r[6], r[7]);
  const __m512i a = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), c = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const __m512d v[4] = {_mm512_permutex2var_pd(u0, a, u2), _mm512_permutex2var_pd(u1, a, u3),
                        _mm512_permutex2var_pd(u0, c, u2), _mm512_permutex2var_pd(u1, c, u3)};
  const __m512d w[4] = {_mm512_permutex2var_pd(u4, a, u6), _mm512_permutex2var_pd(u5, a, u7),
                        _mm512_permutex2var_pd(u4, c, u6), _mm512_permutex2var_pd(u5, c, u7)};
  const __m512i lo = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), hi = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
  for (int j = 0; j < 4; ++j) {
    if (j < rows) _mm512_storeu_pd(X + 8 * j, _mm512_permutex2var_pd(v[j], lo, w[j]));
    if (j + 4 < rows) _mm512_storeu_pd(X + 8 * (j + 4), _mm512_permutex2var_pd(v[j], hi, w[j]));
  }
}

// The block's entries (kLanes rows of J, row l at x + l*J) lane by lane into X; the rows
// from n on (not read) as zeros.
__attribute__((target("avx512f"), always_inline)) inline void rows_to_lanes(int J, const double* x, double* X,
                                                                            int n = kLanes) {
  for (int j0 = 0; j0 < J; j0 += 8) {
    const int rows = std::min(8, J - j0);
    const __mmask8 m = static_cast<__mmask8>((1u << rows) - 1u);
    __m512d r[8];
    for (int l = 0; l < 8; ++l)
      r[l] = _mm512_maskz_loadu_pd(l < n ? m : 0, x + static_cast<std::size_t>(l < n ? l : 0) * J + j0);
    transpose8(r, X + static_cast<std::size_t>(j0) * kLanes, rows);
  }
}

// binomial_term lane by lane.
__attribute__((target("avx512f"), always_inline)) inline __m512d binomial_terms(__m512d y, __m512d n, __m512d p,
                                                                                __m512d lp, __m512d l1p) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d all = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(p, _mm512_set1_pd(1.0), _CMP_GE_OQ), _mm512_mul_pd(y, lp), zero);
  const __m512d some = _mm512_add_pd(_mm512_mul_pd(y, lp), _mm512_mul_pd(_mm512_sub_pd(n, y), l1p));
  const __m512d none = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(p, zero, _CMP_LE_OQ), _mm512_mul_pd(n, l1p), zero);
  const __m512d below = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(y, zero, _CMP_GT_OQ), none, some);
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(y, n, _CMP_EQ_OQ), below, all);
}

// pool_loglike lane by lane for counts x (as reals) in the pools n of the lanes, from the
// tables one after the other (the lanes of `use` only; 0 in the others).
__attribute__((target("avx512f"), always_inline)) inline __m512d pool_loglikes(const PoolBlock& b, __m256i off,
                                                                               __m512d x, __m512d n, __m512d yr,
                                                                               __m512d nr, __mmask8 use) {
  const __m256i c = _mm256_max_epi32(_mm256_setzero_si256(), _mm256_min_epi32(_mm512_cvttpd_epi32(x), _mm512_cvttpd_epi32(n)));
  const __m256i i = _mm256_add_epi32(off, c);
  const __m512d zero = _mm512_setzero_pd();
  const double* t = b.flat->flat.data();
  const std::size_t plane = b.flat->plane;
  const __m512d lbc = _mm512_mask_i32gather_pd(zero, use, i, t, 8);
  const __m512d lnf = _mm512_mask_i32gather_pd(zero, use, i, t + plane, 8);
  const __m512d ln1mf = _mm512_mask_i32gather_pd(zero, use, i, t + 2 * plane, 8);
  return _mm512_add_pd(_mm512_add_pd(lbc, _mm512_mul_pd(yr, lnf)), _mm512_mul_pd(nr, ln1mf));
}

// joint_terms at the AVX-512 level: eight consecutive entries at a time (the tables'
// terms gathered, a count outside 1..n-1 reading their zeros at 0 or n), into e's arrays
// that the walk is done with, then lane by lane.
__attribute__((target("avx512f"))) void joint_terms_avx512(const PoolBlock& b, const Entries& e, double* an, double* bt,
                                                           double* rt) {
  const int J = b.J, N = b.n * J;
  double *ea = e.ymin, *eb = e.ymax, *er = e.d, *el = e.u;
  const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
  for (int k = 0; k < kLanes * J; k += 8) {
    const __mmask8 in = static_cast<__mmask8>(N - k >= 8 ? 0xffu : N > k ? (1u << (N - k)) - 1u : 0u);
    const __mmask8 ok = _mm512_mask_cmp_pd_mask(in, _mm512_loadu_pd(e.ok + k), zero, _CMP_NEQ_OQ);
    const __m512d yn = _mm512_loadu_pd(e.yn + k), y = _mm512_loadu_pd(e.y + k), n = _mm512_loadu_pd(e.n + k);
    const __m512d pn = _mm512_loadu_pd(e.pn + k), p = _mm512_loadu_pd(e.p + k), pi = _mm512_loadu_pd(e.pi + k);
    const __m512d lp = _mm512_maskz_loadu_pd(in, b.lp + k), l1p = _mm512_maskz_loadu_pd(in, b.l1p + k);
    const __m256i yri = _mm512_castsi512_si256(_mm512_maskz_loadu_epi32(in, b.y_reads + k));
    const __m256i nri = _mm512_castsi512_si256(_mm512_maskz_loadu_epi32(in, b.n_reads + k));
    const __m512d yr = _mm512_cvtepi32_pd(yri), nr = _mm512_cvtepi32_pd(_mm256_sub_epi32(nri, yri));
    const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.flat->entry_off.data() + k));
    const __m512d b1 = binomial_terms(yn, n, pn, _mm512_loadu_pd(e.lpn + k), _mm512_loadu_pd(e.l1pn + k));
    const __m512d b0 = binomial_terms(y, n, p, lp, l1p);
    const __m512d r1 = pool_loglikes(b, off, yn, n, yr, nr, ok), r0 = pool_loglikes(b, off, y, n, yr, nr, ok);
    const __m512d s = _mm512_sqrt_pd(_mm512_mul_pd(pi, _mm512_sub_pd(one, pi)));
    const __m512d a = _mm512_div_pd(_mm512_sub_pd(_mm512_sub_pd(pn, pi), _mm512_loadu_pd(e.mu + k)), s);
    _mm512_storeu_pd(ea + k, _mm512_maskz_mov_pd(ok, a));
    _mm512_storeu_pd(eb + k, _mm512_maskz_mov_pd(ok, _mm512_sub_pd(b1, b0)));
    _mm512_storeu_pd(er + k, _mm512_maskz_mov_pd(ok, _mm512_sub_pd(r1, r0)));
    _mm512_storeu_pd(el + k, _mm512_mask_blend_pd(ok, _mm512_set1_pd(HUGE_VAL), _mm512_loadu_pd(e.lu + k)));
  }
  rows_to_lanes(J, ea, an);
  rows_to_lanes(J, eb, bt);
  rows_to_lanes(J, er, rt);
  rows_to_lanes(J, el, e.lu_lane);
}

// The block's deviations lane by lane, the lanes past its markers 0.
__attribute__((target("avx512f"))) void deviations_to_lanes_avx512(const PoolBlock& b, double* X) {
  rows_to_lanes(b.J, b.a, X, b.n);
}

// The accepted moves (acc[k] != 0 of the entries with a move) written into the block as
// pij_y_finish writes them. Half the moves or so are accepted, too many for a branch to
// guess: every entry is written, with its old values where its move was not accepted.
void write_accepted(const PoolBlock& b, const Entries& e, const int* acc) {
  const int N = b.n * b.J;
  int* const y = b.y;
  double *const p = b.p, *const lp = b.lp, *const l1p = b.l1p, *const ap = b.acc_pijy;
  const double *const ok = e.ok, *const yn = e.yn, *const pn = e.pn, *const lpn = e.lpn, *const l1pn = e.l1pn;
  for (int k = 0; k < N; ++k) {
    const bool yes = ok[k] != 0.0 && acc[k] != 0;
    y[k] = yes ? static_cast<int>(yn[k]) : y[k];
    p[k] = yes ? pn[k] : p[k];
    lp[k] = yes ? lpn[k] : lp[k];
    l1p[k] = yes ? l1pn[k] : l1p[k];
    ap[k] += yes ? 1.0 : 0.0;
  }
}

// write_accepted eight entries at a time, by masked stores (Entries' arrays run kLanes
// past the block's last entry; the block's own are read and written within it).
__attribute__((target("avx512f"))) void write_accepted_avx512(const PoolBlock& b, const Entries& e, const int* acc) {
  const int N = b.n * b.J;
  const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
  for (int k = 0; k < N; k += 8) {
    const __mmask8 in = static_cast<__mmask8>(N - k >= 8 ? 0xffu : (1u << (N - k)) - 1u);
    const __mmask16 taken = _mm512_mask_cmpneq_epi32_mask(in, _mm512_maskz_loadu_epi32(in, acc + k), _mm512_setzero_si512());
    const __mmask8 yes = static_cast<__mmask8>(_mm512_mask_cmp_pd_mask(in, _mm512_loadu_pd(e.ok + k), zero, _CMP_NEQ_OQ) & taken);
    const __m256i yn = _mm512_cvttpd_epi32(_mm512_loadu_pd(e.yn + k));
    _mm512_mask_storeu_epi32(b.y + k, yes, _mm512_castsi256_si512(yn));
    _mm512_mask_storeu_pd(b.p + k, yes, _mm512_loadu_pd(e.pn + k));
    _mm512_mask_storeu_pd(b.lp + k, yes, _mm512_loadu_pd(e.lpn + k));
    _mm512_mask_storeu_pd(b.l1p + k, yes, _mm512_loadu_pd(e.l1pn + k));
    _mm512_mask_storeu_pd(b.acc_pijy + k, yes, _mm512_add_pd(_mm512_maskz_loadu_pd(yes, b.acc_pijy + k), one));
  }
}

}  // namespace

void pool_joint_block(rng::mt_state& st, const PoolBlock& b, const double* lda, ThreadScratch& w, bool vector_math,
                      double* qf) {
  const int J = b.J, N = b.n * J;
  const std::size_t uJ = static_cast<std::size_t>(J), L = kLanes * uJ;
  // Entry k = l*J + j (population j of marker l) in the block's layout; lane by lane,
  // population j of marker l at j*kLanes + l.
  const Entries e = entries(w, J);
  copy_entries(b, e);
  double* an = w.lane_vecs.data();  // lane by lane: JointLanes' an, b, r
  double* bt = an + L;
  double* rt = bt + L;
  int* acc = w.lane_int.data();  // the move was accepted
  // Every entry's draws in stream order: the proposal (pn, yn) and, for a pair in the
  // support, the acceptance uniform.
  rng::Double3Reader draw(st);
  walk_entries(draw, N, e, joint_propose_lanes(), [&](int k) {
    const int j = k % J;
    int yn = 0;
    const bool ok = pij_y_propose(b.y[k], b.p[k], b.tables[j].n, b.yminmax[2 * k], b.yminmax[2 * k + 1],
                                  b.delta_pijy[k], draw.next(), e.pn[k], yn);
    e.ok[k] = ok ? 1.0 : 0.0;
    e.yn[k] = static_cast<double>(yn);
    if (ok) e.u[k] = draw.next();
  });
  draw.put_back();
  const double* pn = e.pn;
  const double* u = e.u;
  double* lpn = e.lpn;
  double* l1pn = e.l1pn;
  const int E = kLanes * (J + 1);  // the length of each of Entries' arrays
  {
    const double* __restrict ok = e.ok;
    double* __restrict a = lpn;
    double* __restrict c = l1pn;
    double* __restrict lu = e.lu;
    for (int k = 0; k < N; ++k) {
      const bool move = ok[k] != 0.0;
      a[k] = move ? pn[k] : 0.5;
      c[k] = 1.0 - a[k];
      lu[k] = move ? u[k] : 0.5;
    }
    for (int k = N; k < E; ++k) a[k] = c[k] = lu[k] = 0.5;
  }
  // ln pn, ln(1 - pn), ln U (consecutive): on the exact path std::log's bits, several
  // at a time.
  if (vector_math)
    numerics::log_many(lpn, lpn, 3 * E);
  else
    numerics::log_exact(lpn, lpn, 3 * E);
  // What needs no other population of the marker, stored lane by lane.
  const bool wide = base::simd_level() == base::SimdLevel::avx512;
  if (wide)
    joint_terms_avx512(b, e, an, bt, rt);
  else
    joint_terms(b, e, an, bt, rt);
  // The deviations lane by lane, then population after population: the conditional of
  // each given the marker's others as they stand, and the decisions.
  double* X = w.lane_x.data();
  if (wide)
    deviations_to_lanes_avx512(b, X);
  else
    for (int l = 0; l < kLanes; ++l)
      for (std::size_t j = 0; j < uJ; ++j) X[j * kLanes + static_cast<std::size_t>(l)] = l < b.n ? b.a[l * uJ + j] : 0.0;
  bool moved[kLanes] = {};
  double g[kLanes];
  JointLanes q;
  q.g = g;
  for (int j = 0; j < J; ++j) {
    const std::size_t o = static_cast<std::size_t>(j) * kLanes;
    const double* col = lda + static_cast<std::size_t>(j) * uJ;
    numerics::dot_lanes(J, col, X, g);
    q.v = 1.0 / col[j];
    q.a = X + o;
    q.an = an + o;
    q.b = bt + o;
    q.r = rt + o;
    q.lu = e.lu_lane + o;
    joint_decide(q);
    for (int l = 0; l < b.n; ++l) {
      const int k = l * J + j;
      const bool yes = q.yes[l] != 0.0;
      acc[k] = yes ? 1 : 0;
      moved[l] = moved[l] || yes;
    }
  }
  // The accepted moves, as pij_y_finish writes them.
  if (wide)
    write_accepted_avx512(b, e, acc);
  else
    write_accepted(b, e, acc);
  for (int l = 0; l < b.n; ++l)
    if (moved[l])
      for (std::size_t j = 0; j < uJ; ++j) b.a[l * uJ + j] = X[j * kLanes + static_cast<std::size_t>(l)];
  if (qf == nullptr) return;
  double forms[kLanes];
  numerics::quad_form_lanes(J, lda, X, forms, w.lane_y.data(), vector_math);
  for (int l = 0; l < b.n; ++l)
    if (moved[l]) qf[l] = forms[l];
}

}  // namespace korvane::model
