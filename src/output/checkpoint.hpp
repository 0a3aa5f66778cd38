#pragma once
// The part of a checkpoint that belongs to the posterior summaries: every running moment
// of the sampling phase (work areas and the fixed IS grid are left out: each sample
// fills them before reading them). A new accumulator belongs in accumulator_fields().

#include <vector>

#include "base/state_file.hpp"
#include "output/accumulate.hpp"

namespace korvane::output {

/// The accumulators of the run's modes (empty ones take no room). The spans point into
/// `acc`, which start_accumulators has sized.
[[nodiscard]] std::vector<base::Field> accumulator_fields(Accumulators& acc);

}  // namespace korvane::output
