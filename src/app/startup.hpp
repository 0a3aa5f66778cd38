#pragma once
// The main sequence: options, help page, run log, the checks of the options interleaved
// with the reading of the input files, the opening reports, the streams, the analysis
// and the closing lines.

#include <span>
#include <string>

namespace korvane::app {

/// Runs the program. `args` are the process arguments, args[0] the program name as
/// typed. Returns 0 at the end of a normal run or after the help page; every refusal
/// ends the run early by throwing a korvane::Stop.
[[nodiscard]] int main_sequence(std::span<const std::string> args);

}  // namespace korvane::app
