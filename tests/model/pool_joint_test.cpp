// The joint move of a pool's frequency and its latent count leaves the posterior of a
// small pool-sequencing problem invariant. Two populations of one marker, pi and Omega
// fixed: the exact posterior of (p1, p2) has the latent counts summed out on a grid of
// frequencies; chains made of the count update, optionally the one-population frequency
// update, and the joint move must reproduce its moments and the marginal of the counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/kernels.hpp"
#include "model/pool_lanes.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

struct Pool {
  int n, y_reads, n_reads;
  // Counts for which the read likelihood is not zero (as the reader sets them).
  int ymin() const { return n_reads == 0 ? 0 : (y_reads == 0 ? 0 : 1); }
  int ymax() const { return n_reads == 0 ? n : (y_reads == n_reads ? n : n - 1); }
};

// The problem: pi, the covariate parts mu, Omega (2 x 2) and the two pools.
struct Problem {
  double pi = 0.45;
  double mu[2] = {0.05, -0.03};
  double omega[3] = {0.25, 0.1, 0.2};  // o11, o12, o22
  Pool pool[2];
  double s() const { return std::sqrt(pi * (1 - pi)); }
};

// ln of p^y (1-p)^(n-y) C(n, y) times the read likelihood of y, with the support that the
// frequency kernels give a frequency beyond 0 or 1; -inf outside it.
double log_cell(const Pool& q, int y, double p) {
  const double minus_inf = -INFINITY;
  const int n = q.n;
  double b;
  if (y == n) {
    if (p < 1e-8) return minus_inf;
    b = p >= 1 ? 0.0 : y * std::log(p);
  } else if (y > 0) {
    if (p < 0 || p > 1) return minus_inf;
    b = y * std::log(p) + (n - y) * std::log(1 - p);
  } else {
    if (p > 0.99999999) return minus_inf;
    b = p <= 0 ? 0.0 : n * std::log(1 - p);
  }
  double reads = 0.0;
  if (y > 0 && y < n) {
    const double f = static_cast<double>(y) / n;
    reads = std::lgamma(n + 1.0) - std::lgamma(y + 1.0) - std::lgamma(n - y + 1.0) + q.y_reads * std::log(f) +
            (q.n_reads - q.y_reads) * std::log(1 - f);
  }
  return b + reads;
}

struct Exact {
  double mean[2] = {0, 0}, sd[2] = {0, 0};
  std::vector<double> ycount[2];  // marginal of each latent count
};

// Posterior on a grid of frequencies (midpoints), counts summed out.
Exact exact_posterior(const Problem& pr, int G = 700) {
  const double s = pr.s();
  const double det = pr.omega[0] * pr.omega[2] - pr.omega[1] * pr.omega[1];
  const double l11 = pr.omega[2] / det, l12 = -pr.omega[1] / det, l22 = pr.omega[0] / det;
  // Frequencies where the prior has mass: 7 prior SDs either side.
  double lo[2], h[2];
  for (int j = 0; j < 2; ++j) {
    const double sd = s * std::sqrt(pr.omega[j == 0 ? 0 : 2]);
    lo[j] = pr.pi + pr.mu[j] - 7 * sd;
    h[j] = 14 * sd / G;
  }
  // Per population and grid point: ln of the count-summed likelihood and the count terms.
  std::vector<double> cell[2];
  std::vector<std::vector<double>> per_y[2];
  for (int j = 0; j < 2; ++j) {
    const Pool& q = pr.pool[j];
    cell[j].assign(G, 0.0);
    per_y[j].assign(G, std::vector<double>(q.n + 1, 0.0));
    for (int g = 0; g < G; ++g) {
      const double p = lo[j] + (g + 0.5) * h[j];
      double sum = 0.0;
      for (int y = q.ymin(); y <= q.ymax(); ++y) {
        const double w = std::exp(log_cell(q, y, p));
        per_y[j][g][y] = w;
        sum += w;
      }
      cell[j][g] = sum;
    }
  }
  Exact e;
  double z = 0, m[2] = {0, 0}, m2[2] = {0, 0};
  for (int j = 0; j < 2; ++j) e.ycount[j].assign(pr.pool[j].n + 1, 0.0);
  std::vector<double> wy2(pr.pool[1].n + 1);
  for (int g1 = 0; g1 < G; ++g1) {
    const double p1 = lo[0] + (g1 + 0.5) * h[0];
    const double a1 = (p1 - pr.pi - pr.mu[0]) / s;
    if (cell[0][g1] == 0.0) continue;
    for (int g2 = 0; g2 < G; ++g2) {
      const double p2 = lo[1] + (g2 + 0.5) * h[1];
      const double a2 = (p2 - pr.pi - pr.mu[1]) / s;
      const double prior = std::exp(-0.5 * (l11 * a1 * a1 + 2 * l12 * a1 * a2 + l22 * a2 * a2));
      const double w = prior * cell[0][g1] * cell[1][g2];
      if (w == 0.0) continue;
      z += w;
      m[0] += w * p1;
      m[1] += w * p2;
      m2[0] += w * p1 * p1;
      m2[1] += w * p2 * p2;
      for (int y = 0; y <= pr.pool[0].n; ++y) e.ycount[0][y] += prior * per_y[0][g1][y] * cell[1][g2];
      for (int y = 0; y <= pr.pool[1].n; ++y) e.ycount[1][y] += prior * cell[0][g1] * per_y[1][g2][y];
    }
  }
  for (int j = 0; j < 2; ++j) {
    e.mean[j] = m[j] / z;
    e.sd[j] = std::sqrt(m2[j] / z - e.mean[j] * e.mean[j]);
    for (double& v : e.ycount[j]) v /= z;
  }
  return e;
}

