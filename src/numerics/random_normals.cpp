// Standard normals in a row, several trials at a time.
//
// A trial of random_normal takes two uniforms, each made of two consecutive output
// words of the stream, so the trials ahead of the stream's position are known in
// advance: they are the next words of the current block of tempered outputs. The
// vector paths evaluate 4 (AVX2) or 8 (AVX-512) trials from those words with the same
// IEEE operations as random_normal (no fused multiply-adds: every product is rounded
// before the sum, as in the scalar code), keep the accepted ones in order and move the
// stream past exactly the trials used. A trial that falls in the thin band between
// Leva's bounds is decided by the scalar test with the platform's logarithm (at AVX-512
// by a vector logarithm where that decides the same), so every number and the stream's
// position match n calls of random_normal bit for bit.

// g++ 12 reports the deliberately undefined start values inside its own AVX-512
// intrinsics as "may be used uninitialized" (a false positive of its headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/simd.hpp"
#include "numerics/variates.hpp"
#include "numerics/vector_log.hpp"

namespace korvane::numerics {
namespace {

using rng::mt_state;

// The band test of random_normal for one trial (u, v), v already scaled.
inline bool band_accept(double u, double v) { return v * v < -4.0 * std::log(u) * (u * u); }

// The trials of the group in `band` (bit k for trial k) that pass the band test. Out of
// line and marked cold: one group in fifteen has such a trial, and kept inline the call
// of the logarithm weighs on the registers and the code of every group.
[[gnu::noinline, gnu::cold]] unsigned band_accepted(unsigned band, const double* u, const double* v) {
  unsigned acc = 0;
  for (; band != 0; band &= band - 1) {
    const int k = __builtin_ctz(band);
    if (band_accept(u[k], v[k])) acc |= 1u << k;
  }
  return acc;
}

// Words of one trial: u from (w0, w1), v from (w2, w3).
constexpr int kWordsPerTrial = 4;

// Copies the words of up to `trials` trials at the stream's position into buf (zeros
// beyond the block's end); returns the number of whole trials the block still holds.
inline int trials_in_block(const mt_state& st, int trials, std::uint32_t* buf, const std::uint32_t*& words) {
  const int left = (st.NN - st.i) / kWordsPerTrial;
  words = st.tempered.data() + st.i;
  if (left >= trials) return trials;
  std::memset(buf, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(trials * kWordsPerTrial));
  std::memcpy(buf, words, sizeof(std::uint32_t) * static_cast<std::size_t>(left * kWordsPerTrial));
  words = buf;
  return left;
}

// The scalar path also serves the vector ones where the stream is not the MT19937 set
// (no tempered block) or a trial straddles two blocks.
inline bool vector_ready(mt_state& st) {
  if (st.i >= st.NN) rng::mt_next_block(st);  // the next draw would regenerate it anyway
  return st.temper19937 && st.NN - st.i >= kWordsPerTrial;
}

// Four trials from their 16 words: quick accepts in acc, quick rejects in rej, and u, v
// and the ratios v/u stored for the taking.
__attribute__((target("avx2"), always_inline)) inline void trials4(const std::uint32_t* w, unsigned& acc,
                                                                    unsigned& rej, double* u, double* v,
                                                                    double* ratio) {
  const __m256i idx = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256d c26 = _mm256_set1_pd(67108864.0), half = _mm256_set1_pd(0.5);
  const __m256d c52 = _mm256_set1_pd(1.0 / 4503599627370496.0);
  const __m256d s = _mm256_set1_pd(1.7156), mx = _mm256_set1_pd(0.449871), my = _mm256_set1_pd(0.386595);
  const __m256d ky = _mm256_set1_pd(0.19600), kx = _mm256_set1_pd(0.25472);
  const __m256d qa = _mm256_set1_pd(0.27597), qr = _mm256_set1_pd(0.27846);
  const __m256d absmask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  // Words 0..15 of trials 0..3 -> (ua | va) and (ub | vb), four trials per half.
  const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)), idx);
  const __m256i b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8)), idx);
  const __m256i hi = _mm256_srli_epi32(_mm256_unpacklo_epi64(a, b), 6);  // ua | va
  const __m256i lo = _mm256_srli_epi32(_mm256_unpackhi_epi64(a, b), 6);  // ub | vb
  const __m256d ua = _mm256_cvtepi32_pd(_mm256_castsi256_si128(hi));
  const __m256d va = _mm256_cvtepi32_pd(_mm256_extracti128_si256(hi, 1));
  const __m256d ub = _mm256_cvtepi32_pd(_mm256_castsi256_si128(lo));
  const __m256d vb = _mm256_cvtepi32_pd(_mm256_extracti128_si256(lo, 1));
  const __m256d uu = _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ua, c26), ub), half), c52);
  const __m256d uv = _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(va, c26), vb), half), c52);
  const __m256d vv = _mm256_mul_pd(s, _mm256_sub_pd(uv, half));
  const __m256d x = _mm256_sub_pd(uu, mx);
  const __m256d y = _mm256_add_pd(_mm256_and_pd(vv, absmask), my);
  const __m256d q = _mm256_add_pd(_mm256_mul_pd(x, x),
                                  _mm256_mul_pd(y, _mm256_sub_pd(_mm256_mul_pd(ky, y), _mm256_mul_pd(kx, x))));
  acc = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(q, qa, _CMP_LT_OQ)));
  rej = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(q, qr, _CMP_GT_OQ)));
  _mm256_storeu_pd(u, uu);
  _mm256_storeu_pd(v, vv);
  _mm256_storeu_pd(ratio, _mm256_div_pd(vv, uu));
}

