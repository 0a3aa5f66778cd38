#pragma once
// Hand-over from start-up to the analysis: after every input has been read and checked
// and the opening reports written, run_analysis builds the model state, runs the driver
// (pilot runs, burn-in, sampling with the posterior accumulation) and writes the summary
// files.

#include <ostream>
#include <vector>

#include "input/data.hpp"
#include "model/run_config.hpp"
#include "model/timing.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::app {

/// Runs the analysis. `mts` holds one seeded stream per thread (index 0..nthreads-1);
/// `log` is the open run log; `clock_start` the reading taken at program start.
/// Returns after the summary files are written (the caller releases the streams and
/// writes the closing lines).
void run_analysis(const model::RunConfig& cfg, input::InputData&& data, std::vector<rng::mt_state>& mts,
                  std::ostream& log, const model::ClockReading& clock_start);

}  // namespace korvane::app
