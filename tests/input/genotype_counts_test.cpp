/*
 * Checks the readers of allele count files: genotype counts, the counts of the root population and
 * pool sizes. A first pass counts the lines and infers the number of populations from the first
 * one, refusing malformed lines by number; a second pass loads the counts with these dimensions.
 * Arrays run marker by marker, with the populations side by side inside a marker. In pool mode the
 * numbers in the file are sequencing reads, from which the loader derives bounds for the latent
 * counts. The last test compares both passes on random lines with the plain free-form parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "input/freeform.hpp"
#include "input/readers.hpp"

using namespace korvane::input;
using korvane::input::testing::expect_refusal;
using korvane::input::testing::TempDir;

namespace {

const std::string kBangs(38, '!');

// The three lines refusing line `l` of the genotype file when npop populations were inferred.
std::vector<std::string> bad_count(const std::string& l8, const std::string& line, const std::string& third) {
  // l8 is the line number already right-aligned in eight columns, and line is the refused text
  // without trailing blanks.
  return {"ERROR in genotype file (declared with -gfile) for line number" + l8 + " :", line, third};
}
const std::string kTwoPops =
    "It should contain    4 elements (since    2 pops were inferred from the number of elements in the first line)";
const std::string kNotCounts = "Counts must be non-negative whole numbers";

}  // namespace

// A blank line counts as a record, so a later check can refuse it by number. skip_first leaves out
// a first line that assigns individuals to populations.
TEST(CountMarkers, EveryRecordCounts) {
  TempDir d;
  struct Case {
    const char* content;
    bool skip_first;
    int want;
  } cases[] = {
      {"1 2 3 4\n5 6 7 8\n", false, 2},  {"1 2 3 4\n5 6 7 8", false, 2}, {"1 2 3 4\n5 6 7 8\n\n", false, 3},
      {"1 2 3 4\r\n5 6 7 8\r\n", false, 2}, {"", false, 0},              {"1 1 2\n0,0,0\n", true, 1},
      {"1 1 2\n", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_markers(d.file("g.txt", c.content), c.skip_first), c.want) << c.content;
}

TEST(CountPopulations, AcceptsWellFormedFiles) {
  TempDir d;
  struct Case {
    const char* content;
    int npop;
  } cases[] = {
      {"10 2 0 0 7 5\n1 1 1 1 1 1\n", 3},
      {"1 2 3 4 5\n1 2 3 4\n", 2},           // odd count: the fifth value is ignored
      {"1 2 3 4 5.5 x\n1 2 3 4\n", 2},       // values are counted while they are whole numbers
      {"1,2, 3 ,4\n5\t6 7 8   \n", 2},       // commas and tabs separate, trailing blanks are fine
      {"1 2 3 4\n1 2 3 4 x\n", 2},           // a non-number after the last count is not a number read
      {"1 2 3 4\n+1 0000000002 3 4\n", 2},   // signs and long digit strings are whole numbers too
      {"1 2 3 4\n", 2},                      // a single line is not checked further
  };
  for (const auto& c : cases) {
    const std::string g = d.file("g.txt", c.content);
    EXPECT_EQ(count_populations_and_check(g, count_markers(g, false)), c.npop) << c.content;
  }
}

TEST(CountPopulations, RefusesBadLinesNamingThem) {
  TempDir d;
  // The number of values is checked before their kind: 1 2 3 4 5.5 has five numbers and gets the
  // message on the number of elements, 1 2 3.5 4 has four and gets the one on whole numbers. 1 2 x
  // 4 as first line yields two whole numbers, hence one population. 2147483647 + 1 would not fit
  // the int that holds the total of a pair.
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"1 2 3\n", {"ERROR: At least 2 populations must be represented"}},
      {"", {"ERROR: At least 2 populations must be represented"}},
      {"1 2 x 4\n", {"ERROR: At least 2 populations must be represented"}},
      {"1 2 3 4 5\n1 2 3 4 5\n", bad_count("       2", "1 2 3 4 5", kTwoPops)},
      {"1 2 3 4\n1 2 3 4\n1 2 3 4 5   \n", bad_count("       3", "1 2 3 4 5", kTwoPops)},
      {"1 2 3 4\n1 2 3\n", bad_count("       2", "1 2 3", kTwoPops)},
      {"1 2 3 4\n1 2 3 4\n\n", bad_count("       3", "", kTwoPops)},  // blank last line
      {"1 2 3 4\n1 2 x 4\n", bad_count("       2", "1 2 x 4", kTwoPops)},
      {"1 2 3 4\n1 2 3 4 5.5\n", bad_count("       2", "1 2 3 4 5.5", kTwoPops)},
      // Counts are non-negative whole numbers.
      {"1 2 3 4\n1 2 -3 4\n", bad_count("       2", "1 2 -3 4", kNotCounts)},
      {"1 2 3 4\n1 2 3.5 4\n", bad_count("       2", "1 2 3.5 4", kNotCounts)},
      {"1 2 3 4\n1 2 3 1e2\n", bad_count("       2", "1 2 3 1e2", kNotCounts)},
      {"1 -2 3 4\n", bad_count("       1", "1 -2 3 4", kNotCounts)},
      {"1 2 3 4\n2147483647 1 0 0\n",
       bad_count("       2", "2147483647 1 0 0",
                 "The two counts of a population must not sum to more than 2147483647")},
  };
  for (const auto& c : cases) {
    const std::string g = d.file("g.txt", c.content);
    SCOPED_TRACE(c.content);
    expect_refusal([&] { (void)count_populations_and_check(g, count_markers(g, false)); }, c.lines);
  }
}

TEST(CountPopulations, WideCountsUseTheirFullWidthInTheMessage) {
  TempDir d;
  const std::string g = d.file("g.txt", "1 2 3 4 5 6\n1 2 3 4 5\n");
  expect_refusal([&] { (void)count_populations_and_check(g, 2); },
                 {"ERROR in genotype file (declared with -gfile) for line number       2 :", "1 2 3 4 5",
                  "It should contain    6 elements (since    3 pops were inferred from the number of elements in the "
                  "first line)"});
}

// A blank third line counts towards the three markers, so it is refused for its content, while a
// file of two lines is refused for its length.
TEST(RootFile, ChecksEveryLineAndTheLineCount) {
  TempDir d;
  const std::string two_elems =
      "It should contain two elements (counts for all1 and counts for allele 2 in the root population)";
  const auto head = [](const char* l8) {
    return std::string("ERROR in root genotype file (declared with -rootgfile) for line number") + l8 + " :";
  };
  check_root_file(d.file("r.txt", "3 4\n0 0\n5,1\n"), 3);
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"3 4\n1 2 3\n0 0\n", {head("       2"), "1 2 3", two_elems}},
      {"3 4\n1\n0 0\n", {head("       2"), "1", two_elems}},
      {"3 4\n0 0\n\n", {head("       3"), "", two_elems}},
      {"3 4\n0 -1\n0 0\n", {head("       2"), "0 -1", kNotCounts}},
      {"3 4\n0 0.5\n0 0\n", {head("       2"), "0 0.5", kNotCounts}},
      {"3 4\n0 0\n",
       {"Genotyping files for the root population and the current populations have different numbers of markers"}},
  };
  for (const auto& c : cases) {
    const std::string r = d.file("r.txt", c.content);
    SCOPED_TRACE(c.content);
    expect_refusal([&] { check_root_file(r, 3); }, c.lines);
  }
}

// The sizes must all stand on the first line: after 10 20 the reader does not go on to the 30
// below. 20.5 is not a whole number and gets the message on the number of elements, while 0 and
// 100001 get the range message; 1 and 100000 are the accepted ends.
TEST(PoolSizes, FirstLineHoldsExactlyNpopSizes) {
  TempDir d;
  std::ostringstream log;
  EXPECT_EQ(read_pool_sizes(d.file("p.txt", "10 20 300\nignored line\n"), 3, log), (std::vector<int>{10, 20, 300}));
  EXPECT_EQ(log.str(), " -> POOLSEQ MODE with pool sizes:    10    20   300\n");
  std::ostringstream log_max;
  EXPECT_EQ(read_pool_sizes(d.file("p.txt", "1 100000 3\n"), 3, log_max), (std::vector<int>{1, 100000, 3}));
  // A non-number after the sizes is not a further number.
  std::ostringstream log2;
  EXPECT_EQ(read_pool_sizes(d.file("p.txt", "10 20 30 x\n"), 3, log2), (std::vector<int>{10, 20, 30}));

  const std::string head =
      "ERROR: The number of elements in the poolsize file (declared with -poolsizefile) is not correct:";
  const std::string third = "It should contain    3 elements (since    3 pops were inferred from the geno file)";
  const std::string sizes_head =
      "ERROR: The pool sizes in the poolsize file (declared with -poolsizefile) are not correct:";
  const std::string sizes_range = "Pool sizes must be whole numbers between 1 and 100000";
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"10 20\n30\n", {head, "10 20", third}},
      {"10 20 30 40  \n", {head, "10 20 30 40", third}},
      {"10 20 30 4.5\n", {head, "10 20 30 4.5", third}},
      {"10 20.5 30\n", {head, "10 20.5 30", third}},
      {"", {head, "", third}},
      {"10 0 30\n", {sizes_head, "10 0 30", sizes_range}},
      // The sampler's tables grow with the square of a pool size.
      {"10 100001 30\n", {sizes_head, "10 100001 30", sizes_range}},
      {"2147483647 20 30\n", {sizes_head, "2147483647 20 30", sizes_range}},
  };
  for (const auto& c : cases) {
    const std::string p = d.file("p.txt", c.content);
    SCOPED_TRACE(c.content);
    std::ostringstream l;
    expect_refusal([&] { (void)read_pool_sizes(p, 3, l); }, c.lines);
    // The mode line is logged after the checks, so a refused file leaves the log empty.
    EXPECT_EQ(l.str(), "");
  }
}

// Each pair holds the count of the reference allele and that of the other one; y_obs takes the
// first and n_obs the sum, so 10 2 gives 10 and 12. The extra 9 on the first line is dropped. A
// pair 0 0 is missing data.
TEST(LoadCounts, FillsCountsAndWritesTheFirstAndLastMarker) {
  TempDir d;
  const std::string g = d.file("g.txt", "10 2 0 0 7 5 9\n3 3 12000 1 0 4\n");
  CountData c;
  PoolData pool;
  std::ostringstream log;
  // The empty list of pool sizes selects plain counts, which leaves the pool arrays empty.
  load_counts(g, 2, 3, {}, 1, c, pool, log);
  EXPECT_EQ(c.y_obs, (std::vector<int>{10, 0, 7, 3, 12000, 0}));
  EXPECT_EQ(c.n_obs, (std::vector<int>{12, 0, 12, 6, 12001, 4}));
  EXPECT_EQ(c.missing_data, (std::vector<unsigned char>{0, 1, 0, 0, 0, 0}));
  ASSERT_EQ(c.log_cn.size(), 6u);
  EXPECT_DOUBLE_EQ(c.log_cn[0], std::log(66.0));  // C(12, 10)
  EXPECT_EQ(c.log_cn[1], 0.0);                    // missing
  EXPECT_DOUBLE_EQ(c.log_cn[2], std::log(792.0));  // C(12, 7)
  EXPECT_DOUBLE_EQ(c.log_cn[3], std::log(20.0));   // C(6, 3)
  EXPECT_DOUBLE_EQ(c.log_cn[4], std::log(12001.0));
  EXPECT_EQ(c.log_cn[5], 0.0);  // C(4, 0)
  EXPECT_TRUE(pool.y_reads.empty());
  // Counts print in four columns; 12000 and 12001 do not fit and show as four stars, while the
  // arrays keep the full numbers.
  EXPECT_EQ(log.str(), "\n" + kBangs + "\n        COUNT DATA\n" + kBangs +
                           "\n\n"
                           "First SNP ref. Allele count    10    0    7\n"
                           "First SNP total Gene count     12    0   12\n"
                           "Last  SNP ref. Allele count     3 ****    0\n"
                           "Last  SNP total Gene count      6 ****    4\n");
}

TEST(LoadCounts, HugeCountsLoadAtOnce) {
  // Summing a billion logarithm differences per pair took seconds for each line.
  TempDir d;
  const std::string g = d.file("g.txt", "1000000000 1000000000 1 1\n1000000001 999999999 2 0\n");
  CountData c;
  PoolData pool;
  std::ostringstream log;
  load_counts(g, 2, 2, {}, 1, c, pool, log);
  // ln C(2m, m) = 2m ln 2 - ln(pi m) / 2 - 1/(8m) + ..., here m = 1e9.
  const double m = 1e9;
  // acos(-1) is pi. The dropped term 1/(8m) is about 1e-10, far under the tolerance of 1e-12 *
  // want, about 1.4e-3.
  const double want = 2.0 * m * std::log(2.0) - 0.5 * std::log(std::acos(-1.0) * m);
  EXPECT_NEAR(c.log_cn[0], want, 1e-12 * want);
  EXPECT_NEAR(c.log_cn[2], want, 1e-12 * want);  // C(2m, m+1) differs from C(2m, m) by a factor near 1
  EXPECT_DOUBLE_EQ(c.log_cn[1], std::log(2.0));
}

// The line has no final newline and is still loaded; the same marker is logged under both
// headings.
TEST(LoadCounts, SingleMarkerIsFirstAndLast) {
  TempDir d;
  CountData c;
  PoolData pool;
  std::ostringstream log;
  load_counts(d.file("g.txt", "1 2 3 4"), 1, 2, {}, 1, c, pool, log);
  EXPECT_NE(log.str().find("First SNP ref. Allele count     1    3\nFirst SNP total Gene count      3    7\n"
                           "Last  SNP ref. Allele count     1    3\nLast  SNP total Gene count      3    7\n"),
            std::string::npos);
}

// A latent count ranges from 0 to the pool size, and each allele seen in the reads takes away one
// end: at least 1 when the reference allele was read, at most the pool size minus 1 when the other
// one was. For pool size 10, 2 of 7 gives 1 to 9, 0 of 5 gives 0 to 9, and no reads leave 0 to 10.
TEST(LoadCounts, PoolSequencingBoundsOfTheLatentCounts) {
  TempDir d;
  // Population 1 has pool size 10: reads 3 of 3, 0 of 5, 2 of 7, none; population 2 has 4.
  const std::string g = d.file("g.txt", "3 0 1 1\n0 5 0 1\n2 5 1 0\n0 0 0 0\n");
  CountData c;
  PoolData pool;
  std::ostringstream log;
  load_counts(g, 4, 2, {10, 4}, 3, c, pool, log);
  EXPECT_EQ(pool.poolsize, (std::vector<int>{10, 4}));
  EXPECT_EQ(pool.y_reads, (std::vector<int>{3, 1, 0, 0, 2, 1, 0, 0}));
  EXPECT_EQ(pool.n_reads, (std::vector<int>{3, 2, 5, 1, 7, 1, 0, 0}));
  // n_obs holds the pool size here, not the read total, even for a marker without reads. In this
  // mode missing_data, not a zero n_obs, tells which entries are missing.
  EXPECT_EQ(c.n_obs, (std::vector<int>{10, 4, 10, 4, 10, 4, 10, 4}));
  EXPECT_EQ(c.y_obs, pool.y_reads);
  // The 3 passed to load_counts fills delta_y for every marker and population.
  EXPECT_EQ(pool.delta_y, std::vector<int>(8, 3));
  EXPECT_EQ(pool.yminmax, (std::vector<int>{1, 10, 1, 3,     // 3 of 3; both alleles
                                            0, 9, 0, 3,      // 0 of 5; 0 of 1
                                            1, 9, 1, 4,      // 2 of 7; 1 of 1
                                            0, 10, 0, 4}));  // missing
  EXPECT_EQ(c.missing_data, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_DOUBLE_EQ(c.log_cn[4], std::log(21.0));  // from the reads: C(7, 2)
  // The log shows read counts.
  EXPECT_NE(log.str().find("First SNP total Gene count      3    2\n"), std::string::npos);
}

// r_cnt holds three numbers per marker, both counts and their sum: 3 4 gives 3, 4, 7.
TEST(LoadRoot, CountsAndRootPoolBounds) {
  TempDir d;
  const std::string r = d.file("r.txt", "3 4\n0 0\n0 5\n6 0\n");
  RootData root;
  std::ostringstream log;
  load_root(r, 4, -1, 1, root, log);
  EXPECT_EQ(root.r_cnt, (std::vector<int>{3, 4, 7, 0, 0, 0, 0, 5, 5, 6, 0, 6}));
  EXPECT_EQ(root.root_missing, (std::vector<unsigned char>{0, 1, 0, 0}));
  EXPECT_TRUE(root.r_reads.empty());
  EXPECT_EQ(log.str(), "\n" + kBangs + "\n        COUNT DATA for the root population\n" + kBangs + "\n\n");

  RootData pooled;
  std::ostringstream log2;
  // With a root pool size of 20 in place of -1, the triplets as read go to r_reads, and the third
  // number in r_cnt becomes 20. The bounds follow the rule of the pooled populations: 3 4 shows
  // both alleles, so 1 to 19.
  load_root(r, 4, 20, 2, pooled, log2);
  EXPECT_EQ(pooled.r_reads, root.r_cnt);
  EXPECT_EQ(pooled.r_cnt, (std::vector<int>{3, 4, 20, 0, 0, 20, 0, 5, 20, 6, 0, 20}));
  EXPECT_EQ(pooled.delta_rooty, std::vector<int>(4, 2));
  EXPECT_EQ(pooled.rootyminmax, (std::vector<int>{1, 19, 0, 20, 0, 19, 1, 20}));
}


// The checking and loading passes scan plain digit runs word by word; every other line
// takes the general free-form path. Random lines from a small alphabet must get the
// answer of the free-form rules: exactly 4 numbers, all of them counts.
TEST(CountPopulations, FastScanAgreesWithTheFreeFormRules) {
  TempDir d;
  // The fixed seed makes the 1500 lines the same on each run. It must not be zero, since shifts
  // and exclusive-ors of zero stay zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto rnd = [&x](int n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<int>(x % static_cast<std::uint64_t>(n));
  };
  // Long digit runs carry leading zeros: ln C(n, k) costs min(k, n - k) terms, and two
  // large counts in one population would make the test slow.
  const char* pieces[] = {"0", "7", "12", "305", "00099999", "000012345", "00000000042", "2147483647",
                          "-3", "+4", "1.5", "x", "1e2"};
  // The single blank stands here three times to be drawn more often. Two commas enclose an empty
  // value, which ends the count of numbers.
  const char* seps[] = {" ", " ", " ", "  ", "\t", ",", " , ", ",,"};
  int accepted = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    std::string line = rnd(8) == 0 ? " " : "";
    const int ntok = 3 + rnd(3);
    for (int t = 0; t < ntok; ++t) {
      if (t > 0) line += seps[rnd(8)];
      // About half of the draws are limited to the first four pieces, all short plain counts, to
      // keep enough lines valid. The order of pieces therefore matters, and 13 must follow its
      // length.
      line += pieces[rnd(rnd(2) ? 4 : 13)];
    }
    if (rnd(6) == 0) line += rnd(2) ? "  " : ",";
    const std::string g = d.file("g.txt", "1 2 3 4\n" + line + "\n");
    SCOPED_TRACE(line);

    // The rules, through the free-form reader.
    std::optional<std::string> why;
    int v[4] = {0, 0, 0, 0};
    // Exactly four numbers means that reading four succeeds and reading five fails. The order of
    // these tests decides which reason is expected when a line breaks several rules.
    if (!read_reals(line, 4, nullptr) || read_reals(line, 5, nullptr)) {
      why = kTwoPops;
    } else if (!read_ints(line, 4, v) || v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) {
      why = kNotCounts;
    } else if (static_cast<long long>(v[0]) + v[1] > 2147483647LL || static_cast<long long>(v[2]) + v[3] > 2147483647LL) {
      why = "The two counts of a population must not sum to more than 2147483647";
    }

    if (why) {
      // Blanks alone are dropped from the end: a trailing comma stays in the quoted line.
      std::string trimmed = line;
      while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
      expect_refusal([&] { (void)count_populations_and_check(g, 2); }, bad_count("       2", trimmed, *why));
    } else {
      EXPECT_EQ(count_populations_and_check(g, 2), 2);
      ++accepted;
      CountData c;
      PoolData pool;
      std::ostringstream log;
      load_counts(g, 2, 2, {}, 1, c, pool, log);
      EXPECT_EQ(c.y_obs[2], v[0]);
      EXPECT_EQ(c.n_obs[2], v[0] + v[1]);
      EXPECT_EQ(c.y_obs[3], v[2]);
      EXPECT_EQ(c.n_obs[3], v[2] + v[3]);
    }
  }
  // Guards the generator: more than a tenth of the lines must be accepted and more than a tenth
  // refused, or the comparison would hardly exercise one of the outcomes.
  EXPECT_GT(accepted, 150);
  EXPECT_LT(accepted, 1350);
}
