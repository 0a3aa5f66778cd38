// The data simulator (tools/simulate/): runs the tool on small designs and checks that its files are valid
// korvane inputs of the asked shape, that the planted signals are in the data, and that a
// seed reproduces the same files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "input/freeform.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvane::input::count_leading_ints;
using korvane::input::count_values;
using korvane::input::read_ints;
using korvane::input::read_reals;

namespace {

// A directory for the simulator to create: a folder of a scratch directory of the test,
// which is removed with it.
struct OutDir {
  korvane::test::TempDir tmp{"sim"};
  fs::path operator()(const std::string& name) const { return tmp.dir() / name; }
};

/// Runs the simulator with `args`; returns its exit status.
int run_sim(const std::string& args) {
  const std::string cmd = std::string("\"") + KORVANE_SIMULATE_BIN + "\" " + args + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream f(p);
  EXPECT_TRUE(f.good()) << p;
  std::vector<std::string> v;
  for (std::string l; std::getline(f, l);) v.push_back(l);
  return v;
}

/// The whole numbers of each line; every line must hold exactly `k` of them.
std::vector<std::vector<int>> int_table(const fs::path& p, std::size_t nlines, int k) {
  const auto lines = lines_of(p);
  EXPECT_EQ(lines.size(), nlines) << p;
  std::vector<std::vector<int>> t;
  for (const auto& l : lines) {
    EXPECT_EQ(count_leading_ints(l), k) << p << ": " << l;
    EXPECT_EQ(count_values(l), k) << p << ": " << l;
    std::vector<int> row(k);
    if (!read_ints(l, k, row.data())) ADD_FAILURE() << p << ": " << l;
    t.push_back(row);
  }
  return t;
}

std::vector<std::vector<double>> real_table(const fs::path& p, std::size_t nlines, int k) {
  const auto lines = lines_of(p);
  EXPECT_EQ(lines.size(), nlines) << p;
  std::vector<std::vector<double>> t;
  for (const auto& l : lines) {
    EXPECT_EQ(count_values(l), k) << p << ": " << l;
    std::vector<double> row(k);
    if (!read_reals(l, k, row.data())) ADD_FAILURE() << p << ": " << l;
    t.push_back(row);
  }
  return t;
}

constexpr int kPop = 5, kSnp = 300, kN = 30, kNmin = 20, kInd = 3;
const std::string kDesign =
    "-npop 5 -nsnp 300 -seed 7 -nsample 30 -nsample_min 20 -missing 0.05 -noutlier 10 -ncov 2 -nassoc 10 "
    "-contrast -ncontrast_markers 10";
const std::string kExtras = " -pool -poolsize 20 -poolsize_min 10 -coverage 15 -indseq -nind 3 -root";

}  // namespace

