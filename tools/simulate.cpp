// korvane_simulate: draws a data set from the allele-frequency model that korvane fits,
// and writes it in korvane's input formats together with the true values behind it.
//
// The model, for J populations and I markers:
//   Omega (J x J)  population covariance, built from a random population tree
//   pi_i           ancestral frequency, Beta(a, b)
//   alpha_i        standardised deviations, N(0, Omega)
//   p_ij           = pi_i + beta_i * Z_j + sqrt(pi_i (1 - pi_i)) * alpha_ij, kept in [0, 1]
//   y_ij           ~ Binomial(n_ij, p_ij), the count of the reference allele
// with planted signals whose markers are listed in truth files: outliers (alpha drawn
// with an inflated Omega, optionally shifted in one population), associations with
// covariate 1 (beta_i = +/- effect), and contrast markers (alpha shifted by +d in one
// group of populations and -d in the other). The same frequencies can also be observed
// through pooled reads, through genotype likelihoods of individuals, and a root sample
// can be drawn from pi.
//
// Every part of the data has its own random stream derived from the seed, so asking for
// more files (pool reads, likelihoods, root counts) leaves the files of a design
// unchanged. The generator and its seeding are fixed by the C++ standard and every
// variate is written out here, so a seed gives the same files with any standard library.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <htslib/bgzf.h>

#include <charconv>
#include <utility>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace {

using korvane::base::free_num;

// ---------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------

struct Options {
  int npop = 8;
  int nsnp = 2000;
  std::uint64_t seed = 1;
  std::string outdir = ".";

  double pi_a = 0.7, pi_b = 0.7;  // Beta prior of the ancestral frequencies
  double maf = 0.0;               // smallest minor ancestral frequency of any marker
  double planted_maf = 0.1;       // smallest minor ancestral frequency of planted markers
  double omega_mean = 0.05;       // mean of the diagonal of Omega
  double omega_noise = 0.1;       // weight of the Wishart perturbation of the tree matrix

  int nsample = 100;       // gene copies sampled per population and marker (upper bound)
  int nsample_min = -1;    // lower bound when the sample size varies (-1: fixed)
  double missing = 0.0;    // probability that a population is not sampled at a marker

  int noutlier = 0;
  double outlier_factor = 8.0;  // Omega is multiplied by this for an outlier's alpha
  double outlier_shift = 0.0;   // extra shift of alpha in one population of an outlier

  int ncov = 0;
  int nassoc = 0;
  double effect = 0.2;  // |beta| of a planted association with covariate 1

  bool contrast = false;
  int ncontrast_markers = 0;
  double contrast_shift = 0.5;  // shift of alpha: +d in group 1, -d in group 2

  bool pool = false;
  int poolsize = 50;        // gene copies per pool (upper bound)
  int poolsize_min = -1;    // lower bound when pool sizes vary (-1: fixed)
  double coverage = 40.0;   // mean read depth per pool and marker
  bool fixed_coverage = false;

  bool indseq = false;
  int nind = 10;           // individuals per population
  double depth = 10.0;     // mean read depth per individual and marker
  double error = 0.01;     // per-read error rate

  bool root = false;
  int root_n = -1;  // gene copies of the root sample (-1: same as -nsample)

  bool vcf = false;     // VCF of individuals (+ population map; pools too with -pool)
  bool vcf_pl = false;  // PL beside GT, from simulated reads (-depth, -error)
  int nchrom = 1;       // chromosomes the markers are laid out on

  // Pseudo-observed data: a given Omega, and sizes copied from a real data set.
  std::string omegafile;      // Omega read from this file instead of drawn
  std::string sizes_from;     // counts file whose per-marker sample sizes (read depths) are copied
  std::string poolsizefile;   // pool sizes read from this file instead of drawn
  bool npop_given = false, nsnp_given = false;
};

const char* const kHelp = R"(korvane_simulate: simulate korvane input data under its allele-frequency model.

Usage: korvane_simulate [options]

General
  -npop J              number of populations (>= 2)                       [8]
  -nsnp I              number of markers (>= 1)                           [2000]
  -seed S              seed of the random streams (whole number >= 0)     [1]
  -outdir DIR          directory of the files written (created if needed) [.]
  -help                print this text and stop

Ancestral frequencies and Omega
  -pi_a A, -pi_b B     Beta(A, B) distribution of the ancestral frequency [0.7 0.7]
  -maf M               redraw an ancestral frequency whose minor value is below M [0]
  -planted_maf M       the same bound for planted markers (max with -maf)  [0.1]
  -omega_mean V        mean of the diagonal of Omega                       [0.05]
  -omega_noise W       weight of a random Wishart perturbation of the tree matrix [0.1]

Allele counts
  -nsample N           gene copies sampled per population and marker       [100]
  -nsample_min M       draw each sample size uniformly in M..N instead     [fixed]
  -missing F           probability that a population is missing at a marker [0]

Planted outliers
  -noutlier K          number of outlier markers                           [0]
  -outlier_factor F    their alpha is drawn from N(0, F * Omega)           [8]
  -outlier_shift S     add +/-S to their alpha in one random population    [0]

Covariates
  -ncov K              number of population covariates (standardised normals) [0]
  -nassoc K            markers with beta = +/- effect on covariate 1       [0]
  -effect E            size of the planted effects                         [0.2]

Contrast
  -contrast            write a contrast of two random groups of populations
  -ncontrast_markers K markers whose alpha is shifted +/-d between the groups [0]
  -contrast_shift D    the shift d                                         [0.5]

Pool sequencing
  -pool                write pool sizes and pooled read counts
  -poolsize P          gene copies per pool                                [50]
  -poolsize_min M      draw each pool size uniformly in M..P instead       [fixed]
  -coverage C          mean read depth, Poisson distributed                [40]
  -fixed_coverage      use a depth of exactly C

Individual sequencing
  -indseq              write genotype likelihoods of individuals
  -nind N              individuals per population                          [10]
  -depth D             mean read depth per individual, Poisson distributed [10]
  -error E             per-read error rate                                 [0.01]

Root population
  -root                write counts of a root sample drawn from the ancestral frequencies
  -root_n N            gene copies of the root sample                      [-nsample]

