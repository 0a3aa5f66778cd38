#include "model/analysis.hpp"

namespace korvane::model {

// Placeholder until the model state, the driver and the summaries land.
void run_analysis(const RunConfig&, input::InputData&&, std::vector<rng::mt_state>&, std::ostream&,
                  const ClockReading&) {}

}  // namespace korvane::model
