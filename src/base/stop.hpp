#pragma once
// The one way the program ends early.
//
// A routine that meets an error builds a Stop with the lines to print and the exit
// status, and throws it; the program entry catches it, prints the lines and exits.
// Never throw a Stop from inside a parallel region: do the check before the loop.

#include <string>
#include <utility>
#include <vector>

namespace korvane {

/// Exit status of a refusal by the program's own checks (bad options, bad input files,
/// a Wishart draw with too few degrees of freedom, a singular matrix): never 0, so that
/// scripts and workflow managers see the failure.
inline constexpr int kRefusal = 1;

struct Stop {
  std::vector<std::string> lines;  // printed one per line, in order
  int status = kRefusal;           // process exit status
  bool to_stderr = false;          // print on standard error instead of standard output
};

/// Ends the run with status kRefusal after printing `lines` on standard output: the
/// way every refusal of the program's own checks ends.
[[noreturn]] inline void stop_run(std::vector<std::string> lines) {
  throw Stop{std::move(lines), kRefusal, false};
}

/// Ends the run with an explicit status (Wishart errors end with 1).
[[noreturn]] inline void stop_run(std::vector<std::string> lines, int status) {
  throw Stop{std::move(lines), status, false};
}

/// Exit status of failures of the platform (a file that cannot be opened or read, a
/// malformed number in a file, exhausted memory).
inline constexpr int kPlatformFailure = 2;

/// Ends the run after a failure of the platform: one message naming what failed.
[[noreturn]] inline void platform_failure(std::string message) {
  throw Stop{{std::move(message)}, kPlatformFailure, true};
}

}  // namespace korvane
