#pragma once
// Hand-over from start-up to the analysis: after every input has been read and checked
// and the opening reports written, run_analysis builds the model state, runs the driver
// (pilot runs, burn-in, sampling with the posterior accumulation) and writes the summary
// files.

#include <ostream>
#include <vector>

#include "app/checkpoint.hpp"
#include "input/data.hpp"
#include "model/run_config.hpp"
#include "model/timing.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::app {

/// Runs the analysis. `mts` holds one seeded stream per thread (index 0..nthreads-1);
/// `log` is the open run log; `clock_start` the reading taken at program start, moved
/// back by the run time before the checkpoint when the run resumes from one (`resume`,
/// whose header has been checked against `identity`). With ck.file the run writes
/// checkpoints. Returns after the summary files are written (the caller releases the
/// streams and writes the closing lines).
void run_analysis(const model::RunConfig& cfg, input::InputData&& data, std::vector<rng::mt_state>& mts,
                  std::ostream& log, model::ClockReading& clock_start, const CheckpointOptions& ck,
                  const RunIdentity& identity, ResumeFile* resume);

}  // namespace korvane::app
