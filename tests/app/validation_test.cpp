// Statistical validation of whole runs on data simulated under the model (the simulator
// of tools/, 8 populations x 2000 markers, short chains): planted outliers, associations
// and contrast markers come out on top of their rankings, the calibrated XtX p-values of
// neutral markers are close to uniform, the posterior mean Omega is close to the Omega
// the data were drawn with, runs on 1 and 4 threads agree statistically, and in pool
// mode with large pools two seeds give the same posterior frequencies. On smaller
// designs (500 markers): the MCMC covariate and auxiliary-variable modes (with and
// without the Ising prior) recover planted effects and stay quiet on a null covariate,
// the prediction of hidden covariate values moves towards the truth only when markers
// carry the covariate, and the pool and individual-sequencing modes find outliers with
// calibrated p-values. The measured numbers are printed as "[ measured ]" lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/tables.hpp"

namespace fs = std::filesystem;
using korvane::test::read_text_file;
using korvane::test::RunResult;

namespace {

// The arithmetic every run of the current test uses: the exact path, or the vector
// elementary functions of -vectormath (the test's parameter).
bool g_vectormath = false;

RunResult run_path(std::vector<std::string> args, std::map<std::string, std::string> inputs) {
  if (g_vectormath) args.push_back("-vectormath");
  return korvane::test::run_korvane(std::move(args), std::move(inputs));
}

// Every test below runs once on each path.
class Validation : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_vectormath = GetParam(); }
};

using korvane::test::Row;
using korvane::test::rows_of;

// One column of a table (0-based column index).
std::vector<double> column(const std::vector<Row>& rows, std::size_t c) {
  std::vector<double> v;
  for (const auto& r : rows) v.push_back(r.at(c));
  return v;
}

// Rank (1 = largest) of every entry of `score`.
std::vector<int> ranks_desc(const std::vector<double>& score) {
  std::vector<int> order(score.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
  std::vector<int> rank(score.size());
  for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<int>(k) + 1;
  return rank;
}

// Area under the ROC curve of `score` for the markers of `pos` (1-based) against those of
// `neg`: the probability that a positive scores above a negative, ties counting half.
double auc(const std::vector<double>& score, const std::set<int>& pos, const std::set<int>& neg) {
  double s = 0;
  for (int p : pos)
    for (int q : neg) s += score[p - 1] > score[q - 1] ? 1.0 : score[p - 1] == score[q - 1] ? 0.5 : 0.0;
  return s / (static_cast<double>(pos.size()) * static_cast<double>(neg.size()));
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n, my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    sxy += (x[k] - mx) * (y[k] - my);
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// Kolmogorov-Smirnov distance of a sample from the uniform distribution on (0, 1).
double ks_uniform(std::vector<double> p) {
  std::sort(p.begin(), p.end());
  const double m = static_cast<double>(p.size());
  double d = 0;
  for (std::size_t k = 0; k < p.size(); ++k)
    d = std::max({d, std::fabs((k + 1) / m - p[k]), std::fabs(k / m - p[k])});
  return d;
}

// A simulated data set: the simulator writes into a fresh temporary directory, whose files
// are then kept as texts.
struct SimData {
  std::map<std::string, std::string> files;
  [[nodiscard]] std::vector<Row> table(const std::string& name) const { return rows_of(files.at(name), false); }
  /// Marker numbers of the first column of a truth file.
  [[nodiscard]] std::set<int> markers(const std::string& name) const {
    std::set<int> s;
    for (const auto& r : table(name)) s.insert(static_cast<int>(r[0]));
    return s;
  }
};

SimData simulate(const std::string& args) {
  SimData d;
  const korvane::test::TempDir tmp("sim");
  const std::string cmd =
      std::string("'") + KORVANE_SIMULATE_BIN + "' " + args + " -outdir '" + tmp.dir().string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& e : fs::directory_iterator(tmp.dir())) d.files[e.path().filename().string()] = read_text_file(e.path());
  return d;
}

// Eight populations and 2000 markers, 100 gene copies each; 20 outliers drawn with Omega
// multiplied by 16, 20 markers associated with covariate 1, 20 contrast markers.
const SimData& planted_design() {
  static const SimData d = simulate(
      "-npop 8 -nsnp 2000 -seed 1 -noutlier 20 -outlier_factor 16 -ncov 1 -nassoc 20 -contrast "
      "-ncontrast_markers 20");
  return d;
}

// The same size without planted markers: every marker is neutral.
const SimData& neutral_design() {
  static const SimData d = simulate("-npop 8 -nsnp 2000 -seed 2");
  return d;
}

const std::vector<std::string> kChains = {"-npilot", "5", "-pilotlength", "200", "-burnin", "1000",
                                          "-nval",   "300", "-thin",      "5"};

// IS covariate mode with the contrast, on `threads` threads.
RunResult run_planted(int threads) {
  const auto& d = planted_design();
  std::vector<std::string> args = {"-gfile", "g.txt", "-efile", "e.txt", "-contrastfile", "c.txt",
                                   "-nthreads", std::to_string(threads)};
  args.insert(args.end(), kChains.begin(), kChains.end());
  auto r = run_path(args, {{"g.txt", d.files.at("geno_counts.txt")},
                              {"e.txt", d.files.at("covariates.txt")},
                              {"c.txt", d.files.at("contrast.txt")}});
  EXPECT_EQ(r.status, 0) << r.out;
  return r;
}

void measured(const char* what, double value) { std::printf("[ measured ] %-58s %.4f\n", what, value); }

// The p-values of the calibrated XtX of the markers not in `planted`.
std::vector<double> neutral_pvalues(const std::vector<Row>& xtx, const std::set<int>& planted) {
  std::vector<double> p;
  for (const auto& r : xtx)
    if (!planted.count(static_cast<int>(r[0]))) p.push_back(std::pow(10.0, -r[6]));
  return p;
}

void expect_uniform(const std::vector<double>& p, const char* label) {
  const double below = static_cast<double>(std::count_if(p.begin(), p.end(), [](double v) { return v < 0.05; })) /
                       static_cast<double>(p.size());
  const double ks = ks_uniform(p);
  std::printf("[ measured ] %s: share of p < 0.05 = %.4f, KS distance = %.4f (%zu markers)\n", label, below, ks,
              p.size());
  EXPECT_GT(below, 0.02);
  EXPECT_LT(below, 0.09);
  // The KS distance of a uniform sample of n exceeds 1.63/sqrt(n) with probability 0.01:
  // the bound widens for the smaller designs.
  EXPECT_LT(ks, std::max(0.06, 1.8 / std::sqrt(static_cast<double>(p.size()))));
}

}  // namespace

