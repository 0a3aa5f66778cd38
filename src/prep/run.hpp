#pragma once
// korvane-prep's entry: reads the command line, converts, and returns the exit status.

namespace korvane::prep {

int run_prep(int argc, char** argv);

}  // namespace korvane::prep
