#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/stop.hpp"
#include "rng/jump_ahead.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane::rng;

namespace {

mt_state seeded(int seed) { return korvane::rng::mt_seeded(seed); }

// Inverse of y = x ^ ((x << s) & mask) (s > 0) or y = x ^ ((x >> -s) & mask) (s < 0).
std::uint32_t undo_step(std::uint32_t y, int s, std::uint32_t mask) {
  std::uint32_t x = y;
  for (int k = 0; k < 32; ++k) x = y ^ ((s > 0 ? x << s : x >> -s) & mask);
  return x;
}

// The state word whose tempered output is y.
std::uint32_t untemper(std::uint32_t y) {
  y = undo_step(y, -18, 0xFFFFFFFFu);
  y = undo_step(y, 15, 0xEFC60000u);
  y = undo_step(y, 7, 0x9D2C5680u);
  return undo_step(y, -11, 0xFFFFFFFFu);
}

}  // namespace

TEST(MtStream, SeededOutputsFollowTheReferenceGenerator) {
  for (std::int32_t seed : {5001, 0, -1, 2147483647}) {
    mt_state st = seeded(seed);
    std::mt19937 ref(static_cast<std::uint32_t>(seed));
    // Three blocks: the first draw after seeding regenerates, later ones cross blocks.
    for (int k = 0; k < 3 * 624 + 5; ++k)
      ASSERT_EQ(mt_genrand_int32(st), ref()) << "seed " << seed << " output " << k;
    mt_delete(st);
  }
  mt_state st = seeded(5489);
  EXPECT_EQ(mt_genrand_int32(st), 3499211612u);
  mt_delete(st);
  st = seeded(-1);
  EXPECT_EQ(st.state[0], 0xFFFFFFFFu);
  EXPECT_EQ(st.i, 624);
  mt_delete(st);
}

TEST(MtStream, Double3IsTwoWordsInTheOpenInterval) {
  mt_state st = seeded(5001);
  mt_state twin = seeded(5001);
  for (int k = 0; k < 200000; ++k) {
    const double u = mt_genrand_double3(st);
    const std::uint32_t a = mt_genrand_int32(twin) >> 6, b = mt_genrand_int32(twin) >> 6;
    ASSERT_EQ(u, (a * 67108864.0 + b + 0.5) / 4503599627370496.0);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  // The extremes: two output words of all zeros and of all ones. With the MT19937
  // constants the block's outputs are tempered at regeneration, so the outputs are set.
  ASSERT_TRUE(st.temper19937);
  st.i = 0;
  st.tempered[0] = st.tempered[1] = 0u;
  EXPECT_EQ(mt_genrand_double3(st), 0.5 / 4503599627370496.0);
  st.i = 0;
  st.tempered[0] = st.tempered[1] = 0xFFFFFFFFu;
  EXPECT_EQ(mt_genrand_double3(st), 1.0 - 0.5 / 4503599627370496.0);
  // The same through the general tempering of the record's parameters.
  st.temper19937 = false;
  st.i = 0;
  st.state[0] = st.state[1] = untemper(0u);
  EXPECT_EQ(mt_genrand_double3(st), 0.5 / 4503599627370496.0);
  st.i = 0;
  st.state[0] = st.state[1] = untemper(0xFFFFFFFFu);
  EXPECT_EQ(mt_genrand_double3(st), 1.0 - 0.5 / 4503599627370496.0);
  mt_delete(st);
  mt_delete(twin);
}

TEST(MtStream, StreamNumbersAndCount) {
  mt_set_mt19937();
  mt_state first, second;
  mt_new(first);
  mt_new(second);
  EXPECT_EQ(first.STREAMID, 0);
  EXPECT_EQ(second.STREAMID, 1);
  EXPECT_EQ(total_stream(), 2);
  mt_delete(first);
  mt_delete(second);
  EXPECT_EQ(total_stream(), 0);
  EXPECT_TRUE(first.state.empty());

  std::vector<mt_state> mts = make_streams(4, 5001);
  ASSERT_EQ(mts.size(), 4u);
  EXPECT_EQ(total_stream(), 4);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mts[static_cast<std::size_t>(t)].STREAMID, t);
  release_streams(mts);
  EXPECT_EQ(total_stream(), 0);

  // One thread: stream 0 alone, drawing the seeded sequence from its start.
  mts = make_streams(1, 5001);
  ASSERT_EQ(mts.size(), 1u);
  EXPECT_EQ(total_stream(), 1);
  std::mt19937 ref(5001);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(mt_genrand_int32(mts[0]), ref());
  release_streams(mts);
}

