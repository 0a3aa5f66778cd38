#pragma once
// The part of a checkpoint that belongs to the model: every array and scalar of the model
// state that a sweep changes and the rest of the run depends on, and the streams. One
// list, used both to write and to read, so that the two cannot drift apart.
//
// Left out on purpose: the data arrays (read again from the same inputs, which the
// checkpoint's checksums vouch for; in pool mode y_obs and in root pool mode r_cnt hold
// latent counts and are saved), values fixed at start-up (pool tables, the population
// index of the one-population update), and scratch that every sweep fills before it reads
// it (per-thread work, dum_*, reg_m/reg_minv, matwork, qf_alpha, the prediction work
// areas). A new member of ModelState that carries a value from one sweep to the next
// belongs in state_fields().

#include <vector>

#include "base/state_file.hpp"
#include "model/state.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::model {

/// The fields of the state that the sweeps carry forward, for the run's modes (arrays of
/// modes that are off are empty and take no room). The spans point into `s`.
[[nodiscard]] std::vector<base::Field> state_fields(ModelState& s);

/// The fields of the streams: each one's position, block and tempered outputs. A stream
/// that has not made its first block yet gets room for one, so that a saved stream and a
/// freshly seeded one have fields of the same sizes.
[[nodiscard]] std::vector<base::Field> stream_fields(std::vector<rng::mt_state>& mts);

}  // namespace korvane::model