Pseudo-observed data (the design of a real data set; use -pi_a, -pi_b for its Pi prior)
  -omegafile FILE      use the Omega of FILE (one row per line) instead of drawing one;
                       sets the number of populations
  -sizes_from FILE     copy the sample size of every population at marker i from line i
                       of the counts file FILE (the sum of its pair; 0 0 stays missing),
                       cycling through FILE when -nsnp is larger; -nsnp defaults to its
                       line count. With -pool the pairs are read counts: the read depths
                       are copied and the allele counts keep -nsample
  -poolsizefile FILE   with -pool: the pool sizes of FILE (one line) instead of drawn ones

VCF and sync files (the inputs of korvane-prep)
  -vcf                 write a VCF of -nind diploid individuals per population (GT,
                       Hardy-Weinberg genotypes from the population frequencies) and
                       its population map; with -pool also the pools' reads as a VCF
                       with AD and as a sync file (the same reads as geno_reads.txt)
  -vcf_pl              add PL to the individuals' VCF, from reads (-depth, -error)
  -nchrom C            chromosomes chr1..chrC holding the markers in order, about
                       equally many each, 100 bp apart                     [1]

Files written into DIR
  geno_counts.txt      allele counts: per marker, "y n-y" for every population
  omega_true.txt       the true Omega, one row per line
  pi_true.txt          the true ancestral frequency of every marker
  outliers.txt         indices (1-based) of the planted outliers
  covariates.txt       with -ncov: one line per covariate, one value per population
  assoc_true.txt       with -ncov: index and sign of each planted association
  contrast.txt         with -contrast: the weights 1, -1, 0 of the two groups
  contrast_true.txt    with -contrast: index and sign of each planted contrast marker
  poolsizes.txt        with -pool: the pool size of every population
  geno_reads.txt       with -pool: read counts in the allele-count layout
  geno_pl.txt          with -indseq: population of each individual, then per marker
                       one Phred-scaled likelihood triplet per individual
  root_counts.txt      with -root: per marker, the root sample's "y n-y"
  individuals.vcf.gz   with -vcf: genotypes of the individuals (bgzip), samples
                       popJ_T for individual T of population J
  popmap.txt           with -vcf: sample and population (popJ) per line
  pools.vcf.gz         with -vcf -pool: one sample per pool (popJ), FORMAT AD
  pools.sync           with -vcf -pool: chrom, pos, ref, then A:T:C:G:N:del per pool
)";

[[noreturn]] void refuse(const std::string& msg) {
  throw korvane::Stop{{"korvane_simulate: " + msg, "Try korvane_simulate -help."}, 1, true};
}

long long to_int(std::string_view name, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0) refuse("option " + std::string(name) + " wants a whole number, got '" + v + "'");
  return x;
}

double to_real(std::string_view name, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x))
    refuse("option " + std::string(name) + " wants a number, got '" + v + "'");
  return x;
}

int to_count(std::string_view name, const std::string& v, long long lo, long long hi) {
  const long long x = to_int(name, v);
  if (x < lo || x > hi)
    refuse("option " + std::string(name) + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi));
  return static_cast<int>(x);
}

/// Reads the command line; returns false when the help text was asked for.
bool parse_options(int argc, char** argv, Options& o) {
  constexpr long long kBig = 100000000;  // markers and planted sets
  constexpr long long kCopies = 1000000;  // gene copies of a sample or a pool
  for (int k = 1; k < argc; ++k) {
    const std::string name = argv[k];
    if (name == "-help" || name == "--help" || name == "-h") return false;
    // Flags first; every other option takes the next argument as its value.
    if (name == "-contrast") { o.contrast = true; continue; }
    if (name == "-pool") { o.pool = true; continue; }
    if (name == "-fixed_coverage") { o.fixed_coverage = true; continue; }
    if (name == "-indseq") { o.indseq = true; continue; }
    if (name == "-root") { o.root = true; continue; }
    if (name == "-vcf") { o.vcf = true; continue; }
    if (name == "-vcf_pl") { o.vcf = o.vcf_pl = true; continue; }
    static constexpr std::array<std::string_view, 32> kValued = {
        "-npop",          "-nsnp",           "-seed",        "-outdir",         "-pi_a",
        "-pi_b",          "-maf",            "-planted_maf", "-omega_mean",     "-omega_noise",
        "-nsample",       "-nsample_min",    "-missing",     "-noutlier",       "-outlier_factor",
        "-outlier_shift", "-ncov",           "-nassoc",      "-effect",         "-ncontrast_markers",
        "-contrast_shift", "-poolsize",      "-poolsize_min", "-coverage",      "-nind",
        "-depth",         "-error",          "-root_n",       "-nchrom",        "-omegafile",
        "-sizes_from",    "-poolsizefile"};
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) refuse("unknown option " + name);
    if (k + 1 >= argc) refuse("option " + name + " wants a value");
    const std::string v = argv[++k];
    if (name == "-npop") {
      o.npop = to_count(name, v, 2, 10000);
      o.npop_given = true;
    } else if (name == "-nsnp") {
      o.nsnp = to_count(name, v, 1, kBig);
      o.nsnp_given = true;
    }
    else if (name == "-seed") {
      const long long s = to_int(name, v);
      if (s < 0) refuse("option -seed must not be negative");
      o.seed = static_cast<std::uint64_t>(s);
    }
    else if (name == "-outdir") o.outdir = v;
    else if (name == "-pi_a") o.pi_a = to_real(name, v);
    else if (name == "-pi_b") o.pi_b = to_real(name, v);
    else if (name == "-maf") o.maf = to_real(name, v);
    else if (name == "-planted_maf") o.planted_maf = to_real(name, v);
    else if (name == "-omega_mean") o.omega_mean = to_real(name, v);
    else if (name == "-omega_noise") o.omega_noise = to_real(name, v);
    else if (name == "-nsample") o.nsample = to_count(name, v, 1, kCopies);
    else if (name == "-nsample_min") o.nsample_min = to_count(name, v, 1, kCopies);
    else if (name == "-missing") o.missing = to_real(name, v);
    else if (name == "-noutlier") o.noutlier = to_count(name, v, 0, kBig);
    else if (name == "-outlier_factor") o.outlier_factor = to_real(name, v);
    else if (name == "-outlier_shift") o.outlier_shift = to_real(name, v);
    else if (name == "-ncov") o.ncov = to_count(name, v, 0, 1000);
    else if (name == "-nassoc") o.nassoc = to_count(name, v, 0, kBig);
    else if (name == "-effect") o.effect = to_real(name, v);
    else if (name == "-ncontrast_markers") o.ncontrast_markers = to_count(name, v, 0, kBig);
    else if (name == "-contrast_shift") o.contrast_shift = to_real(name, v);
    else if (name == "-poolsize") o.poolsize = to_count(name, v, 1, kCopies);
    else if (name == "-poolsize_min") o.poolsize_min = to_count(name, v, 1, kCopies);
    else if (name == "-coverage") o.coverage = to_real(name, v);
    else if (name == "-nind") o.nind = to_count(name, v, 1, 10000);
    else if (name == "-depth") o.depth = to_real(name, v);
    else if (name == "-error") o.error = to_real(name, v);
    else if (name == "-root_n") o.root_n = to_count(name, v, 1, kCopies);
    else if (name == "-omegafile") o.omegafile = v;
    else if (name == "-sizes_from") o.sizes_from = v;
    else if (name == "-poolsizefile") o.poolsizefile = v;
    else if (name == "-nchrom") o.nchrom = to_count(name, v, 1, 100000);
    else refuse("unknown option " + name);
  }
  return true;
}