TEST(MtStream, SeedingWithoutStateVector) {
  mt_set_mt19937();
  mt_state st;
  int status = 0;
  mt_init_by_scalar(st, 1, &status);
  EXPECT_EQ(status, -1);
  try {
    mt_init_by_scalar(st, 1);
    FAIL() << "no stop";
  } catch (const korvane::Stop& s) {
    EXPECT_EQ(s.lines, (std::vector<std::string>{"mt_init_by_scalar: State vector allocation fails.",
                                                 "mt_init_by_scalar: Stop!"}));
    EXPECT_EQ(s.status, korvane::kRefusal);
  }
}

// Skipping n draws leaves the stream where drawing them does, within a block and across
// block boundaries.
TEST(MtStream, SkippingDrawsIsDrawingThem) {
  for (const std::int64_t n : {0, 1, 155, 156, 157, 311, 312, 1000, 5000}) {
    SCOPED_TRACE(n);
    mt_state a = mt_seeded(4), b = mt_seeded(4);
    for (int k = 0; k < 7; ++k) mt_genrand_int32(a), mt_genrand_int32(b);  // an odd position
    for (std::int64_t k = 0; k < n; ++k) mt_genrand_double3(a);
    mt_skip_double3(b, n);
    EXPECT_EQ(a.i, b.i);
    for (int k = 0; k < 700; ++k) ASSERT_EQ(mt_genrand_int32(a), mt_genrand_int32(b)) << k;
  }
}

// The reader gives mt_genrand_double3's numbers across block ends, from an odd position
// (a draw straddling two blocks), with the stream used directly in between, and leaves
// the stream where the direct draws leave it.
TEST(MtStream, ReaderDrawsWhatTheStreamDraws) {
  for (const int odd : {0, 1}) {
    SCOPED_TRACE(odd);
    mt_state a = mt_seeded(9), b = mt_seeded(9);
    for (int k = 0; k < odd; ++k) mt_genrand_int32(a), mt_genrand_int32(b);
    {
      Double3Reader r(b);
      for (int k = 0; k < 1000; ++k) {
        if (k % 97 == 0) {  // direct use in between
          r.put_back();
          ASSERT_EQ(mt_genrand_int32(a), mt_genrand_int32(b)) << k;
          r.pick_up();
        }
        ASSERT_EQ(mt_genrand_double3(a), r.next()) << k;
      }
    }
    EXPECT_EQ(a.i, b.i);
    for (int k = 0; k < 700; ++k) ASSERT_EQ(mt_genrand_int32(a), mt_genrand_int32(b)) << k;
    // The draws ahead (at) are the ones the stream gives next, from even and odd
    // positions and up to a block's end.
    for (int start = 0; start < 400; ++start) {
      std::vector<double> ahead;
      {
        Double3Reader r(b);
        for (int m = 0; m < std::min(r.left(), 6); ++m) ahead.push_back(r.at(m));
        r.skip(static_cast<int>(ahead.size()));
      }
      for (const double x : ahead) ASSERT_EQ(mt_genrand_double3(a), x) << start;
      ASSERT_EQ(mt_genrand_int32(a), mt_genrand_int32(b)) << start;  // the other parity next
    }
  }
}
