// Whole-program behaviour of the entry: help page, banner, run log, command line,
// option kinds, thread count and platform failures.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"

using korvane::test::log_before_pilot;
using korvane::test::matches_golden;
using korvane::test::run_korvane;
using korvane::test::RunOptions;

namespace {

const std::string kBanner = "Korvane Version 2.41\nReading and checking input data\n";
const std::string kLogHead = "Running Korvane Version 2.41 with the following command line:\n";
const std::string kGeno = "10 2 0 0 7 5\n3 3 4 4 5 5\n8 0 1 9 2 2\n0 6 5 1 3 3\n";

// A short run: enough to get past start-up in little time once the sampler runs.
std::vector<std::string> short_run(std::vector<std::string> args) {
  for (const char* a : {"-npilot", "1", "-pilotlength", "10", "-burnin", "10", "-nval", "5", "-thin", "1"})
    args.emplace_back(a);
  return args;
}

}  // namespace

TEST(Program, HelpPageAndNoLog) {
  const auto r = run_korvane({"-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(matches_golden("help", "stdout.txt", r.out));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.files.empty());
  // Help wins over everything else given with it, an unreadable genotype file included.
  const auto r2 = run_korvane({"-gfile", "nosuch.txt", "-help", "-nval", "3"});
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(r2.out, r.out);
}

TEST(Program, NoArgumentsAndHelpWithAValue) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-help", "yes"}}) {
    const auto r = run_korvane(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "ERROR: Please provide a genotyping file\n");
    std::string cmd = "korvane";
    for (const auto& a : args) cmd += " " + a;
    EXPECT_EQ(r.file("korvane.log"), kLogHead + cmd + "\n");
  }
}

TEST(Program, UnknownOptionEndsBeforeTheBanner) {
  const auto r = run_korvane({"-gfile", "g.txt", "-npo", "7"}, {{"g.txt", kGeno}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: Option -npo is unknwon (see -help for a list of allowed options)\n");
  EXPECT_TRUE(r.files.empty());
}

TEST(Program, OutputPrefixNamesTheRunLog) {
  RunOptions with_out;
  with_out.dirs = {"out"};
  const auto r = run_korvane(short_run({"-gfile", "g.txt", "-outprefix", "out/run1"}), {{"g.txt", kGeno}}, with_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.has("out/run1_korvane.log"));
  EXPECT_FALSE(r.has("korvane.log"));
  EXPECT_NE(r.out.find("See the log file for details about the run: out/run1_korvane.log\n"), std::string::npos);
  // A prefix naming a directory that does not exist: the run log cannot be created.
  const auto bad = run_korvane({"-gfile", "g.txt", "-outprefix", "nodir/run1"}, {{"g.txt", kGeno}});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("nodir/run1_korvane.log"), std::string::npos) << bad.err;
}

TEST(Program, CommandLineLimit) {
  // "korvane" and one blank take 8 characters: the rest is one argument.
  const std::string ok_arg(1022 - 8, 'x'), long_arg(1023 - 8, 'x');
  const auto ok = run_korvane({ok_arg});
  EXPECT_EQ(ok.status, 1);  // accepted, then refused for the missing genotype file
  EXPECT_EQ(ok.out, kBanner + "ERROR: Please provide a genotyping file\n");
  EXPECT_EQ(ok.file("korvane.log"), kLogHead + "korvane " + ok_arg + "\n");

  const auto refused = run_korvane({long_arg});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kBanner +
                             "ERROR: The command line was >1022 characters long\n"
                             "Cannot guarantee it was properly parsed. Please reduce it (e.g., using symbolic link "
                             "to the filenames)\n");
  EXPECT_EQ(refused.file("korvane.log"), kLogHead);

  // The program name counts as typed.
  RunOptions typed;
  typed.argv0 = "./korvane";
  const auto longer_name = run_korvane({ok_arg}, {}, typed);
  EXPECT_EQ(longer_name.file("korvane.log"), kLogHead);
}