TEST(SimulateTool, FilesHaveTheShapesOfKorvaneInputs) {
  const OutDir out;
  const fs::path d = out("shapes");
  ASSERT_EQ(run_sim(kDesign + kExtras + " -outdir " + d.string()), 0);

  // Allele counts: "y n-y" per population, totals within the sample-size range or a
  // missing "0 0".
  const auto counts = int_table(d / "geno_counts.txt", kSnp, 2 * kPop);
  int nmissing = 0;
  for (const auto& r : counts)
    for (int j = 0; j < kPop; ++j) {
      ASSERT_GE(r[2 * j], 0);
      ASSERT_GE(r[2 * j + 1], 0);
      const int n = r[2 * j] + r[2 * j + 1];
      if (n == 0) {
        ++nmissing;
      } else {
        EXPECT_TRUE(n >= kNmin && n <= kN) << n;
      }
    }
  EXPECT_GT(nmissing, 0);
  EXPECT_LT(nmissing, kSnp * kPop / 10);

  const auto pis = real_table(d / "pi_true.txt", kSnp, 1);
  for (const auto& r : pis) EXPECT_TRUE(r[0] >= 0.0 && r[0] <= 1.0);

  // Omega: symmetric, positive variances, correlations inside (-1, 1).
  const auto om = real_table(d / "omega_true.txt", kPop, kPop);
  for (int j = 0; j < kPop; ++j) {
    EXPECT_GT(om[j][j], 0.0);
    for (int l = 0; l < kPop; ++l) {
      EXPECT_EQ(om[j][l], om[l][j]);
      if (l != j) {
        EXPECT_LT(std::fabs(om[j][l]), std::sqrt(om[j][j] * om[l][l]));
      }
    }
  }

  // Planted sets: the asked sizes, increasing, inside 1..nsnp, disjoint.
  std::set<int> planted;
  const auto outliers = int_table(d / "outliers.txt", 10, 1);
  const auto assoc = int_table(d / "assoc_true.txt", 10, 2);
  const auto contrast_true = int_table(d / "contrast_true.txt", 10, 2);
  for (const auto* t : {&outliers, &assoc, &contrast_true})
    for (std::size_t k = 0; k < t->size(); ++k) {
      const auto& r = (*t)[k];
      EXPECT_TRUE(r[0] >= 1 && r[0] <= kSnp);
      if (k > 0) {
        EXPECT_LT((*t)[k - 1][0], r[0]);
      }
      if (r.size() == 2) {
        EXPECT_TRUE(r[1] == 1 || r[1] == -1);
      }
      planted.insert(r[0]);
    }
  EXPECT_EQ(planted.size(), 30u);

  // Covariates standardised: mean 0, standard deviation 1 (n - 1), up to the 6 decimals.
  for (const auto& z : real_table(d / "covariates.txt", 2, kPop)) {
    double m = 0, ss = 0;
    for (double v : z) m += v / kPop;
    for (double v : z) ss += (v - m) * (v - m);
    EXPECT_NEAR(m, 0.0, 1e-5);
    EXPECT_NEAR(std::sqrt(ss / (kPop - 1)), 1.0, 1e-5);
  }

  const auto w = int_table(d / "contrast.txt", 1, kPop)[0];
  EXPECT_EQ(std::count(w.begin(), w.end(), 1), 2);
  EXPECT_EQ(std::count(w.begin(), w.end(), -1), 2);
  EXPECT_EQ(std::count(w.begin(), w.end(), 0), 1);

  // Pools: sizes in range; reads in the counts layout, missing where the counts are.
  const auto sizes = int_table(d / "poolsizes.txt", 1, kPop);
  for (int p : sizes[0]) EXPECT_TRUE(p >= 10 && p <= 20) << p;
  const auto reads = int_table(d / "geno_reads.txt", kSnp, 2 * kPop);
  long depth = 0;
  for (int i = 0; i < kSnp; ++i)
    for (int j = 0; j < kPop; ++j) {
      EXPECT_TRUE(reads[i][2 * j] >= 0 && reads[i][2 * j + 1] >= 0);
      if (counts[i][2 * j] + counts[i][2 * j + 1] == 0) {
        EXPECT_EQ(reads[i][2 * j] + reads[i][2 * j + 1], 0);
      }
      depth += reads[i][2 * j] + reads[i][2 * j + 1];
    }
  EXPECT_NEAR(static_cast<double>(depth) / ((kSnp * kPop) - nmissing), 15.0, 1.0);

  // Genotype likelihoods: populations of the individuals, then per marker one triplet per
  // individual separated by single blanks, the best genotype at 0.
  const auto pl = lines_of(d / "geno_pl.txt");
  ASSERT_EQ(pl.size(), static_cast<std::size_t>(kSnp + 1));
  std::vector<int> pops(kPop * kInd);
  ASSERT_EQ(count_values(pl[0]), kPop * kInd);
  ASSERT_TRUE(read_ints(pl[0], kPop * kInd, pops.data()));
  for (int j = 1; j <= kPop; ++j) EXPECT_EQ(std::count(pops.begin(), pops.end(), j), kInd);
  for (std::size_t k = 1; k < pl.size(); ++k) {
    const std::string& l = pl[k];
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l.front(), ' ');
    EXPECT_NE(l.back(), ' ');
    EXPECT_EQ(std::count(l.begin(), l.end(), ' '), kPop * kInd - 1) << l;
    EXPECT_EQ(std::count(l.begin(), l.end(), ','), 2 * kPop * kInd) << l;
    std::vector<int> q(3 * kPop * kInd);
    ASSERT_TRUE(read_ints(l, static_cast<int>(q.size()), q.data())) << l;
    for (std::size_t t = 0; t < q.size(); t += 3) {
      EXPECT_EQ(std::min({q[t], q[t + 1], q[t + 2]}), 0) << l;
      EXPECT_LE(std::max({q[t], q[t + 1], q[t + 2]}), 255) << l;
    }
  }

  for (const auto& r : int_table(d / "root_counts.txt", kSnp, 2)) {
    EXPECT_TRUE(r[0] >= 0 && r[1] >= 0);
    EXPECT_EQ(r[0] + r[1], kN);
  }
}

