// The simulator's command line: option names, values and the checks of a design.

#include "options.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/stop.hpp"

namespace korvane::sim {

// Turns the command line into an Options and refuses settings that cannot be simulated.
// parse_options reads names and values and checks the range of each whole number; check_options
// then tests the real numbers and the relations between options, and fills defaults that depend on
// other options. main calls load_given between the two, so npop and nsnp taken from files are
// already in place when the planted markers are held against nsnp. A refusal travels as a Stop,
// which main prints and turns into the exit status. The defaults in brackets are plain text and
// have to be kept in step by hand.
const char* const kHelp = R"(korvane_simulate: simulate korvane input data under its allele-frequency model.

Usage: korvane_simulate [options]

General
  -npop J              number of populations (>= 2)                       [8]
  -nsnp I              number of markers (>= 1)                           [2000]
  -seed S              seed of the random streams (0..2147483647)         [1]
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

// Leaves by throwing, so the callers need no return after it. The Stop carries two lines, exit
// status 1 and the flag that sends them to standard error.
void refuse(const std::string& msg) {
  throw korvane::Stop{{"korvane_simulate: " + msg, "Try korvane_simulate -help."}, 1, true};
}

namespace {

// Accepts a decimal number that fills the whole argument: "12x" and "1e3" are refused because
// strtoll stops before the end.
long long to_int(std::string_view name, const std::string& v) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so a stale value would refuse a good
  // number.
  errno = 0;
  const long long x = std::strtoll(v.c_str(), &end, 10);
  // The empty string needs its own test: strtoll would return 0 with end already at the
  // terminator.
  if (v.empty() || *end != '\0' || errno != 0) refuse("option " + std::string(name) + " wants a whole number, got '" + v + "'");
  return x;
}

double to_real(std::string_view name, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  // strtod also reads "inf" and "nan" without an error; isfinite keeps them out of the model's
  // arithmetic.
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x))
    refuse("option " + std::string(name) + " wants a number, got '" + v + "'");
  return x;
}

// Both ends of the range are allowed. The test is made on the long long, before the cast, so
// 3000000000 is refused instead of wrapping; hi must therefore not exceed the largest int.
int to_count(std::string_view name, const std::string& v, long long lo, long long hi) {
  const long long x = to_int(name, v);
  if (x < lo || x > hi)
    refuse("option " + std::string(name) + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi));
  return static_cast<int>(x);
}

}  // namespace

// Returns false as soon as a help option is met, leaving later arguments unread; an error in an
// earlier argument is still refused first. When an option is repeated, the last value wins.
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
    // Sets vcf as well, since PL is an addition to the individuals' VCF; -vcf need not be given.
    if (name == "-vcf_pl") { o.vcf = o.vcf_pl = true; continue; }
    // Names that take a value. A new option needs an entry here, a larger array size and a branch
    // in the chain below; with the branch alone it is refused as unknown.
    static constexpr std::array<std::string_view, 32> kValued = {
        "-npop",          "-nsnp",           "-seed",        "-outdir",         "-pi_a",
        "-pi_b",          "-maf",            "-planted_maf", "-omega_mean",     "-omega_noise",
        "-nsample",       "-nsample_min",    "-missing",     "-noutlier",       "-outlier_factor",
        "-outlier_shift", "-ncov",           "-nassoc",      "-effect",         "-ncontrast_markers",
        "-contrast_shift", "-poolsize",      "-poolsize_min", "-coverage",      "-nind",
        "-depth",         "-error",          "-root_n",       "-nchrom",        "-omegafile",
        "-sizes_from",    "-poolsizefile"};
    // Tested before the value is fetched, so a misspelt last argument is reported as unknown and
    // not as lacking a value.
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) refuse("unknown option " + name);
    if (k + 1 >= argc) refuse("option " + name + " wants a value");
    // Taken as it stands, even with a leading dash: this lets "-outlier_shift -0.5" through, but
    // also makes "-outdir -help" name a directory.
    const std::string v = argv[++k];
    if (name == "-npop") {
      o.npop = to_count(name, v, 2, 10000);
      // Lets load_given tell a chosen number from the default: a chosen one must match the Omega
      // file, the default is replaced by the file's.
      o.npop_given = true;
    } else if (name == "-nsnp") {
      o.nsnp = to_count(name, v, 1, kBig);
      // Keeps load_given from replacing the number by the line count of the -sizes_from file. With
      // 500 lines and -nsnp 2000, SizeSource goes through the file four times.
      o.nsnp_given = true;
    }
    else if (name == "-seed") o.seed = to_count(name, v, 0, 2147483647);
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

