#include "rng/jump_ahead.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::rng {
namespace {

using u32 = std::uint32_t;

[[noreturn]] void create_stop(const char* text) {
  stop_run({std::string("mt_create_stream") + text, "mt_create_stream: Stop!"});
}

// x^a + x^b.
gf2x_obj binomial(std::int32_t a, std::int32_t b) {
  gf2x_obj p;
  gf2x_set_coef(p, a);
  gf2x_set_coef(p, b);
  return p;
}

// t = g(S) s by Horner's rule, where S is one step of the recurrence on a window of nn
// words and g has coefficients coef (degree count - 1). The window slides along one long
// buffer: a step appends the new last word and moves the start by one, so no word is
// copied; only the XOR with s touches the whole window.
std::vector<u32> horner_jump(const mt_state& st, const std::vector<u32>& coef,
                             std::int32_t count) {
  const std::size_t nn = static_cast<std::size_t>(st.NN);
  const std::size_t mm = static_cast<std::size_t>(st.MM);
  const u32 um = st.UMASK, lm = st.LMASK;
  const u32 mag[2] = {st.MAG[0], st.MAG[1]};
  const u32* s = st.state.data();
  if (count <= 0) return std::vector<u32>(nn, 0u);  // the zero polynomial
  const std::size_t d = static_cast<std::size_t>(count - 1);

  std::vector<u32> buf(nn + d);
  std::copy(s, s + nn, buf.begin());  // the coefficient of x^d is 1
  u32* t = buf.data();                // t[0 .. nn-1] is the current window
  for (std::size_t k = d; k-- > 0;) {
    // t = S(t)
    const u32 f = (t[0] & um) | (t[1] & lm);
    t[nn] = t[mm] ^ (f >> 1) ^ mag[f & 1u];
    ++t;
    t[0] &= um;  // only the upper bits of the first word take part in later steps
    if ((coef[k / 32] >> (k % 32)) & 1u)
      for (std::size_t w = 0; w < nn; ++w) t[w] ^= s[w];
  }
  return std::vector<u32>(t, t + nn);
}

}  // namespace

void mt_char_poly(gf2x_obj& phi, std::int32_t nn, std::int32_t mm, std::int32_t rr,
                  std::int32_t ww, std::uint32_t avec) {
  // phi = c^(w-r) b^r + sum over set bits j < r of avec of c^(w-r) b^(r-1-j)
  //                   + sum over set bits j >= r of avec of c^(w-1-j),
  // with c = x^nn + x^mm and b = x^(nn-1) + x^(mm-1).
  const gf2x_obj c = binomial(nn, mm);
  const gf2x_obj b = binomial(nn - 1, mm - 1);
  gf2x_obj cw, term, acc;
  gf2x_pow(cw, c, ww - rr);
  gf2x_pow(term, b, rr);
  gf2x_mult_kara(acc, cw, term);
  for (std::int32_t j = 0; j < rr; ++j) {
    if (((avec >> j) & 1u) == 0) continue;
    gf2x_pow(term, b, rr - 1 - j);
    gf2x_mult_assign_kara(term, cw);
    gf2x_add_assign(acc, term);
  }
  for (std::int32_t j = rr; j < ww; ++j) {
    if (((avec >> j) & 1u) == 0) continue;
    gf2x_pow(term, c, ww - 1 - j);
    gf2x_add_assign(acc, term);
  }
  phi = std::move(acc);
}

void f_get_coeff(std::int32_t nn, std::int32_t mm, std::int32_t rr, std::int32_t ww,
                 std::uint32_t avec, std::int32_t e, std::int32_t id,
                 std::vector<std::uint32_t>& coef, std::int32_t& count) {
  gf2x_obj phi;
  mt_char_poly(phi, nn, mm, rr, ww, avec);
  gf2x_prime_obj m;
  gf2x_set_prime(m, phi);
  gf2x_obj t, g;
  gf2x_pow_pow_2(t, e, m);  // x^(2^e) mod phi
  gf2x_pow_mod(g, t, id, m);  // x^(id 2^e) mod phi
  coef.assign(static_cast<std::size_t>(nn), 0u);
  count = get_deg(g) + 1;
  const std::size_t used = (static_cast<std::size_t>(count) + 31) / 32;
  std::copy(g.words.begin(), g.words.begin() + static_cast<std::ptrdiff_t>(used), coef.begin());
  gf2x_delete_prime(m);
}

void mt_create_stream(mt_state& source, mt_state& created, std::int32_t id, std::int32_t e) {
  if (id < 0) create_stop(": Positive ID is requried.");
  if (source.NN <= 0 || source.state.size() < static_cast<std::size_t>(source.NN))
    create_stop(": State vector allocation fails.");

  if (source.i != source.NN) {
    // The jump starts from a block boundary: the words still unread are skipped.
    std::cout << "Error in jumpahead: input state pointer should point nn.\n"
              << "this%i  = " << base::fmt_i(source.i, 12) << '\n'
              << "this%nn = " << base::fmt_i(source.NN, 12) << '\n'
              << source.i << '-' << (source.NN - 1) << " random numbers are dropped.\n"
              << "forced to point nn" << std::endl;
    source.i = source.NN;
  }

  std::vector<u32> coef;
  std::int32_t count = 0;
  f_get_coeff(source.NN, source.MM, source.RR, source.WW, source.AVEC, e, id, coef, count);
  std::vector<u32> jumped = horner_jump(source, coef, count);

  // Fill the new record only now: it may be the source itself.
  mt_state fresh;
  fresh.i = source.NN;
  fresh.STREAMID = id;
  fresh.status = source.status;
  mt_copy_parameters(fresh, source);
  fresh.state = std::move(jumped);
  fresh.tempered.assign(static_cast<std::size_t>(source.NN), 0u);  // no draw allocates (mt_next_block)
  fresh.double3.assign(static_cast<std::size_t>(source.NN / 2), 0.0);
  source.i = source.NN;
  created = std::move(fresh);
  mt_count_stream();
}

void mt_create_stream(mt_state& source, mt_state& created, std::int32_t id) {
  mt_create_stream(source, created, id, kJumpExponent);
}

std::vector<mt_state> make_streams(int nthreads, std::int32_t seed) {
  mt_set_mt19937();
  std::vector<mt_state> mts(static_cast<std::size_t>(std::max(nthreads, 1)));
  mt_new(mts[0]);
  mt_init_by_scalar(mts[0], seed);
  for (std::size_t id = 1; id < mts.size(); ++id)
    mt_create_stream(mts[0], mts[id], static_cast<std::int32_t>(id));
  return mts;
}

void release_streams(std::vector<mt_state>& mts) {
  for (auto& st : mts) mt_delete(st);
}

}  // namespace korvane::rng
