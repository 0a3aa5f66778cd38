// From VCF, sync and the real capelin VCF through korvane-prep to a korvane run.

#include <gtest/gtest.h>

#include "prep/prep_support.hpp"

namespace korvane::test {
namespace {

const std::string kShortChain = " -npilot 2 -pilotlength 50 -burnin 100 -nval 50 -thin 1";

/// Number of data rows of korvane's XtX table (header excluded).
std::size_t xtx_rows(const Scratch& s, const std::string& prefix) {
  const auto l = lines(s.read(prefix + "_summary_pi_xtx.out"));
  return l.empty() ? 0 : l.size() - 1;
}

TEST(PrepEndToEnd, SimulatedFilesConvertAndRunThroughKorvane) {
  Scratch s;
  ASSERT_EQ(s.sh(simulate_bin() + " -npop 4 -nsnp 200 -nind 6 -seed 11 -vcf_pl -pool -nchrom 3 -outdir ."), 0);
  struct Step {
    const char* prep;
    const char* korvane;
  };
  for (const Step& st : {Step{"counts --vcf individuals.vcf.gz --popmap popmap.txt --out c", "-gfile c.geno"},
                         Step{"pool --sync pools.sync --poolsizes poolsizes.txt --out p",
                              "-gfile p.geno -poolsizefile p.poolsize"},
                         Step{"likelihoods --vcf individuals.vcf.gz --popmap popmap.txt --out l",
                              "-gfile l.genolike -indseq"},
                         Step{"counts --vcf individuals.vcf.gz --popmap popmap.txt --out k --chunk 80",
                              "-gfile k.chunk2.geno"}}) {
    SCOPED_TRACE(st.prep);
    std::string err;
    ASSERT_EQ(s.sh(prep_bin() + " " + st.prep, nullptr, &err), 0) << err;
    const std::string out = std::string(st.korvane).substr(7, 1);
    ASSERT_EQ(s.sh(korvane_bin() + " " + st.korvane + " -outprefix run_" + out + kShortChain, nullptr, &err), 0) << err;
    const std::string data = std::string(st.korvane).substr(7, std::string(st.korvane).find(' ', 7) - 7);
    const std::size_t markers = lines(s.read(data)).size() - (out == "l" ? 1 : 0);
    EXPECT_GT(markers, 50u);
    EXPECT_EQ(xtx_rows(s, "run_" + out), markers);
  }
}

TEST(PrepEndToEnd, CapelinRadSeqVcfConvertsWithCountsAndLikelihoods) {
  const fs::path dir = fs::path(KORVANE_SOURCE_DIR) / ".." / "shared" / "data" / "capelin";
  if (!fs::exists(dir / "populations.snps.vcf.gz"))
    GTEST_SKIP() << "the capelin data (../shared/data/capelin) is not present";
  Scratch s;
  const std::string in = " --vcf '" + (dir / "populations.snps.vcf.gz").string() + "' --popmap '" +
                         (dir / "popmap_all.txt").string() + "'";
  std::string err;
  ASSERT_EQ(s.sh(prep_bin() + " counts" + in + " --out cap", nullptr, &err), 0) << err;
  // 80 samples of 4 sites; the map's 200 other samples and 10 other sites are reported.
  EXPECT_EQ(s.read("cap.popnames"), "L\nH\nO\nU\n");
  EXPECT_NE(err.find("200 sample(s) of the map are not in the file"), std::string::npos) << err;
  EXPECT_NE(err.find("10 population(s) of the map have no sample in the file"), std::string::npos) << err;
  const auto geno = lines(s.read("cap.geno"));
  EXPECT_EQ(geno.size(), 8530u);
  // The first record: 40 gene copies per site, one ALT copy in L (GT 0/1 of L_??).
  long long copies = 0;
  for (const auto& l : geno) {
    std::istringstream f(l);
    for (long long v; f >> v;) copies += v;
  }
  // 2.2 % missing genotypes of 80 diploids.
  EXPECT_NEAR(static_cast<double>(copies) / (8530.0 * 160.0), 0.978, 0.005);

  ASSERT_EQ(s.sh(prep_bin() + " likelihoods" + in + " --out capl --core-every 10", nullptr, &err), 0) << err;
  const auto like = lines(s.read("capl.genolike"));
  ASSERT_EQ(like.size(), 8531u);
  EXPECT_EQ(like[0].size(), 80u * 2 - 1);  // 80 population numbers
  // Best GL printed as -0 becomes Phred 0: every triplet holds a 0 unless missing (0,0,0).
  EXPECT_EQ(like[1].substr(0, like[1].find(' ')), "0,72,899");

  ASSERT_EQ(s.sh(korvane_bin() + " -gfile cap.geno -outprefix k1" + kShortChain, nullptr, &err), 0) << err;
  EXPECT_EQ(xtx_rows(s, "k1"), 8530u);
  ASSERT_EQ(s.sh(korvane_bin() + " -gfile capl.core.genolike -indseq -outprefix k2" + kShortChain, nullptr, &err), 0)
      << err;
  EXPECT_EQ(xtx_rows(s, "k2"), 853u);
}


// The bundled VCF example is the output of the command examples/README.md gives (the
// compressed files compared after decompression: compressed bytes depend on zlib).
TEST(PrepExamples, BundledVcfFilesMatchTheirCommand) {
  Scratch s;
  ASSERT_EQ(s.sh(simulate_bin() + " -npop 4 -nsnp 1000 -nind 10 -seed 1 -noutlier 10 -vcf_pl -pool -nchrom 2 -outdir ."), 0);
  const std::string src = std::string(KORVANE_SOURCE_DIR) + "/examples/vcf/";
  for (const std::string f : {"popmap.txt", "pools.sync", "poolsizes.txt", "outliers.txt", "omega_true.txt"})
    EXPECT_EQ(s.sh("cmp '" + src + f + "' " + f), 0) << f;
  for (const std::string f : {"individuals.vcf.gz", "pools.vcf.gz"})
    EXPECT_EQ(s.sh("gzip -dc '" + src + f + "' > bundled.txt && gzip -dc " + f + " > made.txt && cmp bundled.txt made.txt"), 0)
        << f;
}

}  // namespace
}  // namespace korvane::test
