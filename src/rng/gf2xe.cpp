#include "rng/gf2xe.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/stop.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVANE_GF2X_CLMUL 1
#endif

namespace korvane::rng {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Words = std::vector<u32>;

// Operands below this many words are multiplied by the schoolbook method.
constexpr std::size_t kKaratsubaWords = 64;

// ---- messages ----

[[noreturn]] void negative_shift_stop(const char* what, std::int32_t value) {
  stop_run({std::string(what) + base::fmt_i(value, 10)});
}

// ---- word-array helpers ----

// Number of words up to and including the highest nonzero one.
std::size_t used_words(const u32* w, std::size_t n) {
  while (n > 0 && w[n - 1] == 0) --n;
  return n;
}

std::size_t used_words(const gf2x_obj& a) { return used_words(a.words.data(), a.words.size()); }

// Degree of the trimmed word array w[0 .. n-1] (w[n-1] != 0), -1 when n = 0.
std::int32_t degree_of_trimmed(const u32* w, std::size_t n) {
  if (n == 0) return -1;
  return static_cast<std::int32_t>(32 * (n - 1) + 31 - static_cast<std::size_t>(std::countl_zero(w[n - 1])));
}

// Turns a word array into a trimmed polynomial (a zero array gives nwords = 0).
gf2x_obj from_words(Words w) {
  const std::size_t n = used_words(w.data(), w.size());
  w.resize(n);
  gf2x_obj r;
  r.deg = degree_of_trimmed(w.data(), n);
  r.nwords = static_cast<std::int32_t>(n);
  r.words = std::move(w);
  return r;
}

gf2x_obj zero_poly() { return from_words({}); }

gf2x_obj one_poly() { return from_words({1u}); }

// x^k, k >= 0.
gf2x_obj monomial(std::int32_t k) {
  Words w(static_cast<std::size_t>(k) / 32 + 1, 0u);
  w[static_cast<std::size_t>(k) / 32] = 1u << (k % 32);
  return from_words(std::move(w));
}

// ---- word products ----

// Plain schoolbook product: r (na + nb words, zeroed by the caller) ^= a * b.
void school_words(const u32* a, std::size_t na, const u32* b, std::size_t nb, u32* r) {
  for (std::size_t j = 0; j < nb; ++j) {
    if (b[j] == 0) continue;
    for (std::size_t l = 0; l < na; ++l) {
      if (a[l] == 0) continue;
      u32 hi, lo;
      mult_i32(a[l], b[j], hi, lo);
      r[j + l] ^= lo;
      r[j + l + 1] ^= hi;
    }
  }
}

#ifdef KORVANE_GF2X_CLMUL
// The same product with the processor's carry-less multiply on 64-bit limbs (pairs of
// words, low word first, which is the memory layout of the word array). Operands are
// below kKaratsubaWords words. Each limb of the result is summed in a register, column
// by column, so the multiplies do not wait on each other through memory.
__attribute__((target("pclmul"))) void school_clmul(const u32* a, std::size_t na, const u32* b,
                                                    std::size_t nb, u32* r) {
  constexpr std::size_t kMaxLimbs = kKaratsubaWords / 2;
  u64 al[kMaxLimbs] = {}, bl[kMaxLimbs] = {}, rl[2 * kMaxLimbs] = {};
  std::memcpy(al, a, na * sizeof(u32));
  std::memcpy(bl, b, nb * sizeof(u32));
  const std::size_t ma = (na + 1) / 2, mb = (nb + 1) / 2;
  __m128i av[kMaxLimbs], bv[kMaxLimbs];
  for (std::size_t i = 0; i < ma; ++i) av[i] = _mm_cvtsi64_si128(static_cast<long long>(al[i]));
  for (std::size_t j = 0; j < mb; ++j) bv[j] = _mm_cvtsi64_si128(static_cast<long long>(bl[j]));
  for (std::size_t k = 0; k + 1 < ma + mb; ++k) {
    __m128i acc = _mm_setzero_si128();
    const std::size_t i0 = k + 1 > mb ? k + 1 - mb : 0, i1 = std::min(k, ma - 1);
    for (std::size_t i = i0; i <= i1; ++i)
      acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(av[i], bv[k - i], 0x00));
    rl[k] ^= static_cast<u64>(_mm_cvtsi128_si64(acc));
    rl[k + 1] ^= static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
  }
  // The product has fewer than 32 * (na + nb) coefficients, so the limbs hold nothing
  // beyond word na + nb - 1.
  std::memcpy(r, rl, (na + nb) * sizeof(u32));
}
#endif

