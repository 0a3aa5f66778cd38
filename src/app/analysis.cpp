#include "app/analysis.hpp"

#include <iostream>

#include "model/driver.hpp"
#include "model/state.hpp"
#include "output/accumulate.hpp"
#include "output/omega_samples.hpp"
#include "output/printval.hpp"
#include "output/summary.hpp"

namespace korvane::app {

void run_analysis(const model::RunConfig& cfg, input::InputData&& data, std::vector<rng::mt_state>& mts,
                  std::ostream& log, const model::ClockReading& clock_start) {
  model::ModelState state = model::make_state(cfg, std::move(data), mts);
  output::Accumulators acc;
  output::OmegaSamples omega_samples;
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
  model::run_driver(state, std::cout, log, clock_start, hooks);
  output::void_print_summary(acc, state, log);
}

}  // namespace korvane::app
