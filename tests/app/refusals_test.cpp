// Option values that would make the analysis divide by zero are refused at start-up,
// with a message and status 0, before any table is written.

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.hpp"

using korvane::test::run_korvane;

namespace {
const std::string kGeno = "10 2 0 0 7 5\n3 3 4 4 5 5\n8 0 1 9 2 2\n0 6 5 1 3 3\n";
const std::string kCov = "1 2 3\n";
const std::string kSd = "0.1 -1 0\n";
const std::string kOmega = "1 0 0\n0 1 0\n0 0 1\n";
}  // namespace

TEST(Refusals, DegenerateOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-gfile", "g.txt", "-efile", "e.txt", "-nbetagrid", "1"},
       "ERROR: The grid of the IS covariate mode needs at least 2 points (-nbetagrid 1 given)"},
      {{"-gfile", "g.txt", "-efile", "e.txt", "-covmcmc", "-omegafile", "o.txt", "-tauB0", "0"},
       "ERROR: The precision of the normal prior on covariate effects (-tauB0) must be positive (or negative for "
       "the uniform prior)"},
      {{"-gfile", "g.txt", "-efile", "e.txt", "-covmcmc", "-omegafile", "o.txt", "-efilesd", "s.txt",
        "-covpriorsd", "0"},
       "ERROR: The prior standard deviation of predicted covariates (-covpriorsd) must be positive"},
  };
  for (const auto& c : cases) {
    const auto r = run_korvane(c.args, {{"g.txt", kGeno}, {"e.txt", kCov}, {"s.txt", kSd}, {"o.txt", kOmega}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << r.out;
    for (const auto& [name, text] : r.files) EXPECT_EQ(name.find(".out"), std::string::npos) << name;
  }
}