// Needs the values of load_given, and must run before simulate because it also completes o. The
// real-number tests are written as negated conditions, so that a NaN would fail them too.
void check_options(Options& o) {
  if (!(o.pi_a > 0 && o.pi_b > 0)) refuse("-pi_a and -pi_b must be positive");
  // min(pi, 1 - pi) is at most 0.5, so with a bound above that the redraw loop of
  // MarkerModel::draw would not end.
  if (!(o.maf >= 0 && o.maf < 0.5)) refuse("-maf must lie in [0, 0.5)");
  // Same limit as for -maf, because planted markers are redrawn against the larger of the two
  // bounds.
  if (!(o.planted_maf >= 0 && o.planted_maf < 0.5)) refuse("-planted_maf must lie in [0, 0.5)");
  // draw_omega scales the matrix to this mean; at 0 it would be all zeros, which omega_factor
  // rejects as not positive definite.
  if (!(o.omega_mean > 0)) refuse("-omega_mean must be positive");
  if (!(o.omega_noise >= 0)) refuse("-omega_noise must not be negative");
  // The command line gives at least 1, so a negative value means the option was not used. Setting
  // the minimum equal to -nsample makes MarkerModel::draw take the fixed size. This has to wait
  // until all arguments are read, as -nsample may come last.
  if (o.nsample_min < 0) o.nsample_min = o.nsample;
  if (o.nsample_min > o.nsample) refuse("-nsample_min must not exceed -nsample");
  if (!(o.missing >= 0 && o.missing < 1)) refuse("-missing must lie in [0, 1)");
  // MarkerModel::draw takes its square root to scale alpha: a factor of 8 widens the deviations
  // about 2.83 times.
  if (!(o.outlier_factor > 0)) refuse("-outlier_factor must be positive");
  // The effect enters the frequencies through covariate 1 only; without covariates mu stays 0 and
  // the marker would be listed as associated but carry no signal.
  if (o.nassoc > 0 && o.ncov < 1) refuse("-nassoc needs at least one covariate (-ncov)");
  // draw_design fills the contrast weights only with -contrast, and MarkerModel::draw reads one
  // per population for each contrast marker.
  if (o.ncontrast_markers > 0 && !o.contrast) refuse("-ncontrast_markers needs -contrast");
  // draw_design takes the three sets one after another from a single shuffled order of nsnp
  // markers, so a larger sum would run past its end. With 100 markers, 60 + 30 + 10 passes and
  // leaves no neutral marker.
  if (static_cast<long long>(o.noutlier) + o.nassoc + o.ncontrast_markers > o.nsnp)
    refuse("more planted markers (-noutlier + -nassoc + -ncontrast_markers) than markers");
  // As for the sample sizes: negative means not given, and the equal bounds then pass the next
  // test.
  if (o.poolsize_min < 0) o.poolsize_min = o.poolsize;
  if (o.poolsize_min > o.poolsize) refuse("-poolsize_min must not exceed -poolsize");
  if (!(o.coverage >= 0 && o.coverage <= 1e6)) refuse("-coverage must lie in [0, 1e6]");
  if (!(o.depth >= 0 && o.depth <= 1e4)) refuse("-depth must lie in [0, 1e4]");
  // At 0 phred_triplet would take log10(0), and 0 reads times minus infinity is NaN. At 0.5 the
  // three likelihoods are equal whatever the reads.
  if (!(o.error > 0 && o.error < 0.5)) refuse("-error must lie in (0, 0.5)");
  // Filled in here so that the root sample follows the final -nsample, wherever that stood on the
  // command line.
  if (o.root_n < 0) o.root_n = o.nsample;
}

}  // namespace korvane::sim