using BaseProduct = void (*)(const u32*, std::size_t, const u32*, std::size_t, u32*);

BaseProduct pick_base_product() {
#ifdef KORVANE_GF2X_CLMUL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul")) return school_clmul;
#endif
  return school_words;
}

// Scratch words kara_words needs for operands of at most len words: each Karatsuba level
// of half size h keeps 8h words (F, E, the middle product and the two half sums).
std::size_t kara_scratch(std::size_t len) {
  std::size_t total = 0;
  while (len >= kKaratsubaWords) {
    len += len & 1;
    const std::size_t h = len / 2;
    total += 8 * h;
    len = h;
  }
  return total;
}

// r (na + nb words, fully overwritten) = a * b, Karatsuba from kKaratsubaWords words on.
// ws: kara_scratch(max(na, nb)) words of scratch.
void kara_words(const u32* a, std::size_t na, const u32* b, std::size_t nb, u32* r, u32* ws) {
  static const BaseProduct base_product = pick_base_product();
  const std::size_t room = na + nb;
  std::fill(r, r + room, 0u);
  na = used_words(a, na);
  nb = used_words(b, nb);
  if (na == 0 || nb == 0) return;
  std::size_t len = std::max(na, nb);
  if (len < kKaratsubaWords) {
    base_product(a, na, b, nb, r);
    return;
  }
  len += len & 1;
  const std::size_t h = len / 2;
  // a = a0 + a1 X, b = b0 + b1 X with X = x^(32h).
  const std::size_t a0n = std::min(na, h), a1n = na > h ? na - h : 0;
  const std::size_t b0n = std::min(nb, h), b1n = nb > h ? nb - h : 0;
  u32* f = ws;           // F = a0 b0, a0n + b0n words
  u32* e = ws + 2 * h;   // E = a1 b1, a1n + b1n words (zero when a half is empty)
  u32* m = ws + 4 * h;   // (a0 + a1)(b0 + b1), 2h words
  u32* sa = ws + 6 * h;  // a0 + a1, h words
  u32* sb = ws + 7 * h;  // b0 + b1, h words
  u32* deeper = ws + 8 * h;
  const std::size_t fn = a0n + b0n;
  const std::size_t en = a1n > 0 && b1n > 0 ? a1n + b1n : 0;
  kara_words(a, a0n, b, b0n, f, deeper);
  if (en > 0) kara_words(a + h, a1n, b + h, b1n, e, deeper);
  std::fill(sa, sa + 2 * h, 0u);
  for (std::size_t k = 0; k < a0n; ++k) sa[k] = a[k];
  for (std::size_t k = 0; k < a1n; ++k) sa[k] ^= a[h + k];
  for (std::size_t k = 0; k < b0n; ++k) sb[k] = b[k];
  for (std::size_t k = 0; k < b1n; ++k) sb[k] ^= b[h + k];
  kara_words(sa, h, sb, h, m, deeper);
  // I = (a0 + a1)(b0 + b1) + E + F = a0 b1 + a1 b0; its words beyond the room are zero.
  for (std::size_t k = 0; k < fn; ++k) m[k] ^= f[k];
  for (std::size_t k = 0; k < en; ++k) m[k] ^= e[k];
  for (std::size_t k = 0; k < fn; ++k) r[k] ^= f[k];
  for (std::size_t k = 0; k < 2 * h && h + k < room; ++k) r[h + k] ^= m[k];
  for (std::size_t k = 0; k < en; ++k) r[2 * h + k] ^= e[k];
}

