#pragma once
// Command line of korvane-prep.

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::prep {

enum class Command { kNone, kCounts, kPool, kLikelihoods };

struct Options {
  Command command = Command::kNone;
  bool help = false;
  std::string command_line;  // as typed, for the log

  std::string vcf, sync, popmap, out;
  std::string poolsizes;               // N or FILE
  std::vector<std::string> pops;       // --pops, in order
  std::vector<std::string> names;      // --names (sync pools)
  std::string regions;                 // -r, as given
  double min_maf = 0.0;
  double max_missing = 1.0;
  long long min_depth = 0;
  long long max_depth = -1;            // -1: no maximum
  long long core_every = 0;
  long long core_random = 0;
  std::uint64_t seed = 1;
  long long chunk = 0;
  int threads = 0;
  bool quiet = false;
};

/// Reads the command line (argv[1] is the command). Ends the run with a message on a
/// malformed or incomplete command line.
Options parse_options(int argc, char** argv);

/// The help page of a command (kNone: the overview).
std::string help_text(Command c);

/// Ends the run with status 1 and `message` on standard error (prefixed with the
/// program's name).
[[noreturn]] void fail(const std::string& message);

}  // namespace korvane::prep
