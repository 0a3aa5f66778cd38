// Whole runs as golden files: for each configuration a short one-thread run with a fixed
// seed on the tiny data set of tests/golden/runs/inputs/ (5 populations x 20 markers,
// a missing count and a missing root count among them; likelihoods of 4 populations x
// 12 markers), and every file it writes, its run log and its screen output compared byte
// for byte with tests/golden/runs/<case>/. Only the clock readings (running times,
// remaining-time estimates) are masked. Besides: the derived columns of the tables agree
// with the columns they are computed from, the same run twice gives the same files, and
// two-thread runs write the same files with the same shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/simd.hpp"
#include "support/run_program.hpp"
#include "support/tables.hpp"

namespace fs = std::filesystem;
using korvane::test::mask_times;
using korvane::test::matches_golden;
using korvane::test::run_korvane;
using korvane::test::RunResult;

namespace {


struct RunCase {
  const char* name;
  std::vector<std::string> args;
};

const std::vector<std::string> kShort = {"-npilot", "2", "-pilotlength", "50", "-burnin", "50",
                                         "-nval",   "20", "-thin",       "2"};

const std::vector<RunCase>& cases() {
  static const std::vector<RunCase> c = {
      // A burn-in of 200 sweeps draws its progress bar; every other phase is too short for one.
      {"default",
       {"-gfile", "geno.txt", "-npilot", "2", "-pilotlength", "50", "-burnin", "200", "-nval", "20", "-thin", "2"}},
      {"upalphaalt", {"-gfile", "geno.txt", "-upalphaalt"}},
      {"nicholson", {"-gfile", "geno.txt", "-nicholsonprior"}},
      {"nicholson_upalphaalt", {"-gfile", "geno.txt", "-nicholsonprior", "-upalphaalt"}},
      {"omegafile", {"-gfile", "geno.txt", "-omegafile", "omega.txt"}},
      {"setpibetapar", {"-gfile", "geno.txt", "-setpibetapar", "-betapiprior", "0.7,0.7"}},
      {"pibeta_slice", {"-gfile", "geno.txt", "-uppibetaparslc"}},
      {"omega_samples", {"-gfile", "geno.txt", "-print_omega_samples", "-printintmat"}},
      {"is_contrast", {"-gfile", "geno.txt", "-efile", "cov.txt", "-contrastfile", "contrast.txt"}},
      {"pool_root",
       {"-gfile", "reads.txt", "-poolsizefile", "pool.txt", "-rootgfile", "root.txt", "-rootpoolsize", "30"}},
      {"indseq", {"-indseq", "-gfile", "pl.txt"}},
      {"covmcmc", {"-gfile", "geno.txt", "-efile", "cov.txt", "-covmcmc", "-omegafile", "omega.txt"}},
      {"covmcmc_tau",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-covmcmc", "-omegafile", "omega.txt", "-tauB0", "1",
        "-esttaubeta"}},
      {"aux", {"-gfile", "geno.txt", "-efile", "cov.txt", "-auxmodel", "-omegafile", "omega.txt"}},
      {"aux_ising",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-auxmodel", "-omegafile", "omega.txt", "-isingbeta", "0.5"}},
      // Two burn-ins: the first estimates the prior precisions.
      {"aux_tau",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-auxmodel", "-omegafile", "omega.txt", "-esttaubeta"}},
      {"predcov",
       {"-gfile", "geno.txt", "-efile", "cov.txt", "-efilesd", "covsd.txt", "-covmcmc", "-omegafile", "omega.txt"}},
  };
  return c;
}

std::vector<std::string> full_args(const RunCase& c, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = c.args;
  if (std::find(a.begin(), a.end(), "-burnin") == a.end()) a.insert(a.end(), kShort.begin(), kShort.end());
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// ---- Reading the tables back -------------------------------------------------------------

using korvane::test::Row;
using korvane::test::rows_of;

// Regularised lower incomplete gamma function P(a, x): series below a + 1, continued
// fraction above.
double gamma_p(double a, double x) {
  if (x <= 0) return 0;
  const double lead = std::exp(a * std::log(x) - x - std::lgamma(a));
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 1000 && std::fabs(term) > 1e-17 * std::fabs(sum); ++n) {
      term *= x / (a + n);
      sum += term;
    }
    return lead * sum;
  }
  double b = x + 1 - a, c = 1e300, d = 1 / b, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = b + an / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return 1 - lead * h;
}

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// -log10 of the two-sided p-value of M/SD under a standard normal, with |M/SD| limited to 8.1.
double two_sided_score(double m, double sd) {
  const double z = std::clamp(m / sd, -8.1, 8.1);
  return -std::log10(1 - 2 * std::fabs(0.5 - normal_cdf(z)));
}

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Checks that the columns each table derives from others (calibrated XtX and its p-value,
// contrasts, Bayes factors, scores, DIC, the mean Omega) agree with what they are computed
// from, to the precision the tables are printed with.
void check_derived_columns(const RunResult& r, const std::map<std::string, std::string>& inputs) {
  const bool pool = r.has("summary_yij_pij.out");
  const auto pij = rows_of(r.file(pool ? "summary_yij_pij.out" : "summary_pij.out"));
  const auto xtx = rows_of(r.file("summary_pi_xtx.out"));
  ASSERT_FALSE(xtx.empty());
  const int nsnp = static_cast<int>(xtx.size());
  const int npop = static_cast<int>(pij.size()) / nsnp;
  ASSERT_EQ(static_cast<int>(pij.size()), npop * nsnp);
  const int mstd = pool ? 6 : 4;  // column of M_Pstd

  // Calibrated standardised frequencies, marker by marker.
  double mu = 0;
  for (const auto& row : pij) mu += row[mstd];
  mu /= npop * nsnp;
  double ss = 0;
  for (const auto& row : pij) ss += (row[mstd] - mu) * (row[mstd] - mu);
  const double s = std::sqrt(ss / (npop * nsnp - 1));
  std::vector<double> d(pij.size());
  for (std::size_t k = 0; k < pij.size(); ++k) {
    ASSERT_EQ(pij[k][0], static_cast<double>(k % npop + 1));
    ASSERT_EQ(pij[k][1], static_cast<double>(k / npop + 1));
    d[k] = (pij[k][mstd] - mu) / s;
    for (std::size_t c = 2; c < pij[k].size(); c += 2) EXPECT_GE(pij[k][c + 1], 0.0) << "SD column " << c + 1;
    EXPECT_GE(pij[k][pool ? 4 : 2], 0.0);
    EXPECT_LE(pij[k][pool ? 4 : 2], 1.0);
  }
  for (int i = 0; i < nsnp; ++i) {
    double x = 0;
    for (int j = 0; j < npop; ++j) x += d[i * npop + j] * d[i * npop + j];
    const auto& row = xtx[i];
    EXPECT_EQ(row[0], i + 1.0);
    EXPECT_NEAR(row[5], x, 2e-6 * (1 + x)) << "XtXst of marker " << i + 1;
    const double p = gamma_p(npop / 2.0, row[5] / 2);
    EXPECT_NEAR(row[6], -std::log10(1 - 2 * std::fabs(p - 0.5)), 2e-6) << "log10(1/pval) of marker " << i + 1;
  }

  if (r.has("summary_contrast.out")) {
    const auto w = rows_of(inputs.at("contrast.txt"), false);
    const auto con = rows_of(r.file("summary_contrast.out"));
    ASSERT_EQ(con.size(), w.size() * nsnp);
    for (std::size_t k = 0; k < con.size(); ++k) {
      const auto& cw = w[k / nsnp];
      const int i = static_cast<int>(k % nsnp);
      double c = 0, n = 0;
      for (int j = 0; j < npop; ++j) {
        c += cw[j] * d[i * npop + j];
        n += std::fabs(cw[j]);
      }
      const double c2 = c * c / n;
      EXPECT_NEAR(con[k][4], c2, 2e-6 * (1 + c2)) << "C2_std, row " << k + 1;
      EXPECT_NEAR(con[k][5], -std::log10(1 - gamma_p(0.5, con[k][4] / 2)), 2e-6) << "row " << k + 1;
    }
  }
  if (r.has("summary_betai_reg.out")) {
    for (const auto& row : rows_of(r.file("summary_betai_reg.out")))
      EXPECT_NEAR(row[9], two_sided_score(row[7], row[8]), 1e-5);
  }
  if (r.has("summary_Pdelta.out")) {
    // N = 20 retained samples; the default prior 0.02:1.98 gives prior odds 1:99.
    for (const auto& row : rows_of(r.file("summary_betai.out"))) {
      const double pip = row[4];
      const double odds = pip < 1.0 / 20 ? 0.5 / 19.5 : pip > 19.0 / 20 ? 2 * 19.5 : pip / (1 - pip);
      EXPECT_NEAR(row[5], 10 * std::log10(odds * 99), 1e-6);
      EXPECT_NEAR(std::remainder(pip * 20, 1.0), 0.0, 1e-6);  // a PIP is a share of the 20 samples
    }
  } else if (r.has("summary_betai.out")) {
    const bool kld = r.file("summary_betai.out").find("KLD") != std::string::npos;
    const auto tau = r.has("summary_tau.out") ? rows_of(r.file("summary_tau.out")) : std::vector<Row>{};
    for (const auto& row : rows_of(r.file("summary_betai.out"))) {
      EXPECT_NEAR(row.back(), two_sided_score(row[2], row[3]), 1e-5);
      if (kld) {
        const double t = tau.at(static_cast<std::size_t>(row[0]) - 1)[1], v = t * row[3] * row[3];
        EXPECT_NEAR(row[4], 0.5 * (v - std::log(v) + t * row[2] * row[2] - 1), 1e-4 * (1 + row[4]));
      }
    }
  }
  if (r.has("DIC.out")) {
    const auto dic = rows_of(r.file("DIC.out"));
    ASSERT_EQ(dic.size(), 1u);
    EXPECT_NEAR(dic[0][2], dic[0][0] + dic[0][1], 0.0151);  // DIC = 2 pD + D^ = bar(D) + pD
  }
  if (r.has("mat_omega.out")) {
    const auto mat = rows_of(r.file("mat_omega.out"), false);
    const auto lda = rows_of(r.file("summary_lda_omega.out"));
    ASSERT_EQ(static_cast<int>(mat.size()), npop);
    if (lda.size() == mat.size())  // diagonal Omega: one line per population
      for (int j = 0; j < npop; ++j) EXPECT_NEAR(lda[j][1], mat[j][j], 6e-7);
    else
      for (const auto& row : lda) {
        const auto i = static_cast<std::size_t>(row[0]) - 1, j = static_cast<std::size_t>(row[1]) - 1;
        EXPECT_NEAR(row[4], mat[i][j], 6e-7);
        EXPECT_NEAR(row[4], mat[j][i], 6e-7);
      }
    if (r.has("omegasamples.out")) {
      const auto samples = rows_of(r.file("omegasamples.out"), false);
      ASSERT_EQ(static_cast<int>(samples.size()), 20 * npop);
      for (int i = 0; i < npop; ++i)
        for (int j = 0; j < npop; ++j) {
          double m = 0;
          for (int n = 0; n < 20; ++n) m += samples[n * npop + i][j];
          EXPECT_NEAR(m / 20, mat[i][j], 2e-6);
        }
    }
  }
}

// Every run of the table, made once per test program.
const std::map<std::string, RunResult>& golden_runs() {
  static const auto runs = [] {
    std::map<std::string, RunResult> m;
    const auto in = korvane::test::golden_inputs();
    for (const auto& c : cases()) m[c.name] = run_korvane(full_args(c), in);
    return m;
  }();
  return runs;
}

// The files of a run as (name -> text) with the clock readings of the log masked, plus
// the masked screen output as "stdout.txt".
std::map<std::string, std::string> masked_outputs(const RunResult& r) {
  std::map<std::string, std::string> m;
  for (const auto& [name, text] : r.files) m[name] = name.ends_with("korvane.log") ? mask_times(text) : text;
  m["stdout.txt"] = mask_times(r.out);
  return m;
}

// The text of a file with every number (or field of asterisks, or NaN) replaced by '#', runs of
// blanks collapsed into one and the command line dropped: what must not change between a
// one-thread and a two-thread run.
std::string shape_of(const std::string& text, bool is_log) {
  std::string t = text;
  if (is_log) {
    const auto a = t.find('\n'), b = t.find('\n', a + 1);
    t.erase(a + 1, b - a);
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (std::size_t k = 0; k < t.size();) {
    const char c = t[k];
    if (digit(c) || (c == '-' && k + 1 < t.size() && digit(t[k + 1]))) {
      ++k;
      while (k < t.size() && (digit(t[k]) || t[k] == '.')) ++k;
      out += '#';
    } else if (c == '*') {
      while (k < t.size() && t[k] == '*') ++k;
      out += '#';
    } else if (t.compare(k, 8, "Infinity") == 0 || t.compare(k, 9, "-Infinity") == 0) {
      // A covariate's eBPmc is infinite where every retained effect has one sign; with two
      // threads the short chain may reach that at another marker.
      k += c == '-' ? 9 : 8;
      out += '#';
    } else if (t.compare(k, 3, "NaN") == 0) {
      // An SD over retained samples that happen to be all equal rounds to the square root
      // of a tiny negative number; with two threads that may happen in another place.
      k += 3;
      out += '#';
    } else if (c == ' ') {
      while (k < t.size() && t[k] == ' ') ++k;
      out += ' ';
    } else {
      out += c;
      ++k;
    }
  }
  return out;
}

}  // namespace

TEST(GoldenRuns, EveryFileOfEveryConfiguration) {
  const bool updating = std::getenv("KORVANE_UPDATE_GOLDEN") && std::string(std::getenv("KORVANE_UPDATE_GOLDEN")) == "1";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto& r = golden_runs().at(c.name);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string dir = std::string("runs/") + c.name;
    const auto files = masked_outputs(r);
    for (const auto& [name, text] : files) EXPECT_TRUE(matches_golden(dir, name, text));
    if (updating) continue;
    // No golden file is left without its output.
    for (const auto& e : fs::directory_iterator(fs::path(KORVANE_SOURCE_DIR) / "tests" / "golden" / dir))
      EXPECT_TRUE(files.count(e.path().filename().string())) << e.path() << " was not written by the run";
  }
}

TEST(GoldenRuns, DerivedColumnsAgreeWithTheirSources) {
  const auto in = korvane::test::golden_inputs();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    check_derived_columns(golden_runs().at(c.name), in);
  }
}

