// Option values that would make the analysis divide by zero, overflow a count or take
// the machine's memory and time are refused at start-up, with a message and status 1,
// before any table is written.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/run_program.hpp"

using korvane::test::run_korvane;

namespace {
// Four markers in three populations, two counts per population on a line. Both sizes matter below:
// the covariate, pool size and matrix inputs are three wide, the root file has four lines, and the
// -rho case depends on there being four markers.
const std::string kGeno = "10 2 0 0 7 5\n3 3 4 4 5 5\n8 0 1 9 2 2\n0 6 5 1 3 3\n";
const std::string kCov = "1 2 3\n";
// One line, to pair with the single covariate line of kCov: a different number of lines is itself
// refused, which would hide the refusal of -covpriorsd.
const std::string kSd = "0.1 -1 0\n";
// The identity matrix, a valid covariance matrix for three populations, so that the cases giving
// it fail on their option value and not on the matrix.
const std::string kOmega = "1 0 0\n0 1 0\n0 0 1\n";
const std::string kPools = "10 10 10\n";
const std::string kRoot = "1 1\n2 0\n0 0\n3 3\n";
}  // namespace

// The input files are well formed, so the one extreme value in a case is what must stop the run.
// The -rho case sits just past its limit: 2147483644 plus 4 markers is 2147483648, one more than a
// 32-bit integer holds. -d0yij is tried once with pool sizes and once with a root file, since
// either input brings the check into play.
TEST(Refusals, DegenerateOptionValues) {
  struct Case {
    std::vector<std::string> args;
    // Numbers appear as the program holds them after reading: 2147483648 and 1e12 are both
    // reported as 2147483647, the largest 32-bit integer.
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
    // The same six files go to all cases; a case reads just those its arguments name.
    const auto r = run_korvane(c.args, {{"g.txt", kGeno},
                                        {"e.txt", kCov},
                                        {"s.txt", kSd},
                                        {"o.txt", kOmega},
                                        {"p.txt", kPools},
                                        {"r.txt", kRoot}});
    EXPECT_EQ(r.status, 1);
    // The added newline makes the message end its line, so a longer text that merely starts the
    // same does not pass. What else the screen shows is left open.
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << r.out;
    // Searching inside the name also catches a leftover with a suffix after .out. The run log is
    // allowed to exist.
    for (const auto& [name, text] : r.files) EXPECT_EQ(name.find(".out"), std::string::npos) << name;
  }
}

// Bad input files: each refusal gives its reason and ends with status 1 (never 0, which
// scripts would take for success), leaving no table. A value beyond the 32-bit range is
// called too large, not negative or miscounted.
TEST(Refusals, BadInputFilesEndWithStatusOne) {
  // Shared by the cases whose second line is at fault. The padding before the number counts,
  // because the screen is compared exactly.
  const std::string head = "ERROR in genotype file (declared with -gfile) for line number       2 :\n";
  // For pool sizes out of range; a wrong number of them has a different message, spelled out in
  // its case.
  const std::string pools_head =
      "ERROR: The pool sizes in the poolsize file (declared with -poolsizefile) are not correct:\n";
  struct Case {
    const char* name;
    std::string geno;
    std::vector<std::string> extra;  // options after -gfile g.txt
    // Contents of p.txt; empty means that the file is not created.
    std::string pools;
    std::string message;  // the screen lines after the banner
  } cases[] = {
      {"letter", "10 2 0 0 7 5\n3 x 4 4 5 5\n", {}, "",
       head + "3 x 4 4 5 5\nIt should contain    6 elements (since    3 pops were inferred from the number of "
              "elements in the first line)\n"},
      {"field missing", "10 2 0 0 7 5\n3 3 4 4 5\n", {}, "",
       head + "3 3 4 4 5\nIt should contain    6 elements (since    3 pops were inferred from the number of "
              "elements in the first line)\n"},
      {"negative", "10 2 0 0 7 5\n3 -4 4 4 5 5\n", {}, "",
       head + "3 -4 4 4 5 5\nCounts must be non-negative whole numbers\n"},
      {"not whole", "10 2 0 0 7 5\n3 3.5 4 4 5 5\n", {}, "",
       head + "3 3.5 4 4 5 5\nCounts must be non-negative whole numbers\n"},
      {"beyond 32 bits", "10 2 0 0 7 5\n3 3000000000 4 4 5 5\n", {}, "",
       head + "3 3000000000 4 4 5 5\nCounts must not be larger than 2147483647 (beyond the 32-bit integer range)\n"},
      {"beyond 32 bits on line 1", "10 3000000000 0 0 7 5\n3 3 4 4 5 5\n", {}, "",
       "ERROR in genotype file (declared with -gfile) for line number       1 :\n10 3000000000 0 0 7 5\n"
       "Counts must not be larger than 2147483647 (beyond the 32-bit integer range)\n"},
      {"empty", "", {}, "", "ERROR: At least 2 populations must be represented\n"},
      {"too few pool sizes", kGeno, {"-poolsizefile", "p.txt"}, "10 10\n",
       "ERROR: The number of elements in the poolsize file (declared with -poolsizefile) is not correct:\n10 10\n"
       "It should contain    3 elements (since    3 pops were inferred from the geno file)\n"},
      {"pool size beyond 32 bits", kGeno, {"-poolsizefile", "p.txt"}, "10 99999999999999 10\n",
       pools_head + "10 99999999999999 10\nPool sizes must be whole numbers between 1 and 100000\n"},
      {"pool size too large", kGeno, {"-poolsizefile", "p.txt"}, "10 100001 10\n",
       pools_head + "10 100001 10\nPool sizes must be whole numbers between 1 and 100000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-gfile", "g.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::map<std::string, std::string> files = {{"g.txt", c.geno}};
    // An empty genotype text, by contrast, still creates g.txt, so that case tests an empty file
    // and not a missing one.
    if (!c.pools.empty()) files["p.txt"] = c.pools;
    const auto r = run_korvane(args, files);
    EXPECT_EQ(r.status, 1);
    // Exact comparison: the refusal follows the banner directly and nothing comes after it.
    EXPECT_EQ(r.out, "Korvane Version 2.41\nReading and checking input data\n" + c.message);
    for (const auto& [name, text] : r.files) EXPECT_EQ(name.find(".out"), std::string::npos) << name;
  }
}
