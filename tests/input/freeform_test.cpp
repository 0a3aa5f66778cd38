/*
 * Checks the free-form number parsing that the readers build on, from single tokens through whole
 * lines to records that may run over several lines. Blanks, tabs and commas separate values.
 * Parsing reports failure by its return value, while a missing file or a record cut short by the
 * end of the file throws a Stop.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/stop.hpp"
#include "input/freeform.hpp"

using namespace korvane::input;

TEST(FreeForm, ReadKWholeNumbers) {
  // 2.5 ends the run of whole numbers but is still a value, so 1 2.5 3 gives 1 and 3. The empty
  // value in 1,,3 ends both counts, while a trailing comma adds nothing.
  struct Case {
    const char* line;
    int leading_ints;
    int values;
  } cases[] = {
      {"10 2 0 0 7 5", 6, 6}, {"1,2, 3 ,4", 4, 4}, {"  5\t6  ", 2, 2}, {"1 2.5 3", 1, 3},
      {"1,,3", 1, 3},         {"", 0, 0},          {"-3 +4 x", 2, 3},  {"1 2 3,", 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_leading_ints(c.line), c.leading_ints) << c.line;
    EXPECT_EQ(count_values(c.line), c.values) << c.line;
  }
  int v[3];
  EXPECT_TRUE(read_ints("4 5 6 7", 3, v));
  EXPECT_EQ(v[2], 6);
  EXPECT_FALSE(read_ints("4 5", 3, v));
}

TEST(FreeForm, ParseReal) {
  // D works as an exponent letter like e, and a sign alone also starts an exponent: 1.0+3 is 1000.
  struct Case {
    const char* tok;
    bool ok;
    double v;
  } cases[] = {{"1", true, 1},       {"1.", true, 1},      {".5", true, 0.5},   {"-0.3", true, -0.3},
               {"1e3", true, 1000},  {"1D2", true, 100},   {"1.0+3", true, 1000}, {"2.5d-1", true, 0.25},
               {"+7", true, 7},      {"abc", false, 0},    {"1.2.3", false, 0}, {"", false, 0},
               {"1e", false, 0},     {".", false, 0},      {"5x", false, 0}};
  for (const auto& c : cases) {
    double v = -99;
    EXPECT_EQ(parse_real(c.tok, v), c.ok) << c.tok;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.v) << c.tok;
    }
  }
  int i;
  EXPECT_FALSE(parse_int("5.", i));
  EXPECT_FALSE(parse_int("3000000000", i));
  EXPECT_TRUE(parse_int("-2147483648", i));
}

TEST(FreeForm, LineFileAndRecords) {
  const char* path = "freeform_test_tmp.txt";
  {
    // Binary mode keeps the carriage return exactly as written on platforms that translate line
    // ends.
    std::ofstream f(path, std::ios::binary);
    f << "1 2\r\n3\n\n4 5 6\n7";
  }
  LineFile lf(path);
  std::string line;
  std::vector<std::string> got;
  while (lf.getline(line)) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"1 2", "3", "", "4 5 6", "7"}));
  EXPECT_EQ(count_lines(path), 5);

  LineFile rf(path);
  int v[4];
  rf.read_record_ints(3, v);  // continues onto the next line for the third value
  EXPECT_EQ(v[2], 3);
  rf.read_record_ints(2, v);  // starts on a new line: skips the empty one, takes 4 5
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[1], 5);
  EXPECT_THROW(rf.read_record_ints(2, v), korvane::Stop);  // 7 then end of file
  std::remove(path);
  EXPECT_THROW(LineFile("no/such/file"), korvane::Stop);
}
