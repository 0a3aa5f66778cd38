// Checkpoints: a run stopped after any sweep (by SIGTERM: a real one from outside, or one
// the program sends itself at a given sweep through a test hook) and resumed, as often as
// needed, writes the very tables of the run never stopped: the golden tables of
// tests/golden/runs/<case>/, in every mode, stopped in the pilot runs, the burn-in(s) and
// the sampling, at the ends of phases and in their middles. A SIGKILL in the middle of a
// checkpoint's write leaves the previous checkpoint whole. A checkpoint of another run,
// a damaged, truncated or foreign file is refused with its reason.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/state.hpp"
#include "output/accumulate.hpp"
#include "support/run_program.hpp"
#include "support/synthetic.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvane::test::mask_times;
using korvane::test::read_text_file;
using korvane::test::run_korvane;
using korvane::test::RunOptions;
using korvane::test::RunResult;
using korvane::test::source_file;
using korvane::test::TempDir;

namespace {

constexpr int kStopped = 75;


// Cases of the golden runs (tests/golden/runs/<name>/ holds the tables of the run never
// stopped), with their chain lengths.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int npilot = 2, pilotlength = 50, burnin = 50, nval = 20, thin = 2;
  bool two_burnins = false;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"default", {"-gfile", "geno.txt"}, 2, 50, 200},
      {"nicholson", {"-gfile", "geno.txt", "-nicholsonprior"}},
      {"nicholson_upalphaalt", {"-gfile", "geno.txt", "-nicholsonprior", "-upalphaalt"}},
      {"omegafile", {"-gfile", "geno.txt", "-omegafile", "omega.txt"}},
      {"pibeta_slice", {"-gfile", "geno.txt", "-uppibetaparslc"}},
      {"omega_samples", {"-gfile", "geno.txt", "-print_omega_samples", "-printintmat"}},
      {"is_contrast", {"-gfile", "geno.txt", "-efile", "cov.txt", "-contrastfile", "contrast.txt"}},
      {"pool_root",
       {"-gfile", "reads.txt", "-poolsizefile", "pool.txt", "-rootgfile", "root.txt", "-rootpoolsize", "30"}},
      {"indseq", {"-indseq", "-gfile", "pl.txt"}},
      {"covmcmc_tau",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-covmcmc", "-omegafile", "omega.txt", "-tauB0", "1",
        "-esttaubeta"}},
      {"aux_ising",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-auxmodel", "-omegafile", "omega.txt", "-isingbeta", "0.5"}},
      {"aux_tau",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-auxmodel", "-omegafile", "omega.txt", "-esttaubeta"},
       2, 50, 50, 20, 2, true},
      {"predcov",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-efilesd", "covsd.txt", "-covmcmc", "-omegafile", "omega.txt"}},
  };
  return c;
}