// Of a group of `avail` trials (the accepted ones as bits of acc), those that `need` more
// normals take: acc keeps the accepted ones up to the trial of the last normal needed,
// found by depositing that count's bit into the accepted ones; returns how many trials
// that is (all avail when the group has fewer accepted trials, none when need <= 0).
// Without a branch on the group's outcome.
__attribute__((target("bmi2"), always_inline)) inline int trials_taken(unsigned& acc, int avail, int need) {
  const unsigned want = need <= 0 ? 0u : 1u << (std::min(need, 9) - 1);  // beyond a group's 8 trials: none
  const unsigned cut = _pdep_u32(want, acc);  // 0 when the group has fewer accepted trials
  acc &= need <= 0 ? 0u : cut != 0 ? (cut << 1) - 1u : ~0u;
  return need <= 0 ? 0 : cut != 0 ? __builtin_ctz(cut) + 1 : avail;
}

// For every set of accepted trials of four (bit k for trial k), the 32-bit lanes that
// move them to the front in order (doubles d as lanes 2d and 2d + 1).
constexpr auto kCompress4 = [] {
  struct Table {
    alignas(32) std::int32_t lane[16][8];
  } t{};
  for (unsigned m = 0; m < 16; ++m) {
    int to = 0;
    for (int d = 0; d < 4; ++d)
      if ((m >> d) & 1u) {
        t.lane[m][2 * to] = 2 * d;
        t.lane[m][2 * to + 1] = 2 * d + 1;
        ++to;
      }
  }
  return t;
}();

// The accepted trials of a group of four in order (the band decided by the scalar test),
// appended to out as take8 (below) does. Returns the trials used (trials_taken).
__attribute__((target("avx2,bmi2"), always_inline)) inline int take4(unsigned acc, unsigned rej, int avail,
                                                                      const double* u, const double* v,
                                                                      const double* ratio, double* out, int& produced,
                                                                      int n) {
  const unsigned all = (1u << avail) - 1u;
  const unsigned band = ~(acc | rej) & all;
  if (__builtin_expect(band != 0, 0)) acc |= band_accepted(band, u, v);
  acc &= all;
  const int used = trials_taken(acc, avail, n - produced);
  const int got = __builtin_popcount(acc);
  const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress4.lane[acc]));
  const __m256d packed = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(ratio)), lanes));
  const __m256i first = _mm256_cmpgt_epi64(_mm256_set1_epi64x(got), _mm256_setr_epi64x(0, 1, 2, 3));
  _mm256_maskstore_pd(out + produced, first, packed);
  produced += got;
  return used;
}

