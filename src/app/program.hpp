#pragma once
// The program entry: runs the main sequence and turns the ways a run ends early into
// output and an exit status, in one place.

namespace korvane::app {

/// Runs the program with the process arguments. Returns the exit status: 0 after a
/// normal run and the help page; the status a Stop carries otherwise (1 for the program's
/// own refusals); nonzero when memory is exhausted.
[[nodiscard]] int run_program(int argc, char** argv);

}  // namespace korvane::app