TEST_P(Validation, PlantedSignalsRankAtTheTop) {
  const auto& d = planted_design();
  const auto r = run_planted(4);
  const auto xtx = rows_of(r.file("summary_pi_xtx.out"));
  ASSERT_EQ(xtx.size(), 2000u);
  const auto outliers = d.markers("outliers.txt");
  std::map<int, double> assoc_sign, contrast_sign;
  for (const auto& row : d.table("assoc_true.txt")) assoc_sign[static_cast<int>(row[0])] = row[1];
  for (const auto& row : d.table("contrast_true.txt")) contrast_sign[static_cast<int>(row[0])] = row[1];
  std::set<int> planted = outliers, neutral;
  for (const auto& [m, s] : assoc_sign) planted.insert(m);
  for (const auto& [m, s] : contrast_sign) planted.insert(m);
  for (int i = 1; i <= 2000; ++i)
    if (!planted.count(i)) neutral.insert(i);

  // Outliers by XtXst.
  const auto xtxst = column(xtx, 5);
  const auto xrank = ranks_desc(xtxst);
  int top2 = 0, worst = 0;
  for (int m : outliers) {
    top2 += xrank[m - 1] <= 40;
    worst = std::max(worst, xrank[m - 1]);
  }
  measured("outliers in the top 2% of XtXst (of 20)", top2);
  measured("worst rank of an outlier by XtXst", worst);
  const double xtx_auc = auc(xtxst, outliers, neutral);
  measured("AUC of XtXst, outliers against neutral markers", xtx_auc);
  EXPECT_GE(top2, 14);
  EXPECT_GT(xtx_auc, 0.98);
  expect_uniform(neutral_pvalues(xtx, planted), "planted design, neutral markers");

  // Associations by BF(dB) of the IS covariate mode.
  const auto reg = rows_of(r.file("summary_betai_reg.out"));
  ASSERT_EQ(reg.size(), 2000u);
  const auto bf = column(reg, 6);
  std::set<int> assoc;
  int sign_ok = 0, top_assoc = 0;
  const auto brank = ranks_desc(bf);
  for (const auto& [m, s] : assoc_sign) {
    assoc.insert(m);
    sign_ok += (reg[m - 1][7] > 0) == (s > 0);
    top_assoc += brank[m - 1] <= 40;
  }
  const double bf_auc = auc(bf, assoc, neutral);
  const double neutral_below =
      static_cast<double>(std::count_if(neutral.begin(), neutral.end(), [&](int m) { return bf[m - 1] < 0; })) /
      static_cast<double>(neutral.size());
  measured("AUC of BF(dB), associated against neutral markers", bf_auc);
  measured("associated markers in the top 2% of BF(dB) (of 20)", top_assoc);
  measured("associated markers with the planted sign of Beta_is (of 20)", sign_ok);
  measured("share of neutral markers with BF(dB) < 0", neutral_below);
  EXPECT_GT(bf_auc, 0.95);
  EXPECT_GE(top_assoc, 15);
  EXPECT_GE(sign_ok, 18);
  EXPECT_GT(neutral_below, 0.9);

  // Contrast markers by log10(1/pval) of the contrast.
  const auto con = rows_of(r.file("summary_contrast.out"));
  ASSERT_EQ(con.size(), 2000u);
  const auto score = column(con, 5);
  const auto crank = ranks_desc(score);
  std::set<int> cmark;
  int top_con = 0;
  for (const auto& [m, s] : contrast_sign) {
    cmark.insert(m);
    top_con += crank[m - 1] <= 40;
  }
  measured("contrast markers in the top 2% of log10(1/pval) (of 20)", top_con);
  measured("AUC of log10(1/pval), contrast against neutral markers", auc(score, cmark, neutral));
  EXPECT_GE(top_con, 16);
  EXPECT_GT(auc(score, cmark, neutral), 0.95);
}