__attribute__((target("avx2,bmi2"))) void normals_avx2(mt_state& st, double* out, int n) {
  constexpr int T = 4, G = 10;
  alignas(32) std::uint32_t buf[T * kWordsPerTrial];
  alignas(32) double u[G * T], v[G * T], ratio[G * T];
  int produced = 0;
  while (produced < n) {
    if (!vector_ready(st)) {
      out[produced++] = random_normal(st);
      continue;
    }
    // Up to G groups of whole trials of the block evaluated side by side, then taken in
    // order (see normals_avx512).
    const int left = (st.NN - st.i) / kWordsPerTrial;
    const int need = n - produced;
    const int groups = std::min({G, (need + need / 2 + T - 1) / T, left / T});
    if (groups >= 1) {
      const std::uint32_t* w = st.tempered.data() + st.i;
      unsigned acc[G], rej[G];
      for (int g = 0; g < groups; ++g)
        trials4(w + g * T * kWordsPerTrial, acc[g], rej[g], u + g * T, v + g * T, ratio + g * T);
      int used = 0;
      for (int g = 0; g < groups; ++g)
        used += take4(acc[g], rej[g], T, u + g * T, v + g * T, ratio + g * T, out, produced, n);
      st.i += kWordsPerTrial * used;
      continue;
    }
    const std::uint32_t* w;
    const int avail = trials_in_block(st, T, buf, w);
    unsigned acc, rej;
    trials4(w, acc, rej, u, v, ratio);
    st.i += kWordsPerTrial * take4(acc, rej, avail, u, v, ratio, out, produced, n);
  }
}

// Eight trials from their 32 words: the accepted ones as bits of the result (the band
// decided by the scalar test), their ratios v/u in `ratio`.
__attribute__((target("avx512f"), always_inline)) inline unsigned trials8(const std::uint32_t* w, int avail,
                                                                           __m512d& ratio) {
  // From the 32 words of trials 0..7: (ua | ub) and (va | vb).
  const __m512i iu = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
  const __m512i iv = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
  const __m512d c26 = _mm512_set1_pd(67108864.0), half = _mm512_set1_pd(0.5);
  const __m512d c52 = _mm512_set1_pd(1.0 / 4503599627370496.0);
  const __m512d s = _mm512_set1_pd(1.7156), mx = _mm512_set1_pd(0.449871), my = _mm512_set1_pd(0.386595);
  const __m512d ky = _mm512_set1_pd(0.19600), kx = _mm512_set1_pd(0.25472);
  const __m512d qa = _mm512_set1_pd(0.27597), qr = _mm512_set1_pd(0.27846);
  const __m512i absmask = _mm512_set1_epi64(0x7fffffffffffffffLL);
  const __m512i w0 = _mm512_loadu_si512(w), w1 = _mm512_loadu_si512(w + 16);
  const __m512i pu = _mm512_srli_epi32(_mm512_permutex2var_epi32(w0, iu, w1), 6);
  const __m512i pv = _mm512_srli_epi32(_mm512_permutex2var_epi32(w0, iv, w1), 6);
  const __m512d ua = _mm512_cvtepi32_pd(_mm512_castsi512_si256(pu));
  const __m512d ub = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(pu, 1));
  const __m512d va = _mm512_cvtepi32_pd(_mm512_castsi512_si256(pv));
  const __m512d vb = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(pv, 1));
  const __m512d uu = _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(ua, c26), ub), half), c52);
  const __m512d uv = _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(va, c26), vb), half), c52);
  const __m512d vv = _mm512_mul_pd(s, _mm512_sub_pd(uv, half));
  const __m512d x = _mm512_sub_pd(uu, mx);
  const __m512d y = _mm512_add_pd(_mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(vv), absmask)), my);
  const __m512d q = _mm512_add_pd(_mm512_mul_pd(x, x),
                                  _mm512_mul_pd(y, _mm512_sub_pd(_mm512_mul_pd(ky, y), _mm512_mul_pd(kx, x))));
  const unsigned all = (1u << avail) - 1u;
  unsigned acc = _mm512_cmp_pd_mask(q, qa, _CMP_LT_OQ) & all;
  unsigned band = ~(acc | _mm512_cmp_pd_mask(q, qr, _CMP_GT_OQ)) & all;
  if (__builtin_expect(band != 0, 0)) {
    // The band test on the vector logarithm (u is a positive normal number below 1):
    // within a few units in the last place of std::log, it decides as std::log would
    // wherever v^2 lies further than a hair from the bound; the others take std::log.
    const __m512d a = _mm512_mul_pd(vv, vv);
    const __m512d b = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(-4.0), vlog::log8_normal(uu)), _mm512_mul_pd(uu, uu));
    const __m512d hair = _mm512_mul_pd(b, _mm512_set1_pd(1e-12));
    const unsigned inside = _mm512_cmp_pd_mask(a, _mm512_sub_pd(b, hair), _CMP_LT_OQ) & band;
    const unsigned outside = _mm512_cmp_pd_mask(a, _mm512_add_pd(b, hair), _CMP_GE_OQ) & band;
    acc |= inside;
    if (const unsigned doubt = band & ~(inside | outside); doubt != 0) {
      alignas(64) double u[8], v[8];
      _mm512_store_pd(u, uu);
      _mm512_store_pd(v, vv);
      acc |= band_accepted(doubt, u, v);
    }
  }
  ratio = _mm512_div_pd(vv, uu);
  return acc;
}

