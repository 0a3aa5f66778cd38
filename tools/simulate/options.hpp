#pragma once
// The simulator's command line: every setting of a simulated data set.

#include <cstdint>
#include <string>

namespace korvane::sim {

struct Options {
  int npop = 8;
  int nsnp = 2000;
  std::int32_t seed = 1;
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

/// The help page.
extern const char* const kHelp;

/// Ends the run with status 1 and the message, prefixed with the program's name.
[[noreturn]] void refuse(const std::string& msg);

/// Reads the command line; returns false when the help text was asked for.
bool parse_options(int argc, char** argv, Options& o);

/// Refuses designs that cannot be drawn; fills the defaults that follow other options.
void check_options(Options& o);

}  // namespace korvane::sim