TEST(Program, ThreadCountBelowOneIsRefused) {
  for (const char* n : {"0", "-2"}) {
    const auto r = run_korvane({"-gfile", "g.txt", "-nthreads", n}, {{"g.txt", kGeno}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "ERROR: The number of threads (-nthreads) must be at least 1 (" + n + " given)\n");
  }
}

// Idle worker threads spin briefly, then sleep, unless the user chose how they wait: the
// runtime, asked to show its settings, shows the program's choice in effect (the last of
// its reports, made after the program restarted itself with it) or the user's own.
TEST(Program, IdleThreadsSpinBrieflyUnlessTheUserChoosesHowTheyWait) {
  struct Case {
    std::optional<std::string> policy, spincount;
    std::string shown;  // the runtime's spin count in effect
  } cases[] = {
      {std::nullopt, std::nullopt, "3000"},
      {"passive", std::nullopt, "0"},
      {"active", std::nullopt, "30000000000"},
      {std::nullopt, "1234", "1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy.value_or("-") + " " + c.spincount.value_or("-"));
    RunOptions opt;
    opt.env = {{"OMP_DISPLAY_ENV", "verbose"}, {"OMP_WAIT_POLICY", c.policy}, {"GOMP_SPINCOUNT", c.spincount},
               {"KMP_BLOCKTIME", std::nullopt}};
    const auto r = run_korvane({"-help"}, {}, opt);
    EXPECT_EQ(r.status, 0);
    const std::string key = "GOMP_SPINCOUNT = '";
    const auto at = r.err.rfind(key);
    if (at == std::string::npos) GTEST_SKIP() << "the OpenMP runtime does not show GOMP_SPINCOUNT";
    EXPECT_EQ(r.err.substr(at + key.size(), r.err.find('\'', at + key.size()) - at - key.size()), c.shown);
  }
}

TEST(Program, MissingInputFileIsAPlatformFailure) {
  const auto r = run_korvane({"-gfile", "nosuch.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_NE(r.err.find("nosuch.txt"), std::string::npos) << r.err;
  // The header and the command line were flushed before the failure.
  EXPECT_EQ(r.file("korvane.log"), kLogHead + "korvane -gfile nosuch.txt\n");
}

TEST(Program, AFailedWriteLeavesNoTableThatLooksComplete) {
  // Writes beyond the file size limit fail as on a full disk. The tables finished before
  // the failing one are whole; the failing one and those after it do not exist.
  const std::map<std::string, std::string> in = {
      {"geno.txt", korvane::test::source_file("tests/golden/runs/inputs/geno.txt")}};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    unsigned long limit;
    const char* failing;
    std::vector<std::string> whole, absent;
  } cases[] = {
      {"summary of the frequencies (6.6 kB)", {}, 6144, "summary_pij.out",
       {"summary_lda_omega.out", "mat_omega.out"}, {"summary_pij.out", "summary_pi_xtx.out", "DIC.out"}},
      {"sampled Omega matrices (13 kB)", {"-print_omega_samples"}, 8192, "omegasamples.out", {},
       {"omegasamples.out", "summary_lda_omega.out", "summary_pij.out", "summary_pi_xtx.out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-gfile", "geno.txt", "-npilot", "1", "-pilotlength", "10", "-burnin", "10",
                                     "-nval", "40", "-thin", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto full = run_korvane(args, in);
    ASSERT_EQ(full.status, 0);
    RunOptions opt;
    opt.file_size_limit = c.limit;
    const auto r = run_korvane(args, in, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("ERROR: cannot write file ") + c.failing + ": File too large\n");
    for (const auto& name : c.whole) EXPECT_EQ(r.file(name), full.file(name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(r.has(name)) << name;
    for (const auto& [name, text] : r.files) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

TEST(Program, OptionKinds) {
  // A flag with a value stays off, -npop is accepted and ignored, an integer option
  // without a value reads as 0 after the conversion message.
  const auto r = run_korvane(short_run({"-gfile", "g.txt", "-covmcmc", "yes", "-npop", "7", "-seed"}),
                             {{"g.txt", kGeno}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(korvane::test::screen_before_analysis(r.out),
            kBanner +
                "*string_to_real* - cannot produce number from this string\n"
                "\n"
                "Reading and checking analysis parameters\n");
  const std::string log = log_before_pilot(r.file("korvane.log"));
  EXPECT_NE(log.find(" -> Basic Mode (no covariate):\n"), std::string::npos);
  EXPECT_NE(log.find(" R.N.G. seed                            =       0\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("See the log file for details about the run: korvane.log\n")) << r.out;
}
