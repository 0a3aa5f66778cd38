#pragma once
// Tiny input files for the reader tests, and the check of a refusal's exact lines.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/stop.hpp"

namespace korvane::input::testing {

/// A scratch directory removed with the object; file() writes one input file into it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane_input_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Writes `content` byte for byte to `name` and returns its path.
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

/// The whole content of a file ("" when it does not exist).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

/// Checks that f ends the run with exactly these lines on standard output and status 0.
template <class F>
void expect_refusal(F&& f, const std::vector<std::string>& lines) {
  const Stop s = stop_of(f);
  EXPECT_EQ(s.lines, lines);
  EXPECT_EQ(s.status, 0);
  EXPECT_FALSE(s.to_stderr);
}

}  // namespace korvane::input::testing