// Omega is identified only up to the model's own estimate of the ancestral frequencies:
// an error in those adds a common component to every entry (and, through its covariance
// with the deviations, terms constant along rows or columns). The estimate is compared
// after removing the mean error over all entries, and as doubly centred matrices.
TEST_P(Validation, NeutralDesignPValuesAndOmega) {
  const auto& d = neutral_design();
  std::vector<std::string> args = {"-gfile", "g.txt", "-nthreads", "4"};
  args.insert(args.end(), kChains.begin(), kChains.end());
  const auto r = run_path(args, {{"g.txt", d.files.at("geno_counts.txt")}});
  ASSERT_EQ(r.status, 0) << r.out;
  expect_uniform(neutral_pvalues(rows_of(r.file("summary_pi_xtx.out")), {}), "neutral design, all markers");

  const auto est = rows_of(r.file("mat_omega.out"), false), truth = d.table("omega_true.txt");
  const std::size_t J = truth.size();
  ASSERT_EQ(est.size(), J);
  double diag = 0, shift = 0, raw = 0;
  for (std::size_t i = 0; i < J; ++i) {
    diag += truth[i][i] / J;
    for (std::size_t j = 0; j < J; ++j) {
      shift += (est[i][j] - truth[i][j]) / (J * J);
      raw = std::max(raw, std::fabs(est[i][j] - truth[i][j]));
    }
  }
  double shifted = 0;
  for (std::size_t i = 0; i < J; ++i)
    for (std::size_t j = 0; j < J; ++j) shifted = std::max(shifted, std::fabs(est[i][j] - truth[i][j] - shift));
  // Doubly centred error: E - row means - column means + grand mean, E = est - truth.
  std::vector<double> rmean(J, 0.0), cmean(J, 0.0);
  for (std::size_t i = 0; i < J; ++i)
    for (std::size_t j = 0; j < J; ++j) {
      rmean[i] += (est[i][j] - truth[i][j]) / J;
      cmean[j] += (est[i][j] - truth[i][j]) / J;
    }
  double centred = 0;
  for (std::size_t i = 0; i < J; ++i)
    for (std::size_t j = 0; j < J; ++j)
      centred = std::max(centred, std::fabs(est[i][j] - truth[i][j] - rmean[i] - cmean[j] + shift));
  measured("mean diagonal of the true Omega", diag);
  measured("Omega: largest raw error", raw);
  measured("Omega: common additive component (mean error)", shift);
  measured("Omega: largest error after removing it", shifted);
  measured("Omega: largest error of the doubly centred matrices", centred);
  // On four threads the chain differs from run to run: over 80 runs the shifted error
  // spread from 0.0071 to 0.0120 (mean 0.0093, diag 0.05), so 0.3 diag keeps chance
  // failures out while a wrong Omega update (errors of several times that) still fails.
  EXPECT_LT(shifted, 0.3 * diag);
  EXPECT_LT(centred, 0.2 * diag);
}