gf2x_obj product(const gf2x_obj& a, const gf2x_obj& b) {
  const std::size_t na = used_words(a), nb = used_words(b);
  if (na == 0 || nb == 0) return zero_poly();
  Words w(na + nb);
  Words scratch(kara_scratch(std::max(na, nb)));
  kara_words(a.words.data(), na, b.words.data(), nb, w.data(), scratch.data());
  return from_words(std::move(w));
}

gf2x_obj square_of(const gf2x_obj& a) {
  const std::size_t n = used_words(a);
  Words w(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // Spread the 32 bits of the word to the even places of 64 bits.
    u64 x = a.words[k];
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    w[2 * k] = static_cast<u32>(x);
    w[2 * k + 1] = static_cast<u32>(x >> 32);
  }
  return from_words(std::move(w));
}

gf2x_obj shifted(const gf2x_obj& a, std::int64_t s) {
  const std::size_t n = used_words(a);
  if (n == 0) return zero_poly();
  const std::int64_t deg = degree_of_trimmed(a.words.data(), n);
  if (s == 0) return from_words(Words(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(n)));
  if (deg + s < 0) return zero_poly();
  const std::size_t nw = static_cast<std::size_t>((deg + s) / 32 + 1);
  Words w(nw, 0u);
  if (s > 0) {
    const std::size_t ws = static_cast<std::size_t>(s / 32);
    const int bs = static_cast<int>(s % 32);
    for (std::size_t k = 0; k < n; ++k) {
      w[k + ws] ^= a.words[k] << bs;
      if (bs != 0 && k + ws + 1 < nw) w[k + ws + 1] ^= a.words[k] >> (32 - bs);
    }
  } else {
    const std::size_t ws = static_cast<std::size_t>(-s / 32);
    const int bs = static_cast<int>(-s % 32);
    for (std::size_t k = 0; k < nw; ++k) {
      u32 v = a.words[k + ws] >> bs;
      if (bs != 0 && k + ws + 1 < n) v |= a.words[k + ws + 1] << (32 - bs);
      w[k] = v;
    }
  }
  return from_words(std::move(w));
}

gf2x_obj low_part(const gf2x_obj& a, std::int32_t k) {
  const std::size_t n = used_words(a);
  if (k == 0 || n == 0) return zero_poly();
  if (degree_of_trimmed(a.words.data(), n) < k)
    return from_words(Words(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(n)));
  const std::size_t nw = static_cast<std::size_t>(k - 1) / 32 + 1;
  Words w(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(nw));
  if (k % 32 != 0) w[nw - 1] &= (1u << (k % 32)) - 1u;
  return from_words(std::move(w));
}

