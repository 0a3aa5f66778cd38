/*
 * Computes exp over arrays, eight or four doubles at a time, aiming for the very bits that
 * std::exp returns on the running machine. Each call of the entry point asks for the current SIMD
 * level and then uses the AVX-512 kernel, the AVX2 kernel or a plain std::exp loop. A vector
 * kernel is used only after it has matched std::exp bit for bit on a fixed set of sample points;
 * that verdict is worked out once and kept in a function-local static. Inside a kernel, lanes
 * outside the main range are recomputed one by one with std::exp, so the vector arithmetic needs
 * no overflow, underflow or NaN handling.
 */
#include "numerics/exact_exp.hpp"

// The vector helpers below are always inlined into functions built for their
// instruction set, so no vector ever crosses a call: the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
// g++ 12 reports the deliberately undefined start values inside its own AVX-512
// intrinsics as "may be used uninitialized" (a false positive of its headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/simd.hpp"

namespace korvane::numerics {
namespace {

// exp(x) = 2^(k/N) exp(r) with N = 128, x = k ln2/N + r, |r| <= ln2/2N; 2^(k/N) is
// scale*(1 + tail) with scale's bits = kTab[2(k mod N) + 1] + (k << 45) and tail =
// kTab[2(k mod N)]; exp(r) - 1 by a polynomial of degree 5. The constants are the C
// library's.
constexpr double kInvLn2N = 0x1.71547652b82fep7;   // N/ln2
// 1.5 * 2^52: at this size neighbouring doubles are 1 apart, so adding it rounds to a whole
// number, and the low mantissa bits then hold k in two's complement, negative k included.
constexpr double kShift = 0x1.8p52;                // rounds to an integer in the low bits
// ln2/N is split in two so that r keeps its low bits. The high part ends in 17 zero bits, and |k|
// stays below 2^17 in the main range (512 * 184.7 is about 94,500), so k times it is exact; the
// low part then supplies the rest.
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
// Close to the Taylor coefficients 1/2, 1/6, 1/24 and 1/120 but not equal to them. Rounding them
// to those fractions would change last bits, and the comparison with std::exp could then fail.
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;

// Pairs (tail, scale bits - (k << 45)) for k = 0..127.
alignas(64) constexpr std::uint64_t kTab[256] = {
    0x0000000000000000ULL, 0x3ff0000000000000ULL,
    0x3c9b3b4f1a88bf6eULL, 0x3feff63da9fb3335ULL,
    0xbc7160139cd8dc5dULL, 0x3fefec9a3e778061ULL,
    0xbc905e7a108766d1ULL, 0x3fefe315e86e7f85ULL,
    0x3c8cd2523567f613ULL, 0x3fefd9b0d3158574ULL,
    0xbc8bce8023f98efaULL, 0x3fefd06b29ddf6deULL,
    0x3c60f74e61e6c861ULL, 0x3fefc74518759bc8ULL,
    0x3c90a3e45b33d399ULL, 0x3fefbe3ecac6f383ULL,
    0x3c979aa65d837b6dULL, 0x3fefb5586cf9890fULL,
    0x3c8eb51a92fdeffcULL, 0x3fefac922b7247f7ULL,
    0x3c3ebe3d702f9cd1ULL, 0x3fefa3ec32d3d1a2ULL,
    0xbc6a033489906e0bULL, 0x3fef9b66affed31bULL,
    0xbc9556522a2fbd0eULL, 0x3fef9301d0125b51ULL,
    0xbc5080ef8c4eea55ULL, 0x3fef8abdc06c31ccULL,
    0xbc91c923b9d5f416ULL, 0x3fef829aaea92de0ULL,
    0x3c80d3e3e95c55afULL, 0x3fef7a98c8a58e51ULL,
    0xbc801b15eaa59348ULL, 0x3fef72b83c7d517bULL,
    0xbc8f1ff055de323dULL, 0x3fef6af9388c8deaULL,
    0x3c8b898c3f1353bfULL, 0x3fef635beb6fcb75ULL,
    0xbc96d99c7611eb26ULL, 0x3fef5be084045cd4ULL,
    0x3c9aecf73e3a2f60ULL, 0x3fef54873168b9aaULL,
    0xbc8fe782cb86389dULL, 0x3fef4d5022fcd91dULL,
    0x3c8a6f4144a6c38dULL, 0x3fef463b88628cd6ULL,
    0x3c807a05b0e4047dULL, 0x3fef3f49917ddc96ULL,
    0x3c968efde3a8a894ULL, 0x3fef387a6e756238ULL,
    0x3c875e18f274487dULL, 0x3fef31ce4fb2a63fULL,
    0x3c80472b981fe7f2ULL, 0x3fef2b4565e27cddULL,
    0xbc96b87b3f71085eULL, 0x3fef24dfe1f56381ULL,
    0x3c82f7e16d09ab31ULL, 0x3fef1e9df51fdee1ULL,
    0xbc3d219b1a6fbffaULL, 0x3fef187fd0dad990ULL,
    0x3c8b3782720c0ab4ULL, 0x3fef1285a6e4030bULL,
    0x3c6e149289cecb8fULL, 0x3fef0cafa93e2f56ULL,
    0x3c834d754db0abb6ULL, 0x3fef06fe0a31b715ULL,
    0x3c864201e2ac744cULL, 0x3fef0170fc4cd831ULL,
    0x3c8fdd395dd3f84aULL, 0x3feefc08b26416ffULL,
    0xbc86a3803b8e5b04ULL, 0x3feef6c55f929ff1ULL,
    0xbc924aedcc4b5068ULL, 0x3feef1a7373aa9cbULL,
    0xbc9907f81b512d8eULL, 0x3feeecae6d05d866ULL,
    0xbc71d1e83e9436d2ULL, 0x3feee7db34e59ff7ULL,
    0xbc991919b3ce1b15ULL, 0x3feee32dc313a8e5ULL,
    0x3c859f48a72a4c6dULL, 0x3feedea64c123422ULL,
    0xbc9312607a28698aULL, 0x3feeda4504ac801cULL,
    0xbc58a78f4817895bULL, 0x3feed60a21f72e2aULL,
    0xbc7c2c9b67499a1bULL, 0x3feed1f5d950a897ULL,
    0x3c4363ed60c2ac11ULL, 0x3feece086061892dULL,
    0x3c9666093b0664efULL, 0x3feeca41ed1d0057ULL,
    0x3c6ecce1daa10379ULL, 0x3feec6a2b5c13cd0ULL,
    0x3c93ff8e3f0f1230ULL, 0x3feec32af0d7d3deULL,
    0x3c7690cebb7aafb0ULL, 0x3feebfdad5362a27ULL,
    0x3c931dbdeb54e077ULL, 0x3feebcb299fddd0dULL,
    0xbc8f94340071a38eULL, 0x3feeb9b2769d2ca7ULL,
    0xbc87deccdc93a349ULL, 0x3feeb6daa2cf6642ULL,
    0xbc78dec6bd0f385fULL, 0x3feeb42b569d4f82ULL,
    0xbc861246ec7b5cf6ULL, 0x3feeb1a4ca5d920fULL,
    0x3c93350518fdd78eULL, 0x3feeaf4736b527daULL,
    0x3c7b98b72f8a9b05ULL, 0x3feead12d497c7fdULL,
    0x3c9063e1e21c5409ULL, 0x3feeab07dd485429ULL,
    0x3c34c7855019c6eaULL, 0x3feea9268a5946b7ULL,
    0x3c9432e62b64c035ULL, 0x3feea76f15ad2148ULL,
    0xbc8ce44a6199769fULL, 0x3feea5e1b976dc09ULL,
    0xbc8c33c53bef4da8ULL, 0x3feea47eb03a5585ULL,
    0xbc845378892be9aeULL, 0x3feea34634ccc320ULL,
    0xbc93cedd78565858ULL, 0x3feea23882552225ULL,
    0x3c5710aa807e1964ULL, 0x3feea155d44ca973ULL,
    0xbc93b3efbf5e2228ULL, 0x3feea09e667f3bcdULL,
    0xbc6a12ad8734b982ULL, 0x3feea012750bdabfULL,
    0xbc6367efb86da9eeULL, 0x3fee9fb23c651a2fULL,
    0xbc80dc3d54e08851ULL, 0x3fee9f7df9519484ULL,
    0xbc781f647e5a3ecfULL, 0x3fee9f75e8ec5f74ULL,
    0xbc86ee4ac08b7db0ULL, 0x3fee9f9a48a58174ULL,
    0xbc8619321e55e68aULL, 0x3fee9feb564267c9ULL,
    0x3c909ccb5e09d4d3ULL, 0x3feea0694fde5d3fULL,
    0xbc7b32dcb94da51dULL, 0x3feea11473eb0187ULL,
    0x3c94ecfd5467c06bULL, 0x3feea1ed0130c132ULL,
    0x3c65ebe1abd66c55ULL, 0x3feea2f336cf4e62ULL,
    0xbc88a1c52fb3cf42ULL, 0x3feea427543e1a12ULL,
    0xbc9369b6f13b3734ULL, 0x3feea589994cce13ULL,
    0xbc805e843a19ff1eULL, 0x3feea71a4623c7adULL,
    0xbc94d450d872576eULL, 0x3feea8d99b4492edULL,
    0x3c90ad675b0e8a00ULL, 0x3feeaac7d98a6699ULL,
    0x3c8db72fc1f0eab4ULL, 0x3feeace5422aa0dbULL,
    0xbc65b6609cc5e7ffULL, 0x3feeaf3216b5448cULL,
    0x3c7bf68359f35f44ULL, 0x3feeb1ae99157736ULL,
    0xbc93091fa71e3d83ULL, 0x3feeb45b0b91ffc6ULL,
    0xbc5da9b88b6c1e29ULL, 0x3feeb737b0cdc5e5ULL,
    0xbc6c23f97c90b959ULL, 0x3feeba44cbc8520fULL,
    0xbc92434322f4f9aaULL, 0x3feebd829fde4e50ULL,
    0xbc85ca6cd7668e4bULL, 0x3feec0f170ca07baULL,
    0x3c71affc2b91ce27ULL, 0x3feec49182a3f090ULL,
    0x3c6dd235e10a73bbULL, 0x3feec86319e32323ULL,
    0xbc87c50422622263ULL, 0x3feecc667b5de565ULL,
    0x3c8b1c86e3e231d5ULL, 0x3feed09bec4a2d33ULL,
    0xbc91bbd1d3bcbb15ULL, 0x3feed503b23e255dULL,
    0x3c90cc319cee31d2ULL, 0x3feed99e1330b358ULL,
    0x3c8469846e735ab3ULL, 0x3feede6b5579fdbfULL,
    0xbc82dfcd978e9db4ULL, 0x3feee36bbfd3f37aULL,
    0x3c8c1a7792cb3387ULL, 0x3feee89f995ad3adULL,
    0xbc907b8f4ad1d9faULL, 0x3feeee07298db666ULL,
    0xbc55c3d956dcaebaULL, 0x3feef3a2b84f15fbULL,
    0xbc90a40e3da6f640ULL, 0x3feef9728de5593aULL,
    0xbc68d6f438ad9334ULL, 0x3feeff76f2fb5e47ULL,
    0xbc91eee26b588a35ULL, 0x3fef05b030a1064aULL,
    0x3c74ffd70a5fddcdULL, 0x3fef0c1e904bc1d2ULL,
    0xbc91bdfbfa9298acULL, 0x3fef12c25bd71e09ULL,
    0x3c736eae30af0cb3ULL, 0x3fef199bdd85529cULL,
    0x3c8ee3325c9ffd94ULL, 0x3fef20ab5fffd07aULL,
    0x3c84e08fd10959acULL, 0x3fef27f12e57d14bULL,
    0x3c63cdaf384e1a67ULL, 0x3fef2f6d9406e7b5ULL,
    0x3c676b2c6c921968ULL, 0x3fef3720dcef9069ULL,
    0xbc808a1883ccb5d2ULL, 0x3fef3f0b555dc3faULL,
    0xbc8fad5d3ffffa6fULL, 0x3fef472d4a07897cULL,
    0xbc900dae3875a949ULL, 0x3fef4f87080d89f2ULL,
    0x3c74a385a63d07a7ULL, 0x3fef5818dcfba487ULL,
    0xbc82919e2040220fULL, 0x3fef60e316c98398ULL,
    0x3c8e5a50d5c192acULL, 0x3fef69e603db3285ULL,
    0x3c843a59ac016b4bULL, 0x3fef7321f301b460ULL,
    0xbc82d52107b43e1fULL, 0x3fef7c97337b9b5fULL,
    0xbc892ab93b470dc9ULL, 0x3fef864614f5a129ULL,
    0x3c74b604603a88d3ULL, 0x3fef902ee78b3ff6ULL,
    0x3c83c5ec519d7271ULL, 0x3fef9a51fbc74c83ULL,
    0xbc8ff7128fd391f0ULL, 0x3fefa4afa2a490daULL,
    0xbc8dae98e223747dULL, 0x3fefaf482d8e67f1ULL,
    0x3c8ec3bc41aa2008ULL, 0x3fefba1bee615a27ULL,
    0x3c842b94c3a9eb32ULL, 0x3fefc52b376bba97ULL,
    0x3c8a64a931d185eeULL, 0x3fefd0765b6e4540ULL,
    0xbc8e37bae43be3edULL, 0x3fefdbfdad9cbe14ULL,
    0x3c77893b4d91cd9dULL, 0x3fefe7c1819e90d8ULL,
    0x3c5305c14160cc89ULL, 0x3feff3c22b8f71f1ULL,
};

// The main range: |x| in [2^-54, 512), where the biased exponent minus 0x3c9 is at most 0x3e.
constexpr std::uint64_t kTopLow = 0x3c9;
// 0x3c9 + 0x3e = 0x407, the biased exponent of values in [256, 512). Below 512 in magnitude k/N
// stays within about 739, so the scale is a normal double and its exponent field can't overflow.
// Zero, subnormals, infinities and NaN all have exponents outside the span.
constexpr std::uint64_t kTopSpan = 0x3e;

// One vector of W values; `ok` receives a bit per lane in the main range. The operations
// and their fusions are those of the C library's code for processors with FMA.
__attribute__((target("avx512f"))) inline __m512d exp8(__m512d x, __mmask8& ok) {
  // Lanes whose bit in `ok` is clear still run through all the arithmetic and return meaningless
  // values, which the caller has to replace. The order of operations and the choice of fused steps
  // decide the last bit, so an algebraically equal rewrite is not equivalent here.
  const __m512i bits = _mm512_castpd_si512(x);
  const __m512i top = _mm512_and_si512(_mm512_srli_epi64(bits, 52), _mm512_set1_epi64(0x7ff));
  // One unsigned compare tests both ends: an exponent below kTopLow wraps to a huge number, e.g.
  // 0x3c8 - 0x3c9 gives 2^64 - 1, which exceeds the span. The sign bit was masked off, so negative
  // x is treated like positive x.
  ok = _mm512_cmple_epu64_mask(_mm512_sub_epi64(top, _mm512_set1_epi64(kTopLow)), _mm512_set1_epi64(kTopSpan));
  const __m512d shift = _mm512_set1_pd(kShift);
  __m512d kd = _mm512_fmadd_pd(x, _mm512_set1_pd(kInvLn2N), shift);
  // The bits must be taken before the shift is subtracted again, since only the shifted sum
  // carries k in its low bits. For x = 1, x * N/ln2 is about 184.67, so k = 185 and r is about
  // -0.0018.
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  __m512d r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2HiN), x);
  r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2LoN), r);
  // Masking with 127 gives k mod N for negative k too (-1 gives 127), and doubling steps over the
  // pairs. It also keeps the index inside the table for lanes outside the main range, NaN
  // included, so the gathers never read past kTab.
  const __m512i idx = _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
  const __m512d tail = _mm512_i64gather_pd(idx, reinterpret_cast<const double*>(kTab), 8);
  // Shifting by 45 puts k div N into the exponent field, which starts at bit 52, and k mod N into
  // the bits just below it, where the table entry has already subtracted it. For k = 128 the entry
  // is 0x3ff0000000000000 and the sum 0x4000000000000000, which is 2.0. The upper bits of the
  // shift constant fall off the top.
  const __m512i sb = _mm512_add_epi64(
      _mm512_i64gather_epi64(_mm512_add_epi64(idx, _mm512_set1_epi64(1)), reinterpret_cast<const long long*>(kTab), 8),
      _mm512_slli_epi64(ki, 45));
  // The sum is built as (r + tail) + r^2 (C2 + C3 r) + r^4 (C4 + C5 r), pairing the terms so that
  // independent parts can overlap in the processor.
  const __m512d p23 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC3), _mm512_set1_pd(kC2));
  const __m512d tr = _mm512_add_pd(r, tail);
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p45 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC5), _mm512_set1_pd(kC4));
  const __m512d t = _mm512_fmadd_pd(p23, r2, tr);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d tmp = _mm512_fmadd_pd(r4, p45, t);
  const __m512d scale = _mm512_castsi512_pd(sb);
  // scale + scale * tmp with a single rounding. Adding 1 to tmp first would round away low bits of
  // the small correction.
  return _mm512_fmadd_pd(scale, tmp, scale);
}