// Markers go to the threads dynamically, so runs on 1 and 4 threads are different chains
// of the same posterior: their per-marker means agree up to Monte Carlo error.
TEST_P(Validation, OneAndFourThreadsAgree) {
  const auto one = run_planted(1), four = run_planted(4);
  const auto x1 = rows_of(one.file("summary_pi_xtx.out")), x4 = rows_of(four.file("summary_pi_xtx.out"));
  ASSERT_EQ(x1.size(), x4.size());
  const double c_xtx = correlation(column(x1, 3), column(x4, 3));
  const double c_p = correlation(column(x1, 1), column(x4, 1));
  const double c_bf = correlation(column(rows_of(one.file("summary_betai_reg.out")), 6),
                                  column(rows_of(four.file("summary_betai_reg.out")), 6));
  const auto o1 = rows_of(one.file("summary_lda_omega.out")), o4 = rows_of(four.file("summary_lda_omega.out"));
  ASSERT_EQ(o1.size(), o4.size());
  double zmax = 0;
  for (std::size_t k = 0; k < o1.size(); ++k)
    zmax = std::max(zmax, std::fabs(o1[k][4] - o4[k][4]) / std::max(o1[k][5], o4[k][5]));
  measured("correlation of M_XtX, 1 vs 4 threads", c_xtx);
  measured("correlation of M_P, 1 vs 4 threads", c_p);
  measured("correlation of BF(dB), 1 vs 4 threads", c_bf);
  measured("largest |Omega difference| / posterior SD, 1 vs 4 threads", zmax);
  EXPECT_GT(c_xtx, 0.99);
  EXPECT_GT(c_p, 0.999);
  EXPECT_GT(c_bf, 0.95);
  EXPECT_LT(zmax, 3.0);
}

// ---- The other modes, on smaller designs (8 populations x 500 markers, shorter chains) ----

namespace {

// One thread: a run is then a deterministic function of its seed, so a measured figure
// is the same at every run (with two threads it moved with the scheduling of the
// threads, and a figure near its bound failed now and then).
const std::vector<std::string> kShortChains = {"-npilot", "3", "-pilotlength", "200", "-burnin", "500",
                                               "-nval",   "200", "-thin",      "3",   "-nthreads", "1"};

// 40 markers of 500 associated with covariate 1 (|beta| = 0.2), and its null twin: the
// same size with a covariate no marker depends on.
const SimData& assoc_design() {
  static const SimData d = simulate("-npop 8 -nsnp 500 -seed 5 -ncov 1 -nassoc 40 -effect 0.2");
  return d;
}
const SimData& null_cov_design() {
  static const SimData d = simulate("-npop 8 -nsnp 500 -seed 8 -ncov 1");
  return d;
}

RunResult run_mode(const SimData& d, std::vector<std::string> args, std::map<std::string, std::string> inputs) {
  args.insert(args.end(), kShortChains.begin(), kShortChains.end());
  for (auto& [name, text] : inputs)
    if (text.empty()) text = d.files.at(name);
  auto r = run_path(args, inputs);
  EXPECT_EQ(r.status, 0) << r.out;
  return r;
}

// A covariate mode run of korvane on a design: counts, covariate and the true Omega.
RunResult run_covariate_mode(const SimData& d, std::vector<std::string> mode) {
  std::vector<std::string> args = {"-gfile", "geno_counts.txt", "-efile", "covariates.txt", "-omegafile",
                                   "omega_true.txt"};
  args.insert(args.end(), mode.begin(), mode.end());
  return run_mode(d, args, {{"geno_counts.txt", ""}, {"covariates.txt", ""}, {"omega_true.txt", ""}});
}

// The planted associations of a design: marker -> sign.
std::map<int, double> planted_signs(const SimData& d) {
  std::map<int, double> m;
  for (const auto& row : d.table("assoc_true.txt")) m[static_cast<int>(row[0])] = row[1];
  return m;
}

std::set<int> all_but(int nsnp, const std::map<int, double>& planted) {
  std::set<int> s;
  for (int i = 1; i <= nsnp; ++i)
    if (!planted.count(i)) s.insert(i);
  return s;
}

std::set<int> keys(const std::map<int, double>& m) {
  std::set<int> s;
  for (const auto& [k, v] : m) s.insert(k);
  return s;
}

// Standard deviation (n - 1) of the covariate's values: the program scales covariates by
// it, so a planted effect b appears as b * sd.
double covariate_sd(const SimData& d) {
  const auto z = d.table("covariates.txt").at(0);
  const double n = static_cast<double>(z.size());
  const double m = std::accumulate(z.begin(), z.end(), 0.0) / n;
  double ss = 0;
  for (double v : z) ss += (v - m) * (v - m);
  return std::sqrt(ss / (n - 1));
}

double share_above(const std::vector<double>& v, const std::set<int>& markers, double t) {
  double c = 0;
  for (int m : markers) c += v[static_cast<std::size_t>(m - 1)] > t;
  return c / static_cast<double>(markers.size());
}

double mean_over(const std::vector<double>& v, const std::set<int>& markers) {
  double s = 0;
  for (int m : markers) s += v[static_cast<std::size_t>(m - 1)];
  return s / static_cast<double>(markers.size());
}

}  // namespace