struct Case {
  std::string name;
  Pool pool[2];
  double delta;       // width of the joint move
  bool with_alpha;    // also the one-population frequency update
  int joint_per_cycle;
};

const Case cases[] = {
    // Without the frequency update the frequencies move only with the joint move.
    {"intermediate reads", {{12, 3, 7}, {8, 5, 9}}, 0.3, false, 1},
    // All reads of one allele: the frequency may sit beyond 1 (or below 0) with the
    // count at the pool size (or 0).
    {"one-allele cells", {{10, 6, 6}, {6, 0, 4}}, 0.4, false, 1},
    // A pool without reads: the count has only its binomial prior, bounds 0..n.
    {"missing reads", {{9, 0, 0}, {7, 2, 5}}, 0.25, true, 3},
    // So narrow that n d always rounds to 0: a frequency-only move.
    {"count never shifts", {{10, 4, 6}, {6, 6, 6}}, 0.09, false, 6},
    // Wide: many proposals leave the counts' range or the frequency's support.
    {"wide window", {{10, 4, 6}, {12, 12, 12}}, 3.0, true, 3},
};

}  // namespace

TEST(UpdatePijY, LeavesThePoolPosteriorInvariant) {
  int seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem pr;
    pr.pool[0] = c.pool[0];
    pr.pool[1] = c.pool[1];
    const Exact want = exact_posterior(pr);

    const double s = pr.s();
    const double det = pr.omega[0] * pr.omega[2] - pr.omega[1] * pr.omega[1];
    const double lda[4] = {pr.omega[2] / det, -pr.omega[1] / det, -pr.omega[1] / det, pr.omega[0] / det};
    const double o[2][2] = {{pr.omega[0], pr.omega[1]}, {pr.omega[1], pr.omega[2]}};
    PoolTable tab[2] = {make_pool_table(pr.pool[0].n), make_pool_table(pr.pool[1].n)};
    auto st = rng::mt_seeded(++seed);
    double p[2], a[2], lp[2], l1p[2];
    int y[2];
    for (int j = 0; j < 2; ++j) {
      const Pool& q = pr.pool[j];
      p[j] = (q.y_reads + 1.0) / (q.n_reads + 2.0);
      a[j] = (p[j] - pr.pi - pr.mu[j]) / s;
      lp[j] = std::log(p[j]);
      l1p[j] = std::log(1 - p[j]);
      y[j] = std::clamp(static_cast<int>(std::lround(q.n * p[j])), q.ymin(), q.ymax());
    }
    const int cycles = 400000;
    double m[2] = {0, 0}, m2[2] = {0, 0};
    std::vector<double> yfreq[2] = {std::vector<double>(pr.pool[0].n + 1, 0.0),
                                    std::vector<double>(pr.pool[1].n + 1, 0.0)};
    int accepted = 0;
    for (int it = 0; it < cycles; ++it) {
      for (int j = 0; j < 2; ++j) {
        const Pool& q = pr.pool[j];
        const int k = 1 - j;
        update_y(st, y[j], tab[j], q.y_reads, q.n_reads, q.ymin(), q.ymax(), std::clamp(p[j], 0.0, 1.0), 2);
        if (c.with_alpha) {
          const double cm = o[j][k] / o[k][k] * a[k], cv = o[j][j] - o[j][k] * o[j][k] / o[k][k];
          update_alpha(st, y[j], q.n, p[j], a[j], lp[j], l1p[j], pr.pi, pr.mu[j], cm, cv, 1.0);
        }
        for (int r = 0; r < c.joint_per_cycle; ++r) {
          // The conditional from the precision matrix, as the sweep forms it.
          const double g = lda[2 * j] * a[0] + lda[2 * j + 1] * a[1];
          const double v = 1.0 / lda[3 * j];
          accepted += update_pij_y(st, y[j], p[j], a[j], lp[j], l1p[j], tab[j], q.y_reads, q.n_reads, q.ymin(),
                                   q.ymax(), pr.pi, pr.mu[j], a[j] - g * v, v, c.delta);
        }
        ASSERT_GE(y[j], q.ymin());
        ASSERT_LE(y[j], q.ymax());
        ASSERT_NEAR(a[j], (p[j] - pr.pi - pr.mu[j]) / s, 1e-12);
        if (p[j] > 0) {
          ASSERT_DOUBLE_EQ(lp[j], std::log(p[j]));
        }
        if (p[j] < 1) {
          ASSERT_DOUBLE_EQ(l1p[j], std::log(1 - p[j]));
        }
      }
      for (int j = 0; j < 2; ++j) {
        m[j] += p[j];
        m2[j] += p[j] * p[j];
        yfreq[j][y[j]] += 1.0 / cycles;
      }
    }
    EXPECT_GT(accepted, cycles / 20);
    for (int j = 0; j < 2; ++j) {
      const double mean = m[j] / cycles, sd = std::sqrt(m2[j] / cycles - mean * mean);
      EXPECT_NEAR(mean, want.mean[j], 0.006) << "population " << j + 1;
      EXPECT_NEAR(sd, want.sd[j], 0.006) << "population " << j + 1;
      for (int x = 0; x <= pr.pool[j].n; ++x)
        EXPECT_NEAR(yfreq[j][x], want.ycount[j][x], 0.01) << "population " << j + 1 << " count " << x;
    }
  }
}

