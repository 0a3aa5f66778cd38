/*
 * Carries one analysis from input data to the printed summary: it builds the model state, lets the
 * driver run the sweeps and connects sampling, output and checkpoints to them through hooks. The
 * hooks and the checkpoint parts refer to the same local objects, so these must outlive the driver
 * call. A resumed run restores those objects before the driver starts.
 */
#include "app/analysis.hpp"

#include <iostream>
#include <optional>

#include "model/driver.hpp"
#include "model/state.hpp"
#include "output/accumulate.hpp"
#include "output/omega_samples.hpp"
#include "output/printval.hpp"
#include "output/summary.hpp"

namespace korvane::app {

void run_analysis(const model::RunConfig& cfg, input::InputData&& data, std::vector<rng::mt_state>& mts,
                  std::ostream& log, model::ClockReading& clock_start, const CheckpointOptions& ck,
                  const RunIdentity& identity, ResumeFile* resume) {
  model::ModelState state = model::make_state(cfg, std::move(data), mts);
  output::Accumulators acc;
  output::OmegaSamples omega_samples;
  // The driver writes to the run log through a copy that checkpoints keep.
  LogCapture capture(log.rdbuf());
  std::ostream driver_log(&capture);
  model::DriverHooks hooks;
  hooks.printval = [](const model::ModelState& s, std::ostream& l) { output::void_printval(s, l); };
  hooks.start_sampling = [&](const model::ModelState& s) {
    output::start_accumulators(acc, s);
    omega_samples.open(*s.cfg);
  };
  hooks.accumulate = [&](const model::ModelState& s, int n) {
    omega_samples.write(s);
    output::void_update_summary(acc, s, n);
  };
  const CheckpointParts parts{&state, &mts, &acc, &omega_samples};

  const model::DriverPosition* from = nullptr;
  if (resume) {
    const SavedRun& saved = resume->saved();
    // Must precede read_body, which restores the saved contents into objects already set up.
    if (saved.pos.phase == model::DriverPosition::Sampling) output::start_accumulators(acc, state);
    resume->read_body(body_fields(parts, saved.pos));
    // The exact path's kept logarithms as std::log gives them, whichever processor wrote
    // the checkpoint (the -vectormath path keeps its own: it is repeatable on one processor).
    if (!model::use_vector_math(cfg)) model::refresh_frequency_logs(state);
    if (saved.pos.phase == model::DriverPosition::Sampling)
      omega_samples.resume(cfg, ck.resume, saved.omega_bytes, saved.omega_hash);
    // Moves the start back by the time already spent: 90 s saved at a rate of 1000 lowers count by
    // 90000, so elapsed time covers both runs.
    clock_start.count -= static_cast<std::int64_t>(saved.elapsed * static_cast<double>(clock_start.rate));
    const std::string where = describe_position(cfg, saved.pos);
    // The earlier log passes through the capture too, so later checkpoints of this run carry it
    // on.
    driver_log << saved.log << "Resumed from the checkpoint " << ck.resume << " written after " << where << '\n';
    std::cout << "Resuming the run saved in " << ck.resume << " after " << where << '\n';
    from = &saved.pos;
  }
  // Built after the restore, so it receives the shifted clock; without a checkpoint file
  // after_sweep stays unset.
  std::optional<Checkpointer> checkpointer;
  if (!ck.file.empty()) {
    checkpointer.emplace(cfg, ck, identity, parts, capture, log, clock_start);
    checkpointer->arm();
    hooks.after_sweep = [&](const model::DriverPosition& pos) { checkpointer->after_sweep(pos); };
  }
  model::run_driver(state, std::cout, driver_log, clock_start, hooks, from);
  driver_log.flush();
  omega_samples.close();
  // Goes straight to log, bypassing the capture.
  output::void_print_summary(acc, state, log);
}

}  // namespace korvane::app
