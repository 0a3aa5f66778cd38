// Option values that would make the analysis divide by zero, overflow a count or take
// the machine's memory and time are refused at start-up, with a message and status 0,
// before any table is written.

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.hpp"

using korvane::test::run_korvane;

namespace {
const std::string kGeno = "10 2 0 0 7 5\n3 3 4 4 5 5\n8 0 1 9 2 2\n0 6 5 1 3 3\n";
const std::string kCov = "1 2 3\n";
const std::string kSd = "0.1 -1 0\n";
const std::string kOmega = "1 0 0\n0 1 0\n0 0 1\n";
const std::string kPools = "10 10 10\n";
const std::string kRoot = "1 1\n2 0\n0 0\n3 3\n";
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
      {{"-gfile", "g.txt", "-efile", "e.txt", "-nbetagrid", "2147483648"},
       "ERROR: The grid of the IS covariate mode must have at most 1000000 points (-nbetagrid 2147483647 given)"},
      {{"-gfile", "g.txt", "-nthreads", "1025"},
       "ERROR: The number of threads (-nthreads) must be at most 1024 (1025 given)"},
      {{"-gfile", "g.txt", "-nthreads", "1e12"},
       "ERROR: The number of threads (-nthreads) must be at most 1024 (2147483647 given)"},
      {{"-gfile", "g.txt", "-rho", "2147483644"},
       "ERROR: The rho parameter of the Wishart prior (-rho) plus the number of markers must not exceed "
       "2147483647 (-rho 2147483644 given)"},
      {{"-gfile", "g.txt", "-poolsizefile", "p.txt", "-d0yij", "0"},
       "ERROR: The initial delta of the latent pool counts (-d0yij) must be between 1 and 100000 (0 given)"},
      {{"-gfile", "g.txt", "-rootgfile", "r.txt", "-rootpoolsize", "20", "-d0yij", "2147483647"},
       "ERROR: The initial delta of the latent pool counts (-d0yij) must be between 1 and 100000 (2147483647 "
       "given)"},
      {{"-gfile", "g.txt", "-rootgfile", "r.txt", "-rootpoolsize", "100001"},
       "ERROR: The pool size of the root population (-rootpoolsize) must be at most 100000 (100001 given)"},
  };
  for (const auto& c : cases) {
    const auto r = run_korvane(c.args, {{"g.txt", kGeno},
                                        {"e.txt", kCov},
                                        {"s.txt", kSd},
                                        {"o.txt", kOmega},
                                        {"p.txt", kPools},
                                        {"r.txt", kRoot}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << r.out;
    for (const auto& [name, text] : r.files) EXPECT_EQ(name.find(".out"), std::string::npos) << name;
  }
}