// The four-lane twin of exp8, with the same steps in the same order; a change to the arithmetic of
// one belongs in the other as well. `ok` carries lanes 0 to 3 in its low four bits.
__attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d x, int& ok) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i top = _mm256_and_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x7ff));
  // top - kTopLow <= kTopSpan as unsigned: top in [kTopLow, kTopLow + kTopSpan] (top >= 0).
  const __m256i off = _mm256_sub_epi64(top, _mm256_set1_epi64x(static_cast<long long>(kTopLow)));
  // AVX2 compares 64-bit integers only as signed, so the wraparound trick of exp8 is not available
  // and each end of the range gets its own test.
  const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), off),
                                      _mm256_cmpgt_epi64(off, _mm256_set1_epi64x(static_cast<long long>(kTopSpan))));
  // Each compare result is all ones or all zeros, so the sign bit that movemask collects stands
  // for the whole lane.
  ok = ~_mm256_movemask_pd(_mm256_castsi256_pd(bad)) & 0xf;
  const __m256d shift = _mm256_set1_pd(kShift);
  __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(kInvLn2N), shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2HiN), x);
  r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2LoN), r);
  const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
  const __m256d tail = _mm256_i64gather_pd(reinterpret_cast<const double*>(kTab), idx, 8);
  const __m256i sb = _mm256_add_epi64(
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTab), _mm256_add_epi64(idx, _mm256_set1_epi64x(1)), 8),
      _mm256_slli_epi64(ki, 45));
  const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC3), _mm256_set1_pd(kC2));
  const __m256d tr = _mm256_add_pd(r, tail);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC5), _mm256_set1_pd(kC4));
  const __m256d t = _mm256_fmadd_pd(p23, r2, tr);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d tmp = _mm256_fmadd_pd(r4, p45, t);
  const __m256d scale = _mm256_castsi256_pd(sb);
  return _mm256_fmadd_pd(scale, tmp, scale);
}