TEST(GoldenRuns, TheSameRunTwiceGivesTheSameFiles) {
  const auto in = korvane::test::golden_inputs();
  for (const char* name : {"default", "upalphaalt", "is_contrast", "pool_root", "indseq", "aux_ising"}) {
    SCOPED_TRACE(name);
    const auto& c = *std::find_if(cases().begin(), cases().end(), [&](const RunCase& k) { return k.name == std::string(name); });
    const auto again = run_korvane(full_args(c), in);
    EXPECT_EQ(masked_outputs(again), masked_outputs(golden_runs().at(name)));
  }
}

// The exact path gives the same numbers at every vector level: each configuration run
// with the level forced through KORVANE_SIMD writes the golden files byte for byte.
// Levels this processor lacks are skipped, saying so.
TEST(GoldenRuns, EveryVectorLevelWritesTheGoldenFiles) {
  using korvane::base::SimdLevel;
  const auto in = korvane::test::golden_inputs();
  for (const SimdLevel level : {SimdLevel::scalar, SimdLevel::avx2, SimdLevel::avx512}) {
    const std::string name = korvane::base::simd_level_name(level);
    if (static_cast<int>(level) > static_cast<int>(korvane::base::simd_cpu_level())) {
      std::printf("GoldenRuns: this processor has no %s; that level is not tested\n", name.c_str());
      continue;
    }
    korvane::test::RunOptions opt;
    opt.env["KORVANE_SIMD"] = name;
    for (const auto& c : cases()) {
      SCOPED_TRACE(name + " " + c.name);
      const auto r = run_korvane(full_args(c), in, opt);
      EXPECT_EQ(masked_outputs(r), masked_outputs(golden_runs().at(c.name)));
    }
  }
}