TEST_P(Validation, McmcCovariateModeRecoversPlantedEffects) {
  const auto& d = assoc_design();
  const auto signs = planted_signs(d);
  const auto neutral = all_but(500, signs);
  const auto rows = rows_of(run_covariate_mode(d, {"-covmcmc"}).file("summary_betai.out"));
  ASSERT_EQ(rows.size(), 500u);
  const auto beta = column(rows, 2), ebp = column(rows, 6);
  int sign_ok = 0;
  double signed_beta = 0;
  for (const auto& [m, s] : signs) {
    sign_ok += (beta[m - 1] > 0) == (s > 0);
    signed_beta += (s > 0 ? 1 : -1) * beta[m - 1] / static_cast<double>(signs.size());
  }
  const double planted = 0.2 * covariate_sd(d);
  measured("covmcmc: AUC of eBPmc, associated against neutral", auc(ebp, keys(signs), neutral));
  measured("covmcmc: associated markers with the planted sign (of 40)", sign_ok);
  measured("covmcmc: mean signed M_Beta of associated markers", signed_beta);
  measured("covmcmc: planted effect on the scaled covariate", planted);
  measured("covmcmc: mean M_Beta of neutral markers", mean_over(beta, neutral));
  EXPECT_GT(auc(ebp, keys(signs), neutral), 0.95);
  EXPECT_GE(sign_ok, 37);
  EXPECT_NEAR(signed_beta, planted, 0.25 * planted);
  EXPECT_NEAR(mean_over(beta, neutral), 0.0, 0.01);

  // Null: eBPmc is a posterior tail probability; without associations about 5% of the
  // markers fall below 0.05 (eBPmc above 1.3).
  const auto null_rows = rows_of(run_covariate_mode(null_cov_design(), {"-covmcmc"}).file("summary_betai.out"));
  ASSERT_EQ(null_rows.size(), 500u);
  const double null_share = share_above(column(null_rows, 6), all_but(500, {}), 1.3);
  measured("covmcmc null: share of markers with eBPmc > 1.3", null_share);
  EXPECT_GT(null_share, 0.01);
  EXPECT_LT(null_share, 0.1);
}