// Whole vectors straight through, the last part vector padded with ones; lanes outside
// the main range from std::exp.
__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out, int n) {
  // With n zero or negative the loop doesn't run and nothing is written. Each vector is loaded
  // before its results are stored, so `out` may be the same array as `x`.
  for (int k = 0; k < n; k += 8) {
    const int m = n - k < 8 ? n - k : 8;
    alignas(64) double in[8];
    __m512d v;
    if (m == 8) {
      v = _mm512_loadu_pd(x + k);
    } else {
      // The masked load leaves memory past x + n untouched and fills those lanes with 1.0. For m =
      // 3 the mask is 0b111.
      v = _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), static_cast<__mmask8>((1u << m) - 1u), x + k);
    }
    // A copy of the inputs is kept because the store below may overwrite them when `out` equals
    // `x`, and the std::exp fallback still needs them.
    _mm512_store_pd(in, v);
    __mmask8 ok;
    const __m512d e = exp8(v, ok);
    if (m == 8) {
      _mm512_storeu_pd(out + k, e);
    } else {
      _mm512_mask_storeu_pd(out + k, static_cast<__mmask8>((1u << m) - 1u), e);
    }
    // Only lanes that hold real input count as bad, so the fallback never writes past out + n.
    // With m = 3 and lane 1 out of range, bad is 0b010 and only out[k + 1] is redone.
    unsigned bad = ~static_cast<unsigned>(ok) & ((1u << m) - 1u);
    while (bad != 0) {
      const int l = __builtin_ctz(bad);
      out[k + l] = std::exp(in[l]);
      // Clears the lowest set bit, so the loop runs once per bad lane.
      bad &= bad - 1;
    }
  }
}

