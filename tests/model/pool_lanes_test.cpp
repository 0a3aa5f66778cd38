// The pool-mode updates of a block of markers on the exact path give, bit for bit and
// draw for draw, what the one-marker kernels give marker after marker, at every vector
// level: counts, frequencies, deviations, their logarithms, the acceptance counters, the
// quadratic forms left for the pi update, and the position of the stream.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/simd.hpp"
#include "model/kernels.hpp"
#include "model/pool_lanes.hpp"
#include "model/sweep.hpp"
#include "numerics/variates.hpp"
#include "rng/jump_ahead.hpp"
#include "support/synthetic.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

void no_report(int, int, int, double, int) {}

// The latent counts and the joint move marker after marker with the one-marker kernels.
void counts_one_by_one(ModelState& s, rng::mt_state& st) {
  for (int i = 0; i < s.nsnp; ++i)
    for (int j = 0; j < s.npop; ++j) {
      const std::size_t k = s.ji(j, i);
      const int P = s.poolsize[static_cast<std::size_t>(j)];
      if (s.missing_data[k]) {
        s.acc_y[k] += 1.0;
        const double p = s.inits_pij[k];
        if (p > 0.0 && p < 1.0)
          s.y_obs[k] = numerics::random_binomial2(P, p, st);
        else if (p < 1e-16)
          s.y_obs[k] = 0;
        else if (p > 0.9999)
          s.y_obs[k] = P;
        continue;
      }
      const double p = std::fmin(std::fmax(s.inits_pij[k], 0.0), 1.0);
      s.acc_y[k] += update_y(st, s.y_obs[k], s.pool_tables[static_cast<std::size_t>(j)], s.y_reads[k],
                             s.n_reads[k], s.yminmax[2 * k], s.yminmax[2 * k + 1], p, s.delta_y[k]);
    }
}

void joint_one_by_one(ModelState& s, rng::mt_state& st) {
  const int J = s.npop;
  const double* lda = s.inits_lda.data();
  for (int i = 0; i < s.nsnp; ++i) {
    double* a = s.alpha_col(i);
    bool moved = false;
    for (int j = 0; j < J; ++j) {
      const double* col = lda + static_cast<std::size_t>(j) * J;
      double g = 0.0;
      for (int k = 0; k < J; ++k) g += col[k] * a[k];
      const double v = 1.0 / col[j];
      const std::size_t k = s.ji(j, i);
      const int acc = update_pij_y(st, s.y_obs[k], s.inits_pij[k], a[j], s.log_pij[k], s.log_pij[s.layer() + k],
                                   s.pool_tables[static_cast<std::size_t>(j)], s.y_reads[k], s.n_reads[k],
                                   s.yminmax[2 * k], s.yminmax[2 * k + 1], s.inits_pi[static_cast<std::size_t>(i)],
                                   s.mu_col(i)[j], a[j] - g * v, v, s.delta_pijy[k]);
      s.acc_pijy[k] += acc;
      moved = moved || acc != 0;
    }
    if (moved) s.qf_alpha[static_cast<std::size_t>(i)] = quad_form(J, lda, a, s.scratch[0].v2.data());
  }
}

void blocks_of(ModelState& s, rng::mt_state& st, bool counts) {
  for (int b = 0; b < blocks(s.nsnp); ++b) {
    const Block bk = block_of(b, s.nsnp);
    if (counts)
      pool_counts_block(st, pool_block(s, bk), s.scratch[0], false, no_report);
    else
      pool_joint_block(st, pool_block(s, bk), s.inits_lda.data(), s.scratch[0], false, s.qf_alpha.data() + bk.i0);
  }
}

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
  const base::SimdLevel saved = base::simd_level();
  for (const base::SimdLevel level : {base::SimdLevel::scalar, base::SimdLevel::avx2, base::SimdLevel::avx512}) {
    if (static_cast<int>(level) > static_cast<int>(base::simd_cpu_level())) {
      std::printf("this processor has no %s; that level is not tested\n", base::simd_level_name(level));
      continue;
    }
    base::set_simd_level(level);
    SCOPED_TRACE(base::simd_level_name(level));
    ModelState one = base, lanes = base;
    rng::mt_state st_one = rng::mt_seeded(11), st_lanes = st_one;
    double moved = 0;
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      counts_one_by_one(one, st_one);
      blocks_of(lanes, st_lanes, true);
      joint_one_by_one(one, st_one);
      blocks_of(lanes, st_lanes, false);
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
  }
  base::set_simd_level(saved);
}
