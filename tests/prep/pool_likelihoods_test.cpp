// korvane-prep pool (AD of a VCF of pools, sync files) and likelihoods (PL, GL).

#include <gtest/gtest.h>


#include "prep/prep_support.hpp"

namespace korvane::test {
namespace {

// Checks the allele counts and genotype likelihoods that korvane-prep derives, by comparing whole
// output files with expected text. The tests on small inputs pass them as strings to run_prep and
// read back the matrix, the side files and the drop counts in the log. One test instead works in a
// Scratch directory, because it chains the simulator, gzip and the converter on files they share.
// Expected rows depend on order: pools keep their input order, while samples are regrouped by
// population.
const std::string kPoolVcf = vcf_header({"AD"}, {"p1", "p2"}) +
                             "c1\t100\ts1\tA\tG\t.\t.\t.\tAD\t10,2\t0,5\n"
                             "c1\t200\ts2\tC\tT\t.\t.\t.\tAD\t.\t7,3\n"
                             "c1\t300\ts3\tC\tT\t.\t.\t.\tAD\t40,0\t3,0\n"
                             "c1\t400\ts4\tG\tA\t.\t.\t.\tAD\t30,30\t2,1\n";

// One run of the pool command on kPoolVcf: args are appended to the options common to all cases,
// and geno is the whole expected matrix, so a marker wrongly kept or lost fails the case too.
struct PoolCase {
  const char* name;
  std::vector<std::string> args;
  std::string geno;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// PoolCase; failures then show the case name instead of raw bytes.
void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class PrepPoolVcf : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PrepPoolVcf, ReadCountsOfRefAndAltWithDepthBounds) {
  const PoolCase& c = GetParam();
  std::vector<std::string> args = {"pool", "--vcf", "pools.vcf", "--poolsizes", "20", "--out", "o"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = run_prep(args, {{"pools.vcf", kPoolVcf}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.file("o.geno"), c.geno);
  EXPECT_EQ(r.file("o.poolsize"), "20 20\n");
  EXPECT_EQ(r.file("o.popnames"), "p1\np2\n");
}

// s3 has no ALT read in either pool and is absent from every case. The bounds act on each pool's
// depth but drop the whole marker: s4 has depths 60 and 3, so it fails both a minimum of 5 and a
// maximum of 50. s1, with 12 and 5, shows that a depth equal to the minimum passes. The "." of s2
// becomes 0 0, unless --max-missing 0 drops the marker.
INSTANTIATE_TEST_SUITE_P(Cases, PrepPoolVcf,
                         ::testing::Values(PoolCase{"all", {}, "10 2 0 5\n0 0 7 3\n30 30 2 1\n"},
                                           PoolCase{"min_depth", {"--min-depth", "5"}, "10 2 0 5\n"},
                                           PoolCase{"max_depth", {"--max-depth", "50"}, "10 2 0 5\n0 0 7 3\n"},
                                           PoolCase{"missing", {"--max-missing", "0"}, "10 2 0 5\n30 30 2 1\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrepSync, AllelesAreTheReferenceAndTheCommonestOtherBaseTiesInOrderATCG) {
  // Columns A:T:C:G:N:del. Line 1: T, C and G tie at 3 reads over both pools: T wins;
  // N and deletions never count. Line 2: C (4) beats T (3). Line 3: a reference N is
  // skipped. Line 4: no other base: monomorphic. Line 5: lower-case reference.
  const std::string sync = "2L\t10\tA\t5:3:3:0:0:0\t5:0:0:3:9:2\n"
                           "2L\t11\tG\t0:3:0:8:0:0\t0:0:4:8:0:0\n"
                           "2L\t12\tN\t1:1:0:0:0:0\t0:1:0:0:0:0\n"
                           "2L\t13\tC\t0:0:9:0:0:0\t0:0:3:0:0:9\n"
                           "2R\t1\tt\t1:9:0:0:0:0\t0:4:0:0:0:0\n";
  // The sync lines carry no pool names, so --names supplies them. The sizes are given one per line
  // here and come out on one line.
  const auto r = run_prep({"pool", "--sync", "in.sync", "--poolsizes", "ps.txt", "--out", "o", "--names", "n,s"},
                          {{"in.sync", sync}, {"ps.txt", "30\n40\n"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.file("o.geno"), "5 3 5 0\n8 0 8 4\n9 1 4 0\n");
  EXPECT_EQ(r.file("o.markers.tsv"),
            "index\tchrom\tpos\tid\tref\talt\n1\t2L\t10\t.\tA\tT\n2\t2L\t11\t.\tG\tC\n3\t2R\t1\t.\tT\tA\n");
  EXPECT_EQ(r.file("o.poolsize"), "30 40\n");
  EXPECT_EQ(r.file("o.popnames"), "n\ns\n");
  EXPECT_EQ(dropped(r.file("o.log"), "reference not A/C/G/T"), 1);
  EXPECT_EQ(dropped(r.file("o.log"), "monomorphic"), 1);
}

TEST(PrepSync, SimulatedSyncAndPoolVcfGiveTheSimulatorsReadCounts) {
  Scratch s;
  ASSERT_EQ(s.sh(simulate_bin() + " -npop 4 -nsnp 300 -seed 3 -pool -poolsize_min 10 -missing 0.05 -vcf -outdir ."), 0);
  // The sync file gzip-compressed too: it is read through htslib.
  ASSERT_EQ(s.sh("gzip -c pools.sync > pools.sync.gz"), 0);
  for (const std::string in : {"--sync pools.sync", "--sync pools.sync.gz", "--vcf pools.vcf.gz"}) {
    SCOPED_TRACE(in);
    std::string err;
    ASSERT_EQ(s.sh(prep_bin() + " pool " + in + " --poolsizes poolsizes.txt --out o", nullptr, &err), 0) << err;
    EXPECT_EQ(s.read("o.poolsize"), s.read("poolsizes.txt"));
    // Kept markers carry their simulated number in the table (ID snpK, or their position
    // 100 K on one chromosome); their lines are those of geno_reads.txt.
    const auto reads = lines(s.read("geno_reads.txt"));
    const auto geno = lines(s.read("o.geno"));
    const auto table = lines(s.read("o.markers.tsv"));
    // The table has a header line, hence the extra row here and the k + 1 below.
    ASSERT_EQ(table.size(), geno.size() + 1);
    // Without this floor, an empty or nearly empty output would pass the loop below unnoticed.
    ASSERT_GT(geno.size(), 250u);
    for (std::size_t k = 0; k < geno.size(); ++k) {
      std::istringstream f(table[k + 1]);
      std::string index, chrom, pos;
      f >> index >> chrom >> pos;
      // Dropped markers shift the output rows, so the row of geno_reads.txt comes from the
      // position, not from k: position 700 is row 6, counted from 0.
      EXPECT_EQ(geno[k], reads[static_cast<std::size_t>(std::stoll(pos) / 100 - 1)]);
    }
  }
}

// Populations in map order B, A; the file's samples in order a1 a2 b1 b2.
const std::string kLikeMap = "b1 B\na1 A\nb2 B\na2 A\n";

// Only the first record survives; the others each meet one drop reason: a haploid call with two PL
// values, homozygous reference in all samples, and two ALT alleles.
TEST(PrepLikelihoods, PhredTripletsGroupedByPopulationWithMissingAsFlat) {
  const std::string vcf = vcf_header({"GT", "PL"}, {"a1", "a2", "b1", "b2"}) +
                          "c\t1\t.\tA\tC\t.\t.\t.\tGT:PL\t0/0:0,10,100\t./.:.\t0/1:20,0,30\t1/1:30,3,0\n"
                          "c\t2\t.\tA\tC\t.\t.\t.\tGT:PL\t0/0:0,10,100\t0:0,10\t0/1:20,0,30\t1/1:30,3,0\n"
                          "c\t3\t.\tA\tC\t.\t.\t.\tGT:PL\t0/0:0,10,100\t0/0:0,9,90\t0/0:0,1,30\t0/0:5,9,90\n"
                          "c\t4\t.\tA\tC,G\t.\t.\t.\tGT:PL\t0/0:0,1,2,3,4,5\t.\t.\t.\n";
  const auto r = run_prep({"likelihoods", "--vcf", "in.vcf", "--popmap", "map", "--out", "o"},
                          {{"in.vcf", vcf}, {"map", kLikeMap}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line gives each column's population number, B being 1 because the map names it
  // first. The columns are therefore b1 b2 a1 a2, and the missing a2 ends the row as 0,0,0.
  EXPECT_EQ(r.file("o.genolike"), "1 1 2 2\n20,0,30 30,3,0 0,10,100 0,0,0\n");
  EXPECT_EQ(r.file("o.popnames"), "B\nA\n");
  const std::string log = r.file("o.log");
  EXPECT_EQ(dropped(log, "not diploid"), 1) << log;
  EXPECT_EQ(dropped(log, "monomorphic"), 1) << log;
  EXPECT_EQ(dropped(log, "multi-allelic"), 1) << log;
}

// Each value becomes -10 times its difference from the sample's best, rounded. For a2 the best is
// -0.1, so -0.5,-0.1,-2 gives 4,0,19; for a1, -1.26 gives 12.6, printed as 13. A second 0 can
// arise by rounding, as with -0.04 in b1.
TEST(PrepLikelihoods, Log10LikelihoodsBecomePhredWithTheBestAtZero) {
  const std::string vcf = vcf_header({"GL"}, {"a1", "a2", "b1", "b2"}) +
                          "c\t1\t.\tA\tC\t.\t.\t.\tGL\t-0,-1.26,-10\t-0.5,-0.1,-2\t-3,-0.00,-0.04\t.\n";
  const auto r = run_prep({"likelihoods", "--vcf", "in.vcf", "--popmap", "map", "--out", "o"},
                          {{"in.vcf", vcf}, {"map", kLikeMap}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.file("o.genolike"), "1 1 2 2\n30,0,0 0,0,0 0,13,100 4,0,19\n");
}

}  // namespace
}  // namespace korvane::test
