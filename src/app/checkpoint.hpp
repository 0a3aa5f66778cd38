#pragma once
// Checkpoints of a run (-checkpoint FILE, -checkpointevery S, -resume FILE): the whole
// state of a run written at the end of a sweep every S seconds and when the program is
// asked to stop (SIGTERM, SIGINT), and read back by a later run given the same options and
// inputs, which then goes on from the saved sweep to the same tables.
//
// File layout (records of base/state_file.hpp after an 8-byte mark and a format number):
//   header: the program's version, the options, the size and checksum of every input
//           file, the driver's position, the run time so far, the Omega samples written,
//           the run log written by the driver; then the header's checksum;
//   body:   the model state (model/checkpoint.hpp), the streams, and in the sampling
//           phase the accumulators (output/checkpoint.hpp); then the body's checksum.
// A resumed run checks the header (version, checksum, options, inputs) before it reads
// any input, and the body once the state is allocated.

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/state_file.hpp"
#include "model/driver.hpp"
#include "model/run_config.hpp"
#include "model/timing.hpp"
#include "output/accumulate.hpp"
#include "output/omega_samples.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::app {

/// Exit status of a run that stopped on SIGTERM or SIGINT after writing its checkpoint.
inline constexpr int kStoppedWithCheckpoint = 75;

/// Format number of the checkpoint files this program writes and reads.
inline constexpr std::uint32_t kCheckpointFormat = 1;

/// The options and inputs that a checkpoint belongs to.
struct RunIdentity {
  struct Option {
    std::string name, value;  // name without its hyphen; the value as given
    bool flag = false;        // a flag: on when the value is empty
  };
  struct Input {
    std::string option, path;  // e.g. "gfile"; path empty when the option was not given
    std::uint64_t size = 0, hash = 0;
  };
  std::vector<Option> options;
  std::vector<Input> inputs;
};

/// What the driver had done when the checkpoint was written.
struct SavedRun {
  model::DriverPosition pos;
  double elapsed = 0.0;  // seconds of run time before the checkpoint, over every run
  std::uint64_t omega_bytes = 0, omega_hash = 0;
  std::string log;  // what the driver had written to the run log
};

/// The checkpoint options of the command line.
struct CheckpointOptions {
  std::string file;     // -checkpoint: empty when none is written
  double every = 600;   // -checkpointevery, seconds
  std::string resume;   // -resume: empty for a fresh run
};

/// Reads -checkpoint, -checkpointevery and -resume (refuses a negative interval).
[[nodiscard]] CheckpointOptions read_checkpoint_options();

/// The options of the run (all but the output prefix and the checkpoint options) and the
/// checksums of the input files `cfg` names.
[[nodiscard]] RunIdentity run_identity(const model::RunConfig& cfg);

/// A checkpoint opened to resume from: its header read and checked against the run,
/// its body still to be read.
class ResumeFile {
 public:
  /// Opens `path` and checks its mark, format, header checksum, program version, and the
  /// options and inputs against `identity`; each failure ends the run with its message.
  ResumeFile(const std::string& path, const RunIdentity& identity);
  [[nodiscard]] const SavedRun& saved() const { return saved_; }
  /// Reads the body into `fields` (the state, streams and, in the sampling phase,
  /// accumulators, allocated as a fresh run allocates them); a damaged or truncated body
  /// ends the run with its message.
  void read_body(const std::vector<base::Field>& fields);

 private:
  std::string path_;
  std::unique_ptr<base::StateReader> in_;
  SavedRun saved_;
};

/// Everything of a run that a checkpoint holds, by reference.
struct CheckpointParts {
  model::ModelState* state = nullptr;
  std::vector<rng::mt_state>* mts = nullptr;
  output::Accumulators* acc = nullptr;  // read only in the sampling phase
  output::OmegaSamples* omega = nullptr;
};

/// The fields of the body for a run at `pos`.
[[nodiscard]] std::vector<base::Field> body_fields(const CheckpointParts& parts, const model::DriverPosition& pos);

/// Writes the checkpoint of a run at `pos` to `path` (under a temporary name, flushed to
/// disk, then renamed). `elapsed`: seconds of run time so far; `log_text`: what the
/// driver has written to the run log. `kill_midway` (tests only) makes the process die
/// by SIGKILL halfway through the write. A write error ends the run (platform failure).
void write_checkpoint(const std::string& path, const RunIdentity& identity, const CheckpointParts& parts,
                      const model::DriverPosition& pos, double elapsed, const std::string& log_text,
                      bool kill_midway = false);

/// A stream buffer that passes everything to another and keeps a copy: what the driver
/// writes to the run log, which a checkpoint keeps so that a resumed run's log reads as
/// one run.
class LogCapture : public std::streambuf {
 public:
  explicit LogCapture(std::streambuf* to) : to_(to) {}
  [[nodiscard]] const std::string& text() const { return text_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
  std::string text_;
};

/// Writes checkpoints during a run: after a sweep when the interval has passed, and when a
/// stop was asked for by a signal (then it ends the run with kStoppedWithCheckpoint).
class Checkpointer {
 public:
  Checkpointer(const model::RunConfig& cfg, CheckpointOptions opt, RunIdentity identity, CheckpointParts parts,
               const LogCapture& log_text, std::ostream& log, const model::ClockReading& clock_start);
  /// Installs the handlers of SIGTERM and SIGINT (they only note the request).
  void arm();
  /// The after-sweep hook of the driver.
  void after_sweep(const model::DriverPosition& pos);

 private:
  void write(const model::DriverPosition& pos, bool kill_midway);
  const model::RunConfig& cfg_;
  CheckpointOptions opt_;
  RunIdentity identity_;
  CheckpointParts parts_;
  const LogCapture& log_text_;
  std::ostream& log_;
  model::ClockReading clock_start_;
  model::ClockReading last_;
  double stop_at_ = -1, kill_at_ = -1;  // test hooks (sweep numbers), -1 when unset
};

/// "pilot run 2, sweep 30 of 50" and the like: where a run stands, for messages.
[[nodiscard]] std::string describe_position(const model::RunConfig& cfg, const model::DriverPosition& pos);

}  // namespace korvane::app