// With -vectormath a one-thread run is still a deterministic function of the seed on a
// given processor, at each vector level.
TEST(GoldenRuns, VectorMathRunsRepeatOnOneProcessor) {
  const auto in = korvane::test::golden_inputs();
  for (const char* name : {"default", "is_contrast", "pool_root"}) {
    const auto& c = *std::find_if(cases().begin(), cases().end(), [&](const RunCase& k) { return k.name == std::string(name); });
    for (const char* level : {"avx2", "avx512"}) {
      SCOPED_TRACE(std::string(level) + " " + name);
      korvane::test::RunOptions opt;
      opt.env["KORVANE_SIMD"] = level;
      const auto a = run_korvane(full_args(c, {"-vectormath"}), in, opt);
      const auto b = run_korvane(full_args(c, {"-vectormath"}), in, opt);
      EXPECT_EQ(a.status, 0) << a.out;
      EXPECT_EQ(masked_outputs(a), masked_outputs(b));
    }
  }
}

// The plain x86-64 level has no vector functions: there -vectormath takes the exact path
// and writes the golden tables (the run log, which shows the command line, aside).
TEST(GoldenRuns, VectorMathAtTheScalarLevelWritesTheGoldenTables) {
  const auto in = korvane::test::golden_inputs();
  korvane::test::RunOptions opt;
  opt.env["KORVANE_SIMD"] = "scalar";
  for (const char* name : {"default", "is_contrast", "pool_root", "indseq", "covmcmc", "aux"}) {
    SCOPED_TRACE(name);
    const auto& c = *std::find_if(cases().begin(), cases().end(), [&](const RunCase& k) { return k.name == std::string(name); });
    const auto r = run_korvane(full_args(c, {"-vectormath"}), in, opt);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& [file, text] : golden_runs().at(name).files) {
      if (file.ends_with("korvane.log")) continue;
      SCOPED_TRACE(file);
      ASSERT_TRUE(r.has(file));
      EXPECT_EQ(r.files.at(file), text);
    }
  }
}

// Markers go to the threads dynamically, so a two-thread run draws differently; it must
// still write the same files with the same lines, headers and layouts.
TEST(GoldenRuns, TwoThreadsWriteTheSameShapes) {
  const auto in = korvane::test::golden_inputs();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto two = run_korvane(full_args(c, {"-nthreads", "2"}), in);
    EXPECT_EQ(two.status, 0);
    const auto& one = golden_runs().at(c.name);
    ASSERT_EQ(two.files.size(), one.files.size());
    for (const auto& [name, text] : one.files) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(two.has(name));
      const std::string& other = two.files.at(name);
      EXPECT_EQ(count_lines(other), count_lines(text));
      EXPECT_EQ(shape_of(other, name == "korvane.log"), shape_of(text, name == "korvane.log"));
    }
  }
}
