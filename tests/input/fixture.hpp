#pragma once
// Tiny input files for the reader tests, and the check of a refusal's exact lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/stop.hpp"
#include "support/temp_dir.hpp"

namespace korvane::input::testing {

using korvane::test::TempDir;

/// The whole content of a file ("" when it does not exist).
inline std::string slurp(const std::string& path) { return korvane::test::read_text_file(path); }

/// Runs f and returns the Stop it ends with; fails the test when it returns normally.
template <class F>
Stop stop_of(F&& f) {
  try {
    f();
  } catch (const Stop& s) {
    return s;
  }
  ADD_FAILURE() << "the run was expected to end";
  return Stop{};
}

/// Checks that f ends the run with exactly these lines on standard output and the
/// status of a refusal.
template <class F>
void expect_refusal(F&& f, const std::vector<std::string>& lines) {
  const Stop s = stop_of(f);
  EXPECT_EQ(s.lines, lines);
  EXPECT_EQ(s.status, kRefusal);
  EXPECT_FALSE(s.to_stderr);
}

}  // namespace korvane::input::testing
