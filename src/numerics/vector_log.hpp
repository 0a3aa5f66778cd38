#pragma once
// The natural logarithm of eight lanes at the AVX-512 level, for the source files of the
// lane bodies only (numerics/lanes.hpp): within 2 units in the last place of std::log, in
// about two thirds of the vector library's time.

// The helpers are always inlined into functions built for AVX-512, so no vector crosses
// a call: the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The vector logarithm of libmvec (x86-64 vector function ABI, 8 lanes in AVX-512
// registers), for the lanes that are not positive normal numbers.
extern "C" __attribute__((target("avx512f"))) __m512d _ZGVeN8v_log(__m512d x);

namespace korvane::numerics::vlog {

// x = 2^k z with z in one of 32 subintervals around 1, each with a centre c (1 itself on
// both sides of 1, so that ln x near 1 keeps its relative accuracy), and
// ln x = k ln 2 + ln c + ln(1 + r) with r = z/c - 1 formed exactly by a fused multiply-add
// and |r| < 1/32, ln(1 + r) by its series to the 11th power.
constexpr int kLogCells = 32;
constexpr std::uint64_t kLogCellShift = 47;  // the cell in the top five bits of the mantissa
constexpr std::uint64_t kLogBase = 0x3ff0000000000000ull - (std::uint64_t{kLogCells / 2} << kLogCellShift);
struct LogCells {
  alignas(64) double inv_c[kLogCells];
  alignas(64) double ln_c[kLogCells];
};
inline LogCells make_log_cells() {
  LogCells t{};
  for (int i = 0; i < kLogCells; ++i) {
    const std::uint64_t lo = kLogBase + (static_cast<std::uint64_t>(i) << kLogCellShift);
    const std::uint64_t hi = lo + (std::uint64_t{1} << kLogCellShift);
    double a, b;
    std::memcpy(&a, &lo, sizeof a);
    std::memcpy(&b, &hi, sizeof b);
    const double c = i == kLogCells / 2 - 1 || i == kLogCells / 2 ? 1.0 : 0.5 * (a + b);
    t.inv_c[i] = 1.0 / c;
    t.ln_c[i] = -std::log(t.inv_c[i]);
  }
  return t;
}
inline const LogCells kLogTable = make_log_cells();

// The entry of table t (32 values in four registers' worth) for the low five bits of i.
__attribute__((target("avx512f"), always_inline)) inline __m512d log_cell(const double* t, __m512i i,
                                                                          __mmask8 upper) {
  const __m512d lo = _mm512_permutex2var_pd(_mm512_load_pd(t), i, _mm512_load_pd(t + 8));
  const __m512d hi = _mm512_permutex2var_pd(_mm512_load_pd(t + 16), i, _mm512_load_pd(t + 24));
  return _mm512_mask_blend_pd(upper, lo, hi);
}

// ln x for positive normal numbers only.
__attribute__((target("avx512f"), always_inline)) inline __m512d log8_normal(__m512d x) {
  const __m512i bits = _mm512_castpd_si512(x);
  const __m512i t = _mm512_sub_epi64(bits, _mm512_set1_epi64(static_cast<long long>(kLogBase)));
  const __m512i cell = _mm512_maskz_srli_epi64(0xff, t, kLogCellShift);
  const __m512i k = _mm512_maskz_srai_epi64(0xff, t, 52);
  const __m512d z = _mm512_castsi512_pd(_mm512_sub_epi64(bits, _mm512_maskz_slli_epi64(0xff, k, 52)));
  // k as a double: its integer added into the low bits of 1.5 * 2^52, which taken away.
  const __m512d magic = _mm512_set1_pd(6755399441055744.0);
  const __m512d kd = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(k, _mm512_castpd_si512(magic))), magic);
  const __mmask8 upper = _mm512_test_epi64_mask(cell, _mm512_set1_epi64(kLogCells / 2));
  const __m512d r = _mm512_fmadd_pd(z, log_cell(kLogTable.inv_c, cell, upper), _mm512_set1_pd(-1.0));
  __m512d p = _mm512_set1_pd(1.0 / 11);
  for (const double c : {-1.0 / 10, 1.0 / 9, -1.0 / 8, 1.0 / 7, -1.0 / 6, 1.0 / 5, -1.0 / 4, 1.0 / 3, -1.0 / 2})
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(c));
  const __m512d head = _mm512_fmadd_pd(kd, _mm512_set1_pd(0x1.62e42fefa39efp-1), log_cell(kLogTable.ln_c, cell, upper));
  return _mm512_add_pd(head, _mm512_fmadd_pd(_mm512_mul_pd(r, r), p, r));
}

// ln x for any x, as std::log has it at 0, below 0, at infinity and for NaN.
__attribute__((target("avx512f"), always_inline)) inline __m512d log8_fast(__m512d x) {
  const __m512i bits = _mm512_castpd_si512(x);
  const __m512i min_normal = _mm512_set1_epi64(0x0010000000000000ll);
  const __mmask8 odd = _mm512_cmpge_epu64_mask(_mm512_sub_epi64(bits, min_normal),
                                               _mm512_set1_epi64(0x7ff0000000000000ll - 0x0010000000000000ll));
  if (odd == 0) return log8_normal(x);
  // Frequencies beyond a bound come here often (their logarithms go unused): 0 gives
  // -inf, +inf itself, anything below 0 and NaN a NaN. Positive subnormal numbers are
  // left to the library.
  const __m512i one = _mm512_set1_epi64(1);
  if (_mm512_cmplt_epu64_mask(_mm512_sub_epi64(bits, one), _mm512_set1_epi64(0x000fffffffffffffll)) != 0)
    return _ZGVeN8v_log(x);
  const __m512d inf = _mm512_set1_pd(HUGE_VAL);
  __m512d edge = _mm512_set1_pd(std::numeric_limits<double>::quiet_NaN());
  edge = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_EQ_OQ), edge, -inf);
  edge = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, inf, _CMP_EQ_OQ), edge, inf);
  return _mm512_mask_blend_pd(odd, log8_normal(_mm512_mask_blend_pd(odd, x, _mm512_set1_pd(1.0))), edge);
}

}  // namespace korvane::numerics::vlog
