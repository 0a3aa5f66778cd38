#include "app/analysis.hpp"

namespace korvane::app {

// Placeholder until the posterior summaries land.
void run_analysis(const model::RunConfig&, input::InputData&&, std::vector<rng::mt_state>&, std::ostream&,
                  const model::ClockReading&) {}

}  // namespace korvane::app
