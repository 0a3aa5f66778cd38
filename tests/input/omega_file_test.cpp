/*
 * Checks read_omega from both sides: what it returns and logs for a good covariance file, and
 * which message lines it gives when it refuses a bad one. Each test writes small files through a
 * TempDir and passes the expected number of populations separately, so file and count can
 * disagree. Refusals go through expect_refusal, which takes the call and the expected lines.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "input/readers.hpp"

using namespace korvane::input;
using korvane::input::testing::expect_refusal;
using korvane::input::testing::TempDir;

namespace {
const std::string kBangs(38, '!');
}

TEST(ReadOmega, ReadsRowsIntoAColumnMajorMatrix) {
  TempDir d;
  std::ostringstream log;
  EXPECT_EQ(read_omega(d.file("o.txt", "1 0.5\n0.5 1\n"), 2, log), (std::vector<double>{1, 0.5, 0.5, 1}));
  EXPECT_EQ(log.str(), "\n" + kBangs + "\n        GIVEN OMEGA MATRIX\n" + kBangs + "\n\n");
  std::ostringstream log3;
  // Row j is line j; a difference within rounding is accepted and the matrix kept as read.
  EXPECT_EQ(read_omega(d.file("o.txt", "2 0.3 0\n0.3000000001 1 0.1\n0 0.1 1\n"), 3, log3),
            (std::vector<double>{2, 0.3000000001, 0, 0.3, 1, 0.1, 0, 0.1, 1}));
}

TEST(ReadOmega, RefusesMalformedOrInvalidMatrices) {
  TempDir d;
  const std::string third = "It should contain    2 elements (since    2 pops were inferred from the geno file)";
  // l3 is the line number already padded to three characters, as in "  2"; line is the offending
  // text.
  const auto shape = [&](const char* l3, const char* line) {
    return std::vector<std::string>{
        std::string("ERROR: The number of elements in the Omega file (declared with -omegafile) is not correct for "
                    "line: ") +
            l3,
        line, third};
  };
  // Order matters: "1 0.5 0.5 1" is also one line short, yet the element count is reported. With
  // determinants -3 and 0, the last two cases refuse indefinite and singular matrices alike.
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"1 0.5\n", {"ERROR: The number of lines in the Omega file (declared with -omegafile) is not correct: 1",
                   "It should contain    2 lines (one row of Omega per population)"}},
      {"1 0.5\n0.5 1\n0 0\n",
       {"ERROR: The number of lines in the Omega file (declared with -omegafile) is not correct: 3",
        "It should contain    2 lines (one row of Omega per population)"}},
      {"1 0.5 0.5 1\n", shape("  1", "1 0.5 0.5 1")},
      {"1 0.5\n0.5\n", shape("  2", "0.5")},
      {"1 0.5\n0.5 x\n", shape("  2", "0.5 x")},
      {"1 0.5\n0.5 1\n\n", shape("  3", "")},
      {"1 nan\nnan 1\n",
       {"ERROR: A value in the Omega file (declared with -omegafile) is not a finite number on line:   1", "1 nan"}},
      {"1 0.5\n0.4 1\n",
       {"ERROR: The Omega matrix (declared with -omegafile) is not symmetric: element (2,1) = 0.4 but element (1,2) "
        "= 0.5"}},
      {"1 2\n2 1\n",
       {"ERROR: The Omega matrix (declared with -omegafile) is not positive definite",
        "It should be a covariance matrix of the populations"}},
      {"0 0\n0 0\n",
       {"ERROR: The Omega matrix (declared with -omegafile) is not positive definite",
        "It should be a covariance matrix of the populations"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string f = d.file("o.txt", c.content);
    std::ostringstream log;
    expect_refusal([&] { (void)read_omega(f, 2, log); }, c.lines);
  }
}