std::vector<std::string> args_of(const Case& c, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = c.args;
  for (const auto& [o, v] : std::vector<std::pair<const char*, int>>{
           {"-npilot", c.npilot}, {"-pilotlength", c.pilotlength}, {"-burnin", c.burnin}, {"-nval", c.nval},
           {"-thin", c.thin}}) {
    a.emplace_back(o);
    a.push_back(std::to_string(v));
  }
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The sweeps after which the run is stopped: in the first pilot run, at the end of the
// last one, in the (first) burn-in, at the end of the first of two burn-ins and in the
// second, at the end of the burn-in, in the middle of a sample, and after the last sweep
// of the sampling (before the last sample is added up).
std::vector<int> stops_of(const Case& c) {
  const int p = c.npilot * c.pilotlength, b = c.burnin * (c.two_burnins ? 2 : 1), s = c.nval * c.thin;
  std::vector<int> v = {37, p, p + 30};
  if (c.two_burnins) v.insert(v.end(), {p + c.burnin, p + c.burnin + 20});
  v.insert(v.end(), {p + b, p + b + 21, p + b + s});
  return v;
}

// A run in `dir` (the inputs already there) that stops by SIGTERM after sweep `stop_at`
// (none when 0), resuming from the checkpoint when `resume`.
RunResult run_in(const std::string& dir, std::vector<std::string> args, int stop_at, bool resume,
                 std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions opt;
  opt.dir = dir;
  if (stop_at > 0) env["KORVANE_CHECKPOINT_TEST_STOP_AT"] = std::to_string(stop_at);
  opt.env = std::move(env);
  args.insert(args.end(), {"-checkpoint", "ck"});
  if (resume) args.insert(args.end(), {"-resume", "ck"});
  return run_korvane(args, {}, opt);
}

// The run log without its command line (line 2) and without the lines a resumed run
// adds, clock readings masked.
std::string comparable_log(const std::string& log) {
  std::istringstream in(mask_times(log));
  std::string line, out;
  for (int n = 1; std::getline(in, line); ++n)
    if (n != 2 && !line.starts_with("Resumed from the checkpoint ")) out += line + "\n";
  return out;
}

// Every table of the golden run, byte for byte, and the run log but for the added lines.
void expect_golden_tables(const std::string& name, const std::string& dir) {
  const fs::path golden = fs::path(KORVANE_SOURCE_DIR) / "tests" / "golden" / "runs" / name;
  for (const auto& e : fs::directory_iterator(golden)) {
    const std::string f = e.path().filename().string();
    if (f == "stdout.txt") continue;
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(fs::path(dir) / f)) << f << " was not written";
    const std::string got = read_text_file(fs::path(dir) / f), want = read_text_file(e.path());
    if (f == "korvane.log")
      EXPECT_EQ(comparable_log(got), comparable_log(want));
    else
      EXPECT_TRUE(got == want) << f << " differs from the run never stopped";
  }
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

class CheckpointModes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CheckpointModes, StoppedInEveryPhaseAndResumedGivesTheTablesOfARunNeverStopped) {
  const auto inputs = korvane::test::golden_inputs();
  const Case& c = cases()[GetParam()];
  const TempDir tmp("ckpt");
  for (const auto& [n, text] : inputs) tmp.file(n, text);
  const std::string dir = tmp.dir().string();
  const auto stops = stops_of(c);
  bool resume = false;
  for (int stop : stops) {
    const auto r = run_in(dir, args_of(c), stop, resume);
    ASSERT_EQ(r.status, kStopped) << "stop at " << stop << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("Stopped by SIGTERM after sweep " + std::to_string(stop) + " of "), std::string::npos)
        << r.out;
    for (const auto& [f, text] : r.files) EXPECT_FALSE(f.ends_with(".out")) << f << " written by a stopped run";
    resume = true;
  }
  const auto last = run_in(dir, args_of(c), 0, true);
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  expect_golden_tables(c.name, dir);
  // The log says each time where the run went on.
  const std::string log = read_text_file(fs::path(dir) / "korvane.log");
  EXPECT_EQ(count_of(log, "\nResumed from the checkpoint ck written after sweep "), static_cast<int>(stops.size()));
  EXPECT_NE(log.find("Resumed from the checkpoint ck written after sweep 37 of "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CheckpointModes, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// A checkpoint written at the widest vector level goes on at the plain x86-64 level (as
// when a run moves to another node) and gives the tables of a run never stopped: every
// level's exact path holds the same chain.
TEST(Checkpoint, ResumedAtAnotherVectorLevelGivesTheSameTables) {
  const auto inputs = korvane::test::golden_inputs();
  for (const Case& c : cases()) {
    if (std::string(c.name) != "default" && std::string(c.name) != "pool_root") continue;
    SCOPED_TRACE(c.name);
    const TempDir tmp("ckpt");
    for (const auto& [n, text] : inputs) tmp.file(n, text);
    const std::string dir = tmp.dir().string();
    const int stop = c.npilot * c.pilotlength + c.burnin * (c.two_burnins ? 2 : 1) + 21;
    ASSERT_EQ(run_in(dir, args_of(c), stop, false, {{"KORVANE_SIMD", "avx512"}}).status, kStopped);
    const auto last = run_in(dir, args_of(c), 0, true, {{"KORVANE_SIMD", "scalar"}});
    ASSERT_EQ(last.status, 0) << last.out << last.err;
    expect_golden_tables(c.name, dir);
  }
}

// With two threads the chain goes on as well as the threads' scheduling allows: the run
// completes with every table.
TEST(Checkpoint, TwoThreadsGoOnToo) {
  const auto inputs = korvane::test::golden_inputs();
  const Case& c = cases().front();
  const TempDir tmp("ckpt");
  for (const auto& [n, text] : inputs) tmp.file(n, text);
  const std::string dir = tmp.dir().string();
  ASSERT_EQ(run_in(dir, args_of(c, {"-nthreads", "2"}), 130, false).status, kStopped);
  ASSERT_EQ(run_in(dir, args_of(c, {"-nthreads", "2"}), 0, true).status, 0);
  for (const char* t : {"summary_pi_xtx.out", "summary_pij.out", "mat_omega.out", "DIC.out"})
    EXPECT_TRUE(fs::exists(fs::path(dir) / t)) << t;
}

// After a stop in the sampling phase, checkpoints after every sweep; the process dies
// (SIGKILL) in the middle of writing the third: the file holds the second whole, and the
// run goes on from there.
TEST(Checkpoint, AKillDuringTheWriteLeavesThePreviousCheckpointWhole) {
  const auto inputs = korvane::test::golden_inputs();
  for (const char* name : {"default", "omega_samples"}) {
    SCOPED_TRACE(name);
    const Case& c = *std::find_if(cases().begin(), cases().end(), [&](const Case& k) { return k.name == std::string(name); });
    const TempDir tmp("ckpt");
    for (const auto& [n, text] : inputs) tmp.file(n, text);
    const std::string dir = tmp.dir().string();
    const int stop = c.npilot * c.pilotlength + c.burnin + 8;  // in the sampling phase
    ASSERT_EQ(run_in(dir, args_of(c), stop, false).status, kStopped);
    const auto killed = run_in(dir, args_of(c, {"-checkpointevery", "0"}), 0, true,
                               {{"KORVANE_CHECKPOINT_TEST_KILL_AT", std::to_string(stop + 3)}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
    const auto r = run_in(dir, args_of(c), 0, true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Resuming the run saved in ck after sweep " + std::to_string(stop + 2) + " of "),
              std::string::npos)
        << r.out;
    expect_golden_tables(c.name, dir);
  }
}

// A real SIGTERM from outside, at whatever sweep it falls, on a run long enough to be
// caught in the middle: the resumed run ends with the tables of the run never stopped.
TEST(Checkpoint, ASigtermFromOutsideStopsTheRunToGoOnLater) {
  const auto d = korvane::test::synthetic_counts(8, 1000, 11);
  std::string geno;
  for (int i = 0; i < 1000; ++i) {
    for (int j = 0; j < 8; ++j) {
      const std::size_t k = static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * 8;
      geno += std::to_string(d.counts.y_obs[k]) + " " + std::to_string(d.counts.n_obs[k] - d.counts.y_obs[k]) +
              (j == 7 ? "\n" : " ");
    }
  }
  // Long enough (about a second) that the first signal, at 300 ms, comes in the middle of
  // the run: with a shorter chain the sweeps had grown fast enough to end it first, and the
  // test skipped itself.
  const std::vector<std::string> args = {"-gfile", "g.txt", "-npilot", "2", "-pilotlength", "300",
                                         "-burnin", "6000", "-nval",   "200", "-thin",       "3"};
  const TempDir tmp("ckpt");
  tmp.file("g.txt", geno);
  const std::string dir = tmp.dir().string();
  std::vector<std::string> with_prefix = args;
  with_prefix.insert(with_prefix.end(), {"-outprefix", "whole"});
  RunOptions in_dir;
  in_dir.dir = dir;
  ASSERT_EQ(run_korvane(with_prefix, {}, in_dir).status, 0);

  RunOptions term = in_dir;
  std::vector<std::string> ck = args;
  ck.insert(ck.end(), {"-checkpoint", "ck"});
  // A signal that comes before the handler is in place (a slow start under a sanitizer,
  // or the restart that sets the threads' wait policy) ends the run the default way,
  // leaving nothing behind: then try again a little later.
  RunResult stopped;
  for (term.term_after_ms = 300; term.term_after_ms <= 4800; term.term_after_ms *= 2) {
    stopped = run_korvane(ck, {}, term);
    if (stopped.signal != SIGTERM) break;
    EXPECT_FALSE(fs::exists(fs::path(dir) / "ck")) << "a run killed before its handler left a checkpoint";
  }
  if (stopped.status == 0) GTEST_SKIP() << "the run ended before the signal came";
  ASSERT_EQ(stopped.status, kStopped) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("Stopped by SIGTERM after sweep "), std::string::npos);
  ck.insert(ck.end(), {"-resume", "ck"});
  ASSERT_EQ(run_korvane(ck, {}, in_dir).status, 0);
  for (const char* t : {"summary_pi_xtx.out", "summary_pij.out", "summary_lda_omega.out", "mat_omega.out",
                        "summary_beta_params.out", "DIC.out"})
    EXPECT_TRUE(read_text_file(fs::path(dir) / t) == read_text_file(fs::path(dir) / (std::string("whole_") + t)))
        << t;
}

TEST(Checkpoint, ResumingFromAnotherRunOrABadFileIsRefused) {
  const auto inputs = korvane::test::golden_inputs();
  const Case& c = cases().front();
  const TempDir tmp("ckpt");
  for (const auto& [n, text] : inputs) tmp.file(n, text);
  const std::string dir = tmp.dir().string();
  ASSERT_EQ(run_in(dir, args_of(c), 130, false).status, kStopped);
  const std::string good = read_text_file(fs::path(dir) / "ck");
  ASSERT_GT(good.size(), 2000u);
  const std::string head = "ERROR: Cannot resume from the checkpoint file ck: ";

  struct Refusal {
    const char* name;
    std::vector<std::string> extra;  // options added to the case's
    std::string ck;                  // the checkpoint file's contents
    std::map<std::string, std::string> changed_inputs;
    std::vector<std::string> message;  // lines expected on the screen
  };
  std::string version = good, header = good, body = good;
  version[8] = 2;  // the format number follows the 8-byte mark
  header[60] = static_cast<char>(header[60] ^ 1);
  body[body.size() - 100] = static_cast<char>(body[body.size() - 100] ^ 1);
  std::string geno = inputs.at("geno.txt");
  geno[0] = geno[0] == '1' ? '2' : '1';
  const Refusal refusals[] = {
      {"other option", {"-seed", "7"}, good, {},
       {head + "it was written with other options or inputs:", "  -seed: 5001 when it was written, 7 now"}},
      {"other flag and input",
       {"-nicholsonprior"}, good, {{"geno.txt", geno}},
       {head + "it was written with other options or inputs:", "  -nicholsonprior: not given when it was written, given now",
        "  -gfile: geno.txt is not the file it was written with (geno.txt)"}},
      {"input not given then", {"-efile", "cov.txt"}, good, {},
       {head + "it was written with other options or inputs:", "  -efile: not given when it was written, cov.txt now"}},
      {"other version", {}, version, {},
       {head + "it was written by another version of korvane (checkpoint format 2; this version reads format 1)"}},
      {"damaged header", {}, header, {}, {head + "it is damaged (field opt.accinf expected, opt.accing found)"}},
      {"damaged body", {}, body, {}, {head + "it is damaged (its checksum does not match its contents)"}},
      {"truncated", {}, good.substr(0, good.size() / 2), {},
       {head + "it is truncated (it ends after " + std::to_string(good.size() / 2) + " bytes)"}},
      {"cut after its mark", {}, good.substr(0, 5), {}, {head + "it is truncated (it ends after 5 bytes)"}},
      {"not a checkpoint", {}, "10 2 0 0 7 5\n", {}, {head + "it is not a checkpoint file of korvane"}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const TempDir other("ckpt");
    for (const auto& [n, text] : inputs) other.file(n, r.changed_inputs.count(n) ? r.changed_inputs.at(n) : text);
    other.file("ck", r.ck);
    RunOptions opt;
    opt.dir = other.dir().string();
    auto args = args_of(c, r.extra);
    args.insert(args.end(), {"-resume", "ck"});
    const auto run = run_korvane(args, {}, opt);
    EXPECT_EQ(run.status, 1);
    std::string want;
    for (const auto& l : r.message) want += l + "\n";
    EXPECT_TRUE(run.out.ends_with(want)) << run.out;
    for (const auto& [f, text] : run.files) EXPECT_FALSE(f.ends_with(".out")) << f;
  }

  // A negative interval; a checkpoint file that does not exist (a failure of the platform).
  RunOptions opt;
  opt.dir = dir;
  auto neg = run_korvane(args_of(c, {"-checkpoint", "x", "-checkpointevery", "-1"}), {}, opt);
  EXPECT_EQ(neg.status, 1);
  EXPECT_TRUE(neg.out.ends_with("ERROR: The time between two checkpoints (-checkpointevery) must not be negative (-1.0 given)\n"))
      << neg.out;
  auto missing = run_korvane(args_of(c, {"-resume", "nosuch"}), {}, opt);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("nosuch"), std::string::npos);
}

// The Omega samples written before the stop must still be there, as they were.
TEST(Checkpoint, TheOmegaSamplesOfTheStoppedRunMustBeThere) {
  const auto inputs = korvane::test::golden_inputs();
  const Case& c = *std::find_if(cases().begin(), cases().end(), [](const Case& k) { return k.name == std::string("omega_samples"); });
  const TempDir tmp("ckpt");
  for (const auto& [n, text] : inputs) tmp.file(n, text);
  const std::string dir = tmp.dir().string();
  ASSERT_EQ(run_in(dir, args_of(c), 171, false).status, kStopped);
  const fs::path part = fs::path(dir) / "omegasamples.out.part";
  ASSERT_TRUE(fs::exists(part));
  std::string samples = read_text_file(part);
  samples[3] = samples[3] == '1' ? '2' : '1';
  korvane::test::write_text_file(part, samples);
  const auto r = run_in(dir, args_of(c), 0, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: Cannot resume from the checkpoint file ck: omegasamples.out.part does not hold the "
                       "Omega samples written before it ("),
            std::string::npos)
      << r.out;
}

// Every member of the model state and of the accumulators is either in the checkpoint or
// known to be left out (data read again, values fixed at start-up, scratch): a new member
// changes these sizes and must be sorted into one or the other (model/checkpoint.cpp,
// output/checkpoint.cpp), then the sizes here updated.
TEST(Checkpoint, EveryMemberOfTheStateIsSortedIntoSavedOrNot) {
  EXPECT_EQ(sizeof(korvane::model::ModelState), 1904u)
      << "ModelState changed: a member that carries a value from one sweep to the next belongs in "
         "model::state_fields()";
  EXPECT_EQ(sizeof(korvane::output::Accumulators), 640u)
      << "Accumulators changed: a running moment belongs in output::accumulator_fields()";
}
