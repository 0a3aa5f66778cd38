#pragma once
// Dense polynomials over GF(2): coefficients 0 or 1, addition is XOR.
//
// The jump-ahead of the random-number streams needs the characteristic polynomial of
// the generator (degree about 20000) and powers of x reduced modulo it; this module
// gives the arithmetic for that, with Karatsuba products and Barrett reduction.
//
// Every operation takes its result as the first argument and replaces whatever it held;
// the other arguments are left unchanged, and the result may be one of them (results are
// built aside and moved in). Operations determine the true degree of their operands by
// scanning the words, so high words holding zeros are harmless. Errors print their line
// and end the run through korvane::stop_run; exhausted memory throws std::bad_alloc.

#include <cstdint>
#include <vector>

namespace korvane::rng {

/// One polynomial. The coefficient of x^k is bit (k mod 32) of words[k / 32], bit 0 the
/// least significant. A newly declared or deleted polynomial has no words and deg = nwords
/// = -1. Results are trimmed: nwords = ceil((deg + 1) / 32) and words.size() == nwords
/// (a zero result of an arithmetic operation has nwords = 0).
struct gf2x_obj {
  std::vector<std::uint32_t> words;  // coefficient words
  std::int32_t deg = -1;             // highest set coefficient, -1 for zero
  std::int32_t nwords = -1;          // words in use
};

/// A modulus p prepared for Barrett reduction: n = deg p and mu = floor(x^(2n) / p).
/// A newly declared modulus has both polynomials empty and n = 0.
struct gf2x_prime_obj {
  gf2x_obj prime_poly;    // p
  gf2x_obj barrett_poly;  // mu
  std::int32_t deg = 0;   // n
};

/// a = zero with room for degree d: deg = d, nwords = ceil((d + 1) / 32), all words zero
/// (an existing allocation is reused when large enough). d < 0: deg = nwords = -1, no words.
void gf2x_new(gf2x_obj& a, std::int32_t d);
/// Releases the words of a; deg = nwords = -1.
void gf2x_delete(gf2x_obj& a);
/// a = b, trimmed; a zero b gives an empty a (no words, nwords = -1).
void gf2x_assign(gf2x_obj& a, const gf2x_obj& b);
/// The true degree of a, found by scanning its words (-1 when zero or absent).
[[nodiscard]] std::int32_t get_deg(const gf2x_obj& a);
/// a = a + x^k: toggles coefficient k (k >= 0; a negative k leaves a unchanged).
void gf2x_set_coef(gf2x_obj& a, std::int32_t k);

/// c = a + b.
void gf2x_add(gf2x_obj& c, const gf2x_obj& a, const gf2x_obj& b);
/// a = a + b.
void gf2x_add_assign(gf2x_obj& a, const gf2x_obj& b);

/// c = a * b: schoolbook below 64 words, Karatsuba from 64 words on. Zero when either
/// operand is zero.
void gf2x_mult_kara(gf2x_obj& c, const gf2x_obj& a, const gf2x_obj& b);
/// a = a * b.
void gf2x_mult_assign_kara(gf2x_obj& a, const gf2x_obj& b);
/// c = a * b by the plain schoolbook method on every pair of words (mult_i32), whatever
/// the sizes: the reference the faster product is checked against.
void gf2x_mult_school(gf2x_obj& c, const gf2x_obj& a, const gf2x_obj& b);
/// c = a^2 (bit k of a goes to bit 2k).
void gf2x_square(gf2x_obj& c, const gf2x_obj& a);

/// s > 0: c = a * x^s; s < 0: c = floor(a / x^(-s)); s = 0: c = a. A result of negative
/// degree is zero.
void gf2x_shift(gf2x_obj& c, const gf2x_obj& a, std::int32_t s);
/// c = a * x^k. k < 0 ends the run ("mult_by_x: error, negative i:" and k in I10).
void gf2x_mult_by_x(gf2x_obj& c, const gf2x_obj& a, std::int32_t k);
/// c = floor(a / x^k). k < 0 ends the run ("div_by_x: error, negative i:" and k in I10).
void gf2x_div_by_x(gf2x_obj& c, const gf2x_obj& a, std::int32_t k);
/// c = a mod x^k (coefficients 0 .. k-1). k < 0 ends the run ("mod_by_x: error, negative
/// i:" and k in I10).
void gf2x_mod_by_x(gf2x_obj& c, const gf2x_obj& a, std::int32_t k);
/// q = floor(a / b) by long division; zero when deg a < deg b. A zero b ends the run
/// ("div: error, division by the zero polynomial.").
void gf2x_div(gf2x_obj& q, const gf2x_obj& a, const gf2x_obj& b);

/// m = p prepared as a modulus: n = deg p, mu = floor(x^(2n) / p). A zero p gives n = -1,
/// which gf2x_rem_barrett refuses.
void gf2x_set_prime(gf2x_prime_obj& m, const gf2x_obj& p);
/// Releases both polynomials of m.
void gf2x_delete_prime(gf2x_prime_obj& m);
/// r = a mod p: by Barrett reduction (two products) for deg a <= 2n - 1, by long division
/// for larger a. n < 0 ends the run ("div_by_x: error, negative i:" and n in I10).
void gf2x_rem_barrett(gf2x_obj& r, const gf2x_obj& a, const gf2x_prime_obj& m);

/// c = a^e, left-to-right square-and-multiply. e < 0 ends the run (free form
/// "pow: c = a^e : exponent should be e>=0.").
void gf2x_pow(gf2x_obj& c, const gf2x_obj& a, std::int32_t e);
/// c = a^e mod p; a of degree n or more is reduced first. e < 0 ends the run (free form
/// "pow: c = a^e mod m : exponent should be e>=0.").
void gf2x_pow_mod(gf2x_obj& c, const gf2x_obj& a, std::int32_t e, const gf2x_prime_obj& m);
/// c = x^(2^k) mod p, by repeated modular squaring. k < 0 ends the run
/// ("pow_pow_2: error, negative k:" and k in I10).
void gf2x_pow_pow_2(gf2x_obj& c, std::int32_t k, const gf2x_prime_obj& m);

/// The 64-bit carry-less product of two words, as high and low word.
void mult_i32(std::uint32_t a, std::uint32_t b, std::uint32_t& hi, std::uint32_t& lo);
/// The word w shifted by s places across three words (-31 <= s <= 31): s > 0 gives
/// (hi, mid) = w * 2^s; s < 0 gives (mid, lo) = w * 2^(32 + s); s = 0 gives mid = w. The
/// other word(s) are 0. |s| > 31 ends the run (free form "shift_int32: error i=" and s).
void shift_i32(std::uint32_t w, std::int32_t s, std::uint32_t& hi, std::uint32_t& mid,
               std::uint32_t& lo);

}  // namespace korvane::rng
