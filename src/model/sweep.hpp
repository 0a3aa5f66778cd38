#pragma once
// One MCMC sweep: every block of parameters updated once, in a fixed order, the
// per-marker blocks in parallel loops over markers (each thread drawing from its own
// stream), the blocks that couple all markers serially on stream 0.

#include "model/state.hpp"

namespace korvane::model {

/// Performs one sweep on the state.
void void_mcmc_iter(ModelState& s);

/// Recomputes reg_mat from omega_mat: column j holds the coefficients of the best linear
/// predictor of population j's deviation from the other populations' deviations.
void compute_reg_mat(ModelState& s);

}  // namespace korvane::model
