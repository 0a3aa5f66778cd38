#pragma once
// The pool-mode steps of a sweep (the latent counts, then the joint moves with the
// alpha' lda alpha they leave for the pi update) two ways, on one thread with the stream
// given: as the one-marker kernels run them, marker after marker (the reference the
// block updates are held to in tests and benchmarks), and a block of markers at a time.

#include <cmath>

#include "model/kernels.hpp"
#include "model/pool_lanes.hpp"
#include "model/state.hpp"
#include "numerics/variates.hpp"

namespace korvane::test {

inline void pool_counts_one_by_one(model::ModelState& s, rng::mt_state& st) {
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
      s.acc_y[k] += model::update_y(st, s.y_obs[k], s.pool_tables[static_cast<std::size_t>(j)], s.y_reads[k],
                                    s.n_reads[k], s.yminmax[2 * k], s.yminmax[2 * k + 1], p, s.delta_y[k]);
    }
}

inline void pool_joint_one_by_one(model::ModelState& s, rng::mt_state& st) {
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
      const int acc = model::update_pij_y(st, s.y_obs[k], s.inits_pij[k], a[j], s.log_pij[k],
                                          s.log_pij[s.layer() + k], s.pool_tables[static_cast<std::size_t>(j)],
                                          s.y_reads[k], s.n_reads[k], s.yminmax[2 * k], s.yminmax[2 * k + 1],
                                          s.inits_pi[static_cast<std::size_t>(i)], s.mu_col(i)[j], a[j] - g * v, v,
                                          s.delta_pijy[k]);
      s.acc_pijy[k] += acc;
      moved = moved || acc != 0;
    }
    if (moved) s.qf_alpha[static_cast<std::size_t>(i)] = model::quad_form(J, lda, a, s.scratch[0].v2.data());
  }
}

inline void pool_counts_blocks(model::ModelState& s, rng::mt_state& st, bool vector_math) {
  for (int b = 0; b < model::blocks(s.nsnp); ++b)
    model::pool_counts_block(st, model::pool_block(s, model::block_of(b, s.nsnp)), s.scratch[0], vector_math,
                             [](int, int, int, double, int) {});
}

inline void pool_joint_blocks(model::ModelState& s, rng::mt_state& st, bool vector_math) {
  for (int b = 0; b < model::blocks(s.nsnp); ++b) {
    const model::Block bk = model::block_of(b, s.nsnp);
    model::pool_joint_block(st, model::pool_block(s, bk), s.inits_lda.data(), s.scratch[0], vector_math,
                            s.qf_alpha.data() + bk.i0);
  }
}

}  // namespace korvane::test