// The accepted trials of a group in order, packed to the front of out + produced; the
// trials past the last normal needed stay in the stream (none is taken once n are
// there). Returns the trials used (trials_taken).
__attribute__((target("avx512f,bmi2"), always_inline)) inline int take8(unsigned acc, int avail, __m512d ratio,
                                                                         double* out, int& produced, int n) {
  const int used = trials_taken(acc, avail, n - produced);
  const int got = __builtin_popcount(acc);
  const __m512d packed = _mm512_maskz_compress_pd(static_cast<__mmask8>(acc), ratio);
  _mm512_mask_storeu_pd(out + produced, static_cast<__mmask8>((1u << got) - 1u), packed);
  produced += got;
  return used;
}

__attribute__((target("avx512f,bmi2"))) void normals_avx512(mt_state& st, double* out, int n) {
  constexpr int T = 8, G = 5;
  alignas(64) std::uint32_t buf[T * kWordsPerTrial];
  int produced = 0;
  while (produced < n) {
    if (!vector_ready(st)) {
      out[produced++] = random_normal(st);
      continue;
    }
    // Up to G groups of whole trials of the block evaluated side by side (a trial gives
    // a normal 73% of the time: about 11 trials for 8 normals, and some to spare), then
    // taken in order; the trials after the last normal needed are left in the stream.
    const int left = (st.NN - st.i) / kWordsPerTrial;
    const int need = n - produced;
    const int groups = std::min({G, (need + need / 2 + T - 1) / T, left / T});
    if (groups >= 1) {
      const std::uint32_t* w = st.tempered.data() + st.i;
      __m512d ratio[G];
      std::uint64_t acc = 0;  // bit 8g + k: trial k of group g accepted
      for (int g = 0; g < groups; ++g)
        acc |= static_cast<std::uint64_t>(trials8(w + g * T * kWordsPerTrial, T, ratio[g])) << (T * g);
      // The trials up to that of the last normal needed, found at once for all the groups
      // (the bit of the need-th accepted trial deposited into acc), so that each group's
      // normals go to their place without waiting for the groups before.
      const int need = n - produced;
      int used = T * groups;
      if (__builtin_popcountll(acc) >= need) {
        const std::uint64_t cut = _pdep_u64(std::uint64_t{1} << (need - 1), acc);
        acc &= (cut << 1) - 1;
        used = __builtin_ctzll(cut) + 1;
      }
      for (int g = 0; g < groups; ++g) {
        const unsigned mine = static_cast<unsigned>(acc >> (T * g)) & 0xffu;
        const int at = produced + __builtin_popcountll(acc & ((std::uint64_t{1} << (T * g)) - 1));
        const __m512d packed = _mm512_maskz_compress_pd(static_cast<__mmask8>(mine), ratio[g]);
        _mm512_mask_storeu_pd(out + at, static_cast<__mmask8>((1u << __builtin_popcount(mine)) - 1u), packed);
      }
      produced += __builtin_popcountll(acc);
      st.i += kWordsPerTrial * used;
      continue;
    }
    const std::uint32_t* w;
    const int avail = trials_in_block(st, T, buf, w);
    __m512d ratio;
    const unsigned acc = trials8(w, avail, ratio);
    st.i += kWordsPerTrial * take8(acc, avail, ratio, out, produced, n);
  }
}

}  // namespace

void random_normals(rng::mt_state& st, double* out, int n) {
  // The vector paths find the last trial they need with BMI2's bit deposit, which the
  // processors with AVX2 have beside it; one without it takes the plain path.
  static const bool bmi2 = __builtin_cpu_supports("bmi2") != 0;
  switch (bmi2 ? base::simd_level() : base::SimdLevel::scalar) {
    case base::SimdLevel::avx512: normals_avx512(st, out, n); return;
    case base::SimdLevel::avx2: normals_avx2(st, out, n); return;
    case base::SimdLevel::scalar: break;
  }
  for (int k = 0; k < n; ++k) out[k] = random_normal(st);
}

}  // namespace korvane::numerics