// Long division of a by a nonzero b: q = floor(a / b) and r = a mod b (either may be
// null). Each step clears the leading coefficient of the remainder by adding b x^s; the
// 32 bit-shifts of b are prepared once so a step is one word-aligned sweep.
void long_division(const gf2x_obj& a, const gf2x_obj& b, gf2x_obj* q, gf2x_obj* r) {
  const std::size_t nb = used_words(b);
  const std::size_t na = used_words(a);
  const std::int32_t db = degree_of_trimmed(b.words.data(), nb);
  std::int32_t dr = degree_of_trimmed(a.words.data(), na);
  if (dr < db) {
    if (q) *q = zero_poly();
    if (r) *r = from_words(Words(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(na)));
    return;
  }
  Words rem(na + 1, 0u);
  std::copy(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(na), rem.begin());
  Words quo(static_cast<std::size_t>(dr - db) / 32 + 1, 0u);
  const std::size_t ns = nb + 1;
  Words bsh(32 * ns, 0u);
  for (int sh = 0; sh < 32; ++sh) {
    u32* t = bsh.data() + static_cast<std::size_t>(sh) * ns;
    for (std::size_t k = 0; k < nb; ++k) {
      t[k] ^= b.words[k] << sh;
      if (sh != 0) t[k + 1] ^= b.words[k] >> (32 - sh);
    }
  }
  while (dr >= db) {
    const std::int32_t s = dr - db;
    quo[static_cast<std::size_t>(s) / 32] ^= 1u << (s % 32);
    const u32* t = bsh.data() + static_cast<std::size_t>(s % 32) * ns;
    u32* dst = rem.data() + static_cast<std::size_t>(s) / 32;
    const std::size_t len = std::min(ns, rem.size() - static_cast<std::size_t>(s) / 32);
    for (std::size_t k = 0; k < len; ++k) dst[k] ^= t[k];
    // The leading coefficient is gone; look for the next one from its word down.
    std::size_t top = static_cast<std::size_t>(dr) / 32 + 1;
    top = used_words(rem.data(), top);
    dr = degree_of_trimmed(rem.data(), top);
  }
  if (q) *q = from_words(std::move(quo));
  if (r) *r = from_words(std::move(rem));
}

// r = a mod p for the prepared modulus m (n >= 0).
gf2x_obj reduce(const gf2x_obj& a, const gf2x_prime_obj& m) {
  const std::int32_t n = m.deg;
  const std::int32_t da = get_deg(a);
  if (da < n) return from_words(Words(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(used_words(a))));
  if (static_cast<std::int64_t>(da) > 2 * static_cast<std::int64_t>(n) - 1) {
    // Beyond the reach of one Barrett step: plain long division.
    gf2x_obj r;
    long_division(a, m.prime_poly, nullptr, &r);
    return r;
  }
  // q1 = floor(a / x^n), r0 = a mod x^n, q2 = floor(q1 mu / x^n), r = r0 + (q2 p mod x^n).
  const gf2x_obj q1 = shifted(a, -n);
  const gf2x_obj r0 = low_part(a, n);
  const gf2x_obj q2 = shifted(product(q1, m.barrett_poly), -n);
  const gf2x_obj t = low_part(product(q2, m.prime_poly), n);
  gf2x_obj r;
  gf2x_add(r, r0, t);
  return r;
}

}  // namespace

// ---- construction ----

void gf2x_new(gf2x_obj& a, std::int32_t d) {
  if (d < 0) {
    gf2x_delete(a);
    return;
  }
  const std::size_t nw = static_cast<std::size_t>(d) / 32 + 1;
  a.words.assign(nw, 0u);  // keeps the old allocation when it is large enough
  a.deg = d;
  a.nwords = static_cast<std::int32_t>(nw);
}

void gf2x_delete(gf2x_obj& a) {
  Words().swap(a.words);
  a.deg = -1;
  a.nwords = -1;
}

void gf2x_assign(gf2x_obj& a, const gf2x_obj& b) {
  const std::size_t n = used_words(b);
  if (n == 0) {
    gf2x_delete(a);
    return;
  }
  a = from_words(Words(b.words.begin(), b.words.begin() + static_cast<std::ptrdiff_t>(n)));
}

std::int32_t get_deg(const gf2x_obj& a) {
  return degree_of_trimmed(a.words.data(), used_words(a));
}

void gf2x_set_coef(gf2x_obj& a, std::int32_t k) {
  if (k < 0) return;
  Words w(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(used_words(a)));
  const std::size_t word = static_cast<std::size_t>(k) / 32;
  if (w.size() <= word) w.resize(word + 1, 0u);
  w[word] ^= 1u << (k % 32);
  a = from_words(std::move(w));
}

// ---- sums and products ----

