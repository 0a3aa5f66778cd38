// Run modes, option checks and the opening reports of the run log, as golden files: for
// each case the screen up to the start of the analysis and the run log up to the pilot
// runs (tests/golden/<case>/stdout.txt and korvane.log).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.hpp"

using korvane::test::log_before_pilot;
using korvane::test::matches_golden;
using korvane::test::run_korvane;
using korvane::test::screen_before_analysis;

namespace {

// Three populations, four markers.
const std::map<std::string, std::string> kFiles = {
    {"g.txt", "10 2 0 0 7 5\n3 3 4 4 5 5\n8 0 1 9 2 2\n0 6 5 1 3 3\n"},
    {"o.txt", "1 0.5 0.2\n0.5 1 0.3\n0.2 0.3 1\n"},
    {"e.txt", "1.0 2.0 4.0\n-1 0.5 3\n"},
    {"sd.txt", "-1 0 0.5\n0.1 0.2 0.3\n"},
    {"sd1.txt", "-1 0 0.5\n"},
    {"c.txt", "1 -1 0\n1 1 -1\n"},
    {"p.txt", "20 30 25\n"},
    {"r.txt", "3 4\n0 0\n5 5\n1 0\n"},
    // Likelihoods: five individuals in three populations, three markers.
    {"l.txt",
     "1 1 2 2 3\n0,30,255 12,0,40 255,60,0 0,0,0 5,0,5\n0,0,0 0,10,20 5,0,5 30,0,30 0,1,2\n"
     "255,0,255 0,0,0 1,2,3 3,2,1 0,0,0\n"},
};

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  bool short_run;  // add short run lengths (every case but the defaults)
};

const ModeCase kCases[] = {
    {"default", {"-gfile", "g.txt"}, false},
    {"fixed_pi_prior", {"-gfile", "g.txt", "-setpibetapar", "-betapiprior", "2,3.5", "-uppibetaparslc"}, true},
    {"nicholson", {"-gfile", "g.txt", "-nicholsonprior", "-d0cj", "0.1", "-uppibetaparslc"}, true},
    // -nicholsonprior and -rho are not even read with a given Omega.
    {"given_omega", {"-gfile", "g.txt", "-omegafile", "o.txt", "-nicholsonprior", "-rho", "abc"}, true},
    {"is_contrast",
     {"-gfile", "g.txt", "-efile", "e.txt", "-contrastfile", "c.txt", "-nbetagrid", "11", "-minbeta", "-0.5",
      "-maxbeta", "0.5", "-scalecov"},
     true},
    {"is_nicholson", {"-gfile", "g.txt", "-efile", "e.txt", "-nicholsonprior", "-setpibetapar"}, true},
    {"mcmc_normal_prior",
     {"-gfile", "g.txt", "-efile", "e.txt", "-covmcmc", "-omegafile", "o.txt", "-tauB0", "4", "-esttaubeta"},
     true},
    {"mcmc_contrast_predcov",
     {"-gfile", "g.txt", "-efile", "e.txt", "-covmcmc", "-omegafile", "o.txt", "-contrastfile", "c.txt", "-efilesd",
      "sd.txt"},
     true},
    {"aux_no_ising",
     {"-gfile", "g.txt", "-efile", "e.txt", "-auxmodel", "-covmcmc", "-omegafile", "o.txt", "-isingbeta", "0.00009",
      "-auxPbetaprior", "0.5:1.5"},
     true},
    {"aux_ising_predcov",
     {"-gfile", "g.txt", "-efile", "e.txt", "-auxmodel", "-omegafile", "o.txt", "-isingbeta", "-0.5", "-efilesd",
      "sd.txt", "-covpriormean", "1", "-covpriorsd", "2", "-nocovscaling"},
     true},
    {"poolseq_root",
     {"-gfile", "g.txt", "-poolsizefile", "p.txt", "-rootgfile", "r.txt", "-rootpoolsize", "20", "-d0yij", "2"},
     true},
    {"indseq", {"-indseq", "-gfile", "l.txt", "-d0pij", "0.1"}, true},
    {"upalphaalt", {"-gfile", "g.txt", "-upalphaalt", "-seed", "7", "-printintmat", "-accinf", "0.3"}, true},
    // Refusals: the run ends with status 1 after the message.
    {"refuse_indseq_poolseq", {"-indseq", "-gfile", "l.txt", "-poolsizefile", "p.txt"}, true},
    {"refuse_covmcmc_no_efile", {"-gfile", "g.txt", "-covmcmc", "-omegafile", "nosuch.txt"}, true},
    {"refuse_aux_no_omega", {"-gfile", "g.txt", "-auxmodel", "-efile", "e.txt"}, true},
    {"refuse_both_no_efile", {"-gfile", "g.txt", "-covmcmc", "-auxmodel", "-omegafile", "o.txt"}, true},
    {"refuse_predcov_is", {"-gfile", "g.txt", "-efile", "e.txt", "-efilesd", "sd.txt"}, true},
    {"refuse_sd_lines",
     {"-gfile", "g.txt", "-efile", "e.txt", "-covmcmc", "-omegafile", "o.txt", "-efilesd", "sd1.txt"},
     true},
    {"refuse_pair", {"-gfile", "g.txt", "-betapiprior", "1.0"}, true},
    {"refuse_pair_two_delimiters", {"-gfile", "g.txt", "-auxPbetaprior", "1.0,:2.0"}, true},
};

}  // namespace

TEST(Modes, OpeningReportsAndRefusals) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.short_run)
      for (const char* a : {"-npilot", "1", "-pilotlength", "10", "-burnin", "10", "-nval", "5", "-thin", "1"})
        args.emplace_back(a);
    const auto r = run_korvane(args, kFiles);
    EXPECT_EQ(r.status, std::string_view(c.name).starts_with("refuse_") ? 1 : 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(matches_golden(std::string("modes/") + c.name, "stdout.txt", screen_before_analysis(r.out)));
    EXPECT_TRUE(matches_golden(std::string("modes/") + c.name, "korvane.log", log_before_pilot(r.file("korvane.log"))));
  }
}

// The streams of a multi-thread run and an output prefix do not change the reports.
TEST(Modes, ThreadsAndPrefixLeaveTheReportsAlone) {
  std::vector<std::string> base = {"-gfile", "g.txt", "-npilot", "1", "-pilotlength", "10",
                                   "-burnin", "10",   "-nval",   "5", "-thin",        "1"};
  auto one = run_korvane(base, kFiles);
  base.insert(base.end(), {"-nthreads", "3", "-outprefix", "x"});
  auto three = run_korvane(base, kFiles);
  EXPECT_EQ(three.status, 0);
  std::string a = log_before_pilot(one.file("korvane.log")), b = log_before_pilot(three.file("x_korvane.log"));
  // Only the command line differs.
  const auto cut = [](const std::string& s) { return s.substr(s.find('\n', s.find('\n') + 1)); };
  EXPECT_EQ(cut(a), cut(b));
}