TEST(UpdatePijY, ImpossiblePairsAreRejectedWithoutTheAcceptanceUniform) {
  // rejected_if(p'): the proposals the case must reject before the acceptance uniform
  // (the proposed frequency is replayed from a copy of the stream).
  struct Case {
    const char* name;
    int n, y, ymin, ymax;
    double p, delta;
    bool (*rejected_if)(double);
  } cases[] = {
      // A fixed count (ymin = ymax) in a pool of 1000 with a wide window: every shift of
      // the count leaves its range; absurd widths must not overflow the shift.
      {"count off its range", 1000, 400, 400, 400, 0.4, 1.0,
       [](double pn) { return std::fabs(pn - 0.4) >= 0.0005; }},
      {"absurd width", 1000, 400, 400, 400, 0.4, 1e300, [](double) { return true; }},
      // 0 < y < n near 1 with a window too narrow to shift the count: p' > 1 is impossible.
      {"frequency beyond 1 with 0 < y < n", 10, 5, 1, 9, 0.9995, 0.002, [](double pn) { return pn > 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PoolTable t = make_pool_table(c.n);
    auto st = rng::mt_seeded(5);
    int early = 0;
    for (int k = 0; k < 200; ++k) {
      auto one = st;
      const double pn = c.p + c.delta * (rng::mt_genrand_double3(one) - 0.5);
      int y = c.y;
      double p = c.p, a = 0.1, lp = std::log(c.p), l1p = std::log(1 - c.p);
      const int acc = update_pij_y(st, y, p, a, lp, l1p, t, 4, 9, c.ymin, c.ymax, 0.5, 0.0, 0.0, 1.0, c.delta);
      const bool used_one = one.i == st.i && one.state == st.state;
      if (c.rejected_if(pn)) {
        ++early;
        EXPECT_EQ(acc, 0);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(p, c.p);
        EXPECT_TRUE(used_one) << "call " << k;
      } else {
        auto two = one;
        rng::mt_genrand_double3(two);
        EXPECT_TRUE(two.i == st.i && two.state == st.state) << "call " << k;
      }
    }
    EXPECT_GT(early, 50);
  }
}

// The same chains run a block of markers at a time (the sweep's pool updates), one copy
// of the problem per marker, on the exact path and with the vector logarithms.
TEST(PoolBlocks, LeaveThePoolPosteriorInvariantOnBothPaths) {
  const int J = 2, n = 7;  // a part block: the lanes past the markers must stay out
  int seed = 300;
  for (const bool vector_math : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (vector_math ? ", vector math" : ", exact"));
      Problem pr;
      pr.pool[0] = c.pool[0];
      pr.pool[1] = c.pool[1];
      const Exact want = exact_posterior(pr);
      const double s = pr.s();
      const double det = pr.omega[0] * pr.omega[2] - pr.omega[1] * pr.omega[1];
      const double lda[4] = {pr.omega[2] / det, -pr.omega[1] / det, -pr.omega[1] / det, pr.omega[0] / det};
      const double o[2][2] = {{pr.omega[0], pr.omega[1]}, {pr.omega[1], pr.omega[2]}};
      const PoolTable tab[2] = {make_pool_table(pr.pool[0].n), make_pool_table(pr.pool[1].n)};
      // Entry (j, l) at l*J + j, as in the state.
      const std::size_t N = static_cast<std::size_t>(n * J);
      std::vector<int> y(N), yr(N), nr(N), ymm(2 * N), dy(N, 2);
      std::vector<double> p(N), a(N), lp(N), l1p(N), accy(N), dp(N, c.delta), accp(N), pi(n, pr.pi), mu(N);
      std::vector<unsigned char> missing(N, 0);
      for (int l = 0; l < n; ++l)
        for (int j = 0; j < J; ++j) {
          const std::size_t k = static_cast<std::size_t>(l * J + j);
          const Pool& q = pr.pool[j];
          yr[k] = q.y_reads;
          nr[k] = q.n_reads;
          ymm[2 * k] = q.ymin();
          ymm[2 * k + 1] = q.ymax();
          mu[k] = pr.mu[j];
          p[k] = (q.y_reads + 1.0) / (q.n_reads + 2.0);
          a[k] = (p[k] - pr.pi - pr.mu[j]) / s;
          lp[k] = std::log(p[k]);
          l1p[k] = std::log(1 - p[k]);
          y[k] = std::clamp(static_cast<int>(std::lround(q.n * p[k])), q.ymin(), q.ymax());
        }
      PoolBlock b;
      b.J = J;
      b.n = n;
      b.y = y.data();
      b.p = p.data();
      b.a = a.data();
      b.lp = lp.data();
      b.l1p = l1p.data();
      b.y_reads = yr.data();
      b.n_reads = nr.data();
      b.yminmax = ymm.data();
      b.missing = missing.data();
      b.delta_y = dy.data();
      b.acc_y = accy.data();
      b.delta_pijy = dp.data();
      b.acc_pijy = accp.data();
      b.tables = tab;
      const FlatPoolTables flat = flat_pool_tables(tab, J, kLanes);
      b.flat = &flat;
      b.pi = pi.data();
      b.mu = mu.data();
      b.mu_stride = J;
      ThreadScratch w;
      w.lane_vecs.assign(kLaneVecs * kLanes * J, 0.0);
      w.lane_x.assign(kLanes * J, 0.0);
      w.lane_y.assign(kLanes * J, 0.0);
      w.lane_int.assign(3 * kLanes * J, 0);
      w.lane_pool.assign(kPoolLaneVecs * kLanes * (J + 1), 0.0);
      auto st = rng::mt_seeded(++seed);
      const int cycles = 60000;
      double m[2] = {0, 0}, m2[2] = {0, 0};
      std::vector<double> yfreq[2] = {std::vector<double>(pr.pool[0].n + 1, 0.0),
                                      std::vector<double>(pr.pool[1].n + 1, 0.0)};
      const double weight = 1.0 / (static_cast<double>(cycles) * n);
      for (int it = 0; it < cycles; ++it) {
        pool_counts_block(st, b, w, vector_math, [](int, int, int, double, int) {});
        if (c.with_alpha)
          for (int l = 0; l < n; ++l)
            for (int j = 0; j < J; ++j) {
              const std::size_t k = static_cast<std::size_t>(l * J + j), kk = static_cast<std::size_t>(l * J + 1 - j);
              const double cm = o[j][1 - j] / o[1 - j][1 - j] * a[kk];
              const double cv = o[j][j] - o[j][1 - j] * o[j][1 - j] / o[1 - j][1 - j];
              update_alpha(st, y[k], pr.pool[j].n, p[k], a[k], lp[k], l1p[k], pr.pi, pr.mu[j], cm, cv, 1.0);
            }
        for (int r = 0; r < c.joint_per_cycle; ++r) pool_joint_block(st, b, lda, w, vector_math, nullptr);
        for (int l = 0; l < n; ++l)
          for (int j = 0; j < J; ++j) {
            const std::size_t k = static_cast<std::size_t>(l * J + j);
            ASSERT_GE(y[k], pr.pool[j].ymin());
            ASSERT_LE(y[k], pr.pool[j].ymax());
            ASSERT_NEAR(a[k], (p[k] - pr.pi - pr.mu[j]) / s, 1e-12);
            m[j] += p[k] * weight;
            m2[j] += p[k] * p[k] * weight;
            yfreq[j][static_cast<std::size_t>(y[k])] += weight;
          }
      }
      for (int j = 0; j < J; ++j) {
        const double sd = std::sqrt(m2[j] - m[j] * m[j]);
        EXPECT_NEAR(m[j], want.mean[j], 0.006) << "population " << j + 1;
        EXPECT_NEAR(sd, want.sd[j], 0.006) << "population " << j + 1;
        for (int x = 0; x <= pr.pool[j].n; ++x)
          EXPECT_NEAR(yfreq[j][x], want.ycount[j][x], 0.01) << "population " << j + 1 << " count " << x;
      }
    }
  }
}
