// korvane-prep counts: allele counts per population from GT, the marker table, the
// filters and their tally, the population map's reports, chunks and core subsets.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "prep/prep_support.hpp"

namespace korvane::test {
namespace {

// Two populations (A: a1 a2, B: b1 b2), a sample of the file not in the map (x1), a
// sample of the map not in the file (ghost) and a population of the map without any
// sample in the file (Z). Ploidies 1, 2 and 3, missing and partly called genotypes.
const std::string kMap = "a1\tA\nb1\tB\nghost\tA\na2 A\nb2\tB\nz1\tZ\n";
// Each record exercises one rule. At chr1:60 only x1, which is not in the map, carries the
// alternate allele, so the marker is monomorphic among the kept samples; at chr1:70 there is no
// ALT at all. At chr1:80 the alleles of x1 must stay out of the counts.
const std::string kVcf = vcf_header({"GT"}, {"a1", "a2", "x1", "b1", "b2"}) +
                         "chr1\t10\trs10\tA\tG\t.\tPASS\t.\tGT\t0/1\t1/1\t1/1\t0/0\t./.\n"
                         "chr1\t20\t.\tC\tT\t.\tPASS\t.\tGT\t0\t1\t1\t0/.\t.\n"
                         "chr1\t30\tmulti\tA\tG,T\t.\tPASS\t.\tGT\t0/1\t0/2\t0/0\t0/0\t0/0\n"
                         "chr1\t40\tindel\tAT\tA\t.\tPASS\t.\tGT\t0/1\t0/0\t0/0\t0/0\t0/0\n"
                         "chr1\t50\tsv\tA\t<DEL>\t.\tPASS\t.\tGT\t0/1\t0/0\t0/0\t0/0\t0/0\n"
                         "chr1\t60\tmono\tA\tC\t.\tPASS\t.\tGT\t0/0\t0/0\t1/1\t0/0\t0/0\n"
                         "chr1\t70\tnoalt\tA\t.\t.\tPASS\t.\tGT\t0/0\t0/0\t0/0\t0/0\t0/0\n"
                         "chr1\t80\trs80\tG\tC\t.\tPASS\t.\tGT\t0/0\t0/0\t1/1\t0/1\t0/0\n"
                         "chr1\t90\trs90\tT\tA\t.\tPASS\t.\tGT\t0/1/1\t0/0\t0/0\t1/1\t0/1\n"
                         "chr2\t5\trs5\tT\tC\t.\tPASS\t.\tGT\t0/1\t./.\t0/0\t./.\t./.\n";

struct Kept {
  std::string pos, line;  // chrom:pos, counts line
};
// Each line holds reference and alternate counts for A, then for B. At chr1:10, a1 (0/1) and a2
// (1/1) give 1 3, and b1 (0/0) with b2 uncalled gives 2 0. The called half of 0/. counts as one
// allele at chr1:20, the triploid 0/1/1 adds three at chr1:90, and a population without calls is
// written 0 0, as at chr2:5.
const std::map<std::string, std::string> kCounts = {{"chr1:10", "1 3 2 0"}, {"chr1:20", "1 1 1 0"},
                                                    {"chr1:80", "4 0 3 1"}, {"chr1:90", "3 2 1 3"},
                                                    {"chr2:5", "1 1 0 0"}};

/// chrom:pos of the rows of a marker table, checking the header and the indices.
std::vector<std::string> positions(const std::string& table, long long first_index = 1) {
  const auto ls = lines(table);
  EXPECT_FALSE(ls.empty());
  // The check above is non-fatal because ASSERT macros cannot be used in a function that returns a
  // value; this return keeps ls[0] from being read on an empty table.
  if (ls.empty()) return {};
  EXPECT_EQ(ls[0], "index\tchrom\tpos\tid\tref\talt");
  std::vector<std::string> v;
  for (std::size_t k = 1; k < ls.size(); ++k) {
    std::istringstream f(ls[k]);
    std::string index, chrom, pos;
    std::getline(f, index, '\t');
    std::getline(f, chrom, '\t');
    std::getline(f, pos, '\t');
    // Indices count up by one from first_index without gaps: dropped records do not use up a
    // number.
    EXPECT_EQ(index, std::to_string(first_index + static_cast<long long>(k) - 1));
    v.push_back(chrom + ":" + pos);
  }
  return v;
}

TEST(PrepCounts, CountsEveryCalledAlleleOfTheKeptSamplesAndReportsWhatIsLeftOut) {
  const auto r = run_prep({"counts", "--vcf", "in.vcf", "--popmap", "map.txt", "--out", "out"},
                          {{"in.vcf", kVcf}, {"map.txt", kMap}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.file("out.geno"), "1 3 2 0\n1 1 1 0\n4 0 3 1\n3 2 1 3\n1 1 0 0\n");
  EXPECT_EQ(r.file("out.markers.tsv"),
            "index\tchrom\tpos\tid\tref\talt\n1\tchr1\t10\trs10\tA\tG\n2\tchr1\t20\t.\tC\tT\n"
            "3\tchr1\t80\trs80\tG\tC\n4\tchr1\t90\trs90\tT\tA\n5\tchr2\t5\trs5\tT\tC\n");
  EXPECT_EQ(r.file("out.popnames"), "A\nB\n");
  const std::string log = r.file("out.log");
  // The same report goes to the log file and to standard error, so both texts must satisfy every
  // check.
  for (const std::string& text : {log, r.err}) {
    // The two monomorphic records are chr1:60 and chr1:70. Together with the three other dropped
    // records and the five kept ones they account for all 10 records read.
    for (const auto& [reason, n] : std::map<std::string, long long>{
             {"multi-allelic", 1}, {"indel", 1}, {"symbolic allele", 1}, {"monomorphic", 2}})
      EXPECT_EQ(dropped(text, reason), n) << reason << "\n" << text;
    for (const char* want : {"records read 10\n", "markers kept 5\n",
                             "2 sample(s) of the map are not in the file, left out: ghost, z1\n",
                             "1 sample(s) of the file are not in the map, left out: x1\n",
                             "1 population(s) of the map have no sample in the file, left out: Z\n"})
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(r.files.size(), 4u);  // geno, markers.tsv, popnames, log: no temporary file left
}

// The population map is read by one rule in korvane-prep and the workflow: a byte-order
// mark, CRLF line ends and a line repeated as it is change nothing.
TEST(PrepCounts, PopulationMapWithBomCrlfOrARepeatedLineGivesTheSameData) {
  const auto plain = run_prep({"counts", "--vcf", "in.vcf", "--popmap", "map.txt", "--out", "out"},
                              {{"in.vcf", kVcf}, {"map.txt", kMap}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string crlf;
  // Turns each line feed into CR LF and leaves the other characters alone.
  for (char c : kMap) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The last map combines all three variations, and its repeated line is written with a space
  // where the original has a tab: it is the same sample and population that make it a repeat, not
  // the same bytes. The mark is a literal of its own because a hexadecimal escape would swallow a
  // following a of a1.
  for (const std::string& map : {"\xEF\xBB\xBF" + kMap, crlf, kMap + "a1\tA\n", "\xEF\xBB\xBF" + crlf + "b2 B\r\n"}) {
    const auto r = run_prep({"counts", "--vcf", "in.vcf", "--popmap", "map.txt", "--out", "out"},
                            {{"in.vcf", kVcf}, {"map.txt", map}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.file("out.geno"), plain.file("out.geno"));
    EXPECT_EQ(r.file("out.popnames"), plain.file("out.popnames"));
  }
}

struct FilterCase {
  const char* name;
  std::vector<std::string> args;
  bool indexed;  // bgzip + tabix index, else plain text
  std::vector<std::string> kept;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class PrepCountsFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PrepCountsFilters, KeepTheExpectedMarkers) {
  const FilterCase& c = GetParam();
  Scratch s;
  s.write("map.txt", kMap);
  const std::string vcf = c.indexed ? "in.vcf.gz" : "in.vcf";
  if (c.indexed) write_bgzf(s / vcf, kVcf, true);
  else s.write(vcf, kVcf);
  std::string cmd = prep_bin() + " counts --vcf " + vcf + " --popmap map.txt --out out";
  // The arguments are joined into a shell command without quotes, so a case must not use spaces or
  // characters special to the shell.
  for (const auto& a : c.args) cmd += " " + a;
  std::string err;
  ASSERT_EQ(s.sh(cmd, nullptr, &err), 0) << err;
  // The case with --pops B,A is recognized by its argument, and both the count columns and the
  // population names are then expected in the reverse order.
  const bool swapped = std::find(c.args.begin(), c.args.end(), "B,A") != c.args.end();
  EXPECT_EQ(positions(s.read("out.markers.tsv")), c.kept);
  std::string want;
  for (const auto& k : c.kept) {
    std::string l = kCounts.at(k);
    // Cuts the line at its second space and swaps the halves: "1 3 2 0" becomes "2 0 1 3". This
    // works for exactly two populations of two counts each.
    if (swapped) l = l.substr(l.find(' ', l.find(' ') + 1) + 1) + " " + l.substr(0, l.find(' ', l.find(' ') + 1));
    want += l + "\n";
  }
  EXPECT_EQ(s.read("out.geno"), want);
  EXPECT_EQ(s.read("out.popnames"), swapped ? "B\nA\n" : "A\nB\n");
}

// With --min-maf 0.2, chr1:80 goes because 1 alternate allele in 8 is 0.125. The --max-missing
// limit applies to each population: at chr1:10 only b2 is missing, which is 0.25 of the four
// samples but 0.5 of population B, so 0.4 drops it. The region 15-85 also covers the records at 30
// to 70, which are dropped for their own reasons, and thus only 20 and 80 remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepCountsFilters,
    ::testing::Values(
        FilterCase{"none_gz", {}, true, {"chr1:10", "chr1:20", "chr1:80", "chr1:90", "chr2:5"}},
        FilterCase{"min_maf", {"--min-maf", "0.2"}, false, {"chr1:10", "chr1:20", "chr1:90", "chr2:5"}},
        FilterCase{"max_missing", {"--max-missing", "0.4"}, false, {"chr1:80", "chr1:90"}},
        FilterCase{"region_indexed", {"-r", "chr1:15-85"}, true, {"chr1:20", "chr1:80"}},
        FilterCase{"region_scanned", {"-r", "chr1:15-85"}, false, {"chr1:20", "chr1:80"}},
        FilterCase{"two_regions", {"--regions", "chr1:90-90,chr2"}, true, {"chr1:90", "chr2:5"}},
        FilterCase{"pops_order", {"--pops", "B,A"}, false, {"chr1:10", "chr1:20", "chr1:80", "chr1:90", "chr2:5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Regions read by htslib's parser: commas inside a position are thousands separators,
// commas between regions separate them; the same through the index and by scanning.
struct RegionCase {
  const char* name;
  std::string regions;
  std::vector<long long> first_last_count;  // first and last position kept on c1, and the count of c2 records
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

// Each case runs on a plain file, which has to be scanned, and on an indexed one, and must give
// the same answer for both.
class PrepRegions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(PrepRegions, ThousandsSeparatorsAndListsAreRead) {
  const RegionCase& c = GetParam();
  std::string vcf = vcf_header({"GT"}, {"a1", "a2", "b1", "b2"});
  // Every chromosome gets 21 records, at 500, 600 and so on up to 2500. Both populations carry
  // both alleles, so no record is dropped by the monomorphic filter and the region alone decides
  // what is kept.
  for (const char* chrom : {"c1", "c2"})
    for (int pos = 500; pos <= 2500; pos += 100)
      vcf += std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tG\t.\t.\t.\tGT\t0/1\t0/0\t1/1\t0/0\n";
  Scratch s;
  s.write("map", "a1 A\na2 A\nb1 B\nb2 B\n");
  s.write("in.vcf", vcf);
  write_bgzf(s / "ix.vcf.gz", vcf, true);
  for (const char* file : {"in.vcf", "ix.vcf.gz"}) {
    SCOPED_TRACE(file);
    std::string err;
    // The region is in single quotes so that the shell passes braces through unchanged.
    ASSERT_EQ(s.sh(prep_bin() + " counts --vcf " + file + " --popmap map --out o -r '" + c.regions + "'", nullptr, &err), 0)
        << err;
    long long first = 0, last = 0, c2 = 0;
    for (const auto& p : positions(s.read("o.markers.tsv"))) {
      // Skips the three characters of "c1:" or "c2:"; both names have the same length.
      const long long pos = std::stoll(p.substr(3));
      if (p.rfind("c2:", 0) == 0) {
        ++c2;
        continue;
      }
      // Zero can stand for "none seen yet" because the positions start at 500.
      if (first == 0) first = pos;
      last = pos;
    }
    EXPECT_EQ((std::vector<long long>{first, last, c2}), c.first_last_count);
  }
}

// Commas are told apart by what follows: in c1:1,000-2,000,c2 the first two belong to numbers and
// the last starts a new region, which adds all 21 records of c2. The range c2:600-800 includes
// both ends and so gives 3. A start without an end runs to the last record, 2500.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepRegions,
    ::testing::Values(RegionCase{"thousands", "c1:1,000-2,000", {1000, 2000, 0}},
                      RegionCase{"plain", "c1:1000-2000", {1000, 2000, 0}},
                      RegionCase{"thousands_then_a_chromosome", "c1:1,000-2,000,c2", {1000, 2000, 21}},
                      RegionCase{"a_list_of_two", "c2:600-800,c1:1,200-1,400", {1200, 1400, 3}},
                      RegionCase{"from_a_position_to_the_end", "c1:2,000", {2000, 2500, 0}},
                      RegionCase{"chromosome_in_braces", "{c1}:1,000-1,100", {1000, 1100, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrepCounts, RepeatedSitesAndACoreLargerThanTheMarkersAreNoted) {
  // A record given twice is kept twice (the file says so) but reported; a random core
  // asked larger than the markers kept holds them all, and says so.
  const std::string row = "\tA\tG\t.\t.\t.\tGT\t0/1\t0/0\t1/1\t0/0\n";
  // The second c1:20 record equals the first in chromosome, position, REF and ALT, so one repeat
  // is reported while all four records stay in the output.
  const std::string vcf = vcf_header({"GT"}, {"a1", "a2", "b1", "b2"}) + "c1\t10\t." + row + "c1\t20\t." + row +
                          "c1\t20\t." + row + "c1\t30\t." + row;
  const auto r = run_prep({"counts", "--vcf", "in.vcf", "--popmap", "map", "--out", "o", "--core-random", "100"},
                          {{"in.vcf", vcf}, {"map", "a1 A\na2 A\nb1 B\nb2 B\n"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.file("o.geno")).size(), 4u);
  EXPECT_EQ(lines(r.file("o.core.geno")).size(), 4u);
  for (const std::string& text : {r.err, r.file("o.log")}) {
    EXPECT_NE(text.find("note: 1 record(s) repeat the site of the record before them (same chromosome, position, REF "
                        "and ALT), kept as they are: c1:20\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("note: --core-random 100 asks for more markers than the 4 kept: the core holds all of them\n"),
              std::string::npos)
        << text;
  }
}

TEST(PrepChunks, PeakMemoryDoesNotGrowWithTheNumberOfChunks) {
  // Every closed chunk must give back its buffers: 20 chunks of 1000 markers of 100
  // populations may not take much more memory than one file.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory back (its quarantine): peak memory tells nothing here";
#endif
  // The measurement needs the external program, since the shell's built-in time does not take the
  // -f format with the peak resident size.
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is not installed (.ci/run installs it)";
  Scratch s;
  ASSERT_EQ(s.sh(simulate_bin() + " -npop 100 -nind 2 -nsnp 20000 -seed 1 -vcf -outdir ."), 0);
  // Runs the counts command under time and returns its peak resident memory in kilobytes. time
  // adds its line to standard error after the program's own messages, so the last "peak " is the
  // one to read; if there is none, the result is 0.0, which the check on whole turns into a
  // failure.
  auto peak_kb = [&s](const std::string& extra) {
    std::string err;
    EXPECT_EQ(s.sh("/usr/bin/time -f 'peak %M' " + prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt "
                   "--out o" + extra, nullptr, &err), 0) << err;
    const std::size_t at = err.rfind("peak ");
    return at == std::string::npos ? 0.0 : std::stod(err.substr(at + 5));
  };
  const double whole = peak_kb(""), chunked = peak_kb(" --chunk 1000");
  ASSERT_GT(whole, 0.0);
  // One header line and 20 chunks. This proves that --chunk took effect, without which the memory
  // comparison would say nothing.
  EXPECT_EQ(lines(s.read("o.chunks.tsv")).size(), 21u);
  // The comparison is relative to the unchunked run on the same data, so it does not depend on the
  // machine's basic memory use; the factor leaves room for ordinary variation.
  EXPECT_LE(chunked, 1.5 * whole) << "peak RSS " << chunked << " KB in chunks against " << whole << " KB whole";
}

// A simulated data set: 3 populations, 7 diploid individuals each, some populations
// missing at some markers; 2 chromosomes.
class PrepSimulated : public ::testing::Test {
 protected:
  // The data set is simulated once and shared by all tests of the suite, which also write their
  // results into its directory. Each test therefore uses output names of its own, and a new test
  // must not reuse them or add an index to individuals.vcf.gz.
  static void SetUpTestSuite() {
    data_ = new Scratch();
    ASSERT_EQ(data_->sh(simulate_bin() + " -npop 3 -nsnp 400 -nind 7 -missing 0.1 -nchrom 2 -seed 7 -vcf_pl -pool"
                                          " -outdir ."),
              0);
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static Scratch* data_;
};
// A static data member needs this definition outside the class; SetUpTestSuite fills it before the
// first test runs.
Scratch* PrepSimulated::data_ = nullptr;

TEST_F(PrepSimulated, CountsAgreeWithBcftools) {
  if (!have_command("bcftools")) GTEST_SKIP() << "bcftools is not installed (.ci/run installs it)";
  const Scratch& s = *data_;
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt --out bc"), 0);
  std::string q, err;
  // The bracketed part of the format is repeated for each sample, so a line has five marker fields
  // followed by 21 genotypes.
  ASSERT_EQ(s.sh("bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT[\\t%GT]\\n' individuals.vcf.gz", &q, &err), 0)
      << err;
  // Counts from bcftools' text: population of sample k is k / 7.
  std::string geno, table = "index\tchrom\tpos\tid\tref\talt\n";
  int kept = 0;
  for (const auto& l : lines(q)) {
    std::istringstream f(l);
    std::string chrom, pos, id, ref, alt, gt;
    f >> chrom >> pos >> id >> ref >> alt;
    // Two slots for each of the three populations, reference before alternate.
    std::vector<int> c(6, 0);
    for (int k = 0; f >> gt; ++k)
      for (char a : gt) {
        // Samples come in file order, seven to a population: sample 9 belongs to population 9 / 7
        // = 1 and so counts in slots 2 and 3. Reading single characters is enough because the only
        // allele numbers wanted are 0 and 1; separators and missing calls match neither.
        if (a == '0') ++c[static_cast<std::size_t>(2 * (k / 7))];
        if (a == '1') ++c[static_cast<std::size_t>(2 * (k / 7) + 1)];
      }
    // Applies the monomorphic rule by hand: a marker needs both alleles somewhere among the kept
    // samples. Skipped markers do not advance the index, as in the program's own table.
    if (c[0] + c[2] + c[4] == 0 || c[1] + c[3] + c[5] == 0) continue;
    ++kept;
    table += std::to_string(kept) + "\t" + chrom + "\t" + pos + "\t" + id + "\t" + ref + "\t" + alt + "\n";
    for (std::size_t k = 0; k < c.size(); ++k) geno += (k ? " " : "") + std::to_string(c[k]);
    geno += "\n";
  }
  // Makes sure the comparison below covers a good number of markers and cannot pass on two nearly
  // empty outputs.
  ASSERT_GT(kept, 300);
  EXPECT_EQ(s.read("bc.geno"), geno);
  EXPECT_EQ(s.read("bc.markers.tsv"), table);
}

TEST_F(PrepSimulated, BcfAndIndexedRegionsGiveWhatTheVcfGives) {
  if (!have_command("bcftools")) GTEST_SKIP() << "bcftools is not installed (.ci/run installs it)";
  const Scratch& s = *data_;
  ASSERT_EQ(s.sh("bcftools view -Ob -o ind.bcf individuals.vcf.gz && bcftools index ind.bcf"), 0);
  // The index is built for a copy, so that individuals.vcf.gz itself stays without one and the
  // region run on it has to scan the file.
  ASSERT_EQ(s.sh("cp individuals.vcf.gz ix.vcf.gz && bcftools index -t ix.vcf.gz"), 0);
  const std::string pm = " --popmap popmap.txt --out ";
  // The list names chr2 before chr1. The three region runs are compared as whole files, so they
  // must also agree on the order of the rows.
  const std::string reg = " -r chr2:3000-9000,chr1:100-2500 ";
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz" + pm + "v"), 0);
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf ind.bcf --threads 2" + pm + "b"), 0);
  EXPECT_EQ(s.read("v.geno"), s.read("b.geno"));
  EXPECT_EQ(s.read("v.markers.tsv"), s.read("b.markers.tsv"));
  // Regions: by scanning (no index), through the BCF's and the VCF's index.
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz" + reg + pm + "rs"), 0);
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf ind.bcf" + reg + pm + "rb"), 0);
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf ix.vcf.gz" + reg + pm + "rt"), 0);
  const auto rows = lines(s.read("rs.markers.tsv"));
  // Equal but empty outputs would satisfy the comparisons at the end, so a minimum number of rows
  // is required first.
  ASSERT_GT(rows.size(), 40u);
  for (std::size_t k = 1; k < rows.size(); ++k) {
    std::istringstream f(rows[k]);
    std::string index, chrom;
    long long pos = 0;
    f >> index >> chrom >> pos;
    EXPECT_TRUE((chrom == "chr1" && pos >= 100 && pos <= 2500) || (chrom == "chr2" && pos >= 3000 && pos <= 9000))
        << rows[k];
  }
  for (const char* p : {"rb", "rt"}) {
    EXPECT_EQ(s.read("rs.geno"), s.read(std::string(p) + ".geno")) << p;
    EXPECT_EQ(s.read("rs.markers.tsv"), s.read(std::string(p) + ".markers.tsv")) << p;
  }
}

TEST_F(PrepSimulated, ChunksAndCoreSubsetsPartitionTheWholeOutput) {
  const Scratch& s = *data_;
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt --out whole"), 0);
  // A chunk length that need not divide the number of markers gives a shorter last chunk, and the
  // core spacing is counted over the whole run and not restarted in each chunk.
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt --out ch --chunk 150 "
                              "--core-every 25 --threads 2"),
            0);
  const auto whole = lines(s.read("whole.geno"));
  const auto table = lines(s.read("whole.markers.tsv"));
  ASSERT_GT(whole.size(), 300u);
  EXPECT_FALSE(fs::exists(s / "ch.geno"));  // chunked runs write chunks only

  // The chunks, in order, are the whole output; each table continues the global index.
  const auto list = lines(s.read("ch.chunks.tsv"));
  // One header line plus the number of markers divided by 150, rounded up: 380 markers would give
  // (380 + 149) / 150 = 3 chunks and 4 lines.
  ASSERT_EQ(list.size(), 1 + (whole.size() + 149) / 150);
  std::vector<std::string> joined, joined_table = {table[0]};
  for (std::size_t k = 1; k < list.size(); ++k) {
    const std::string stem = "ch.chunk" + std::to_string(k);
    // What has been joined so far fixes the global, 1-based index at which the next chunk must
    // begin; joined must therefore be extended only after the checks on this chunk.
    const long long first = static_cast<long long>(joined.size()) + 1;
    const auto g = lines(s.read(stem + ".geno"));
    const auto t = lines(s.read(stem + ".markers.tsv"));
    EXPECT_EQ(list[k], std::to_string(k) + "\t" + std::to_string(first) + "\t" +
                           std::to_string(first + static_cast<long long>(g.size()) - 1) + "\t" +
                           std::to_string(g.size()) + "\t" + stem + ".geno");
    // Every chunk but the last is full; the last takes the rest, which for 380 markers would be
    // 380 - 300 = 80.
    EXPECT_EQ(g.size(), k + 1 < list.size() ? 150u : whole.size() - 150 * (k - 1));
    joined.insert(joined.end(), g.begin(), g.end());
    // Each chunk table repeats the header, so its first line is left out when the tables are
    // joined.
    joined_table.insert(joined_table.end(), t.begin() + 1, t.end());
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(joined_table, table);

  // Every 25th marker from the first.
  const auto core = lines(s.read("ch.core.geno"));
  const auto core_table = lines(s.read("ch.core.markers.tsv"));
  ASSERT_EQ(core.size(), (whole.size() + 24) / 25);
  // The core takes the markers with global index 1, 26, 51 and so on. The tables are shifted by
  // one line for their header, and a core row must equal the full row, so it keeps its global
  // index and is not renumbered.
  for (std::size_t k = 0; k < core.size(); ++k) {
    EXPECT_EQ(core[k], whole[25 * k]);
    EXPECT_EQ(core_table[k + 1], table[25 * k + 1]);
  }
}

TEST_F(PrepSimulated, RandomCoreIsASeededSampleInFileOrder) {
  const Scratch& s = *data_;
  std::map<int, std::vector<std::string>> tables;
  // Seed 1 comes twice: the third run overwrites the files of the first, whose table is still held
  // in the map for comparison. Two seeds must differ, and one seed must repeat its sample.
  for (int seed : {1, 2, 1}) {
    const std::string out = "core" + std::to_string(seed);
    ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt --out " + out +
                   " --core-random 50 --seed " + std::to_string(seed)),
              0);
    const auto whole = lines(s.read(out + ".markers.tsv"));
    const auto t = lines(s.read(out + ".core.markers.tsv"));
    const auto g = lines(s.read(out + ".core.geno"));
    const auto all = lines(s.read(out + ".geno"));
    ASSERT_EQ(t.size(), 51u);
    ASSERT_EQ(g.size(), 50u);
    long long last = 0;
    for (std::size_t k = 1; k < t.size(); ++k) {
      // stoll stops at the first tab, so this reads just the index column.
      const long long index = std::stoll(t[k]);
      EXPECT_GT(index, last);  // file order, no repeats
      last = index;
      EXPECT_EQ(t[k], whole[static_cast<std::size_t>(index)]);
      // The table has a header and the counts file has none: marker number index is on line index
      // of the table but at index - 1 in the counts.
      EXPECT_EQ(g[k - 1], all[static_cast<std::size_t>(index - 1)]);
    }
    if (tables.count(seed)) {
      EXPECT_EQ(tables[seed], t);
    }
    tables[seed] = t;
  }
  EXPECT_NE(tables[1], tables[2]);
}

TEST_F(PrepSimulated, ReservoirCoversTheWholeFileEvenly) {
  // Over many seeds, each half of the markers holds about half of the sample: a
  // reservoir that favoured early (or late) markers fails this.
  const Scratch& s = *data_;
  ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt --out all"), 0);
  const long long n = static_cast<long long>(lines(s.read("all.geno")).size());
  long long first_half = 0, total = 0;
  for (int seed = 1; seed <= 20; ++seed) {
    ASSERT_EQ(s.sh(prep_bin() + " counts --vcf individuals.vcf.gz --popmap popmap.txt --out r --core-random 20 --seed " +
                   std::to_string(seed)),
              0);
    const auto t = lines(s.read("r.core.markers.tsv"));
    // Skips the header and adds 1 for each sampled marker whose index lies in the first half. With
    // 20 seeds of 20 markers the total is 400, and because the seeds are given the result is the
    // same on every run.
    for (std::size_t k = 1; k < t.size(); ++k, ++total) first_half += std::stoll(t[k]) <= n / 2;
  }
  ASSERT_EQ(total, 400);
  // Binomial(400, ~0.5): sd 10; 5 sd either side.
  EXPECT_NEAR(static_cast<double>(first_half), 200.0, 50.0);
}


// Worker threads parse batches of lines out of order; the files must not change, and an
// error deep in the file must be the first one met in file order.
TEST(PrepThreads, ThreadsChangeNoOutputAndReportTheFirstFaultInFileOrder) {
  Scratch s;
  ASSERT_EQ(s.sh(simulate_bin() + " -npop 3 -nsnp 5000 -nind 4 -seed 5 -missing 0.05 -vcf_pl -pool -nchrom 2 -outdir ."), 0);
  // Gives a plain-text copy as well, so that both compressed and uncompressed input are read with
  // several threads, and awk can edit the lines further down.
  ASSERT_EQ(s.sh("gzip -dc individuals.vcf.gz > ind.vcf"), 0);
  // The commands cover the three subcommands and, between them, chunks, a random core, a scanned
  // region and two filters, since each of these depends on records arriving in file order.
  for (const std::string cmd : {"counts --vcf individuals.vcf.gz --popmap popmap.txt --core-random 100 --chunk 1500",
                                "counts --vcf ind.vcf --popmap popmap.txt -r chr1:20000-200000",
                                "likelihoods --vcf individuals.vcf.gz --popmap popmap.txt --min-maf 0.1",
                                "pool --vcf pools.vcf.gz --poolsizes 100 --max-depth 45"}) {
    SCOPED_TRACE(cmd);
    // Removes the files of the previous command, so that the directory scan below meets only those
    // of the current one.
    ASSERT_EQ(s.sh("rm -f one.* four.*"), 0);
    std::string err1, err4;
    ASSERT_EQ(s.sh(prep_bin() + " " + cmd + " --out one", nullptr, &err1), 0) << err1;
    ASSERT_EQ(s.sh(prep_bin() + " " + cmd + " --out four --threads 4", nullptr, &err4), 0) << err4;
    for (const auto& e : fs::directory_iterator(s.dir())) {
      const std::string name = e.path().filename().string();
      // The log is left out of the comparison of files; what the runs report is compared through
      // standard error instead.
      if (name.rfind("one.", 0) != 0 || name == "one.log") continue;
      std::string four = s.read("four" + name.substr(3));
      // Some outputs name other files of the same run, such as the list of chunks, so the prefix
      // is made equal before comparing. The loop ends because the replacement does not contain the
      // text searched for.
      for (std::size_t at; (at = four.find("four.")) != std::string::npos;) four.replace(at, 5, "one.");
      EXPECT_EQ(s.read(name), four) << name;
    }
    // Only the part before "wrote" is compared, as the two runs have different output names; if
    // the word is absent, substr takes the whole text.
    EXPECT_EQ(err1.substr(0, err1.find("wrote")), err4.substr(0, err4.find("wrote")));
  }
  // Two faults far apart: line 3001 (an allele beyond ALT) and a later unreadable line.
  ASSERT_EQ(s.sh("awk 'BEGIN{OFS=\"\\t\"} !/^#/{n++} n==3001{$10=\"0/2:0,0,0\"} n==4500{$10=\"0/x\"} {print}' ind.vcf > bad.vcf"), 0);
  std::string e1, e4;
  EXPECT_NE(s.sh(prep_bin() + " counts --vcf bad.vcf --popmap popmap.txt --out b1", nullptr, &e1), 0);
  EXPECT_NE(s.sh(prep_bin() + " counts --vcf bad.vcf --popmap popmap.txt --out b4 --threads 4", nullptr, &e4), 0);
  // (htslib may also report the later line, parsed ahead by a worker.)
  const std::string want = "korvane-prep: error: bad.vcf at chr2:50100, sample pop1_1: GT names allele 2";
  // With one thread nothing is parsed ahead, so the message must stand at the very start of
  // standard error.
  EXPECT_EQ(e1.rfind(want, 0), 0u) << e1;
  EXPECT_NE(e4.find(want), std::string::npos) << e4;
  // Other lines may come before it here, but the first message of the program itself must be the
  // one about the earlier record.
  EXPECT_EQ(e4.find("korvane-prep:"), e4.find(want)) << e4;
  // A run that fails must not leave a counts file that could be taken for a complete one.
  EXPECT_FALSE(fs::exists(s / "b4.geno"));
}

}  // namespace
}  // namespace korvane::test