TEST_P(Validation, AuxiliaryModeFindsPlantedEffects) {
  // With and without the Ising prior along the marker order (planted markers are not
  // neighbours, so a mild positive coupling must not hide them).
  for (const char* ising : {"0", "0.5"}) {
    SCOPED_TRACE(std::string("isingbeta ") + ising);
    const auto& d = assoc_design();
    const auto signs = planted_signs(d);
    const auto neutral = all_but(500, signs);
    const auto r = run_covariate_mode(d, {"-auxmodel", "-isingbeta", ising});
    const auto rows = rows_of(r.file("summary_betai.out"));
    ASSERT_EQ(rows.size(), 500u);
    const auto pip = column(rows, 4), bf = column(rows, 5);
    const double P = rows_of(r.file("summary_Pdelta.out")).at(0).at(1);
    std::printf("[ measured ] aux (isingbeta %s): AUC of BF %.4f, mean PIP planted %.4f, neutral %.4f, M_P %.4f\n",
                ising, auc(bf, keys(signs), neutral), mean_over(pip, keys(signs)), mean_over(pip, neutral), P);
    EXPECT_GT(auc(bf, keys(signs), neutral), 0.95);
    EXPECT_GT(mean_over(pip, keys(signs)), 0.5);
    EXPECT_LT(mean_over(pip, neutral), 0.1);
    EXPECT_GT(P, 0.02);  // 40 of 500 planted: 0.08
    EXPECT_LT(P, 0.2);
  }
  // Null: few markers with strong evidence and a small inclusion probability.
  const auto r = run_covariate_mode(null_cov_design(), {"-auxmodel"});
  const auto rows = rows_of(r.file("summary_betai.out"));
  ASSERT_EQ(rows.size(), 500u);
  const double strong = share_above(column(rows, 5), all_but(500, {}), 10.0);
  const double P = rows_of(r.file("summary_Pdelta.out")).at(0).at(1);
  measured("aux null: share of markers with BF(dB) > 10", strong);
  measured("aux null: M_P", P);
  EXPECT_LT(strong, 0.02);
  EXPECT_LT(P, 0.03);
}

TEST_P(Validation, PredictionRecoversHiddenCovariateValues) {
  // The two populations with the largest covariate values in magnitude are hidden (SD -1),
  // the others known exactly (SD 0), which keep their values. With 40 associated markers
  // the predictions move from the prior mean 0 towards the truth, on its side; without
  // associations they stay at the prior mean.
  struct Case {
    const SimData& d;
    bool informative;
  } cases[] = {{assoc_design(), true}, {null_cov_design(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.informative ? "associated markers" : "null");
    const auto z = c.d.table("covariates.txt").at(0);
    const double n = static_cast<double>(z.size());
    std::vector<int> order(z.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(z[a]) > std::fabs(z[b]); });
    const std::set<int> hidden = {order[0], order[1]};
    std::string sd;
    double mean = 0, ss = 0;
    for (std::size_t j = 0; j < z.size(); ++j) {
      sd += hidden.count(static_cast<int>(j)) ? "-1 " : "0 ";
      if (!hidden.count(static_cast<int>(j))) mean += z[j] / (n - 2);
    }
    for (std::size_t j = 0; j < z.size(); ++j)
      if (!hidden.count(static_cast<int>(j))) ss += (z[j] - mean) * (z[j] - mean);
    const double scale = std::sqrt(ss / (n - 3));  // the program scales by the known values
    const auto r = run_mode(c.d,
                            {"-gfile", "geno_counts.txt", "-efile", "covariates.txt", "-efilesd", "sd.txt",
                             "-covmcmc", "-omegafile", "omega_true.txt"},
                            {{"geno_counts.txt", ""}, {"covariates.txt", ""}, {"omega_true.txt", ""}, {"sd.txt", sd}});
    const auto pred = rows_of(r.file("predcov.out"));
    ASSERT_EQ(pred.size(), z.size());
    for (std::size_t j = 0; j < z.size(); ++j) {
      const double truth = (z[j] - mean) / scale, m = pred[j][2], s = pred[j][3];
      if (!hidden.count(static_cast<int>(j))) {
        EXPECT_NEAR(m, truth, 1e-6) << "known population " << j + 1;
        continue;
      }
      std::printf("[ measured ] prediction (%s): population %zu truth %.4f, M_cov %.4f, SD_cov %.4f\n",
                  c.informative ? "associated" : "null", j + 1, truth, m, s);
      if (c.informative) {
        EXPECT_GT(m * truth, 0.0) << "population " << j + 1;
        EXPECT_LT(std::fabs(m - truth), std::fabs(truth)) << "population " << j + 1;
        EXPECT_LT(s, 0.5);
      } else {
        EXPECT_LT(std::fabs(m), 0.5);  // the prior mean, however far the truth
      }
    }
  }
}