// Same scheme as exp_avx512, but a short last group goes through small aligned buffers instead of
// masked loads and stores, which keeps reads and writes within n elements.
__attribute__((target("avx2,fma"))) void exp_avx2(const double* x, double* out, int n) {
  for (int k = 0; k < n; k += 4) {
    const int m = n - k < 4 ? n - k : 4;
    alignas(32) double in[4] = {1.0, 1.0, 1.0, 1.0};
    __m256d v;
    if (m == 4) {
      v = _mm256_loadu_pd(x + k);
      _mm256_store_pd(in, v);
    } else {
      for (int l = 0; l < m; ++l) in[l] = x[k + l];
      v = _mm256_load_pd(in);
    }
    int ok;
    const __m256d e = exp4(v, ok);
    if (m == 4) {
      _mm256_storeu_pd(out + k, e);
    } else {
      alignas(32) double buf[4];
      _mm256_store_pd(buf, e);
      for (int l = 0; l < m; ++l) out[k + l] = buf[l];
    }
    unsigned bad = ~static_cast<unsigned>(ok) & ((1u << m) - 1u);
    while (bad != 0) {
      const int l = __builtin_ctz(bad);
      out[k + l] = std::exp(in[l]);
      bad &= bad - 1;
    }
  }
}

// The values the vector code is checked on: every table entry at several offsets within
// its interval, a spread over the main range, and values at and past its edges.
bool agrees(void (*f)(const double*, double*, int)) {
  // The generator starts from a fixed value, so each run checks the same points.
  constexpr int kN = 4096;
  double x[kN], got[kN];
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  for (int k = 0; k < kN; ++k) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const double u = static_cast<double>((s * 0x2545f4914f6cdd1dULL) >> 11) * 0x1.0p-53;  // [0, 1)
    if (k < 2048) {
      // Grid point k/8 of ln2/128 steps (every table entry) plus a fraction of a step.
      x[k] = (static_cast<double>(k / 8 - 128) + u) * 0x1.62e42fefa39efp-8 * 4.0;
    } else if (k < 3584) {
      // Reaching to 700 on both sides mixes lanes beyond 512 with lanes in the main range, so the
      // per-lane fallback is exercised inside otherwise regular vectors.
      x[k] = (2.0 * u - 1.0) * 700.0;
    } else {
      // Here |x| * N/ln2 is below 0.19, so k is 0 and r equals x: the polynomial works alone with
      // scale 1.
      x[k] = (2.0 * u - 1.0) * 1e-3;
    }
  }
  // These replace the first eight samples with edge cases: 2^-54 is the smallest magnitude in the
  // main range and 2^-55 lies just below it, 511.9 is inside and 512 outside, -745.2 underflows to
  // zero and 710 overflows to infinity.
  x[0] = 0.0;
  x[1] = 0x1p-54;
  x[2] = -0x1p-55;
  x[3] = 511.9;
  x[4] = -511.9;
  x[5] = 512.0;
  x[6] = -745.2;
  x[7] = 710.0;
  f(x, got, kN);
  for (int k = 0; k < kN; ++k) {
    const double want = std::exp(x[k]);
    // Comparing bytes rather than values demands identical bits; a single differing last bit
    // rejects the kernel.
    if (std::memcmp(&want, &got[k], sizeof(double)) != 0) return false;
  }
  return true;
}