void gf2x_add(gf2x_obj& c, const gf2x_obj& a, const gf2x_obj& b) {
  const std::size_t na = used_words(a), nb = used_words(b);
  Words w(std::max(na, nb), 0u);
  for (std::size_t k = 0; k < na; ++k) w[k] = a.words[k];
  for (std::size_t k = 0; k < nb; ++k) w[k] ^= b.words[k];
  c = from_words(std::move(w));  // the leading words may cancel
}

void gf2x_add_assign(gf2x_obj& a, const gf2x_obj& b) { gf2x_add(a, a, b); }

void gf2x_mult_kara(gf2x_obj& c, const gf2x_obj& a, const gf2x_obj& b) { c = product(a, b); }

void gf2x_mult_assign_kara(gf2x_obj& a, const gf2x_obj& b) { a = product(a, b); }

void gf2x_mult_school(gf2x_obj& c, const gf2x_obj& a, const gf2x_obj& b) {
  const std::size_t na = used_words(a), nb = used_words(b);
  Words w(na + nb, 0u);
  school_words(a.words.data(), na, b.words.data(), nb, w.data());
  c = from_words(std::move(w));
}

void gf2x_square(gf2x_obj& c, const gf2x_obj& a) { c = square_of(a); }

// ---- shifts ----

void gf2x_shift(gf2x_obj& c, const gf2x_obj& a, std::int32_t s) { c = shifted(a, s); }

void gf2x_mult_by_x(gf2x_obj& c, const gf2x_obj& a, std::int32_t k) {
  if (k < 0) negative_shift_stop("mult_by_x: error, negative i:", k);
  c = shifted(a, k);
}

void gf2x_div_by_x(gf2x_obj& c, const gf2x_obj& a, std::int32_t k) {
  if (k < 0) negative_shift_stop("div_by_x: error, negative i:", k);
  c = shifted(a, -static_cast<std::int64_t>(k));
}

void gf2x_mod_by_x(gf2x_obj& c, const gf2x_obj& a, std::int32_t k) {
  if (k < 0) negative_shift_stop("mod_by_x: error, negative i:", k);
  c = low_part(a, k);
}

// ---- division and reduction ----

void gf2x_div(gf2x_obj& q, const gf2x_obj& a, const gf2x_obj& b) {
  // Long division by zero would never end.
  if (used_words(b) == 0) stop_run({"div: error, division by the zero polynomial."});
  gf2x_obj quo;
  long_division(a, b, &quo, nullptr);
  q = std::move(quo);
}

void gf2x_set_prime(gf2x_prime_obj& m, const gf2x_obj& p) {
  gf2x_obj prime;
  gf2x_assign(prime, p);
  const std::int32_t n = get_deg(prime);
  gf2x_obj mu;
  if (n >= 0) gf2x_div(mu, monomial(2 * n), prime);
  m.prime_poly = std::move(prime);
  m.barrett_poly = std::move(mu);
  m.deg = n;
}

void gf2x_delete_prime(gf2x_prime_obj& m) {
  gf2x_delete(m.prime_poly);
  gf2x_delete(m.barrett_poly);
}

void gf2x_rem_barrett(gf2x_obj& r, const gf2x_obj& a, const gf2x_prime_obj& m) {
  if (m.deg < 0) negative_shift_stop("div_by_x: error, negative i:", m.deg);
  r = reduce(a, m);
}

// ---- powers ----

void gf2x_pow(gf2x_obj& c, const gf2x_obj& a, std::int32_t e) {
  if (e < 0) stop_run({base::free_record({"pow: c = a^e : exponent should be e>=0."})});
  if (e == 0) {
    c = one_poly();
    return;
  }
  if (e == 1 || get_deg(a) < 0) {
    c = from_words(Words(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(used_words(a))));
    return;
  }
  gf2x_obj acc = one_poly();
  for (int bit = std::bit_width(static_cast<u32>(e)) - 1; bit >= 0; --bit) {
    acc = square_of(acc);
    if ((e >> bit) & 1) acc = product(acc, a);
  }
  c = std::move(acc);
}

