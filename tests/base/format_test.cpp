/*
 * Pins, character for character, the text produced by the Fortran-style number formatters, the
 * record builder and the banner writer, including blanks, line ends and the asterisks that replace
 * a number too wide for its field.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/banner.hpp"
#include "base/format.hpp"

using namespace korvane::base;

TEST(FormatF, Table) {
  struct Case {
    double v;
    int w, d;
    const char* want;
  } cases[] = {
      {0.5, 6, 4, "0.5000"},        {0.5, 5, 4, ".5000"},     {-0.5, 6, 4, "-.5000"},
      {-0.5, 7, 4, "-0.5000"},      {1.25, 4, 2, "1.25"},     {0.25, 4, 2, "0.25"},
      {12345.0, 4, 1, "****"},      {3.14159, 12, 8, "  3.14159000"},
      {-0.001, 6, 2, " -0.00"},     {0.0, 4, 2, "0.00"},      {0.125, 5, 2, " 0.12"},
      {99.996, 5, 2, "*****"},      {1.0, 3, 2, "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_f(c.v, c.w, c.d), c.want) << c.v << " F" << c.w << "." << c.d;
}

TEST(FormatI, Table) {
  EXPECT_EQ(fmt_i(5001, 6), "  5001");
  EXPECT_EQ(fmt_i(-12, 4), " -12");
  EXPECT_EQ(fmt_i(10000, 4), "****");
  EXPECT_EQ(fmt_i(100, 2), "**");
  EXPECT_EQ(fmt_i(0, 1), "0");
}

TEST(FormatZG, Basics) {
  EXPECT_EQ(fmt_z(255, 6, 4), "  00FF");
  EXPECT_EQ(fmt_z(0x9908B0DF, 8, 8), "9908B0DF");
  EXPECT_EQ(fmt_z(0x9908B0DF, 4, 1), "****");
  // Four trailing blanks stand where an exponent would go.
  EXPECT_EQ(fmt_g(1.5, 10, 3), "  1.50    ");
  EXPECT_EQ(fmt_g(1234567.0, 12, 3), "   0.123E+07");
  EXPECT_EQ(fmt_g(0.0, 10, 3), "  0.00    ");
}

TEST(Fmt, RepeatedGroupEndsWithoutTrailingBlank) {
  std::vector<double> v{1, 2, 3};
  EXPECT_EQ(Fmt().rep_f(v, 1000, 12, 8).str(), "  1.00000000   2.00000000   3.00000000\n");
  // Two values fill a line, so the third wraps.
  EXPECT_EQ(Fmt().a("x").x(1).rep_f(v, 2, 4, 1).str(), "x  1.0  2.0\n 3.0\n");
  // A skip with nothing after it leaves no blanks.
  EXPECT_EQ(Fmt().a("ab").x(3).str(), "ab\n");
  EXPECT_EQ(Fmt().t(3).a("A").i(7, 5).a("|").nl().a("z").str(), "  A    7|\nz\n");
  EXPECT_EQ(Fmt().str(), "\n");
}

TEST(FreeRecord, LeadingBlank) {
  // One blank precedes each item, and an empty list still yields one.
  EXPECT_EQ(free_record({}), " ");
  EXPECT_EQ(free_record({"error in logbinom: k=", free_num(5LL), ";n=", free_num(3LL)}),
            " error in logbinom: k= 5 ;n= 3");
  EXPECT_EQ(free_num(0.5), "0.5");
  EXPECT_EQ(free_num(2.0), "2.0");
}

TEST(Banner, WithAndWithoutOpeningLine) {
  const std::string bangs(38, '!');
  std::ostringstream full, body;
  write_banner(full, "        Size of the data set ");
  write_banner(body, "        GENOTYPE LIKELIHOOD", false);
  EXPECT_EQ(full.str(), "\n" + bangs + "\n        Size of the data set \n" + bangs + "\n\n");
  EXPECT_EQ(body.str(), bangs + "\n        GENOTYPE LIKELIHOOD\n" + bangs + "\n\n");
}