/// Refuses designs that cannot be drawn; fills the defaults that follow other options.
void check_options(Options& o) {
  if (!(o.pi_a > 0 && o.pi_b > 0)) refuse("-pi_a and -pi_b must be positive");
  if (!(o.maf >= 0 && o.maf < 0.5)) refuse("-maf must lie in [0, 0.5)");
  if (!(o.planted_maf >= 0 && o.planted_maf < 0.5)) refuse("-planted_maf must lie in [0, 0.5)");
  if (!(o.omega_mean > 0)) refuse("-omega_mean must be positive");
  if (!(o.omega_noise >= 0)) refuse("-omega_noise must not be negative");
  if (o.nsample_min < 0) o.nsample_min = o.nsample;
  if (o.nsample_min > o.nsample) refuse("-nsample_min must not exceed -nsample");
  if (!(o.missing >= 0 && o.missing < 1)) refuse("-missing must lie in [0, 1)");
  if (!(o.outlier_factor > 0)) refuse("-outlier_factor must be positive");
  if (o.nassoc > 0 && o.ncov < 1) refuse("-nassoc needs at least one covariate (-ncov)");
  if (o.ncontrast_markers > 0 && !o.contrast) refuse("-ncontrast_markers needs -contrast");
  if (static_cast<long long>(o.noutlier) + o.nassoc + o.ncontrast_markers > o.nsnp)
    refuse("more planted markers (-noutlier + -nassoc + -ncontrast_markers) than markers");
  if (o.poolsize_min < 0) o.poolsize_min = o.poolsize;
  if (o.poolsize_min > o.poolsize) refuse("-poolsize_min must not exceed -poolsize");
  if (!(o.coverage >= 0 && o.coverage <= 1e6)) refuse("-coverage must lie in [0, 1e6]");
  if (!(o.depth >= 0 && o.depth <= 1e4)) refuse("-depth must lie in [0, 1e4]");
  if (!(o.error > 0 && o.error < 0.5)) refuse("-error must lie in (0, 0.5)");
  if (o.root_n < 0) o.root_n = o.nsample;
}

// ---------------------------------------------------------------------------------------
// Random numbers: one 64-bit Mersenne Twister per stream, and variates written out here
// (the standard library's distributions differ between implementations).
// ---------------------------------------------------------------------------------------

enum Stream : std::uint32_t { kTree = 1, kDesign = 2, kMarkers = 3, kPool = 4, kInd = 5, kRoot = 6, kVcf = 7 };

class Rng {
 public:
  Rng(std::uint64_t seed, Stream stream) {
    std::seed_seq seq{static_cast<std::uint32_t>(seed & 0xffffffffu), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(stream)};
    eng_.seed(seq);
  }

  /// Uniform in the open interval (0, 1), 53 random bits.
  double uniform() { return (static_cast<double>(eng_() >> 11) + 0.5) * 0x1.0p-53; }

  /// Uniform whole number in lo..hi.
  int uniform_int(int lo, int hi) {
    const double span = static_cast<double>(hi) - lo + 1;
    const int k = lo + static_cast<int>(uniform() * span);
    return std::min(k, hi);
  }

  /// Standard normal (Box-Muller; the second value of a pair is kept for the next call).
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double t = 2.0 * kPi * uniform();
    spare_ = r * std::sin(t);
    has_spare_ = true;
    return r * std::cos(t);
  }

  /// Gamma(shape, 1) (Marsaglia and Tsang; a shape below 1 is boosted by U^(1/shape)).
  double gamma(double shape) {
    if (shape < 1.0) return gamma(shape + 1.0) * std::pow(uniform(), 1.0 / shape);
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = uniform();
      if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
    }
  }

  /// Beta(a, b) as X / (X + Y) of two gamma draws; redrawn in the rare case where both
  /// underflow to 0 (tiny shapes).
  double beta(double a, double b) {
    for (;;) {
      const double x = gamma(a);
      const double y = gamma(b);
      if (x + y > 0.0) return x / (x + y);
    }
  }

  /// Binomial(n, p) by inversion, over chunks of the trials small enough that the
  /// probability of zero successes in a chunk cannot underflow.
  int binomial(int n, double p) {
    if (n <= 0 || p <= 0.0) return 0;
    if (p >= 1.0) return n;
    const double q = std::min(p, 1.0 - p);
    const int chunk = static_cast<int>(std::min<double>(n, std::max(1.0, std::floor(200.0 / q))));
    int x = 0;
    for (int left = n; left > 0;) {
      const int m = std::min(left, chunk);
      x += binomial_inversion(m, q);
      left -= m;
    }
    return p > 0.5 ? n - x : x;
  }

  /// Poisson(mean) by inversion, as a sum of Poisson draws of means at most 200.
  int poisson(double mean) {
    int x = 0;
    for (double left = mean; left > 0.0;) {
      const double m = std::min(left, 200.0);
      x += poisson_inversion(m);
      left -= m;
    }
    return x;
  }

  /// Fisher-Yates shuffle.
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (int k = static_cast<int>(v.size()) - 1; k > 0; --k) std::swap(v[k], v[uniform_int(0, k)]);
  }

 private:
  static constexpr double kPi = 3.14159265358979323846;

  int binomial_inversion(int m, double q) {
    double f = std::exp(m * std::log1p(-q));  // P(X = 0)
    const double odds = q / (1.0 - q);
    double u = uniform();
    int x = 0;
    while (u > f && x < m) {
      u -= f;
      f *= odds * (m - x) / (x + 1);
      ++x;
    }
    return x;
  }

  int poisson_inversion(double m) {
    double f = std::exp(-m);  // P(X = 0)
    double u = uniform();
    int x = 0;
    // The bound only guards against rounding leaving u above the total mass.
    while (u > f && x < 10000) {
      u -= f;
      ++x;
      f *= m / x;
    }
    return x;
  }

  std::mt19937_64 eng_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// ---------------------------------------------------------------------------------------
