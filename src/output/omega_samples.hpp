#pragma once
// The sampled Omega matrices (-printsampledomega): omegasamples.out, one matrix per
// retained sample, npop rows of npop values.

#include <fstream>

#include "base/format.hpp"
#include "model/state.hpp"

namespace korvane::output {

class OmegaSamples {
 public:
  /// Opens omegasamples.out (with the output prefix) when the run asks for it; ends the
  /// run with a platform failure when it cannot be created.
  void open(const model::RunConfig& cfg);
  /// Appends the current Omega of `s` (nothing when the file is not open).
  void write(const model::ModelState& s);

 private:
  std::ofstream out_;
  base::Fmt row_;
};

}  // namespace korvane::output
