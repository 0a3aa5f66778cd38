#include "output/omega_samples.hpp"

#include <string>

#include "base/stop.hpp"

namespace korvane::output {

void OmegaSamples::open(const model::RunConfig& cfg) {
  if (!cfg.printsampledomega) return;
  const std::string name = cfg.out_name("omegasamples.out");
  out_.open(name, std::ios::out | std::ios::trunc);
  if (!out_) platform_failure("ERROR: cannot open output file " + name);
}

void OmegaSamples::write(const model::ModelState& s) {
  if (!out_.is_open()) return;
  for (int j = 0; j < s.npop; ++j) {
    row_.clear();
    for (int l = 0; l < s.npop; ++l) row_.f(s.omega_mat[s.mat(j, l)], 12, 8).x(1);
    row_.write(out_);
  }
}

}  // namespace korvane::output
