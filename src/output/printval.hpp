#pragma once
// Node-value report of the run log: the range and mean of the main model nodes, written
// after the initial values, at the end of every pilot run and after the burn-in.

#include <ostream>

#include "model/state.hpp"

namespace korvane::output {

/// Writes the current node values of `s` to the run log `log`: latent pool counts (pool
/// mode), frequencies, their standardised deviations, ancestral frequencies (minimum,
/// maximum, mean of each), the Pi prior parameters when they are estimated, and the Omega
/// matrix row by row with -printintmat. Reads the state only.
void void_printval(const model::ModelState& s, std::ostream& log);

}  // namespace korvane::output