TEST_P(Validation, PoolAndIndividualModesFindOutliersWithCalibratedNull) {
  // Latent counts from pooled reads, and frequencies from genotype likelihoods of ten
  // individuals per population: 15 outliers of 500 markers by XtXst, the calibrated
  // p-values of the other markers close to uniform. Over simulated data sets of these
  // designs the AUC is about 0.96 (pools) and 0.91 +/- 0.035 (individuals, the weaker
  // signal of 10 individuals read at depth 10): the bounds leave room for the draw.
  struct Case {
    const char* name;
    const char* sim;
    std::vector<std::string> args;
    std::vector<std::string> files;
    double min_auc;
  } cases[] = {
      {"pool", "-npop 8 -nsnp 500 -seed 6 -noutlier 15 -pool -poolsize 40 -coverage 30",
       {"-gfile", "geno_reads.txt", "-poolsizefile", "poolsizes.txt"}, {"geno_reads.txt", "poolsizes.txt"}, 0.85},
      {"individuals", "-npop 8 -nsnp 500 -seed 7 -noutlier 15 -indseq -nind 10 -depth 10",
       {"-indseq", "-gfile", "geno_pl.txt"}, {"geno_pl.txt"}, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimData d = simulate(c.sim);
    std::map<std::string, std::string> inputs;
    for (const auto& f : c.files) inputs[f] = "";
    const auto r = run_mode(d, c.args, inputs);
    const auto xtx = rows_of(r.file("summary_pi_xtx.out"));
    ASSERT_EQ(xtx.size(), 500u);
    const auto outliers = d.markers("outliers.txt");
    std::set<int> neutral;
    for (int i = 1; i <= 500; ++i)
      if (!outliers.count(i)) neutral.insert(i);
    const double a = auc(column(xtx, 5), outliers, neutral);
    std::printf("[ measured ] %s: AUC of XtXst, outliers against neutral markers %.4f\n", c.name, a);
    EXPECT_GT(a, c.min_auc);
    expect_uniform(neutral_pvalues(xtx, outliers), c.name);
  }
}

// Pools of 1000 gene copies read at a depth of about 50, many of them holding one allele
// only: the latent count pins the frequency within about 0.016, and a chain that moved
// the two only in turn stayed where it started. Two seeds must give the same posterior
// of every p_ij up to Monte Carlo error, and posterior SDs that agree.
TEST_P(Validation, LargePoolsTwoSeedsAgree) {
  const SimData d = simulate("-npop 6 -nsnp 60 -seed 3 -pool -poolsize 1000 -coverage 50 -pi_a 0.4 -pi_b 0.4");
  auto run = [&](int seed) {
    std::vector<std::string> args = {"-gfile", "g.txt", "-poolsizefile", "p.txt", "-seed", std::to_string(seed)};
    args.insert(args.end(), kChains.begin(), kChains.end());
    auto r = run_path(args, {{"g.txt", d.files.at("geno_reads.txt")}, {"p.txt", d.files.at("poolsizes.txt")}});
    EXPECT_EQ(r.status, 0) << r.out;
    return rows_of(r.file("summary_yij_pij.out"));
  };
  const auto a = run(11), b = run(12);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), 360u);
  const auto reads = rows_of(d.files.at("geno_reads.txt"), false);
  std::vector<double> z, z_fixed, dsd;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double sd = std::sqrt(0.5 * (a[k][5] * a[k][5] + b[k][5] * b[k][5]));
    const double v = std::fabs(a[k][4] - b[k][4]) / sd;
    z.push_back(v);
    const auto& line = reads[k / 6];
    const std::size_t j = k % 6;
    if (line[2 * j] == 0 || line[2 * j + 1] == 0) z_fixed.push_back(v);
    dsd.push_back(std::fabs(a[k][5] - b[k][5]) / (0.5 * (a[k][5] + b[k][5])));
  }
  auto med = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double zmax = *std::max_element(z.begin(), z.end());
  measured("one-allele cells (of 360)", static_cast<double>(z_fixed.size()));
  measured("median |M_P difference| / posterior SD, two seeds", med(z));
  measured("largest |M_P difference| / posterior SD, two seeds", zmax);
  measured("largest of them in one-allele cells", *std::max_element(z_fixed.begin(), z_fixed.end()));
  measured("median relative difference of SD_P, two seeds", med(dsd));
  EXPECT_GT(z_fixed.size(), 20u);
  EXPECT_LT(med(z), 0.15);
  EXPECT_LT(zmax, 3.0);
  EXPECT_LT(med(dsd), 0.15);
}

INSTANTIATE_TEST_SUITE_P(Path, Validation, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "vectormath" : "exact"; });
