// korvane-prep refuses bad input with a message naming the file and the line or record,
// a nonzero status, and no output file left behind.

#include <gtest/gtest.h>

#include "prep/prep_support.hpp"

namespace korvane::test {
namespace {

// Two samples for each of two populations, in the order that the genotype columns of kRow follow.
// GT is the one FORMAT field declared here, which the no_ad and no_pl_or_gl cases depend on.
const std::string kGt = vcf_header({"GT"}, {"a1", "a2", "b1", "b2"});
const std::string kMap = "a1 A\na2 A\nb1 B\nb2 B\n";
// A record from REF to the last sample, so a test picks the chromosome and position by writing
// CHROM, POS and ID in front. The ALT allele is on 1 + 0 + 2 + 0 = 3 of the 8 allele copies, a
// frequency of 0.375, which is why nothing_left can empty kSorted with --min-maf 0.5.
const std::string kRow = "\tA\tG\t.\t.\t.\tGT\t0/1\t0/0\t1/1\t0/0\n";
// Valid order: positions rise within a chromosome, and the records of one chromosome stand
// together. chromosome_split_when_chunking breaks the second rule by appending a c1 record after
// c2.
const std::string kSorted = kGt + "c1\t10\t." + kRow + "c1\t20\t." + kRow + "c2\t5\t." + kRow;

// One run that must be refused. A case makes an input missing by leaving it out of files:
// missing_vcf supplies the map alone.
struct Refusal {
  // Also becomes the name of the test, so it must be unique within the suite and made of letters,
  // digits and underscores, or GoogleTest will not register it.
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;
  // Matched as a substring, so other lines may stand around it and a case can pin down as much or
  // as little of the wording as it needs.
  std::string message;  // a part of the message on standard error
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Carries the parameter type and no state. The parameterized runs register as Cases/PrepRefusals,
// so the plain TESTs named PrepRefusals further down form a suite of their own.
class PrepRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(PrepRefusals, EndWithAMessageAndNoOutput) {
  const Refusal& c = GetParam();
  const auto r = run_prep(c.args, c.files);
  EXPECT_NE(r.status, 0);
  // Tells a deliberate refusal from a crash, which would end the run by a signal.
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr:\n" << r.err;
  // Any entry fails the test, so this relies on r.files leaving out the inputs that were handed
  // in.
  for (const auto& [name, text] : r.files) ADD_FAILURE() << "left behind: " << name;
}

// A complete counts command to which a case adds its own options at the end. The input names are
// fixed, so a case must supply its files as in.vcf and map.
std::vector<std::string> counts(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"counts", "--vcf", "in.vcf", "--popmap", "map", "--out", "o"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The default argument holds the pool size. Passing extra replaces it instead of adding to it, so
// a caller with options of its own must name --poolsizes again, as in sync({"--poolsizes", "0"}).
std::vector<std::string> sync(std::vector<std::string> extra = {"--poolsizes", "10"}) {
  std::vector<std::string> a = {"pool", "--sync", "in.sync", "--out", "o"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepRefusals,
    ::testing::Values(
        Refusal{"map_matches_no_sample", counts(), {{"in.vcf", kSorted}, {"map", "x1 A\nx2 B\n"}},
                "no sample of in.vcf is in the population map map"},
        Refusal{"named_population_without_sample", counts({"--pops", "A,Z"}),
                {{"in.vcf", kSorted}, {"map", kMap + "z1 Z\n"}}, "population Z (named by --pops) has no sample"},
        Refusal{"one_population", counts(), {{"in.vcf", kSorted}, {"map", "a1 A\na2 A\n"}},
                "korvane needs at least 2 populations"},
        Refusal{"map_with_three_columns", counts(), {{"in.vcf", kSorted}, {"map", "a1 A\nb1 B extra\n"}},
                "map line 2: expected two columns"},
        Refusal{"sample_twice_in_map", counts(), {{"in.vcf", kSorted}, {"map", "a1 A\nb1 B\na1 B\n"}},
                "map line 3: sample a1 is given population B, but population A on line 1"},
        Refusal{"no_gt", counts(), {{"in.vcf", vcf_header({"PL"}, {"a1", "b1"}) + "c1\t1\t.\tA\tG\t.\t.\t.\tPL\t0,1,2\t0,1,2\n"}, {"map", kMap}},
                "in.vcf has no FORMAT GT in its header"},
        Refusal{"no_ad", {"pool", "--vcf", "in.vcf", "--poolsizes", "10", "--out", "o"}, {{"in.vcf", kSorted}},
                "in.vcf has no FORMAT AD in its header"},
        Refusal{"no_pl_or_gl", {"likelihoods", "--vcf", "in.vcf", "--popmap", "map", "--out", "o"},
                {{"in.vcf", kSorted}, {"map", kMap}}, "in.vcf has neither FORMAT PL nor GL"},
        Refusal{"missing_vcf", counts(), {{"map", kMap}}, "cannot open in.vcf: no such file"},
        Refusal{"not_a_vcf", counts(), {{"in.vcf", "hello\n"}, {"map", kMap}}, "in.vcf"},
        Refusal{"malformed_record", counts(), {{"in.vcf", kGt + "c1\t10\t." + kRow + "c1\t20\t.\tA\tG\t.\t.\t.\tGT\t0/x\t0/0\t0/0\t0/0\n"}, {"map", kMap}},
                "in.vcf: unreadable record after c1:10"},
        Refusal{"allele_beyond_alt", counts(), {{"in.vcf", kGt + "c1\t10\t.\tA\tG\t.\t.\t.\tGT\t0/2\t0/0\t1/1\t0/0\n"}, {"map", kMap}},
                "in.vcf at c1:10, sample a1: GT names allele 2"},
        Refusal{"unsorted_positions_when_chunking", counts({"--chunk", "1"}),
                {{"in.vcf", kGt + "c1\t10\t." + kRow + "c1\t20\t." + kRow + "c1\t5\t." + kRow}, {"map", kMap}},
                "in.vcf: records out of order at c1:5, after c1:20"},
        Refusal{"chromosome_split_when_chunking", counts({"--chunk", "2"}),
                {{"in.vcf", kSorted + "c1\t30\t." + kRow}, {"map", kMap}},
                "in.vcf: records out of order at c1:30: chromosome c1 comes again after c2"},
        Refusal{"nothing_left", counts({"--min-maf", "0.5"}), {{"in.vcf", kSorted}, {"map", kMap}},
                "no marker is left after filtering in.vcf"},
        Refusal{"sync_field_count", sync(), {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\nc\t2\tA\t1:2:0:0:0:0\n"}},
                "in.sync line 2: 1 pools where line 1 has 2"},
        Refusal{"sync_not_a_number", sync(), {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:x:0:0:0:0\n"}},
                "in.sync line 1: pool 2: '3:x:0:0:0:0' is not six counts"},
        Refusal{"sync_five_counts", sync(), {{"in.sync", "c\t1\tA\t1:2:0:0:0\t3:1:0:0:0:0\n"}},
                "in.sync line 1: pool 1: '1:2:0:0:0' is not six counts"},
        Refusal{"sync_position", sync(), {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\nc\tp7\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n"}},
                "in.sync line 2: position 'p7' is not a whole number"},
        Refusal{"pool_size_zero", sync({"--poolsizes", "0"}), {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n"}},
                "pool size 0 is below 1"},
        Refusal{"pool_size_file_below_one", sync({"--poolsizes", "ps"}),
                {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n"}, {"ps", "10 -2\n"}}, "ps: pool size 2 is below 1"},
        Refusal{"pool_size_beyond_korvane", sync({"--poolsizes", "99999999999999"}),
                {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n"}},
                "pool size 99999999999999 is too large: korvane takes pool sizes up to 100000"},
        Refusal{"pool_size_file_beyond_korvane", sync({"--poolsizes", "ps"}),
                {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n"}, {"ps", "10 100001\n"}},
                "ps: pool size 2 (100001) is too large: korvane takes pool sizes up to 100000"},
        Refusal{"pool_size_count", sync({"--poolsizes", "ps"}),
                {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\n"}, {"ps", "10 10 10\n"}}, "ps holds 3 pool sizes for 2 pools"},
        Refusal{"unknown_option", counts({"--maf", "0.1"}), {}, "unknown option '--maf'"},
        Refusal{"bad_region", counts({"-r", "c1:9-3"}), {{"in.vcf", kSorted}, {"map", kMap}},
                "malformed region 'c1:9-3': its end is before its start"},
        Refusal{"region_with_letters", counts({"-r", "c1:1x"}), {{"in.vcf", kSorted}, {"map", kMap}},
                "malformed region 'c1:1x'"},
        Refusal{"region_from_zero", counts({"-r", "c1:0-5"}), {{"in.vcf", kSorted}, {"map", kMap}},
                "malformed region 'c1:0-5'"},
        // korvane takes counts whose pair sums to at most 2^31 - 1.
        Refusal{"sync_depth_beyond_korvane", sync(),
                {{"in.sync", "c\t1\tA\t1:2:0:0:0:0\t3:1:0:0:0:0\nc\t2\tA\t1:2:0:0:0:0\t2000000000:0:200000000:0:0:0\n"}},
                "in.sync line 2 (c:2): pool 2: depths sum to 2200000000, beyond 2147483647"},
        Refusal{"out_ends_with_slash", {"counts", "--vcf", "in.vcf", "--popmap", "map", "--out", "res/"},
                {{"in.vcf", kSorted}, {"map", kMap}}, "--out res/ is a directory; --out wants a prefix of file names"},
        Refusal{"out_is_a_directory", {"counts", "--vcf", "in.vcf", "--popmap", "map", "--out", "."},
                {{"in.vcf", kSorted}, {"map", kMap}}, "--out . is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records htslib reads without an error although they are malformed, or whose FORMAT
// values it changes (a number beyond 32 bits becomes missing): each is refused, naming
// the record, by the reader in file order and by the worker threads alike.
struct RecordRefusal {
  // Used as the test name too, under the same rules as Refusal::name.
  const char* name;
  const char* command;  // counts, pool or likelihoods
  std::string record;   // the second record of the file (the first is c1:10, sound)
  std::string message;  // a part of the message on standard error
};

void PrintTo(const RecordRefusal& c, std::ostream* os) { *os << c.name; }

class PrepRecordRefusals : public ::testing::TestWithParam<RecordRefusal> {};

// Builds a file with one bad record in second place, runs the case's command on it without and
// with worker threads, and requires the same message both times.
TEST_P(PrepRecordRefusals, NameTheRecordWithAnyThreads) {
  const RecordRefusal& c = GetParam();
  const std::string cmd = c.command;
  // pool takes --poolsizes and the other two commands take --popmap. The map file is written in
  // either case, but the pool command line does not refer to it.
  const bool pool = cmd == "pool";
  // All three fields are declared, so a refusal comes from the record and not from a header that
  // lacks the field. Nine fixed columns and four samples make the 13 columns named in the
  // messages.
  const std::string head = vcf_header({"GT", "AD", "PL"}, {"a1", "a2", "b1", "b2"});
  const std::string good = "c1\t10\t.\tA\tG\t.\t.\t.\tGT:AD:PL\t0/1:3,4:9,0,9\t0/0:5,0:0,9,90\t1/1:0,6:90,9,0\t0/1:2,2:9,0,9\n";
  std::string vcf = head + good + c.record + "\n";
  // Position 5 of the sound record is the tab after its POS, so substr(5) keeps all but "c1", a
  // tab and "10". The loop adds 198 sound records, which gives the worker threads work beyond the
  // bad one.
  for (int pos = 30; pos <= 2000; pos += 10) vcf += "c1\t" + std::to_string(pos) + good.substr(5);
  std::string first_err;
  for (const char* threads : {"0", "3"}) {
    std::vector<std::string> args = {cmd, "--vcf", "in.vcf", "--out", "o", "--threads", threads};
    if (pool) args.insert(args.end(), {"--poolsizes", "20"});
    else args.insert(args.end(), {"--popmap", "map"});
    const auto r = run_prep(args, {{"in.vcf", vcf}, {"map", kMap}});
    // Stricter than the nonzero status asked for above: these refusals must end with exactly 1.
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "--threads " << threads << ", stderr:\n" << r.err;
    for (const auto& [name, text] : r.files) ADD_FAILURE() << "left behind: " << name;
    // Drops whatever precedes the program's own message, such as warnings from htslib, before the
    // runs are compared. The prefix must be present: if find returns npos, substr throws
    // std::out_of_range and the test fails.
    const std::string ours = r.err.substr(r.err.find("korvane-prep:"));
    // The first pass stores its message, so the comparison below only bites on the second pass,
    // with 3 threads.
    if (first_err.empty()) first_err = ours;
    EXPECT_EQ(ours, first_err) << "the message depends on --threads";
  }
}

// REF to FORMAT with a tab at both ends, to go between the ID and the sample values. A sample then
// reads GT:AD:PL, so in 0/1:38:0,0,0 the single AD value is 38.
const std::string kFormat = "\tA\tG\t.\t.\t.\tGT:AD:PL\t";

// The command matches the field at fault: pool for AD, likelihoods for PL, and counts for the
// shape of the line. surplus_sample_columns has 9 + 5 = 14 columns. A line without a usable
// chromosome and position, as in garbage_line and empty_chrom, is located by the record before it
// alone. In ad_depth_beyond_korvane each depth is within 2147483647 and just their sum,
// 4000000000, is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepRecordRefusals,
    ::testing::Values(
        RecordRefusal{"no_sample_columns", "counts", "c1\t20\t.\tA\tG\t.\t.\t.",
                      "in.vcf: malformed record c1:20 (after c1:10): 8 columns where the header gives 13"},
        RecordRefusal{"cut_after_alt", "counts", "c1\t20\t.\tA\tG",
                      "in.vcf: malformed record c1:20 (after c1:10): 5 columns where the header gives 13"},
        RecordRefusal{"garbage_line", "counts", "garbage-line-without-tabs",
                      "in.vcf: malformed record (after c1:10): 1 column where the header gives 13"},
        RecordRefusal{"surplus_sample_columns", "counts",
                      "c1\t20\t." + kFormat + "0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf: malformed record c1:20 (after c1:10): 14 columns where the header gives 13"},
        RecordRefusal{"qual_not_a_number", "counts",
                      "c1\t20\t.\tA\tG\tabc\t.\t.\tGT\t0/1\t0/1\t0/1\t0/1",
                      "in.vcf: malformed record c1:20 (after c1:10): its QUAL 'abc' is not a number"},
        RecordRefusal{"empty_chrom", "counts", "\t20\t." + kFormat + "0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf: malformed record (after c1:10): its CHROM is empty"},
        RecordRefusal{"ad_beyond_32_bits", "pool", "c1\t20\t." + kFormat + "0/1:3000000000,10:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf at c1:20, sample a1: AD '3000000000,10' holds a number beyond 2147483647"},
        RecordRefusal{"ad_one_value", "pool", "c1\t20\t." + kFormat + "0/1:38:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf at c1:20, sample a1: AD has 1 value; a site with one ALT allele has 2"},
        RecordRefusal{"ad_third_value", "pool", "c1\t20\t." + kFormat + "0/1:1,1:0,0,0\t0/1:1,1,7:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf at c1:20, sample a2: AD has 3 values; a site with one ALT allele has 2"},
        RecordRefusal{"ad_negative", "pool", "c1\t20\t." + kFormat + "0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,-1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf at c1:20, sample b1: AD is negative"},
        RecordRefusal{"ad_depth_beyond_korvane", "pool", "c1\t20\t." + kFormat + "0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:2000000000,2000000000:0,0,0",
                      "in.vcf at c1:20, sample b2: AD depths sum to 4000000000, beyond 2147483647"},
        RecordRefusal{"pl_beyond_32_bits", "likelihoods", "c1\t20\t." + kFormat + "0/0:1,1:0,3000000000,30\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf at c1:20, sample a1: PL '0,3000000000,30' holds a number beyond 2147483647"},
        RecordRefusal{"pl_negative", "likelihoods", "c1\t20\t." + kFormat + "0/0:1,1:0,0,0\t0/0:1,1:-20,0,30\t0/1:1,1:0,0,0\t0/1:1,1:0,0,0",
                      "in.vcf at c1:20, sample a2: PL is negative"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refusals above: both commands must accept this file, so the check for
// numbers beyond 32 bits must tell a written "." from a value that htslib turned into a missing
// one.
TEST(PrepRecordRefusals, WrittenMissingValuesStayMissing) {
  // "." for AD and PL, whole or per value, is a missing value, not one beyond 32 bits.
  const std::string vcf = vcf_header({"AD", "PL"}, {"a1", "a2", "b1", "b2"}) +
                          "c1\t10\t.\tA\tG\t.\t.\t.\tAD:PL\t.:.\t.,.:.,.,.\t3,4:9,0,9\t5,1:0,9,90\n"
                          "c1\t20\t.\tA\tG\t.\t.\t.\tAD:PL\t2,.:5,.,0\t.,.:.,.,.\t3,4:9,0,9\t5,1:0,9,90\n";
  const auto p = run_prep({"pool", "--vcf", "in.vcf", "--poolsizes", "20", "--out", "o"}, {{"in.vcf", vcf}});
  ASSERT_EQ(p.status, 0) << p.err;
  // Two columns per sample, REF depth then ALT depth. A missing depth counts as 0 while its
  // written neighbour is kept: "2,." of a1 in the second record gives 2 0.
  EXPECT_EQ(p.file("o.geno"), "0 0 0 0 3 4 5 1\n2 0 0 0 3 4 5 1\n");
  const auto l = run_prep({"likelihoods", "--vcf", "in.vcf", "--popmap", "map", "--out", "o"}, {{"in.vcf", vcf}, {"map", kMap}});
  ASSERT_EQ(l.status, 0) << l.err;
  // The first line gives the population number of each sample, 1 for A and 2 for B. Unlike AD, a
  // PL with one missing value is dropped whole: "5,.,0" becomes 0,0,0, which favours no genotype.
  EXPECT_EQ(l.file("o.genolike"), "1 1 2 2\n0,0,0 0,0,0 9,0,9 0,9,90\n0,0,0 0,0,0 9,0,9 0,9,90\n");
}

TEST(PrepRefusals, AFileSizeLimitGivesAMessageNotASignal) {
  // As under `ulimit -f`: without a handler, SIGXFSZ would end the program silently.
  Scratch s;
  std::string vcf = kGt;
  // Rows for 4000 markers outgrow the 8 blocks that ulimit allows below, so the write has to fail
  // partway.
  for (int pos = 1; pos <= 4000; ++pos) vcf += "c1\t" + std::to_string(pos) + "\t." + kRow;
  s.write("in.vcf", vcf);
  s.write("map", kMap);
  std::string err;
  // The limit is set in the shell after the inputs are written, so it binds the program alone. A
  // shell reports death by a signal as a status above 128, so a status of 1 shows that the program
  // ended by itself.
  const int status = s.sh("ulimit -f 8 && " + prep_bin() + " counts --vcf in.vcf --popmap map --out o", nullptr, &err);
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("cannot write o."), std::string::npos) << err;
  // The system's text for EFBIG, which write gives once SIGXFSZ no longer ends the process.
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  // This lists the whole scratch directory, inputs included, so the two input files are excepted
  // by name.
  for (const auto& e : fs::directory_iterator(s.dir()))
    EXPECT_TRUE(e.path().filename() == "in.vcf" || e.path().filename() == "map") << "left behind: " << e.path();
}

TEST(PrepRefusals, AFailedWriteLeavesNoOutputThatLooksComplete) {
  std::string vcf = kGt;
  for (int pos = 1; pos <= 400; ++pos) vcf += "c1\t" + std::to_string(pos) + "\t." + kRow;
  // run_korvane is pointed at the korvane-prep binary here, because the size limit is passed
  // through RunOptions.
  RunOptions o;
  o.argv0 = "korvane-prep";
  o.program = KORVANE_PREP_BIN;
  o.file_size_limit = 4096;  // the marker table outgrows it
  const auto r = run_korvane(counts(), {{"in.vcf", vcf}, {"map", kMap}}, o);
  EXPECT_NE(r.status, 0);
  // The output is written under a name ending in .part, so an interrupted run cannot be taken for
  // a finished one. The loop below requires that the .part file is gone as well.
  EXPECT_NE(r.err.find("cannot write o.markers.tsv.part"), std::string::npos) << r.err;
  for (const auto& [name, text] : r.files) ADD_FAILURE() << "left behind: " << name;
}

TEST(PrepHelp, EachCommandDescribesItsOptions) {
  for (const char* cmd : {"counts", "pool", "likelihoods"}) {
    // No input or output is named, so --help must be answered before required options are checked.
    const auto r = run_prep({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("korvane-prep ") + cmd), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--chunk N"), std::string::npos);
  }
  // The sync allele rule is stated.
  EXPECT_NE(run_prep({"pool", "--help"}).out.find("ties broken in the order A, T, C, G"), std::string::npos);
}

}  // namespace
}  // namespace korvane::test
