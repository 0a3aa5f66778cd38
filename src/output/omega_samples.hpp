#pragma once
// The sampled Omega matrices (-printsampledomega): omegasamples.out, one matrix per
// retained sample, npop rows of npop values.

#include <memory>
#include <string>

#include "model/state.hpp"
#include "output/out_file.hpp"

namespace korvane::output {

class OmegaSamples {
 public:
  /// Starts omegasamples.out (with the output prefix) when the run asks for it; ends the
  /// run with a platform failure when it cannot be created.
  void open(const model::RunConfig& cfg);
  /// Appends the current Omega of `s` (nothing when the run does not ask for the file).
  void write(const model::ModelState& s);
  /// Completes the file after the last sample.
  void close();

 private:
  std::unique_ptr<OutFile> out_;
  std::string row_;
};

}  // namespace korvane::output