TEST(SimulateTool, PlantedSignalsShowInTheCounts) {
  const OutDir out;
  const fs::path d = out("signals");
  ASSERT_EQ(run_sim(kDesign + " -nsample 200 -nsample_min 200 -missing 0 -outdir " + d.string()), 0);
  const auto counts = int_table(d / "geno_counts.txt", kSnp, 2 * kPop);
  const auto pis = real_table(d / "pi_true.txt", kSnp, 1);
  auto freq = [&](int i, int j) { return counts[i][2 * j] / 200.0; };

  // Standardised spread around pi: inflated for outliers.
  auto spread = [&](int i) {
    const double p = pis[i][0];
    if (p <= 0.0 || p >= 1.0) return 0.0;
    double s = 0;
    for (int j = 0; j < kPop; ++j) s += (freq(i, j) - p) * (freq(i, j) - p);
    return s / (p * (1 - p));
  };
  std::set<int> planted;
  double out_mean = 0;
  for (const auto& r : int_table(d / "outliers.txt", 10, 1)) {
    out_mean += spread(r[0] - 1) / 10;
    planted.insert(r[0]);
  }
  const auto assoc = int_table(d / "assoc_true.txt", 10, 2);
  const auto con = int_table(d / "contrast_true.txt", 10, 2);
  for (const auto* t : {&assoc, &con})
    for (const auto& r : *t) planted.insert(r[0]);
  double neutral_mean = 0;
  for (int i = 0; i < kSnp; ++i)
    if (!planted.count(i + 1)) neutral_mean += spread(i) / (kSnp - 30);
  EXPECT_GT(out_mean, 3 * neutral_mean);

  // Associations follow covariate 1 with their sign; contrast markers differ between the
  // groups with their sign.
  const auto z = real_table(d / "covariates.txt", 2, kPop)[0];
  const auto w = int_table(d / "contrast.txt", 1, kPop)[0];
  int assoc_agree = 0, con_agree = 0;
  for (const auto& r : assoc) {
    double s = 0;
    for (int j = 0; j < kPop; ++j) s += z[j] * freq(r[0] - 1, j);
    assoc_agree += s * r[1] > 0;
  }
  for (const auto& r : con) {
    double s = 0;
    for (int j = 0; j < kPop; ++j) s += w[j] * freq(r[0] - 1, j);
    con_agree += s * r[1] > 0;
  }
  EXPECT_GE(assoc_agree, 9);
  EXPECT_GE(con_agree, 9);
}

