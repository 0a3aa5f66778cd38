/*
 * Checks polynomial arithmetic over GF(2), the base of the generator's jump-ahead, by comparing
 * fast routines with slow ones that follow the definition. Coefficient k of a polynomial is bit k
 * % 32 of word k / 32, and addition is exclusive or. Karatsuba products are held against
 * schoolbook products, Barrett reduction against division, and powers against repeated
 * multiplication. The remainder helper itself rests on gf2x_div and the schoolbook product, so a
 * fault in either shows up in several tests. Refused calls throw korvane::Stop, which stop_of
 * catches for inspection. The random operands come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/stop.hpp"
#include "rng/gf2xe.hpp"
#include "rng/jump_ahead.hpp"

using namespace korvane::rng;

namespace {

// A random polynomial of exactly `deg` (deg >= 0).
gf2x_obj random_poly(std::int32_t deg, std::mt19937& gen) {
  gf2x_obj p;
  gf2x_new(p, deg);
  for (auto& w : p.words) w = gen();
  const int top = deg % 32;
  auto& last = p.words.back();
  // Clears the bits above the top one, then the next line sets the top one, so the degree is
  // exact. For degree 100, top is 4 and the mask is (2 << 4) - 1 = 0x1F.
  last &= top == 31 ? 0xFFFFFFFFu : ((2u << top) - 1u);
  last |= 1u << top;
  return p;
}

gf2x_obj monomial(std::int32_t k) {
  gf2x_obj p;
  // gf2x_set_coef toggles a coefficient, so on an empty polynomial it sets x^k and makes room for
  // it. monomial(0) is the constant 1.
  gf2x_set_coef(p, k);
  return p;
}

// Equal as polynomials (trailing zero words and representation of zero aside).
::testing::AssertionResult same_poly(const gf2x_obj& a, const gf2x_obj& b) {
  gf2x_obj d;
  // The sum has a coefficient exactly where a and b differ, so it is zero if and only if they are
  // equal, and its degree is the highest place of difference.
  gf2x_add(d, a, b);
  if (get_deg(d) < 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "degrees " << get_deg(a) << " and " << get_deg(b)
                                       << " differ at degree " << get_deg(d);
}

// Returns the caught Stop so that the caller can check its lines and status. If f returns
// normally, the failure is recorded and an empty Stop comes back, which lets the test go on.
korvane::Stop stop_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const korvane::Stop& s) {
    return s;
  }
  ADD_FAILURE() << "the run was not stopped";
  return {};
}

// Remainder by the definition: a - floor(a / b) b.
gf2x_obj remainder(const gf2x_obj& a, const gf2x_obj& b) {
  gf2x_obj q, r;
  gf2x_div(q, a, b);
  gf2x_mult_school(r, q, b);
  // Subtraction and addition are the same over GF(2), so adding a to q b gives a - q b.
  gf2x_add_assign(r, a);
  return r;
}

}  // namespace

TEST(Gf2x, Representation) {
  gf2x_obj a;
  EXPECT_EQ(a.deg, -1);
  EXPECT_EQ(a.nwords, -1);
  gf2x_new(a, 40);
  EXPECT_EQ(a.deg, 40);
  EXPECT_EQ(a.nwords, 2);
  // deg and nwords describe the reserved size, 40 / 32 + 1 = 2 words, whereas get_deg looks at the
  // coefficients.
  EXPECT_EQ(get_deg(a), -1);  // room for degree 40, but all zero
  gf2x_new(a, -1);
  EXPECT_EQ(a.nwords, -1);
  EXPECT_TRUE(a.words.empty());

  // Toggling twice gives back the start; toggling the top off lowers the degree.
  std::mt19937 gen(7);
  const gf2x_obj p = random_poly(100, gen);
  gf2x_obj q = p;
  gf2x_set_coef(q, 300);
  EXPECT_EQ(q.deg, 300);
  EXPECT_EQ(q.nwords, 10);
  gf2x_set_coef(q, 300);
  EXPECT_EQ(q.deg, 100);
  EXPECT_EQ(q.nwords, 4);
  EXPECT_EQ(q.words, p.words);

  // a + a is zero with no words in use; assigning zero leaves the target empty.
  gf2x_add(q, p, p);
  EXPECT_EQ(q.deg, -1);
  // Zero has two forms: no words in use after a cancelling sum, and -1 after gf2x_new(a, -1) or an
  // assignment. Code that tests for zero should therefore go by the degree.
  EXPECT_EQ(q.nwords, 0);
  gf2x_assign(a, q);
  EXPECT_EQ(a.deg, -1);
  EXPECT_EQ(a.nwords, -1);
  // Assignment trims high zero words.
  gf2x_obj wide;
  gf2x_new(wide, 500);
  // Bit 4 of word 1 is the coefficient of x^36, since 32 + 4 = 36.
  wide.words[1] = 0x10u;
  gf2x_assign(a, wide);
  EXPECT_EQ(a.deg, 36);
  EXPECT_EQ(a.nwords, 2);
  gf2x_delete(a);
  EXPECT_EQ(a.deg, -1);
  EXPECT_TRUE(a.words.empty());
}

TEST(Gf2x, WordProducts) {
  // x^31 * x = x^32 crosses the word boundary.
  gf2x_obj c;
  gf2x_mult_kara(c, monomial(31), monomial(1));
  EXPECT_EQ(c.deg, 32);
  EXPECT_EQ(c.words, (std::vector<std::uint32_t>{0u, 1u}));

  // Multiplies without carries by adding a shifted copy of a for each set bit of b. The cast comes
  // before the shift, or the upper half of the product would be lost.
  auto slow = [](std::uint32_t a, std::uint32_t b) {
    std::uint64_t z = 0;
    for (int k = 0; k < 32; ++k)
      if ((b >> k) & 1u) z ^= static_cast<std::uint64_t>(a) << k;
    return z;
  };
  std::mt19937 gen(11);
  // The pair {3, 3} tells this product from an ordinary one: (x + 1)^2 = x^2 + 1, which is 5 and
  // not 9.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 0}, {1, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x80000000u, 0x80000000u}, {3, 3}};
  for (int k = 0; k < 2000; ++k) cases.emplace_back(gen(), gen());
  for (auto [a, b] : cases) {
    std::uint32_t hi, lo;
    mult_i32(a, b, hi, lo);
    ASSERT_EQ((static_cast<std::uint64_t>(hi) << 32) | lo, slow(a, b)) << a << " " << b;
  }

  // The word w starts in mid; a positive shift spills into hi and a negative one into lo.
  // 0x80000001 shifted by 1 leaves 2 in mid and carries 1 into hi.
  struct Shift {
    std::uint32_t w;
    std::int32_t s;
    std::uint32_t hi, mid, lo;
  } shifts[] = {
      {0x80000001u, 1, 1u, 2u, 0u},
      {0x80000001u, -1, 0u, 0x40000000u, 0x80000000u},
      {0x12345678u, 0, 0u, 0x12345678u, 0u},
      {0xFFFFFFFFu, 31, 0x7FFFFFFFu, 0x80000000u, 0u},
      {0xFFFFFFFFu, -31, 0u, 1u, 0xFFFFFFFEu},
  };
  for (const auto& t : shifts) {
    // Started at 9 so that an output the call fails to set is noticed.
    std::uint32_t hi = 9, mid = 9, lo = 9;
    shift_i32(t.w, t.s, hi, mid, lo);
    EXPECT_EQ(hi, t.hi) << t.s;
    EXPECT_EQ(mid, t.mid) << t.s;
    EXPECT_EQ(lo, t.lo) << t.s;
  }
  std::uint32_t hi, mid, lo;
  // Shifts from -31 to 31 are accepted, as the table shows at both ends; 32 is the first one
  // refused.
  auto s = stop_of([&] { shift_i32(1u, 32, hi, mid, lo); });
  EXPECT_EQ(s.lines, std::vector<std::string>{" shift_int32: error i= 32"});
  EXPECT_EQ(s.status, korvane::kRefusal);
  s = stop_of([&] { shift_i32(1u, -40, hi, mid, lo); });
  EXPECT_EQ(s.lines, std::vector<std::string>{" shift_int32: error i= -40"});
}

TEST(Gf2x, KaratsubaAgreesWithSchoolbook) {
  std::mt19937 gen(3);
  // Degrees around the switch to Karatsuba (64 words = degree 2047 and up), odd word
  // counts, unbalanced operands and the sizes of the jump-ahead.
  const std::pair<std::int32_t, std::int32_t> sizes[] = {
      {0, 0},       {5, 40},      {31, 31},     {2015, 2015}, {2047, 2047},
      {2048, 2048}, {2048, 10},   {2100, 3000}, {4095, 4096}, {19936, 19937},
      {39873, 19937}, {30000, 70}, {70, 30000}, {6250, 6237}};
  for (auto [da, db] : sizes) {
    const gf2x_obj a = random_poly(da, gen), b = random_poly(db, gen);
    gf2x_obj fast, ref;
    gf2x_mult_kara(fast, a, b);
    gf2x_mult_school(ref, a, b);
    ASSERT_TRUE(same_poly(fast, ref)) << da << " x " << db;
    // Two leading coefficients of 1 multiply to 1, so the degrees add exactly and no high word is
    // left unused.
    EXPECT_EQ(fast.deg, da + db);
    EXPECT_EQ(fast.nwords, (da + db) / 32 + 1);
    // In place, and squaring as a product with itself.
    gf2x_obj inplace = a;
    // The target is also an operand here, so the product must not overwrite words that it still
    // has to read.
    gf2x_mult_assign_kara(inplace, b);
    EXPECT_TRUE(same_poly(inplace, ref));
    gf2x_square(fast, a);
    gf2x_mult_school(ref, a, a);
    EXPECT_TRUE(same_poly(fast, ref)) << da;
  }
  gf2x_obj zero, c;
  gf2x_mult_kara(c, zero, random_poly(3000, gen));
  EXPECT_EQ(get_deg(c), -1);
}

TEST(Gf2x, Shifts) {
  std::mt19937 gen(5);
  const gf2x_obj a = random_poly(100, gen);
  gf2x_obj c, back;
  // Shifts below, at and above a word boundary, all smaller than the degree 100 of a.
  for (std::int32_t s : {1, 31, 32, 33, 64, 95}) {
    gf2x_obj want;
    gf2x_mult_school(want, a, monomial(s));
    gf2x_shift(c, a, s);
    ASSERT_TRUE(same_poly(c, want)) << s;
    // A left shift loses no coefficient, so shifting back must restore a exactly.
    gf2x_shift(back, c, -s);
    EXPECT_TRUE(same_poly(back, a)) << s;
    gf2x_div_by_x(back, c, s);
    EXPECT_TRUE(same_poly(back, a)) << s;
    // Dropping the s lowest coefficients: a = floor(a / x^s) x^s + (a mod x^s).
    gf2x_obj hi, lo, sum;
    gf2x_div_by_x(hi, a, s);
    gf2x_mult_by_x(hi, hi, s);
    gf2x_mod_by_x(lo, a, s);
    EXPECT_LT(get_deg(lo), s);
    gf2x_add(sum, hi, lo);
    EXPECT_TRUE(same_poly(sum, a)) << s;
  }
  gf2x_shift(c, a, 0);
  EXPECT_TRUE(same_poly(c, a));
  gf2x_shift(c, random_poly(3, gen), -5);
  EXPECT_EQ(get_deg(c), -1);
  gf2x_mod_by_x(c, a, 0);
  EXPECT_EQ(get_deg(c), -1);
  // x^101 is above the degree of a, so the remainder is a itself.
  gf2x_mod_by_x(c, a, 101);
  EXPECT_TRUE(same_poly(c, a));

  // The number is right-aligned in a field of 10 characters: -3 follows 8 spaces and -12345
  // follows 4.
  const std::pair<std::function<void()>, std::string> errors[] = {
      {[&] { gf2x_mult_by_x(c, a, -3); }, "mult_by_x: error, negative i:        -3"},
      {[&] { gf2x_div_by_x(c, a, -3); }, "div_by_x: error, negative i:        -3"},
      {[&] { gf2x_mod_by_x(c, a, -12345); }, "mod_by_x: error, negative i:    -12345"},
  };
  for (const auto& [call, line] : errors) {
    const auto s = stop_of(call);
    EXPECT_EQ(s.lines, std::vector<std::string>{line});
    EXPECT_EQ(s.status, korvane::kRefusal);
  }
}

TEST(Gf2x, DivisionAndBarrettReduction) {
  std::mt19937 gen(9);
  // The pairs include a divisor of higher degree, whose quotient is zero, and a constant divisor,
  // whose remainder must be zero.
  for (auto [da, db] : {std::pair{500, 37}, {37, 500}, {4000, 1999}, {64, 64}, {10, 0}}) {
    const gf2x_obj a = random_poly(da, gen), b = random_poly(db, gen);
    gf2x_obj q, r;
    gf2x_div(q, a, b);
    EXPECT_EQ(get_deg(q), da >= db ? da - db : -1);
    r = remainder(a, b);
    // With r computed as a - q b, a degree below that of b is enough to prove q right, as quotient
    // and remainder are unique.
    EXPECT_LT(get_deg(r), db) << da << " / " << db;
  }

  // The modulus is random and need not be irreducible; reduction depends on its degree alone being
  // at least 0.
  const gf2x_obj p = random_poly(1000, gen);
  gf2x_prime_obj m;
  gf2x_set_prime(m, p);
  EXPECT_EQ(m.deg, 1000);
  // Below n, at the Barrett limit 2n - 1, and beyond it.
  for (std::int32_t da : {999, 1000, 1500, 1999, 2000, 5000}) {
    const gf2x_obj a = random_poly(da, gen);
    gf2x_obj r;
    gf2x_rem_barrett(r, a, m);
    ASSERT_TRUE(same_poly(r, remainder(a, p))) << da;
    EXPECT_LT(get_deg(r), 1000);
  }
  gf2x_delete_prime(m);
  EXPECT_EQ(get_deg(m.prime_poly), -1);
  EXPECT_EQ(get_deg(m.barrett_poly), -1);

  gf2x_obj zero, q;
  auto s = stop_of([&] { gf2x_div(q, p, zero); });
  EXPECT_EQ(s.lines, std::vector<std::string>{"div: error, division by the zero polynomial."});
  // A zero modulus is accepted here and refused at the first reduction, where its degree of -1
  // reaches gf2x_div_by_x as the shift.
  gf2x_set_prime(m, zero);
  s = stop_of([&] { gf2x_rem_barrett(q, p, m); });
  EXPECT_EQ(s.lines, std::vector<std::string>{"div_by_x: error, negative i:        -1"});
}

TEST(Gf2x, Powers) {
  std::mt19937 gen(13);
  const gf2x_obj a = random_poly(150, gen);
  gf2x_obj c, ref;
  gf2x_pow(c, a, 0);
  EXPECT_TRUE(same_poly(c, monomial(0)));
  gf2x_pow(c, a, 1);
  EXPECT_TRUE(same_poly(c, a));
  ref = monomial(0);
  for (int e = 1; e <= 13; ++e) {
    // ref holds a^e after this step, so each exponent is checked against a plain running product.
    gf2x_mult_school(ref, ref, a);
    gf2x_pow(c, a, e);
    ASSERT_TRUE(same_poly(c, ref)) << e;
  }
  gf2x_pow(c, gf2x_obj{}, 5);
  EXPECT_EQ(get_deg(c), -1);

  const gf2x_obj p = random_poly(200, gen);
  gf2x_prime_obj m;
  gf2x_set_prime(m, p);
  for (std::int32_t e : {0, 1, 2, 7, 13, 100}) {
    gf2x_obj want;
    // The full power is formed first and reduced once; for e = 100 it has degree 15000, far above
    // the modulus.
    gf2x_pow(want, a, e);
    gf2x_pow_mod(c, a, e, m);
    ASSERT_TRUE(same_poly(c, remainder(want, p))) << e;
  }
  // An operand of degree n or more is reduced first.
  const gf2x_obj big = random_poly(700, gen);
  gf2x_obj want;
  gf2x_pow(want, big, 3);
  gf2x_pow_mod(c, big, 3, m);
  EXPECT_TRUE(same_poly(c, remainder(want, p)));
  gf2x_pow_mod(c, big, 1, m);
  EXPECT_TRUE(same_poly(c, remainder(big, p)));

  // x^(2^k) mod p, below and above b = ceil(log2 200) = 8.
  for (std::int32_t k : {0, 3, 7, 8, 9, 20, 30}) {
    gf2x_pow_pow_2(c, k, m);
    // The exponent is a 32-bit signed integer, so 1 << 30 is the largest power of two this
    // reference can take.
    gf2x_pow_mod(want, monomial(1), 1 << k, m);
    ASSERT_TRUE(same_poly(c, want)) << k;
  }
  // A modulus whose degree is a power of two: 2^b = n exactly.
  gf2x_prime_obj m2;
  const gf2x_obj p2 = random_poly(256, gen);
  gf2x_set_prime(m2, p2);
  // x^128 lies below the degree 256 and needs no reduction, x^256 just reaches it, and the larger
  // powers go beyond.
  for (std::int32_t k : {7, 8, 9, 12}) {
    gf2x_pow_pow_2(c, k, m2);
    gf2x_pow_mod(want, monomial(1), 1 << k, m2);
    ASSERT_TRUE(same_poly(c, want)) << k;
  }

  const std::pair<std::function<void()>, std::string> errors[] = {
      {[&] { gf2x_pow(c, a, -1); }, " pow: c = a^e : exponent should be e>=0."},
      {[&] { gf2x_pow_mod(c, a, -2, m); }, " pow: c = a^e mod m : exponent should be e>=0."},
      {[&] { gf2x_pow_pow_2(c, -1, m); }, "pow_pow_2: error, negative k:        -1"},
  };
  for (const auto& [call, line] : errors) {
    const auto s = stop_of(call);
    EXPECT_EQ(s.lines, std::vector<std::string>{line});
    EXPECT_EQ(s.status, korvane::kRefusal);
  }
}

TEST(Gf2x, MersenneTwisterModulus) {
  gf2x_obj phi;
  mt_char_poly(phi, 624, 397, 31, 32, 0x9908B0DFu);
  // 624 words of 32 bits less the 31 unused bits give 19968 - 31 = 19937.
  ASSERT_EQ(get_deg(phi), 19937);
  gf2x_prime_obj m;
  gf2x_set_prime(m, phi);
  gf2x_obj c, want;
  // x^(2^15) = x^32768 takes the one reduction by Barrett's method.
  gf2x_pow_pow_2(c, 15, m);
  gf2x_rem_barrett(want, monomial(32768), m);
  EXPECT_TRUE(same_poly(c, want));
  EXPECT_TRUE(same_poly(want, remainder(monomial(32768), phi)));
  // phi is irreducible of prime degree 19937 exactly when x^(2^19937) = x mod phi
  // (and x^2 != x): the recurrence then has period 2^19937 - 1.
  gf2x_pow_pow_2(c, 19937, m);
  EXPECT_TRUE(same_poly(c, monomial(1)));
}
