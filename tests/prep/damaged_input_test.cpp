// korvane-prep on damaged compressed input and on an index of another file: an error
// that names the last record read whole (the same with any number of threads) or the
// index, never a success with part of the data.

#include <gtest/gtest.h>

#include <set>

#include "prep/prep_support.hpp"

namespace korvane::test {
namespace {

const std::string kMap = "a1 A\na2 A\nb1 B\nb2 B\n";
constexpr int kRecords = 4000;

/// A VCF of kRecords SNPs on c1 at positions 100, 200, ... with varied genotypes (so that
/// the compressed file spans several BGZF blocks).
std::string vcf_text(int first = 1, const std::string& info = ".") {
  std::string v = "##fileformat=VCFv4.2\n##contig=<ID=c1>\n" + vcf_header({"GT"}, {"a1", "a2", "b1", "b2"}).substr(21);
  static const char* const gt[] = {"0/0", "0/1", "1/1", "./."};
  for (int k = first; k <= kRecords; ++k) {
    v += "c1\t" + std::to_string(100 * k) + "\trs" + std::to_string(k) + "\tA\tG\t" + std::to_string(k % 97) +
         "\tPASS\t" + info + "\tGT";
    for (int s = 0; s < 4; ++s) v += std::string("\t") + gt[(k * 7 + s * 3 + k / 5) % 4];
    v += "\n";
  }
  return v;
}

/// The same markers as a sync file of two pools.
std::string sync_text() {
  std::string v;
  for (int k = 1; k <= kRecords; ++k)
    v += "c1\t" + std::to_string(100 * k) + "\tA\t" + std::to_string(k % 13) + ":" + std::to_string(k % 7) +
         ":0:0:0:0\t" + std::to_string(k % 5 + 1) + ":" + std::to_string(k % 11) + ":0:0:0:0\n";
  return v;
}

struct Damage {
  const char* name;
  const char* input;    // "vcf", "bcf" or "sync"
  bool cut_half;        // cut in the middle of the file, else drop the end-of-file block
  std::string message;  // a part of the message on standard error
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class PrepDamagedInput : public ::testing::TestWithParam<Damage> {};

TEST_P(PrepDamagedInput, IsAnErrorNamingTheSameRecordWithAnyThreads) {
  const Damage& c = GetParam();
  const std::string in = c.input;
  Scratch s;
  s.write("map", kMap);
  std::string file, cmd;
  if (in == "sync") {
    file = "in.sync.gz";
    write_bgzf(s / file, sync_text(), false);
    cmd = "pool --sync " + file + " --poolsizes 20";
  } else {
    write_bgzf(s / "in.vcf.gz", vcf_text(), false);
    file = "in.vcf.gz";
    if (in == "bcf") {
      if (!have_command("bcftools")) GTEST_SKIP() << "bcftools is not installed (.ci/run installs it)";
      ASSERT_EQ(s.sh("bcftools view -Ob -o in.bcf in.vcf.gz"), 0);
      file = "in.bcf";
    }
    cmd = "counts --vcf " + file + " --popmap map";
  }
  const auto size = fs::file_size(s / file);
  fs::resize_file(s / file, c.cut_half ? size / 2 : size - 28);  // 28: BGZF's end-of-file block

  std::set<std::string> messages;
  for (const char* threads : {"0", "1", "1", "1", "1", "2", "4"}) {
    std::string err;
    EXPECT_EQ(s.sh(prep_bin() + " " + cmd + " --out o --threads " + threads, nullptr, &err), 1)
        << "--threads " << threads << "\n" << err;
    const std::size_t at = err.find("korvane-prep: error:");
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) messages.insert(err.substr(at));
    EXPECT_FALSE(fs::exists(s / "o.log") || fs::exists(s / "o.geno")) << "output left by --threads " << threads;
  }
  std::string all;
  for (const auto& m : messages) all += m;
  ASSERT_EQ(messages.size(), 1u) << "the message depends on the threads or the run:\n" << all;
  EXPECT_NE(messages.begin()->find(c.message), std::string::npos) << *messages.begin();
}

const std::string kLast = "c1:" + std::to_string(100 * kRecords);

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepDamagedInput,
    ::testing::Values(
        Damage{"vcf_cut_in_a_block", "vcf", true, "in.vcf.gz: the data break off after the record c1:"},
        Damage{"vcf_without_end_block", "vcf", false,
               "in.vcf.gz: the data end after the record " + kLast + " without BGZF's end-of-file block"},
        Damage{"bcf_cut_in_a_block", "bcf", true, "in.bcf: the data break off after the record c1:"},
        Damage{"sync_cut_in_a_block", "sync", true, "in.sync.gz: the data break off after the record c1:"},
        Damage{"sync_without_end_block", "sync", false,
               "in.sync.gz: the data end after the record " + kLast + " without BGZF's end-of-file block"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrepIndex, AnIndexOfAnotherFileIsNamed) {
  // The index of a file that lacks the first records (and whose others moved), put next
  // to the whole file: its regions would lead nowhere or to the wrong records.
  Scratch s;
  s.write("map", kMap);
  write_bgzf(s / "other.vcf.gz", vcf_text(301, "PAD=XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"), true);
  write_bgzf(s / "in.vcf.gz", vcf_text(), false);
  fs::copy_file(s / "other.vcf.gz.tbi", s / "in.vcf.gz.tbi");
  const std::string cmd = prep_bin() + " counts --vcf in.vcf.gz --popmap map --out o -r c1:20000-30000";
  std::string err;
  EXPECT_EQ(s.sh(cmd, nullptr, &err), 1) << err;
  EXPECT_NE(err.find("the index in.vcf.gz.tbi does not fit in.vcf.gz: it does not lead to the file's first record "
                     "c1:100"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(s / "o.geno"));
  // Rebuilt, the index gives the 101 records of the region.
  fs::remove(s / "in.vcf.gz.tbi");
  ASSERT_EQ(tbx_index_build((s / "in.vcf.gz").c_str(), 0, &tbx_conf_vcf), 0);
  ASSERT_EQ(s.sh(cmd, nullptr, &err), 0) << err;
  EXPECT_NE(err.find("records read 101\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvane::test
