// The pool-mode updates of a block of markers on the exact path give, bit for bit and
// draw for draw, what the one-marker kernels give marker after marker, at every vector
// level: counts, frequencies, deviations, their logarithms, the acceptance counters, the
// quadratic forms left for the pi update, and the position of the stream.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/simd.hpp"
#include "model/sweep.hpp"
#include "rng/jump_ahead.hpp"
#include "support/levels.hpp"
#include "support/pool_steps.hpp"
#include "support/synthetic.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

template <class T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

}  // namespace

TEST(PoolBlocks, GiveTheOneMarkerKernelsBitsAtEveryLevel) {
  // Pools of 40 read deeply under strong drift, so that many frequencies sit beyond 0 or
  // 1 with their count at the bound; some counts missing; 19 markers: two whole blocks
  // and a part block.
  const int J = 5, I = 19;
  RunConfig c;
  c.npop = J;
  c.nsnp = I;
  c.poolseq = 1;
  std::vector<rng::mt_state> mts = rng::make_streams(1, 77);
  ModelState base = make_state(c, test::synthetic_pool_reads(J, I, 4, 40, 60.0, 0.5), mts);
  void_initialisation(base);
  for (std::size_t k = 3; k < base.missing_data.size(); k += 11) base.missing_data[k] = 1;
  for (int k = 0; k < 20; ++k) void_mcmc_iter(base);
  // Wide windows as well as narrow ones.
  for (std::size_t k = 0; k < base.delta_y.size(); ++k) {
    base.delta_y[k] = static_cast<int>(k % 7);
    base.delta_pijy[k] = 0.02 + 0.1 * static_cast<double>(k % 5);
  }
  test::at_every_level([&](base::SimdLevel) {
    ModelState one = base, lanes = base;
    rng::mt_state st_one = rng::mt_seeded(11), st_lanes = st_one;
    double moved = 0;
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      test::pool_counts_one_by_one(one, st_one);
      test::pool_counts_blocks(lanes, st_lanes, false);
      test::pool_joint_one_by_one(one, st_one);
      test::pool_joint_blocks(lanes, st_lanes, false);
      ASSERT_EQ(one.y_obs, lanes.y_obs);
      ASSERT_TRUE(same_bits(one.inits_pij, lanes.inits_pij));
      ASSERT_TRUE(same_bits(one.log_pij, lanes.log_pij));
      ASSERT_TRUE(same_bits(one.acc_y, lanes.acc_y));
      ASSERT_TRUE(same_bits(one.acc_pijy, lanes.acc_pijy));
      ASSERT_TRUE(same_bits(one.qf_alpha, lanes.qf_alpha));
      ASSERT_TRUE(st_one.i == st_lanes.i && st_one.state == st_lanes.state);
    }
    for (double a : lanes.acc_pijy) moved += a;
    EXPECT_GT(moved, 0.1 * 60 * J * I);
  });
}