TEST(SimulateTool, SeedReproducesFilesAndExtrasLeaveTheDesignAlone) {
  const OutDir out;
  const fs::path a = out("rep_a"), b = out("rep_b"), c = out("rep_c"), e = out("rep_e");
  ASSERT_EQ(run_sim(kDesign + kExtras + " -outdir " + a.string()), 0);
  ASSERT_EQ(run_sim(kDesign + kExtras + " -outdir " + b.string()), 0);
  ASSERT_EQ(run_sim(kDesign + " -outdir " + c.string()), 0);  // no extra files
  ASSERT_EQ(run_sim(kDesign + kExtras + " -seed 8 -outdir " + e.string()), 0);
  const fs::path v = out("rep_vcf");  // VCF, population map and sync files on top
  ASSERT_EQ(run_sim(kDesign + kExtras + " -vcf_pl -nchrom 3 -outdir " + v.string()), 0);

  int nfiles = 0;
  for (const auto& f : fs::directory_iterator(a)) {
    const auto name = f.path().filename();
    EXPECT_EQ(korvane::test::read_text_file(a / name), korvane::test::read_text_file(b / name)) << name;
    EXPECT_EQ(korvane::test::read_text_file(a / name), korvane::test::read_text_file(v / name)) << name;
    ++nfiles;
  }
  EXPECT_EQ(nfiles, 12);
  for (const char* name : {"geno_counts.txt", "pi_true.txt", "omega_true.txt", "outliers.txt", "covariates.txt",
                           "assoc_true.txt", "contrast.txt", "contrast_true.txt"})
    EXPECT_EQ(korvane::test::read_text_file(a / name), korvane::test::read_text_file(c / name)) << name;
  EXPECT_FALSE(fs::exists(c / "geno_reads.txt"));
  EXPECT_NE(korvane::test::read_text_file(a / "geno_counts.txt"), korvane::test::read_text_file(e / "geno_counts.txt"));
  for (const char* name : {"individuals.vcf.gz", "popmap.txt", "pools.vcf.gz", "pools.sync"})
    EXPECT_TRUE(fs::exists(v / name)) << name;
}

TEST(SimulateTool, CommandLine) {
  const OutDir out;
  EXPECT_EQ(run_sim("-help"), 0);
  const fs::path d = out("bad");
  const char* bad[] = {"-foo 1",
                       "-npop 1",
                       "-npop",
                       "-nsnp 2x",
                       "-nassoc 3",
                       "-nsnp 20 -noutlier 15 -ncov 1 -nassoc 6",
                       "-nsample 10 -nsample_min 11",
                       "-ncontrast_markers 2",
                       "-maf 0.5",
                       "-error 0"};
  for (const char* args : bad) {
    EXPECT_NE(run_sim(std::string(args) + " -outdir " + d.string()), 0) << args;
    EXPECT_FALSE(fs::exists(d)) << args;
  }
}