// The processor test must come first: && stops there, so the AVX-512 code is not executed on a
// machine that lacks it. The static is initialised once, even with several threads calling, so the
// first call bears the cost of the 4096-point check.
bool avx512_usable() {
  static const bool usable = base::simd_cpu_level() == base::SimdLevel::avx512 && agrees(exp_avx512);
  return usable;
}

bool avx2_usable() {
  static const bool usable = [] {
    // Relies on the enum values rising with capability, so that an AVX-512 machine also passes and
    // can run the AVX2 kernel when that level is selected.
    if (static_cast<int>(base::simd_cpu_level()) < static_cast<int>(base::SimdLevel::avx2)) return false;
    __builtin_cpu_init();
    // FMA is a separate processor feature from AVX2, and exp_avx2 is built to use both, so it is
    // asked for explicitly before the trial run.
    return __builtin_cpu_supports("fma") && agrees(exp_avx2);
  }();
  return usable;
}

}  // namespace

// Tells whether exp_exact would take a vector path at the current level. Its switch has to mirror
// the one in exp_exact, or callers would be told the wrong path.
bool exp_exact_in_vectors() {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: return avx512_usable();
    case base::SimdLevel::avx2: return avx2_usable();
    case base::SimdLevel::scalar: break;
  }
  return false;
}

// A kernel that is not usable leads straight to the scalar loop; a failed AVX-512 check does not
// try AVX2. `x` and `out` need no particular alignment, since the kernels use unaligned loads and
// stores on them.
void exp_exact(const double* x, double* out, int n) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512:
      if (avx512_usable()) return exp_avx512(x, out, n);
      break;
    case base::SimdLevel::avx2:
      if (avx2_usable()) return exp_avx2(x, out, n);
      break;
    case base::SimdLevel::scalar: break;
  }
  for (int k = 0; k < n; ++k) out[k] = std::exp(x[k]);
}

}  // namespace korvane::numerics
