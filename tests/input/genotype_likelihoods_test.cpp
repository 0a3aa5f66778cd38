/*
 * Checks the reader of genotype likelihood files. read_individuals takes the first line, which
 * gives a population number for each individual, and fills the population sizes and offsets;
 * load_likelihoods needs these to place the triplet of each individual and so must run second on
 * the same IndseqData. The triplets are Phred values that are turned into likelihoods summing to 1
 * and stored in blocks of markers, which the pl helper undoes to look up one element. The
 * remaining tests pin the separator rules, memory use, progress lines and accepted spellings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "input/readers.hpp"

using namespace korvane::input;
using korvane::input::testing::expect_refusal;
using korvane::input::testing::stop_of;
using korvane::input::testing::TempDir;

namespace {

const std::string kBangs(38, '!');
const std::string kHint = "Check Individual assignation (first line of genopl file)";

// ind_pl element (g, i, j, r), 0-based, where the layout puts it: in blocks of kPlBlock
// markers, individual slot by slot, genotype by genotype, the block's markers side by side.
double pl(const IndseqData& ind, int g, int i, int j, int r) {
  // The lane inside a block varies fastest, then the genotype, the individual slot and the block.
  // With three individuals, genotype 2 of slot 1 at marker kPlBlock has lane 0 and block 1, so its
  // index is kPlBlock * (2 + 3 * (1 + 3 * 1)) = 14 * kPlBlock.
  const std::size_t nind = ind.ind_pop_index.size();
  const std::size_t slot = static_cast<std::size_t>(ind.pop_offset[static_cast<std::size_t>(j)] + r);
  return ind.ind_pl[static_cast<std::size_t>(i % kPlBlock) +
                    kPlBlock * (static_cast<std::size_t>(g) + 3 * (slot + nind * static_cast<std::size_t>(i / kPlBlock)))];
}

}  // namespace

// ind_pop_index keeps the numbers from the file, counted from 1. pop_offset holds running sums of
// the population sizes, with one more entry for the total: sizes 2, 2, 1 give 0, 2, 4, 5.
TEST(ReadIndividuals, AssignsIndividualsToPopulations) {
  TempDir d;
  IndseqData ind;
  std::ostringstream screen;
  EXPECT_EQ(read_individuals(d.file("g.txt", "1 1 2 2 3\n0,0,0 0,0,0 0,0,0 0,0,0 0,0,0\n"), ind, screen), 3);
  EXPECT_EQ(ind.ind_pop_index, (std::vector<int>{1, 1, 2, 2, 3}));
  EXPECT_EQ(ind.nind_par_pop, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(ind.pop_offset, (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(screen.str(), "");
}

// The highest number implies how many populations there are, and each number below it must occur:
// 1 3 3 lacks population 2. Reading stops at the first item that is not a whole number, so x 1 2
// assigns nobody and counts as too few populations.
TEST(ReadIndividuals, RefusesBadAssignments) {
  TempDir d;
  const std::vector<std::string> too_few = {"ERROR: At least 2 populations must be represented"};
  struct Case {
    const char* first_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"1 3 3\n", {"ERROR: No individual for pop Num. 2", kHint}},
      {"2 2 2\n", {"ERROR: No individual for pop Num. 1", kHint}},
      {"1 1 1\n", too_few},
      {"\n", too_few},
      {"", too_few},
      {"x 1 2\n", too_few},
      {"1 0 2\n", {"ERROR: Individual 2 is assigned to pop Num. 0 (population numbers start at 1)", kHint}},
      {"2 1 -3\n", {"ERROR: Individual 3 is assigned to pop Num. -3 (population numbers start at 1)", kHint}},
      // More population numbers than individuals: the first gap is named, and a huge
      // number claims no memory for the populations it implies.
      {"1 2000000000\n", {"ERROR: No individual for pop Num. 2", kHint}},
      {"2 3 2147483647\n", {"ERROR: No individual for pop Num. 1", kHint}},
      {"1 2 2 4 1 2\n", {"ERROR: No individual for pop Num. 3", kHint}},
  };
  for (const auto& c : cases) {
    const std::string g = d.file("g.txt", c.first_line);
    SCOPED_TRACE(c.first_line);
    IndseqData ind;
    std::ostringstream screen;
    expect_refusal([&] { (void)read_individuals(g, ind, screen); }, c.lines);
  }
}

// 10001 individuals are one past the threshold. The warning goes to the screen stream and does not
// stop the reading. The line starts with population 1, which therefore gets the odd individual.
TEST(ReadIndividuals, WarnsAboveTenThousandIndividuals) {
  TempDir d;
  std::string line;
  for (int t = 0; t < 10001; ++t) line += t % 2 ? "2 " : "1 ";
  IndseqData ind;
  std::ostringstream screen;
  EXPECT_EQ(read_individuals(d.file("g.txt", line + "\n"), ind, screen), 2);
  EXPECT_EQ(ind.nind_par_pop, (std::vector<int>{5001, 5000}));
  EXPECT_EQ(screen.str(),
            "WARNING: More than 10000 individuals: this may cause failure in parsing the genofile\n"
            "WARNING: Either subsample the number of ind or recompile after increasing max_line_length value in the "
            "korvane source file (L19)\n");
}

// A Phred value p stands for the likelihood 10^(-p/10), and each triplet is divided by its sum.
// The slots follow the populations and not the file: individual 2 comes first, as the one member
// of population 1, then individuals 1 and 3.
TEST(LoadLikelihoods, NormalisesPhredTripletsPopulationByPopulation) {
  TempDir d;
  // Individuals 1 and 3 belong to population 2, individual 2 to population 1.
  const std::string g = d.file("g.txt", "2 1 2\n0,30,255 0,0,0 10,0,10\n20,0,20 5,5,0 8000,8000,9000\n");
  IndseqData ind;
  std::ostringstream screen, log;
  ASSERT_EQ(read_individuals(g, ind, screen), 2);
  ASSERT_EQ(count_markers(g, true), 2);
  load_likelihoods(g, 2, 2, ind, log);
  // The caller writes the banner's opening empty line.
  EXPECT_EQ(log.str(), kBangs + "\n        GENOTYPE LIKELIHOOD\n" + kBangs + "\n\n");
  // Nine is three individuals times three genotypes. Two markers still take the room of a whole
  // block.
  ASSERT_EQ(ind.ind_pl.size(), 9u * kPlBlock);  // one block of markers

  // 0,0,0: a third each.
  for (int g3 = 0; g3 < 3; ++g3) EXPECT_DOUBLE_EQ(pl(ind, g3, 0, 0, 0), 1.0 / 3.0);
  // 0,30,255: 1, 1e-3, 10^-25.5 normalised.
  const double l2 = std::exp(-(30 * 0.1) * 2.302585092994046), l3 = std::exp(-(255 * 0.1) * 2.302585092994046);
  EXPECT_EQ(pl(ind, 0, 0, 1, 0), 1.0 / (1.0 + l2 + l3));
  EXPECT_EQ(pl(ind, 1, 0, 1, 0), l2 / (1.0 + l2 + l3));
  EXPECT_EQ(pl(ind, 2, 0, 1, 0), l3 / (1.0 + l2 + l3));
  EXPECT_NEAR(pl(ind, 1, 0, 1, 0), 0.000999, 1e-6);
  EXPECT_NEAR(pl(ind, 2, 0, 1, 0), 3.16e-26, 1e-28);
  // Individual 3 is the second of population 2.
  EXPECT_NEAR(pl(ind, 0, 0, 1, 1), 1.0 / 12.0, 1e-15);
  EXPECT_NEAR(pl(ind, 1, 0, 1, 1), 10.0 / 12.0, 1e-15);
  // 5,5,0 (population 1, marker 2): 10^-0.5, 10^-0.5, 1.
  const double h = std::pow(10.0, -0.5);
  EXPECT_NEAR(pl(ind, 1, 1, 0, 0), h / (2.0 * h + 1.0), 1e-15);
  EXPECT_NEAR(pl(ind, 2, 1, 0, 0), 1.0 / (2.0 * h + 1.0), 1e-15);
  // Likelihoods that all underflow still normalise: relative to the smallest Phred value.
  EXPECT_DOUBLE_EQ(pl(ind, 0, 1, 1, 1), 0.5);
  EXPECT_DOUBLE_EQ(pl(ind, 1, 1, 1, 1), 0.5);
  EXPECT_LT(pl(ind, 2, 1, 1, 1), 1e-90);
  for (double v : ind.ind_pl) EXPECT_TRUE(std::isfinite(v));
}

// Markers past the first block land in their own block and lane, every individual in its
// population's slot; the last block is filled up with zeros.
TEST(LoadLikelihoods, MarkersOfSeveralBlocksKeepTheirPlaces) {
  TempDir d;
  const int nsnp = kPlBlock + 3;
  std::string content = "2 1 2\n";
  // Individual t at marker i: the most likely genotype (i + t) % 3, the others at Phred 10*(i+1) and 10*(t+1).
  const auto phred = [](int i, int t, int g) { return g == (i + t) % 3 ? 0 : g == (i + t + 1) % 3 ? 10 * (i + 1) : 10 * (t + 1); };
  for (int i = 0; i < nsnp; ++i)
    for (int t = 0; t < 3; ++t)
      content += std::to_string(phred(i, t, 0)) + "," + std::to_string(phred(i, t, 1)) + "," +
                 std::to_string(phred(i, t, 2)) + (t < 2 ? " " : "\n");
  const std::string g = d.file("g.txt", content);
  IndseqData ind;
  std::ostringstream screen, log;
  ASSERT_EQ(read_individuals(g, ind, screen), 2);
  load_likelihoods(g, nsnp, 2, ind, log);
  ASSERT_EQ(ind.ind_pl.size(), 2u * 9u * kPlBlock);
  // Population and place within it for each individual of the header 2 1 2, both counted from 0 as
  // pl expects.
  const int pop[3] = {1, 0, 1}, slot[3] = {0, 0, 1};
  for (int i = 0; i < nsnp; ++i)
    for (int t = 0; t < 3; ++t) {
      double l[3], sum = 0;
      for (int c = 0; c < 3; ++c) sum += l[c] = std::exp(-(phred(i, t, c) * 0.1) * 2.302585092994046);
      // Exact equality holds because each triplet contains a 0: taking off the smallest Phred
      // value changes nothing.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(pl(ind, c, i, pop[t], slot[t]), l[c] / sum) << i << " " << t << " " << c;
    }
  for (int i = nsnp; i < 2 * kPlBlock; ++i)
    for (int t = 0; t < 3; ++t)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(pl(ind, c, i, pop[t], slot[t]), 0.0);
}

// Two individuals need exactly one blank and four commas. Blanks are checked first, so an empty
// line, which lacks both, gets the message on blanks. A leading or doubled blank counts, and a tab
// is not a blank. The line is quoted with one blank put in front, which explains the two blanks in
// the second case.
TEST(LoadLikelihoods, CountsBlanksAndCommasExactly) {
  TempDir d;
  const std::string head = "ERROR parsing genotype likelihood file, line      2";
  const auto blanks = [](const char* b) {
    return std::string(b) + " spaces (separators of each individual genotype likelihood triplets) found instead of "
                            "     1 (nind-1) expected";
  };
  const auto commas = [](const char* c) {
    return std::string(c) + " commas (separators of genotype likelihoods) found instead of      4 (2*nind: 2 commas "
                            "per individual genotype likelihood triplets) expected";
  };
  const std::string reminder = "Reminder: only bi-allelic SNPs are supported by the model";
  struct Case {
    const char* line;
    std::vector<std::string> lines;
  } cases[] = {
      {"0,10,20  5,0,5", {head, " 0,10,20  5,0,5", blanks("     2")}},
      {" 0,10,20 5,0,5", {head, "  0,10,20 5,0,5", blanks("     2")}},
      {"0,10, 20 5,0,5", {head, " 0,10, 20 5,0,5", blanks("     2")}},
      {"0,10,20\t5,0,5", {head, " 0,10,20\t5,0,5", blanks("     0")}},
      {"", {head, " ", blanks("     0")}},
      {"0,10 5,0,5", {head, " 0,10 5,0,5", commas("     3"), reminder}},
      {"0,10,20,1 5,0,5", {head, " 0,10,20,1 5,0,5", commas("     5"), reminder}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string bad = d.file("b.txt", std::string("1 2\n") + c.line + "\n");
    IndseqData ind;
    std::ostringstream screen, log;
    ASSERT_EQ(read_individuals(bad, ind, screen), 2);
    expect_refusal([&] { load_likelihoods(bad, 1, 2, ind, log); }, c.lines);
  }
  // Trailing blanks are not counted; a well-formed two-individual line.
  IndseqData ind;
  std::ostringstream screen, log;
  const std::string ok = d.file("ok.txt", "1 2\n0,10,20 5,0,5   \n");
  ASSERT_EQ(read_individuals(ok, ind, screen), 2);
  load_likelihoods(ok, 1, 2, ind, log);
  EXPECT_NEAR(pl(ind, 1, 0, 1, 0), 1.0 / (1.0 + 2.0 * std::pow(10.0, -0.5)), 1e-15);
}

TEST(LoadLikelihoods, ShortMalformedFileClaimsLittleMemory) {
  // 4000 individuals over 5000 blank lines: 480 MB of likelihoods for a 13 kB file that
  // fails at its second line.
  TempDir d;
  std::string content;
  for (int t = 0; t < 4000; ++t) content += t % 2 ? "2 " : "1 ";
  content += "\n" + std::string(5000, '\n');
  const std::string g = d.file("g.txt", content);
  IndseqData ind;
  std::ostringstream screen, log;
  ASSERT_EQ(read_individuals(g, ind, screen), 2);
  ASSERT_EQ(count_markers(g, true), 5000);
  const korvane::Stop s = stop_of([&] { load_likelihoods(g, 5000, 2, ind, log); });
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[0], "ERROR parsing genotype likelihood file, line      2");
  // Room for one block of markers at most (768 kB here).
  EXPECT_LE(ind.ind_pl.capacity() * sizeof(double), 3 * 4000 * kPlBlock * sizeof(double));
}

// This failure does not go through expect_refusal: the test asks for a nonzero status and a single
// line that names the bad value and the file, without fixing the full wording.
TEST(LoadLikelihoods, NonWholeLikelihoodIsAPlatformFailure) {
  TempDir d;
  const std::string g = d.file("g.txt", "1 2\n0,1.5,2 0,0,0\n");
  IndseqData ind;
  std::ostringstream screen, log;
  ASSERT_EQ(read_individuals(g, ind, screen), 2);
  const korvane::Stop s = stop_of([&] { load_likelihoods(g, 1, 2, ind, log); });
  EXPECT_NE(s.status, 0);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_NE(s.lines[0].find("1.5"), std::string::npos);
  EXPECT_NE(s.lines[0].find(g), std::string::npos);
}

// 9999 markers log nothing after the banner, and marker 10000 adds the first progress line.
TEST(LoadLikelihoods, ReportsProgressEveryTenThousandMarkers) {
  TempDir d;
  for (int nsnp : {9999, 10000}) {
    std::string content = "1 2\n";
    for (int i = 0; i < nsnp; ++i) content += "0,1,2 2,1,0\n";
    const std::string g = d.file("g.txt", content);
    IndseqData ind;
    std::ostringstream screen, log;
    ASSERT_EQ(read_individuals(g, ind, screen), 2);
    ASSERT_EQ(count_markers(g, true), nsnp);
    load_likelihoods(g, nsnp, 2, ind, log);
    const std::string banner = kBangs + "\n        GENOTYPE LIKELIHOOD\n" + kBangs + "\n\n";
    EXPECT_EQ(log.str(), nsnp == 10000 ? banner + "Reading SNP 10000\n" : banner);
  }
}

// Plus signs, leading zeros, trailing blanks, carriage returns and a missing final newline must
// not change a value. The whole arrays are compared, with exact equality of the doubles.
TEST(LoadLikelihoods, UnusualSpellingsReadTheSameValues) {
  TempDir d;
  const auto load = [&](const std::string& body) {
    const std::string g = d.file("g.txt", "1 2 1\n" + body);
    IndseqData ind;
    std::ostringstream screen, log;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
    // returns the array.
    EXPECT_EQ(read_individuals(g, ind, screen), 2);
    load_likelihoods(g, 2, 2, ind, log);
    return ind.ind_pl;
  };
  const std::vector<double> plain = load("0,30,255 12,0,40 7,7,0\n40,0,3 0,0,0 1,2,3\n");
  EXPECT_EQ(load("+0,0000000030,255 12,+0,40 7,7,0\n40,0,3 0,0,0 1,2,3  \n"), plain);
  EXPECT_EQ(load("0,30,255 12,0,40 7,7,0\r\n40,0,3 0,0,0 1,2,3"), plain);
}
