#pragma once
// Non-overlapping random-number streams by jump-ahead.
//
// Stream id is a copy of the source advanced by id * 2^256 steps of the MT recurrence
// (one step = one 32-bit output). The advance is x^(id * 2^256) reduced modulo the
// characteristic polynomial of the recurrence, evaluated on the source's state by
// Horner's rule, so nothing is stepped.

#include <cstdint>
#include <vector>

#include "rng/gf2xe.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::rng {

/// Exponent of the jump: stream id starts id * 2^kJumpExponent outputs after stream 0.
inline constexpr std::int32_t kJumpExponent = 256;

/// phi = the characteristic polynomial of the MT recurrence with parameters nn, mm, rr,
/// ww, avec (degree nn * ww - rr, 19937 for MT19937).
void mt_char_poly(gf2x_obj& phi, std::int32_t nn, std::int32_t mm, std::int32_t rr,
                  std::int32_t ww, std::uint32_t avec);

/// Coefficients of the jump polynomial x^(id * 2^e) mod phi: coef receives nn words (the
/// coefficient of x^k is bit k mod 32 of word k / 32), count its degree + 1. id >= 0, e >= 0.
void f_get_coeff(std::int32_t nn, std::int32_t mm, std::int32_t rr, std::int32_t ww,
                 std::uint32_t avec, std::int32_t e, std::int32_t id,
                 std::vector<std::uint32_t>& coef, std::int32_t& count);

/// Derives `created` from `source` as stream `id`, advanced id * 2^e outputs past the end
/// of the source's current block (mt_create_stream is this with e = kJumpExponent).
/// A source in the middle of a block has its unread words dropped, with five lines on
/// standard output, and the run goes on. Both streams start a fresh block at their next
/// draw; total_stream grows by 1. id < 0 ends the run; so does a source without a state
/// vector. `created` may be `source` itself (the source is then advanced in place).
void mt_create_stream(mt_state& source, mt_state& created, std::int32_t id, std::int32_t e);

/// The program's streams for `nthreads` worker threads: mt_set_mt19937, stream 0 seeded
/// with `seed`, stream i (1 .. nthreads-1) created from stream 0 as stream i. The entry
/// refuses thread counts below 1; such a count gives the one stream 0 here.
[[nodiscard]] std::vector<mt_state> make_streams(int nthreads, std::int32_t seed);

/// Releases every stream made by make_streams (mt_delete on each, in index order).
void release_streams(std::vector<mt_state>& mts);

}  // namespace korvane::rng
