/*
 * Checks the readers of covariate, covariate SD and contrast files on small files written into a
 * temporary directory. A line check returns the number of lines, which the loaders take as the
 * number of covariates or contrasts. The loaders are judged by the arrays they fill, the text they
 * log and the file of scaled values they write, and for bad input by the exact lines of the
 * refusal. Values lie one covariate after another, population by population within each.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "input/readers.hpp"

using namespace korvane::input;
using korvane::input::testing::expect_refusal;
using korvane::input::testing::slurp;
using korvane::input::testing::TempDir;

namespace {

const std::string kBangs(38, '!');
// Must stay below kBangs: globals of one source file are initialised in the order of their
// definition.
const std::string kCovBanner = "\n" + kBangs + "\n        COVARIATE DATA\n" + kBangs + "\n\n";
const std::string kNoVariance =
    "has values whose variance cannot be computed in double precision (too large, too small or too close)";

// A covariate file holds one covariate per line, so k, counted from 1, serves both as covariate
// number and as line number.
std::vector<std::string> refusal(int k, const std::string& why) {
  return {"ERROR: Covariate " + std::to_string(k) + " (line " + std::to_string(k) +
              " of the covariate file declared with -efile) " + why,
          "Please remove or correct this covariate"};
}

}  // namespace

// Numbers are counted up to the first item that is not one: 1,2,3 x passes with three, while 1 x 3
// stops after one and is refused. A blank last line counts as a line without numbers. The refused
// line is quoted without its trailing blanks, as the case ending in 4 and two blanks shows.
TEST(CheckedLines, EachLineHoldsExactlyNpopNumbers) {
  TempDir d;
  EXPECT_EQ(count_checked_lines(d.file("c.txt", "1 2 3\n-0.5 2e3 4.\n1,2,3 x\n"), 3, LineFileKind::Covariate), 3);
  const std::string third = "It should contain    3 elements (since    3 pops were inferred from the geno file)";
  struct Case {
    LineFileKind kind;
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {LineFileKind::Covariate,
       "1 2 3\n1 2 3\n1 2 3 4  \n",
       {"ERROR: The number of elements in the covariate file (declared with -efile) is not correct for line:   3",
        "1 2 3 4", third}},
      {LineFileKind::CovariateSD,
       "1 2\n",
       {"ERROR: The number of elements in the sd covariate file (declared with -efilesd) is not correct for line:   1",
        "1 2", third}},
      {LineFileKind::Contrast,
       "1 -1 0\n1 0 -1\n1 0 -1 0\n",
       {"ERROR: The number of elements in the contrast file (declared with -contrastfile) is not correct for "
        "line:   3",
        "1 0 -1 0", third}},
      {LineFileKind::Covariate,
       "1 2 3\n\n",
       {"ERROR: The number of elements in the covariate file (declared with -efile) is not correct for line:   2", "",
        third}},
      {LineFileKind::Covariate,
       "1 x 3\n",
       {"ERROR: The number of elements in the covariate file (declared with -efile) is not correct for line:   1",
        "1 x 3", third}},
  };
  for (const auto& c : cases) {
    const std::string f = d.file("c.txt", c.content);
    SCOPED_TRACE(c.content);
    expect_refusal([&] { (void)count_checked_lines(f, 3, c.kind); }, c.lines);
  }
}

TEST(CheckedLines, SdFileMustMatchTheCovariateFile) {
  check_sd_line_count(2, 2);
  expect_refusal([] { check_sd_line_count(1, 2); },
                 {" ERROR: Covariate SD file and Covariate have different raw (covariate) numbers"});
}

// The SD divides by n - 1. For 1 2 3 4 the mean is 2.5 and the squared deviations sum to 5, so the
// SD is sqrt(5/3) = 1.2910 and the first value becomes -1.5/1.2910 = -1.161895. The log reports
// mean and SD as they were before scaling.
TEST(LoadCovariates, ScalesToMeanZeroSdOneAndRanks) {
  TempDir d;
  const std::string e = d.file("e.txt", "1 2 3 4\n10 0 0 10\n");
  const std::string out = d.path("covariate.std");
  CovariateData cov;
  std::ostringstream log;
  load_covariates(e, 4, 2, true, true, out, cov, log);
  EXPECT_EQ(log.str(), kCovBanner +
                           "Cov:   1  (Mean =      2.5000  ; SD =      1.2910)\n"
                           "Cov:   2  (Mean =      5.0000  ; SD =      5.7735)\n");
  EXPECT_EQ(slurp(out),
            " -1.161895  -0.387298   0.387298   1.161895\n"
            "  0.866025  -0.866025  -0.866025   0.866025\n");
  ASSERT_EQ(cov.pheno_val.size(), 8u);
  for (int k = 0; k < 2; ++k) {
    double s = 0, s2 = 0;
    for (int j = 0; j < 4; ++j) s += cov.pheno_val[static_cast<std::size_t>(j + 4 * k)];
    for (int j = 0; j < 4; ++j) s2 += std::pow(cov.pheno_val[static_cast<std::size_t>(j + 4 * k)] - s / 4, 2);
    EXPECT_NEAR(s / 4, 0.0, 1e-15);
    EXPECT_NEAR(std::sqrt(s2 / 3), 1.0, 1e-15);
  }
  // Ranks start at 1 and ties share the mean of their ranks: in 10 0 0 10 the zeros hold ranks 1
  // and 2 and get 1.5, the tens hold 3 and 4 and get 3.5.
  EXPECT_EQ(cov.pheno_rank, (std::vector<double>{1, 2, 3, 4, 3.5, 1.5, 1.5, 3.5}));
}

// Mean and SD are computed and logged even when nothing is scaled, which is why the next test
// expects refusals in this mode too.
TEST(LoadCovariates, WithoutScalingKeepsValuesAndWritesNoFile) {
  TempDir d;
  const std::string out = d.path("covariate.std");
  CovariateData cov;
  std::ostringstream log;
  load_covariates(d.file("e.txt", "1 2 3 4\n"), 4, 1, false, false, out, cov, log);
  EXPECT_EQ(cov.pheno_val, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_TRUE(cov.pheno_rank.empty());
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(log.str(), kCovBanner + "Cov:   1  (Mean =      2.5000  ; SD =      1.2910)\n");
}

// 1e200 squared exceeds the largest double, about 1.8e308, and 1e308 + 1e308 does so already in
// the sum; 1e-300 squared falls below the smallest. In the last case the fourth value is one
// double step, about 1.9e-6, above 1e10, so the values are not all equal and the zero variance
// message would not fit.
TEST(LoadCovariates, RefusesCovariatesThatCannotBeScaled) {
  TempDir d;
  struct Case {
    const char* content;
    bool scale;
    std::vector<std::string> lines;
  } cases[] = {
      {"1 2 3 4\n5 5 5 5\n", true, refusal(2, "has zero variance (all its known values are equal)")},
      {"0.1 0.1 0.1 0.1\n", false, refusal(1, "has zero variance (all its known values are equal)")},
      {"1 2 nan 4\n", true, refusal(1, "holds a value that is not a finite number")},
      {"1 2 3 4\n1 inf 3 4\n", true, refusal(2, "holds a value that is not a finite number")},
      // Values that differ but whose squares overflow or underflow, or whose differences
      // vanish in the rounding: no usable variance.
      {"1e200 -1e200 0 0\n", true, refusal(1, kNoVariance)},
      {"1e308 1e308 -1e308 5\n", false, refusal(1, kNoVariance)},
      {"1e-300 2e-300 0 1e-300\n", false, refusal(1, kNoVariance)},
      {"1e10 1e10 1e10 10000000000.000001\n", true, refusal(1, kNoVariance)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string e = d.file("e.txt", c.content);
    const std::string out = d.path("covariate.std");
    CovariateData cov;
    std::ostringstream log;
    // nan and inf pass this count as numbers, so it is the loader that has to refuse them.
    const int ncov = count_checked_lines(e, 4, LineFileKind::Covariate);
    expect_refusal([&] { load_covariates(e, 4, ncov, c.scale, true, out, cov, log); }, c.lines);
    EXPECT_FALSE(std::filesystem::exists(out));  // nothing written before the refusal
    // A good covariate ahead of the bad one leaves no Cov line either: with 1 2 3 4 before 5 5 5 5
    // the log ends at the banner.
    EXPECT_EQ(log.str(), kCovBanner);
  }
}

// The SD file tells how each value is known: -1 marks it as missing, 0 as exact, and a positive
// number as measured with that error. The 9 is missing and takes no part, so covariate 1 has mean
// (2 + 4)/2 = 3.
TEST(LoadCovariatesPredcov, MissingFixedAndMeasuredValues) {
  TempDir d;
  const std::string e = d.file("e.txt", "9 2 4\n1 2 3\n");
  const std::string sd = d.file("sd.txt", "-1 0 0.5\n0.1 0.1 0.1\n");
  const std::string out = d.path("covariate.std");
  CovariateData cov;
  std::ostringstream log;
  load_covariates_predcov(e, sd, 3, 2, true, out, cov, log);
  // Covariate 1: the first value is missing (n = 2, mean 3, sd sqrt 2) and back to 0 after scaling.
  EXPECT_EQ(log.str(), kCovBanner +
                           "Cov:   1  (Mean =      3.0000  ; SD =      1.4142)\n"
                           "Cov:   2  (Mean =      2.0000  ; SD =      1.0000)\n");
  EXPECT_EQ(slurp(out),
            "  0.000000  -0.707107   0.707107\n"
            " -1.000000   0.000000   1.000000\n");
  // Two covariates of three populations give six values, followed by six precisions in the same
  // order.
  ASSERT_EQ(cov.pheno_obs.size(), 12u);
  EXPECT_EQ(cov.pheno_obs[0], 0.0);
  EXPECT_DOUBLE_EQ(cov.pheno_obs[1], -1.0 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(cov.pheno_obs[2], 1.0 / std::sqrt(2.0));
  // Precisions: 0 for the missing value, 1/0 for the value known exactly, 1/sd^2 otherwise.
  EXPECT_EQ(cov.pheno_obs[6], 0.0);
  EXPECT_EQ(cov.pheno_obs[7], std::numeric_limits<double>::infinity());
  // The precision comes from the SD as given, 1/0.5^2 = 4; the division of the value by sqrt(2)
  // does not enter it.
  EXPECT_EQ(cov.pheno_obs[8], 4.0);
  for (int j = 9; j < 12; ++j) EXPECT_DOUBLE_EQ(cov.pheno_obs[static_cast<std::size_t>(j)], 100.0);
  // The 0 belongs to the value with SD 0; missing and measured values are both flagged 1.
  EXPECT_EQ(cov.cov_to_pred, (std::vector<int>{1, 0, 1, 1, 1, 1}));
}

// A missing value is stored as 0 without scaling as well, so the 9 must not survive. Its precision
// of 0 is what tells it from a known 0.
TEST(LoadCovariatesPredcov, WithoutScalingKeepsKnownValues) {
  TempDir d;
  CovariateData cov;
  std::ostringstream log;
  const std::string out = d.path("covariate.std");
  load_covariates_predcov(d.file("e.txt", "9 2 4\n"), d.file("sd.txt", "-1 0 0.5\n"), 3, 1, false, out, cov, log);
  EXPECT_EQ(cov.pheno_obs, (std::vector<double>{0, 2, 4, 0, std::numeric_limits<double>::infinity(), 4}));
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The checks look at known values: 9 2 2 with the 9 missing leaves two equal ones, and so zero
// variance. A nan SD is refused, not taken as missing, and a nan value is refused where its SD
// says it is known.
TEST(LoadCovariatesPredcov, RefusesTooFewKnownValues) {
  TempDir d;
  struct Case {
    const char* cov;
    const char* sd;
    std::vector<std::string> lines;
  } cases[] = {
      {"9 2 4\n", "-1 -1 0.5\n",
       refusal(1, "has fewer than two known values: its mean and variance cannot be estimated")},
      {"9 2 2\n", "-1 0 0.5\n", refusal(1, "has zero variance (all its known values are equal)")},
      {"9 2 4\n", "0 nan 1\n", refusal(1, "has a standard deviation that is not a number")},
      {"nan 2 4\n", "0 1 1\n", refusal(1, "holds a value that is not a finite number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sd);
    CovariateData cov;
    std::ostringstream log;
    const std::string out = d.path("covariate.std");
    expect_refusal(
        [&] { load_covariates_predcov(d.file("e.txt", c.cov), d.file("sd.txt", c.sd), 3, 1, true, out, cov, log); },
        c.lines);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A missing value may be anything, even not a number.
  CovariateData cov;
  std::ostringstream log;
  load_covariates_predcov(d.file("e.txt", "nan 2 4\n"), d.file("sd.txt", "-1 0 1\n"), 3, 1, true,
                          d.path("covariate.std"), cov, log);
  EXPECT_EQ(cov.pheno_obs[0], 0.0);
}

// The SD of a contrast is the root of its number of nonzero weights: 1 1 -1 0 gives sqrt(3).
TEST(LoadContrasts, WeightsAndTheirSd) {
  TempDir d;
  ContrastData con;
  std::ostringstream log;
  load_contrasts(d.file("c.txt", "1 1 -1 0\n-1 0 0 1\n"), 4, 2, con, log);
  EXPECT_EQ(con.contrastes, (std::vector<int>{1, 1, -1, 0, -1, 0, 0, 1}));
  EXPECT_EQ(con.contrast_sd, (std::vector<double>{std::sqrt(3.0), std::sqrt(2.0)}));
  EXPECT_EQ(log.str(), "\n" + kBangs + "\n        CONTRASTS\n" + kBangs + "\n\n");

  const std::vector<std::string> only = {
      " ERROR IN CONTRAST FILE: Only (integer) values of -1, 0 and 1 are allowed in the contrast file"};
  const std::string need = " At least one pop need to be 1 and one pop to be -1 for contrast to be computed";
  // Weights must be spelled as whole numbers, so 1.0 is refused like 2, although both pass the
  // line check as numbers.
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"1 1 -1 0\n1 0 0 0\n", {" ERROR IN CONTRAST FILE for contrast:  2", need}},
      {"-1 0 0 -1\n", {" ERROR IN CONTRAST FILE for contrast:  1", need}},
      {"1 2 -1 0\n", only},
      {"1.0 -1 0 0\n", only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string f = d.file("c.txt", c.content);
    const int n = count_checked_lines(f, 4, LineFileKind::Contrast);
    ContrastData cd;
    std::ostringstream l;
    expect_refusal([&] { load_contrasts(f, 4, n, cd, l); }, c.lines);
  }
}