// Pseudo-observed data: a given Omega and Pi prior, the sizes of a real counts file.
TEST(SimulateTool, PseudoObservedDataFollowTheGivenDesign) {
  const OutDir dirs;
  const fs::path d = dirs("pod"), in = dirs("pod_in");
  fs::create_directories(in);
  const std::vector<std::vector<double>> omega = {{0.10, 0.04, 0.00}, {0.04, 0.08, 0.02}, {0.00, 0.02, 0.05}};
  {
    std::ofstream o(in / "omega.txt");
    for (const auto& r : omega) o << r[0] << ' ' << r[1] << ' ' << r[2] << '\n';
    // Marker 2 is missing in population 3; sizes differ between lines.
    std::ofstream c(in / "real.txt");
    c << "600 400 900 100 500 500\n300 700 1000 0 0 0\n1 999 2 998 3 997\n";
    std::ofstream p(in / "pools.txt");
    p << "10 20 30\n";
  }
  const std::string given = " -omegafile " + (in / "omega.txt").string() + " -sizes_from " + (in / "real.txt").string();
  const int nsnp = 3000;
  ASSERT_EQ(run_sim("-seed 4 -pi_a 2 -pi_b 6 -nsnp " + std::to_string(nsnp) + given + " -outdir " + d.string()), 0);

  // The sizes of line i of the real file, cycling; the given Omega kept as the truth.
  const int sizes[3][3] = {{1000, 1000, 1000}, {1000, 1000, 0}, {1000, 1000, 1000}};
  const auto counts = int_table(d / "geno_counts.txt", nsnp, 6);
  for (int i = 0; i < nsnp; ++i)
    for (int j = 0; j < 3; ++j) ASSERT_EQ(counts[i][2 * j] + counts[i][2 * j + 1], sizes[i % 3][j]) << i;
  const auto om = real_table(d / "omega_true.txt", 3, 3);
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 3; ++l) EXPECT_DOUBLE_EQ(om[j][l], omega[j][l]);

  // The model: pi has the Beta(2, 6) mean; the standardised deviations of the observed
  // frequencies have covariance Omega plus the binomial noise of 1000 copies.
  const auto pis = real_table(d / "pi_true.txt", nsnp, 1);
  double mean_pi = 0;
  for (const auto& r : pis) mean_pi += r[0] / nsnp;
  EXPECT_NEAR(mean_pi, 0.25, 0.01);
  double cov[3][3] = {};
  int used = 0;
  for (int i = 0; i < nsnp; ++i) {
    const double p = pis[i][0];
    if (i % 3 == 1 || p < 0.1 || p > 0.9) continue;  // a missing population, or clamping
    double a[3];
    for (int j = 0; j < 3; ++j) a[j] = (counts[i][2 * j] / 1000.0 - p) / std::sqrt(p * (1 - p));
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) cov[j][l] += a[j] * a[l];
    ++used;
  }
  ASSERT_GT(used, 1000);
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 3; ++l) EXPECT_NEAR(cov[j][l] / used, omega[j][l] + (j == l ? 0.001 : 0.0), 0.012) << j << l;

  // Pools: the read depths are copied, the pool sizes given.
  const fs::path q = dirs("pod_pool");
  ASSERT_EQ(run_sim("-seed 4 -nsnp 7 -pool -poolsizefile " + (in / "pools.txt").string() + given + " -outdir " + q.string()),
            0);
  EXPECT_EQ(int_table(q / "poolsizes.txt", 1, 3)[0], (std::vector<int>{10, 20, 30}));
  const auto reads = int_table(q / "geno_reads.txt", 7, 6);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(reads[i][2 * j] + reads[i][2 * j + 1], sizes[i % 3][j]) << i;

  // Faults of the given files, each refused before anything is written. BAD stands for
  // a file holding the text of the case, OMEGA for the good Omega above.
  struct Bad {
    const char* text;
    const char* args;
  };
  const Bad bad[] = {
      {"", "-npop 4 -omegafile OMEGA"},                          // -npop disagrees with Omega
      {"1 0\n0 1\n0 0\n", "-omegafile BAD"},                     // a short row
      {"1 0.5\n0.4 1\n", "-omegafile BAD"},                      // not symmetric
      {"1 2\n2 1\n", "-omegafile BAD"},                          // not positive definite
      {"1 x\nx 1\n", "-omegafile BAD"},                          // not a number
      {"1 2 3 4 5\n", "-omegafile OMEGA -sizes_from BAD"},       // 5 counts for 3 populations
      {"1 1 1 1 2.5 1\n", "-omegafile OMEGA -sizes_from BAD"},   // a count that is not whole
      {"", "-omegafile OMEGA -sizes_from BAD"},                  // no markers
      {"10 0 30\n", "-omegafile OMEGA -pool -poolsizefile BAD"}, // a pool of 0
      {"10 20 30\n", "-omegafile OMEGA -poolsizefile BAD"},      // pool sizes without -pool
  };
  for (const Bad& c : bad) {
    const fs::path f = in / "bad.txt";
    std::ofstream(f) << c.text;
    std::string args = c.args;
    for (const auto& [key, file] : {std::pair<std::string, fs::path>{"OMEGA", in / "omega.txt"}, {"BAD", f}})
      if (const auto at = args.find(key); at != std::string::npos) args.replace(at, key.size(), file.string());
    const fs::path out = dirs("pod_bad");
    EXPECT_NE(run_sim(args + " -outdir " + out.string()), 0) << c.args << " with " << c.text;
    EXPECT_FALSE(fs::exists(out)) << c.args;
  }
}

// The bundled example data are the output of the command their README gives.
TEST(SimulateTool, BundledExamplesMatchTheirCommand) {
  const OutDir out;
  const fs::path src = fs::path(KORVANE_SOURCE_DIR) / "examples";
  const fs::path d = out("examples");
  ASSERT_EQ(run_sim("-npop 8 -nsnp 2000 -seed 1 -noutlier 20 -ncov 1 -nassoc 20 -contrast -ncontrast_markers 20 "
                    "-pool -root -outdir " + d.string()),
            0);
  int nfiles = 0;
  for (const auto& f : fs::directory_iterator(d)) {
    const auto name = f.path().filename();
    EXPECT_EQ(korvane::test::read_text_file(d / name), korvane::test::read_text_file(src / name)) << name;
    ++nfiles;
  }
  EXPECT_EQ(nfiles, 11);
}