void gf2x_pow_mod(gf2x_obj& c, const gf2x_obj& a, std::int32_t e, const gf2x_prime_obj& m) {
  if (e < 0) stop_run({base::free_record({"pow: c = a^e mod m : exponent should be e>=0."})});
  if (e == 0) {
    c = one_poly();
    return;
  }
  // An operand of degree n or more is brought below n first, so every product below
  // stays within the reach of one Barrett step.
  gf2x_obj base;
  if (get_deg(a) >= m.deg)
    gf2x_rem_barrett(base, a, m);
  else
    base = from_words(Words(a.words.begin(), a.words.begin() + static_cast<std::ptrdiff_t>(used_words(a))));
  if (e == 1 || get_deg(base) < 0) {
    c = std::move(base);
    return;
  }
  gf2x_obj acc = one_poly();
  for (int bit = std::bit_width(static_cast<u32>(e)) - 1; bit >= 0; --bit) {
    gf2x_rem_barrett(acc, square_of(acc), m);
    if ((e >> bit) & 1) gf2x_rem_barrett(acc, product(acc, base), m);
  }
  c = std::move(acc);
}

void gf2x_pow_pow_2(gf2x_obj& c, std::int32_t k, const gf2x_prime_obj& m) {
  if (k < 0) negative_shift_stop("pow_pow_2: error, negative k:", k);
  // b = ceil(log2 n), the smallest b with 2^b >= n, so that x^(2^b) has a degree between
  // n and 2n - 1 and one Barrett step reduces it exactly.
  const std::int32_t n = m.deg;
  std::int32_t b = 0;
  while (b < 31 && (std::int64_t{1} << b) < n) ++b;
  if (k < b) {
    c = monomial(static_cast<std::int32_t>(std::int64_t{1} << k));
    return;
  }
  gf2x_obj acc;
  gf2x_rem_barrett(acc, monomial(static_cast<std::int32_t>(std::int64_t{1} << b)), m);
  for (std::int32_t step = b; step < k; ++step) gf2x_rem_barrett(acc, square_of(acc), m);
  c = std::move(acc);
}

// ---- single words ----

void mult_i32(std::uint32_t a, std::uint32_t b, std::uint32_t& hi, std::uint32_t& lo) {
  // Integer products of operands thinned to every fourth bit: each result bit of a
  // residue class collects at most 8 terms, so the carries never reach the next bit of
  // the same class, and the class's bits are the parities of the carry-less product.
  const u64 x0 = a & 0x11111111u, x1 = a & 0x22222222u, x2 = a & 0x44444444u, x3 = a & 0x88888888u;
  const u64 y0 = b & 0x11111111u, y1 = b & 0x22222222u, y2 = b & 0x44444444u, y3 = b & 0x88888888u;
  const u64 z0 = ((x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1)) & 0x1111111111111111ull;
  const u64 z1 = ((x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2)) & 0x2222222222222222ull;
  const u64 z2 = ((x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3)) & 0x4444444444444444ull;
  const u64 z3 = ((x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0)) & 0x8888888888888888ull;
  const u64 z = z0 | z1 | z2 | z3;
  hi = static_cast<u32>(z >> 32);
  lo = static_cast<u32>(z);
}

void shift_i32(std::uint32_t w, std::int32_t s, std::uint32_t& hi, std::uint32_t& mid,
               std::uint32_t& lo) {
  if (s > 31 || s < -31)
    stop_run({base::free_record({"shift_int32: error i=", base::free_num(static_cast<long long>(s))})});
  hi = mid = lo = 0;
  if (s > 0) {
    const u64 v = static_cast<u64>(w) << s;
    hi = static_cast<u32>(v >> 32);
    mid = static_cast<u32>(v);
  } else if (s < 0) {
    const u64 v = static_cast<u64>(w) << (32 + s);
    mid = static_cast<u32>(v >> 32);
    lo = static_cast<u32>(v);
  } else {
    mid = w;
  }
}

}  // namespace korvane::rng