// Writing: numbers go through the program's formatting kit.
// ---------------------------------------------------------------------------------------

/// A real in fixed point with d decimals, without padding; a value that rounds to zero
/// is written 0 without a sign.
std::string fixed(double v, int d) {
  std::string s = korvane::base::fmt_f(v, 40, d);
  s.erase(0, s.find_first_not_of(' '));
  if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

/// v as it reads back from its text with d decimals, so that the values a run uses are
/// exactly those of the files.
double as_written(double v, int d) { return std::strtod(fixed(v, d).c_str(), nullptr); }

class Out {
 public:
  Out(const std::filesystem::path& dir, const std::string& name) : path_(dir / name) {
    f_.open(path_, std::ios::binary | std::ios::trunc);
    if (!f_) korvane::platform_failure("korvane_simulate: cannot write " + path_.string());
    line_.reserve(1 << 12);
  }
  /// Appends a value to the current line, after one blank unless it is the first.
  Out& v(const std::string& s) {
    if (!line_.empty()) line_ += ' ';
    line_ += s;
    return *this;
  }
  Out& v(long long x) { return v(free_num(x)); }
  void end_line() {
    korvane::base::put_line(f_, line_);
    line_.clear();
  }
  void close() {
    f_.close();
    if (!f_) korvane::platform_failure("korvane_simulate: cannot write " + path_.string());
    std::cout << "wrote " << path_.string() << '\n';
  }

 private:
  std::filesystem::path path_;
  std::ofstream f_;
  std::string line_;
};

// ---------------------------------------------------------------------------------------
// Omega from a population tree
// ---------------------------------------------------------------------------------------

using Matrix = std::vector<double>;  // J x J, row-major: m[r * J + c]

/// Lower Cholesky factor of a J x J matrix; false when it is not positive definite.
bool cholesky(const Matrix& a, int J, Matrix& l) {
  l.assign(static_cast<std::size_t>(J) * J, 0.0);
  for (int c = 0; c < J; ++c) {
    double d = a[c * J + c];
    for (int k = 0; k < c; ++k) d -= l[c * J + k] * l[c * J + k];
    if (!(d > 0.0)) return false;
    l[c * J + c] = std::sqrt(d);
    for (int r = c + 1; r < J; ++r) {
      double s = a[r * J + c];
      for (int k = 0; k < c; ++k) s -= l[r * J + k] * l[c * J + k];
      l[r * J + c] = s / l[c * J + c];
    }
  }
  return true;
}

/// A population covariance matrix: populations are the leaves of a random coalescent
/// tree of height 1; two populations share the drift of the path from the root to their
/// common ancestor (1 - its height), and each population adds a drift of its own on
/// top, so the variances differ between populations. A small Wishart matrix of
/// expectation I is added, and the whole is scaled to the asked mean variance.
Matrix draw_omega(const Options& o, Rng& rng) {
  const int J = o.npop;
  Matrix shared(static_cast<std::size_t>(J) * J, 0.0);

  // Coalescent merges: with m lineages the next merge comes after Exp(m(m-1)/2).
  std::vector<std::vector<int>> clusters(J);
  for (int j = 0; j < J; ++j) clusters[j] = {j};
  double t = 0.0;
  std::vector<double> mrca(static_cast<std::size_t>(J) * J, 0.0);
  while (clusters.size() > 1) {
    const int m = static_cast<int>(clusters.size());
    t += -std::log(rng.uniform()) / (0.5 * m * (m - 1));
    const int a = rng.uniform_int(0, m - 1);
    int b = rng.uniform_int(0, m - 2);
    if (b >= a) ++b;
    for (int j : clusters[a])
      for (int l : clusters[b]) mrca[j * J + l] = mrca[l * J + j] = t;
    clusters[a].insert(clusters[a].end(), clusters[b].begin(), clusters[b].end());
    clusters.erase(clusters.begin() + b);
  }
  const double height = t;
  for (int j = 0; j < J; ++j)
    for (int l = 0; l < J; ++l)
      shared[j * J + l] = j == l ? 1.0 + 0.2 + 3.8 * rng.uniform() : 1.0 - mrca[j * J + l] / height;

  if (o.omega_noise > 0.0) {
    const int df = J + 2;
    std::vector<double> z(J);
    for (int k = 0; k < df; ++k) {
      for (int j = 0; j < J; ++j) z[j] = rng.normal();
      for (int j = 0; j < J; ++j)
        for (int l = 0; l < J; ++l) shared[j * J + l] += o.omega_noise * z[j] * z[l] / df;
    }
  }

  double mean_diag = 0.0;
  for (int j = 0; j < J; ++j) mean_diag += shared[j * J + j];
  mean_diag /= J;
  Matrix omega(shared.size());
  for (int j = 0; j < J; ++j)
    for (int l = 0; l <= j; ++l)
      omega[j * J + l] = omega[l * J + j] = as_written(shared[j * J + l] * o.omega_mean / mean_diag, 10);
  return omega;
}

// ---------------------------------------------------------------------------------------
// Pseudo-observed data: a given Omega, pool sizes and the sample sizes of a real data set
// ---------------------------------------------------------------------------------------

/// The numbers of a line separated by blanks or tabs; false when a field is not a number.
bool split_reals(const std::string& line, std::vector<double>& out) {
  out.clear();
  const char* q = line.c_str();
  for (;;) {
    while (*q == ' ' || *q == '\t' || *q == '\r') ++q;
    if (*q == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(q, &end);
    if (end == q || errno != 0 || !std::isfinite(x) || (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r'))
      return false;
    out.push_back(x);
    q = end;
  }
}

/// The numbers of line `n` of `file`, each a whole number in 0..hi (lo..hi when lo > 0).
void split_counts(const std::string& file, long long n, const std::string& line, std::vector<double>& v, double lo,
                  double hi) {
  if (!split_reals(line, v)) refuse(file + " line " + std::to_string(n) + ": a field is not a number");
  for (double x : v)
    if (x != std::floor(x) || x < lo || x > hi)
      refuse(file + " line " + std::to_string(n) + ": " + fixed(x, 6) + " is not a whole number in " +
             free_num(static_cast<long long>(lo)) + ".." + free_num(static_cast<long long>(hi)));
}

/// A J x J Omega read from `file` (blank lines skipped): symmetric and positive definite.
Matrix read_omega(const std::string& file, int& J) {
  std::ifstream f(file);
  if (!f) refuse("cannot read the Omega file " + file);
  std::vector<std::vector<double>> rows;
  std::vector<long long> row_line;
  std::vector<double> v;
  long long n = 0;
  for (std::string line; std::getline(f, line);) {
    ++n;
    if (!split_reals(line, v)) refuse(file + " line " + std::to_string(n) + ": a field is not a number");
    if (v.empty()) continue;
    rows.push_back(v);
    row_line.push_back(n);
  }
  J = static_cast<int>(rows.size());
  if (J < 2 || J > 10000) refuse(file + ": Omega must have 2 to 10000 rows, found " + std::to_string(J));
  Matrix m(static_cast<std::size_t>(J) * J);
  for (int r = 0; r < J; ++r) {
    if (static_cast<int>(rows[r].size()) != J)
      refuse(file + " line " + std::to_string(row_line[r]) + ": " + std::to_string(J) + " values expected (one per population), found " +
             std::to_string(rows[r].size()));
    std::copy(rows[r].begin(), rows[r].end(), m.begin() + static_cast<std::ptrdiff_t>(r) * J);
  }
  for (int r = 0; r < J; ++r)
    for (int c = 0; c < r; ++c) {
      const double a = m[r * J + c], b = m[c * J + r];
      if (std::fabs(a - b) > 1e-6 * std::max({1e-300, std::fabs(a), std::fabs(b)}))
        refuse(file + ": Omega is not symmetric (rows " + std::to_string(r + 1) + " and " + std::to_string(c + 1) + ")");
    }
  Matrix l;
  if (!cholesky(m, J, l)) refuse(file + ": Omega is not positive definite");
  return m;
}

/// The pool size of every population, one line of J whole numbers >= 1.
std::vector<int> read_poolsizes(const std::string& file, int J) {
  std::ifstream f(file);
  if (!f) refuse("cannot read the pool-size file " + file);
  std::string line;
  std::getline(f, line);
  std::vector<double> v;
  split_counts(file, 1, line, v, 1, 1e6);
  if (static_cast<int>(v.size()) != J)
    refuse(file + " line 1: " + std::to_string(J) + " pool sizes expected (one per population), found " + std::to_string(v.size()));
  return {v.begin(), v.end()};
}

/// The sample sizes (sums of the count pairs) of the markers of a counts file, marker
/// after marker, starting again at the top after the last one. The whole file is
/// checked when it is opened; it is then read one line at a time.
class SizeSource {
 public:
  SizeSource(std::string file, int J) : file_(std::move(file)), J_(J), sizes_(J) {
    f_.open(file_);
    if (!f_) refuse("cannot read the counts file " + file_);
    std::vector<double> v;
    for (std::string line; std::getline(f_, line);) {
      ++nlines_;
      check(line, nlines_, v);
    }
    if (nlines_ == 0) refuse(file_ + ": no markers");
    rewind();
  }
  long long markers() const { return nlines_; }

  const std::vector<int>& next() {
    if (!std::getline(f_, line_)) {
      rewind();
      std::getline(f_, line_);
    }
    check(line_, 0, v_);
    for (int j = 0; j < J_; ++j) sizes_[j] = static_cast<int>(v_[2 * j] + v_[2 * j + 1]);
    return sizes_;
  }

 private:
  void check(const std::string& line, long long n, std::vector<double>& v) const {
    split_counts(file_, n, line, v, 0, 1e6);
    if (static_cast<int>(v.size()) != 2 * J_)
      refuse(file_ + " line " + std::to_string(n) + ": " + std::to_string(2 * J_) +
             " counts expected (two per population), found " + std::to_string(v.size()));
  }
  void rewind() {
    f_.clear();
    f_.seekg(0);
  }

  std::string file_;
  int J_;
  std::ifstream f_;
  long long nlines_ = 0;
  std::string line_;
  std::vector<double> v_;
  std::vector<int> sizes_;
};

// ---------------------------------------------------------------------------------------
// The design: which markers carry planted signals, covariates and the contrast
// ---------------------------------------------------------------------------------------

enum class Kind : std::uint8_t { kNeutral, kOutlier, kAssoc, kContrast };

struct Design {
  std::vector<Kind> kind;        // per marker
  std::vector<int> sign;         // per marker: +1/-1 for associations and contrast markers
  std::vector<int> shift_pop;    // per marker: population shifted in an outlier (or -1)
  std::vector<double> cov;       // ncov x npop, row-major, standardised
  std::vector<int> contrast;     // npop weights 1, -1, 0
};

Design draw_design(const Options& o, Rng& rng) {
  Design d;
  const int I = o.nsnp, J = o.npop;
  d.kind.assign(I, Kind::kNeutral);
  d.sign.assign(I, 0);
  d.shift_pop.assign(I, -1);

  // Disjoint planted sets from one random order of the markers.
  std::vector<int> order(I);
  for (int i = 0; i < I; ++i) order[i] = i;
  rng.shuffle(order);
  int next = 0;
  for (int k = 0; k < o.noutlier; ++k) d.kind[order[next++]] = Kind::kOutlier;
  for (int k = 0; k < o.nassoc; ++k) d.kind[order[next++]] = Kind::kAssoc;
  for (int k = 0; k < o.ncontrast_markers; ++k) d.kind[order[next++]] = Kind::kContrast;

  for (int i = 0; i < I; ++i) {
    if (d.kind[i] == Kind::kAssoc || d.kind[i] == Kind::kContrast) d.sign[i] = rng.uniform() < 0.5 ? 1 : -1;
    if (d.kind[i] == Kind::kOutlier && o.outlier_shift != 0.0) {
      d.shift_pop[i] = rng.uniform_int(0, J - 1);
      d.sign[i] = rng.uniform() < 0.5 ? 1 : -1;
    }
  }

  // Covariates: standard normals, centred and scaled to standard deviation 1 (n - 1 in
  // the denominator), kept as written.
  d.cov.assign(static_cast<std::size_t>(o.ncov) * J, 0.0);
  for (int k = 0; k < o.ncov; ++k) {
    double* z = &d.cov[static_cast<std::size_t>(k) * J];
    for (int j = 0; j < J; ++j) z[j] = rng.normal();
    double m = 0.0, ss = 0.0;
    for (int j = 0; j < J; ++j) m += z[j];
    m /= J;
    for (int j = 0; j < J; ++j) ss += (z[j] - m) * (z[j] - m);
    const double s = std::sqrt(ss / (J - 1));
    for (int j = 0; j < J; ++j) z[j] = as_written((z[j] - m) / s, 6);
  }

  // Contrast: two random groups of floor(J/2) populations (one population is left out
  // when J is odd).
  if (o.contrast) {
    std::vector<int> pops(J);
    for (int j = 0; j < J; ++j) pops[j] = j;
    rng.shuffle(pops);
    d.contrast.assign(J, 0);
    const int g = J / 2;
    for (int k = 0; k < g; ++k) {
      d.contrast[pops[k]] = 1;
      d.contrast[pops[g + k]] = -1;
    }
  }
  return d;
}

// ---------------------------------------------------------------------------------------
// Individual genotype likelihoods
// ---------------------------------------------------------------------------------------

/// Phred-scaled likelihoods of the genotypes with 2, 1 and 0 copies of the reference
/// allele, given r reference and a other reads and a per-read error rate; the most
/// likely genotype gets 0, values are capped at 255.
std::array<int, 3> phred_triplet(int r, int a, double err) {
  const double lc = std::log10(1.0 - err), le = std::log10(err), lh = std::log10(0.5);
  const std::array<double, 3> ll = {r * lc + a * le, (r + a) * lh, r * le + a * lc};
  const double best = std::max({ll[0], ll[1], ll[2]});
  std::array<int, 3> pl{};
  for (int g = 0; g < 3; ++g) pl[g] = static_cast<int>(std::min(255.0, std::round(-10.0 * (ll[g] - best))));
  return pl;
}

// ---------------------------------------------------------------------------------------
// VCF and sync files: the same markers laid out on chromosomes, for korvane-prep
// ---------------------------------------------------------------------------------------

/// A bgzip-compressed text file (through htslib's BGZF writer).
class GzOut {
 public:
  GzOut(const std::filesystem::path& dir, const std::string& name) : path_(dir / name) {
    f_ = bgzf_open(path_.c_str(), "w");
    if (!f_) korvane::platform_failure("korvane_simulate: cannot write " + path_.string());
    buf_.reserve(1 << 16);
  }
  ~GzOut() {
    if (f_) bgzf_close(f_);
  }
  std::string& buf() { return buf_; }
  /// Writes the buffer when it is large (or always with `force`).
  void flush(bool force = false) {
    if (!force && buf_.size() < (1 << 16)) return;
    if (bgzf_write(f_, buf_.data(), buf_.size()) < 0) korvane::platform_failure("korvane_simulate: cannot write " + path_.string());
    buf_.clear();
  }
  void close() {
    flush(true);
    const int r = bgzf_close(f_);
    f_ = nullptr;
    if (r != 0) korvane::platform_failure("korvane_simulate: cannot write " + path_.string());
    std::cout << "wrote " << path_.string() << '\n';
  }

 private:
  std::filesystem::path path_;
  BGZF* f_ = nullptr;
  std::string buf_;
};

void append_num(std::string& s, long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, r.ptr);
}

/// Chromosome and position of marker i (0-based): chromosomes of equally many markers,
/// 100 bp apart.
std::pair<int, long long> locus(const Options& o, int i) {
  const int per = (o.nsnp + o.nchrom - 1) / o.nchrom;
  return {i / per + 1, 100LL * (i % per + 1)};
}

std::string vcf_header(const Options& o, const std::vector<std::string>& samples, bool pool) {
  std::string h = "##fileformat=VCFv4.2\n##source=korvane_simulate\n";
  const int per = (o.nsnp + o.nchrom - 1) / o.nchrom;
  for (int c = 1; c <= o.nchrom; ++c) h += "##contig=<ID=chr" + std::to_string(c) + ",length=" + std::to_string(100LL * per + 100) + ">\n";
  if (pool) {
    h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Read depth of each allele\">\n";
  } else {
    h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    if (o.vcf_pl) h += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n";
  }
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& n : samples) h += "\t" + n;
  h += "\n";
  return h;
}

/// The fixed columns of a record; bases are A, C, G, T by index.
void vcf_site(std::string& s, const Options& o, int i, int ref, int alt, const char* format) {
  static constexpr char kBase[4] = {'A', 'C', 'G', 'T'};
  const auto [c, pos] = locus(o, i);
  s += "chr";
  append_num(s, c);
  s += '\t';
  append_num(s, pos);
  s += "\tsnp";
  append_num(s, i + 1);
  s += '\t';
  s += kBase[ref];
  s += '\t';
  s += kBase[alt];
  s += "\t.\tPASS\t.\t";
  s += format;
}

/// Reads of the reference allele among `depth` reads of a diploid individual carrying
/// `copies` reference alleles: each read comes from a random chromosome, then is misread
/// with probability `err`.
int ref_reads(Rng& rng, int copies, int depth, double err) {
  int r = 0;
  for (int k = 0; k < depth; ++k) {
    const bool ref = rng.uniform() < copies / 2.0;
    const bool flip = rng.uniform() < err;
    r += ref != flip;
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// The simulation
// ---------------------------------------------------------------------------------------

void write_truth(const Options& o, const std::filesystem::path& dir, const Design& d, const Matrix& omega) {
  const int J = o.npop, I = o.nsnp;
  {
    Out f(dir, "omega_true.txt");
    for (int j = 0; j < J; ++j) {
      for (int l = 0; l < J; ++l) f.v(fixed(omega[j * J + l], 10));
      f.end_line();
    }
    f.close();
  }
  {
    Out f(dir, "outliers.txt");
    for (int i = 0; i < I; ++i)
      if (d.kind[i] == Kind::kOutlier) {
        f.v(i + 1);
        f.end_line();
      }
    f.close();
  }
  if (o.ncov > 0) {
    Out c(dir, "covariates.txt");
    for (int k = 0; k < o.ncov; ++k) {
      for (int j = 0; j < J; ++j) c.v(fixed(d.cov[static_cast<std::size_t>(k) * J + j], 6));
      c.end_line();
    }
    c.close();
    Out t(dir, "assoc_true.txt");
    for (int i = 0; i < I; ++i)
      if (d.kind[i] == Kind::kAssoc) {
        t.v(i + 1).v(d.sign[i]);
        t.end_line();
      }
    t.close();
  }
  if (o.contrast) {
    Out c(dir, "contrast.txt");
    for (int j = 0; j < J; ++j) c.v(d.contrast[j]);
    c.end_line();
    c.close();
    Out t(dir, "contrast_true.txt");
    for (int i = 0; i < I; ++i)
      if (d.kind[i] == Kind::kContrast) {
        t.v(i + 1).v(d.sign[i]);
        t.end_line();
      }
    t.close();
  }
}

/// The parts of the design read from files (empty when not asked for).
struct Given {
  Matrix omega;
  std::unique_ptr<SizeSource> sizes;
  std::vector<int> poolsize;
};

/// Reads the given Omega, pool sizes and sample sizes; the Omega fixes the number of
/// populations and the sizes file the default number of markers.
Given load_given(Options& o) {
  Given g;
  if (!o.omegafile.empty()) {
    int J = 0;
    g.omega = read_omega(o.omegafile, J);
    if (o.npop_given && J != o.npop)
      refuse("-npop " + std::to_string(o.npop) + " but the Omega of " + o.omegafile + " has " + std::to_string(J) + " populations");
    o.npop = J;
  }
  if (!o.sizes_from.empty()) {
    g.sizes = std::make_unique<SizeSource>(o.sizes_from, o.npop);
    if (!o.nsnp_given) {
      if (g.sizes->markers() > 100000000) refuse(o.sizes_from + ": more than 100000000 markers; give -nsnp");
      o.nsnp = static_cast<int>(g.sizes->markers());
    }
  }
  if (!o.poolsizefile.empty()) {
    if (!o.pool) refuse("-poolsizefile needs -pool");
    g.poolsize = read_poolsizes(o.poolsizefile, o.npop);
  }
  return g;
}

void simulate(const Options& o, Given& given) {
  const std::filesystem::path dir(o.outdir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir))
    korvane::platform_failure("korvane_simulate: cannot create directory " + o.outdir);

  const int J = o.npop, I = o.nsnp;
  Rng tree_rng(o.seed, kTree), design_rng(o.seed, kDesign), rng(o.seed, kMarkers);
  Rng pool_rng(o.seed, kPool), ind_rng(o.seed, kInd), root_rng(o.seed, kRoot), vcf_rng(o.seed, kVcf);

  const Matrix omega = given.omega.empty() ? draw_omega(o, tree_rng) : given.omega;
  Matrix chol;
  if (!cholesky(omega, J, chol)) korvane::platform_failure("korvane_simulate: Omega is not positive definite");
  const Design d = draw_design(o, design_rng);
  write_truth(o, dir, d, omega);

  std::vector<int> poolsize;
  std::unique_ptr<Out> reads, pl, rootf;
  if (o.pool) {
    Out ps(dir, "poolsizes.txt");
    for (int j = 0; j < J; ++j) {
      poolsize.push_back(given.poolsize.empty() ? pool_rng.uniform_int(o.poolsize_min, o.poolsize) : given.poolsize[j]);
      ps.v(poolsize.back());
    }
    ps.end_line();
    ps.close();
    reads = std::make_unique<Out>(dir, "geno_reads.txt");
  }
  if (o.indseq) {
    pl = std::make_unique<Out>(dir, "geno_pl.txt");
    for (int j = 0; j < J; ++j)
      for (int t = 0; t < o.nind; ++t) pl->v(j + 1);
    pl->end_line();
  }
  if (o.root) rootf = std::make_unique<Out>(dir, "root_counts.txt");
  std::unique_ptr<GzOut> ind_vcf, pool_vcf;
  std::unique_ptr<Out> sync;
  std::vector<int> pool_ref(J), pool_depth(J);
  if (o.vcf) {
    std::vector<std::string> names;
    Out map(dir, "popmap.txt");
    for (int j = 0; j < J; ++j)
      for (int t = 0; t < o.nind; ++t) {
        names.push_back("pop" + std::to_string(j + 1) + "_" + std::to_string(t + 1));
        map.v(names.back()).v("pop" + std::to_string(j + 1));
        map.end_line();
      }
    map.close();
    ind_vcf = std::make_unique<GzOut>(dir, "individuals.vcf.gz");
    ind_vcf->buf() = vcf_header(o, names, false);
    if (o.pool) {
      names.clear();
      for (int j = 0; j < J; ++j) names.push_back("pop" + std::to_string(j + 1));
      pool_vcf = std::make_unique<GzOut>(dir, "pools.vcf.gz");
      pool_vcf->buf() = vcf_header(o, names, true);
      sync = std::make_unique<Out>(dir, "pools.sync");
    }
  }
  Out counts(dir, "geno_counts.txt");
  Out pis(dir, "pi_true.txt");

  std::vector<double> z(J), alpha(J), p(J);
  std::vector<char> missing(J);
  std::string triplet;
  for (int i = 0; i < I; ++i) {
    const std::vector<int>* copied = given.sizes ? &given.sizes->next() : nullptr;
    const bool planted = d.kind[i] != Kind::kNeutral;
    const double maf = planted ? std::max(o.maf, o.planted_maf) : o.maf;
    double pi;
    do {
      pi = rng.beta(o.pi_a, o.pi_b);
    } while (std::min(pi, 1.0 - pi) < maf);
    pi = as_written(pi, 8);
    pis.v(fixed(pi, 8));
    pis.end_line();

    // alpha = L z ~ N(0, Omega), inflated for outliers.
    for (int j = 0; j < J; ++j) z[j] = rng.normal();
    const double scale = d.kind[i] == Kind::kOutlier ? std::sqrt(o.outlier_factor) : 1.0;
    for (int j = 0; j < J; ++j) {
      double s = 0.0;
      for (int k = 0; k <= j; ++k) s += chol[j * J + k] * z[k];
      alpha[j] = scale * s;
    }
    if (d.shift_pop[i] >= 0) alpha[d.shift_pop[i]] += d.sign[i] * o.outlier_shift;
    if (d.kind[i] == Kind::kContrast)
      for (int j = 0; j < J; ++j) alpha[j] += d.sign[i] * o.contrast_shift * d.contrast[j];

    const double sd = std::sqrt(pi * (1.0 - pi));
    const double beta = d.kind[i] == Kind::kAssoc ? d.sign[i] * o.effect : 0.0;
    for (int j = 0; j < J; ++j) {
      const double mu = o.ncov > 0 ? beta * d.cov[j] : 0.0;
      p[j] = std::clamp(pi + mu + sd * alpha[j], 0.0, 1.0);
    }

    for (int j = 0; j < J; ++j) {
      missing[j] = o.missing > 0.0 && rng.uniform() < o.missing;
      const int n = copied && !o.pool                ? (*copied)[j]
                    : o.nsample_min < o.nsample ? rng.uniform_int(o.nsample_min, o.nsample)
                                                : o.nsample;
      const int y = rng.binomial(n, p[j]);
      if (missing[j])
        counts.v(0).v(0);
      else
        counts.v(y).v(n - y);
    }
    counts.end_line();

    if (o.pool) {
      // A latent count of the reference allele in the pool, then reads of the pool.
      for (int j = 0; j < J; ++j) {
        const int latent = pool_rng.binomial(poolsize[j], p[j]);
        const int depth = copied               ? (*copied)[j]
                          : o.fixed_coverage ? static_cast<int>(std::lround(o.coverage))
                                             : pool_rng.poisson(o.coverage);
        const int r = pool_rng.binomial(depth, static_cast<double>(latent) / poolsize[j]);
        pool_ref[j] = r;
        pool_depth[j] = depth;
        if (missing[j])
          reads->v(0).v(0);
        else
          reads->v(r).v(depth - r);
      }
      reads->end_line();
    }

    if (o.indseq) {
      // Genotypes in Hardy-Weinberg proportions, reads of both chromosomes with errors.
      for (int j = 0; j < J; ++j) {
        const double p2 = p[j] * p[j], het = 2.0 * p[j] * (1.0 - p[j]);
        for (int t = 0; t < o.nind; ++t) {
          const double u = ind_rng.uniform();
          const int copies = u < p2 ? 2 : (u < p2 + het ? 1 : 0);
          const int depth = ind_rng.poisson(o.depth);
          const int r = ref_reads(ind_rng, copies, depth, o.error);
          const std::array<int, 3> q = missing[j] ? std::array<int, 3>{0, 0, 0} : phred_triplet(r, depth - r, o.error);
          triplet = free_num(static_cast<long long>(q[0]));
          triplet += ',';
          triplet += free_num(static_cast<long long>(q[1]));
          triplet += ',';
          triplet += free_num(static_cast<long long>(q[2]));
          pl->v(triplet);
        }
      }
      pl->end_line();
    }

    if (o.vcf) {
      // Bases of the two alleles, then genotypes in Hardy-Weinberg proportions (allele
      // 0, the REF, has the frequency p), with PL from reads when asked.
      const int ref = vcf_rng.uniform_int(0, 3);
      int alt = vcf_rng.uniform_int(0, 2);
      if (alt >= ref) ++alt;
      std::string& b = ind_vcf->buf();
      vcf_site(b, o, i, ref, alt, o.vcf_pl ? "GT:PL" : "GT");
      for (int j = 0; j < J; ++j) {
        const double p2 = p[j] * p[j], het = 2.0 * p[j] * (1.0 - p[j]);
        for (int t = 0; t < o.nind; ++t) {
          const double u = vcf_rng.uniform();
          const int copies = u < p2 ? 2 : (u < p2 + het ? 1 : 0);
          if (missing[j]) {
            b += o.vcf_pl ? "\t./.:." : "\t./.";
            continue;
          }
          b += copies == 2 ? "\t0/0" : (copies == 1 ? "\t0/1" : "\t1/1");
          if (o.vcf_pl) {
            const int depth = vcf_rng.poisson(o.depth);
            const int r = ref_reads(vcf_rng, copies, depth, o.error);
            const std::array<int, 3> q = phred_triplet(r, depth - r, o.error);
            b += ':';
            append_num(b, q[0]);
            b += ',';
            append_num(b, q[1]);
            b += ',';
            append_num(b, q[2]);
          }
        }
      }
      b += '\n';
      ind_vcf->flush();
      if (o.pool) {
        std::string& pb = pool_vcf->buf();
        vcf_site(pb, o, i, ref, alt, "AD");
        const auto [c, pos] = locus(o, i);
        static constexpr char kBase[4] = {'A', 'C', 'G', 'T'};
        // sync columns are A:T:C:G:N:del
        static constexpr int kSyncColumn[4] = {0, 2, 3, 1};
        std::string sl = "chr" + std::to_string(c) + "\t" + std::to_string(pos) + "\t" + kBase[ref];
        for (int j = 0; j < J; ++j) {
          std::array<int, 6> col{};
          if (missing[j]) {
            pb += "\t.";
          } else {
            pb += '\t';
            append_num(pb, pool_ref[j]);
            pb += ',';
            append_num(pb, pool_depth[j] - pool_ref[j]);
            col[kSyncColumn[ref]] = pool_ref[j];
            col[kSyncColumn[alt]] = pool_depth[j] - pool_ref[j];
          }
          for (int k = 0; k < 6; ++k) {
            sl += k > 0 ? ':' : '\t';
            append_num(sl, col[k]);
          }
        }
        pb += '\n';
        pool_vcf->flush();
        sync->v(sl).end_line();
      }
    }

    if (o.root) {
      const int y = root_rng.binomial(o.root_n, pi);
      rootf->v(y).v(o.root_n - y);
      rootf->end_line();
    }
  }
  counts.close();
  pis.close();
  if (reads) reads->close();
  if (pl) pl->close();
  if (rootf) rootf->close();
  if (ind_vcf) ind_vcf->close();
  if (pool_vcf) pool_vcf->close();
  if (sync) sync->close();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o;
    if (!parse_options(argc, argv, o)) {
      std::cout << kHelp;
      return 0;
    }
    Given given = load_given(o);
    check_options(o);
    simulate(o, given);
  } catch (const korvane::Stop& s) {
    std::ostream& os = s.to_stderr ? std::cerr : std::cout;
    for (const auto& line : s.lines) os << line << '\n';
    return s.status;
  }
  return 0;
}
