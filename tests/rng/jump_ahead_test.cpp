/*
 * Checks that a Mersenne Twister stream created by a jump continues exactly where stepping the
 * source would have arrived. Jumps short enough to step are compared with std::mt19937 after
 * discard, and a jump of 2 * 2^256 outputs is compared with a plain evaluation of the jump
 * polynomial. Further tests cover composed jumps, a source that has been partly read, and refused
 * arguments. Reading outputs advances a state, so the order of the checks within a test matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/stop.hpp"
#include "rng/jump_ahead.hpp"

using namespace korvane::rng;

namespace {

// expect_outputs_from builds its reference from this seed, so a state passed to it must descend
// from seeded(kSeed).
constexpr std::int32_t kSeed = 5001;

mt_state seeded(int seed) { return korvane::rng::mt_seeded(seed); }

// The next n outputs of st are the reference outputs from position `from` on.
void expect_outputs_from(mt_state& st, std::uint64_t from, int n) {
  std::mt19937 ref(static_cast<std::uint32_t>(kSeed));
  ref.discard(from);
  // This consumes n outputs of st, so a second call on the same state has to start at from + n.
  for (int k = 0; k < n; ++k) ASSERT_EQ(mt_genrand_int32(st), ref()) << "output " << from + k;
}

// Horner's rule written plainly: every step shifts the whole window down by one word.
std::vector<std::uint32_t> plain_horner(const mt_state& st, const std::vector<std::uint32_t>& coef,
                                        std::int32_t count) {
  const std::vector<std::uint32_t>& s = st.state;
  // The copy accounts for the leading coefficient, number count - 1, so the loop starts at count -
  // 2.
  std::vector<std::uint32_t> t = s;
  const int nn = st.NN;
  for (int k = count - 2; k >= 0; --k) {
    // One step of the recurrence: the upper bits of the oldest word are joined with the lower bits
    // of the next one.
    const std::uint32_t f = (t[0] & st.UMASK) | (t[1] & st.LMASK);
    const std::uint32_t last = t[st.MM] ^ (f >> 1) ^ st.MAG[f & 1u];
    for (int w = 0; w < nn - 1; ++w) t[w] = t[w + 1];
    // Of the oldest word just the bits under UMASK belong to the state: 623 * 32 + 1 = 19937 bits.
    t[0] &= st.UMASK;
    t[nn - 1] = last;
    // Coefficients are packed 32 to a word. A set one adds the source state to the window, as
    // Horner's rule asks.
    if ((coef[k / 32] >> (k % 32)) & 1u)
      for (int w = 0; w < nn; ++w) t[w] ^= s[w];
  }
  return t;
}

}  // namespace

TEST(JumpAhead, ShortJumpsEqualStepping) {
  // Jumps of id * 2^e outputs, short enough to step: below the degree 19937 of the
  // characteristic polynomial the jump polynomial is x^J itself, above it the reduction
  // modulo the polynomial is what is checked.
  struct Case {
    std::int32_t e, id;
  } cases[] = {{4, 1}, {4, 3}, {10, 3}, {15, 1}, {17, 3}, {20, 5}};
  for (auto [e, id] : cases) {
    SCOPED_TRACE("e = " + std::to_string(e) + ", id = " + std::to_string(id));
    mt_state source = seeded(kSeed), created;
    mt_create_stream(source, created, id, e);
    EXPECT_EQ(created.STREAMID, id);
    // An index of 624 means that the block is used up, so the first read generates a new one.
    EXPECT_EQ(created.i, 624);
    EXPECT_EQ(created.status, 0);
    EXPECT_EQ(created.MAG[1], 0x9908B0DFu);
    EXPECT_EQ(total_stream(), 2);
    expect_outputs_from(created, static_cast<std::uint64_t>(id) << e, 1500);
    // The jump must leave the source unread; 700 outputs also carry the check past one block of
    // 624.
    expect_outputs_from(source, 0, 700);
  }
  // A stream may be advanced in place.
  mt_state st = seeded(kSeed);
  mt_create_stream(st, st, 3, 10);
  expect_outputs_from(st, 3 << 10, 700);
}

TEST(JumpAhead, SlidingWindowGivesThePlainHornerState) {
  // The second pair jumps too far to be stepped, so the state is compared word by word instead.
  for (auto [e, id] : {std::pair{10, 3}, {256, 2}}) {
    mt_state source = seeded(kSeed), created;
    std::vector<std::uint32_t> coef;
    std::int32_t count = 0;
    f_get_coeff(624, 397, 31, 32, 0x9908B0DFu, e, id, coef, count);
    EXPECT_EQ(coef.size(), 624u);
    EXPECT_GT(count, 0);
    // A polynomial reduced modulo degree 19937 has at most 19937 coefficients, which fit the 624 *
    // 32 = 19968 bits of coef.
    EXPECT_LE(count, 19937);
    mt_create_stream(source, created, id, e);
    EXPECT_EQ(created.state, plain_horner(source, coef, count)) << "e = " << e;
  }
}

TEST(JumpAhead, StreamsOfARunComposeAndDoNotDisturbStreamZero) {
  std::vector<mt_state> mts = make_streams(3, kSeed);
  EXPECT_EQ(total_stream(), 3);
  // Stream 1 jumped once more is stream 2: both are 2 * 2^256 outputs past stream 0.
  mt_state again;
  // No exponent is passed, so the default jump length applies, the same as between the streams of
  // a run.
  mt_create_stream(mts[1], again, 1);
  for (int k = 0; k < 2000; ++k) ASSERT_EQ(mt_genrand_int32(again), mt_genrand_int32(mts[2])) << k;
  EXPECT_NE(mt_genrand_int32(mts[1]), mt_genrand_int32(mts[2]));
  expect_outputs_from(mts[0], 0, 1300);
  mt_delete(again);
  release_streams(mts);
}

TEST(JumpAhead, IdZeroCopiesTheState) {
  mt_state source = seeded(kSeed), created;
  mt_create_stream(source, created, 0);
  EXPECT_EQ(created.state, source.state);
  EXPECT_EQ(created.STREAMID, 0);
  expect_outputs_from(created, 0, 700);
}

TEST(JumpAhead, PartlyReadSourceDropsTheRestOfItsBlock) {
  mt_state source = seeded(kSeed), created;
  // Leaves the source in the middle of a block, at index 5.
  for (int k = 0; k < 5; ++k) mt_genrand_int32(source);
  ::testing::internal::CaptureStdout();
  mt_create_stream(source, created, 1, 4);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error in jumpahead: input state pointer should point nn.\n"
            "this%i  =            5\n"
            "this%nn =          624\n"
            "5-623 random numbers are dropped.\n"
            "forced to point nn\n");
  EXPECT_EQ(source.i, 624);
  expect_outputs_from(source, 624, 700);
  // The jump counts from the end of the dropped block: 624 + 1 * 2^4 = 640 outputs past the seed.
  expect_outputs_from(created, 624 + 16, 700);
}

TEST(JumpAhead, Refusals) {
  mt_state source = seeded(kSeed), created, empty;
  try {
    mt_create_stream(source, created, -1);
    FAIL() << "no stop";
  } catch (const korvane::Stop& s) {
    EXPECT_EQ(s.lines, (std::vector<std::string>{"mt_create_stream: Positive ID is requried.",
                                                 "mt_create_stream: Stop!"}));
    EXPECT_EQ(s.status, korvane::kRefusal);
  }
  try {
    mt_create_stream(empty, created, 1);
    FAIL() << "no stop";
  } catch (const korvane::Stop& s) {
    EXPECT_EQ(s.lines, (std::vector<std::string>{"mt_create_stream: State vector allocation fails.",
                                                 "mt_create_stream: Stop!"}));
    EXPECT_EQ(s.status, korvane::kRefusal);
  }
  // Neither refused call may leave a half-built stream in created.
  EXPECT_TRUE(created.state.empty());
}
