#pragma once
// The run driver: pilot runs that tune the proposal widths, the burn-in (two in one
// configuration of the auxiliary-variable mode) and the thinned sampling phase, with the
// progress bar on the screen and the phase reports in the run log.

#include <functional>
#include <ostream>

#include "model/state.hpp"
#include "model/timing.hpp"

namespace korvane::model {

/// What the driver hands to the posterior summaries, which live above the model.
struct DriverHooks {
  /// Writes the current node values to the run log.
  std::function<void(const ModelState&, std::ostream&)> printval;
  /// Creates and zeroes the accumulators (and opens any file of samples) at the start of
  /// the sampling phase.
  std::function<void(const ModelState&)> start_sampling;
  /// Records retained sample n (1-based): writes it to any file of samples and folds it
  /// into the running moments.
  std::function<void(const ModelState&, int)> accumulate;
};

/// Runs all three phases on `s`. Screen lines go to `screen`, reports to `log`.
void run_driver(ModelState& s, std::ostream& screen, std::ostream& log, const ClockReading& clock_start,
                const DriverHooks& hooks);

/// The 115-character progress text for pct (0..100) followed by the remaining time, as
/// written after a carriage return.
std::string progress_text(int pct, const TimeSplit& remaining);

}  // namespace korvane::model
