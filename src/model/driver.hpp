#pragma once
// The run driver: pilot runs that tune the proposal widths, the burn-in (two in one
// configuration of the auxiliary-variable mode) and the thinned sampling phase, with the
// progress bar on the screen and the phase reports in the run log.

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "model/state.hpp"
#include "model/timing.hpp"

namespace korvane::model {

/// Where a run stands between two sweeps: the phase, the sweeps done in it, and the
/// values of the driver itself that the rest of the run depends on. A run can be stopped
/// after any sweep and continued from its position (with the state saved at that moment).
struct DriverPosition {
  enum Phase : std::int32_t { Pilot = 0, Burnin = 1, SecondBurnin = 2, Sampling = 3 };
  std::int32_t phase = Pilot;
  std::int32_t pilot = 1;     // the pilot run (1-based) during the pilot phase
  std::int64_t sweep = 0;     // sweeps done in the current pilot run, burn-in or sampling phase
  double sweeps_done = 0.0;   // sweeps done in all phases (the remaining-time estimate)
  std::vector<double> tau_sum;  // first of two burn-ins: sums of the covariate precisions

  /// The retained sample the sampling phase is working toward (1-based): after sweep k of
  /// the phase, sample ceil(k/thin); its accumulation follows sweep sample*thin.
  [[nodiscard]] int current_sample(int thin) const {
    if (sweep <= 0 || thin <= 0) return 1;
    return static_cast<int>((sweep + thin - 1) / thin);
  }
};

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
  /// Called after every sweep, before anything the end of a pilot run, a burn-in or a
  /// sample does: the state and `pos` are then what a continued run starts from. May end
  /// the run (a Stop). Optional.
  std::function<void(const DriverPosition&)> after_sweep;
};

/// Runs all three phases on `s`. Screen lines go to `screen`, reports to `log`.
/// With `resume`, the run continues from that position: the state (and, in the sampling
/// phase, the accumulators) already hold what they held there, and the log what the
/// driver had written; the driver goes on with the rest of the run.
void run_driver(ModelState& s, std::ostream& screen, std::ostream& log, const ClockReading& clock_start,
                const DriverHooks& hooks, const DriverPosition* resume = nullptr);

/// The 115-character progress text for pct (0..100) followed by the remaining time, as
/// written after a carriage return.
std::string progress_text(int pct, const TimeSplit& remaining);

}  // namespace korvane::model
