#pragma once
// The sampled Omega matrices (-printsampledomega): omegasamples.out, one matrix per
// retained sample, npop rows of npop values.

#include <cstdint>
#include <memory>
#include <string>

#include "base/state_file.hpp"
#include "model/state.hpp"
#include "output/out_file.hpp"

namespace korvane::output {

class OmegaSamples {
 public:
  /// Starts omegasamples.out (with the output prefix) when the run asks for it; ends the
  /// run with a platform failure when it cannot be created.
  void open(const model::RunConfig& cfg);
  /// Continues the file a stopped run left (its temporary name): keeps the first `bytes`
  /// bytes, which must be those the stopped run had written (checksum `hash`), and appends
  /// after them. A file that is shorter or differs ends the run with a message.
  void resume(const model::RunConfig& cfg, const std::string& checkpoint, std::uint64_t bytes, std::uint64_t hash);
  /// Appends the current Omega of `s` (nothing when the run does not ask for the file).
  void write(const model::ModelState& s);
  /// Hands every line written so far to the file system.
  void flush();
  /// Bytes written so far and their checksum (0 and the empty checksum without the file).
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  [[nodiscard]] std::uint64_t hash() const { return hash_.value(); }
  /// The file stays under its temporary name when the run ends early (it stops to be
  /// continued from its checkpoint).
  void keep_partial();
  /// Completes the file after the last sample.
  void close();

 private:
  std::unique_ptr<OutFile> out_;
  std::string row_;
  std::uint64_t bytes_ = 0;
  base::Hasher hash_;
};

}  // namespace korvane::output
