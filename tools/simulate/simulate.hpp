#pragma once
// korvane_simulate draws a data set from the allele-frequency model that korvane fits
// and writes it in korvane's input formats together with the true values behind it.
//
// The model, for J populations and I markers:
//   Omega (J x J)  population covariance, built from a random population tree or given
//   pi_i           ancestral frequency, Beta(a, b)
//   alpha_i        standardised deviations, N(0, Omega)
//   p_ij           = pi_i + beta_i * Z_j + sqrt(pi_i (1 - pi_i)) * alpha_ij, kept in [0, 1]
//   y_ij           ~ Binomial(n_ij, p_ij), the count of the reference allele
// with planted signals whose markers are listed in truth files: outliers (alpha drawn
// with an inflated Omega, optionally shifted in one population), associations with
// covariate 1 (beta_i = +/- effect), and contrast markers (alpha shifted by +d in one
// group of populations and -d in the other).
//
// Where the pieces are:
//   options.cpp      the command line
//   given.cpp        a given Omega, pool sizes and the sample sizes of a real data set
//   omega.cpp        Omega from a random population tree
//   design.cpp       which markers carry planted signals; covariates; the contrast; truth files
//   model.cpp        one marker: pi, alpha, the population frequencies and the allele counts
//   counts.cpp       allele counts and ancestral frequencies (geno_counts.txt, pi_true.txt)
//   pools.cpp        pool sequencing (poolsizes.txt, geno_reads.txt)
//   likelihoods.cpp  genotype likelihoods of individuals (geno_pl.txt)
//   root.cpp         a root sample (root_counts.txt)
//   vcf.cpp          VCF and sync files, the inputs of korvane-prep
// A new way of observing the frequencies is one more Sink (below) in a file of its own,
// added to the list in simulate.cpp (the function simulate).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"
#include "random.hpp"

namespace korvane::sim {

using Matrix = std::vector<double>;  // J x J, column by column: m[r + c * J]

// ---- given parts of the design (given.cpp) ----

/// The sample sizes of the markers of a counts file, marker after marker, starting again
/// at the top after the last one.
class SizeSource {
 public:
  SizeSource(std::string file, int J);
  ~SizeSource();
  long long markers() const { return nlines_; }
  const std::vector<int>& next();

 private:
  struct Reader;
  std::string file_;
  int J_;
  long long nlines_ = 0;
  std::unique_ptr<Reader> reader_;
  std::vector<int> pairs_, sizes_;
};

/// The parts of the design read from files (empty when not asked for).
struct Given {
  Matrix omega;
  std::unique_ptr<SizeSource> sizes;
  std::vector<int> poolsize;
};

/// Reads the given Omega, pool sizes and sample sizes; the Omega fixes the number of
/// populations and the sizes file the default number of markers.
Given load_given(Options& o);

// ---- Omega (omega.cpp) ----

/// A population covariance matrix from a random coalescent tree (see omega.cpp).
Matrix draw_omega(const Options& o, Rng& rng);
/// The lower Cholesky factor of Omega; refuses a matrix that is not positive definite.
Matrix omega_factor(const Matrix& omega, int J);

// ---- the design (design.cpp) ----

enum class Kind : std::uint8_t { kNeutral, kOutlier, kAssoc, kContrast };

struct Design {
  std::vector<Kind> kind;        // per marker
  std::vector<int> sign;         // per marker: +1/-1 for associations and contrast markers
  std::vector<int> shift_pop;    // per marker: population shifted in an outlier (or -1)
  std::vector<double> cov;       // ncov x npop, row-major, standardised
  std::vector<int> contrast;     // npop weights 1, -1, 0
};

Design draw_design(const Options& o, Rng& rng);
/// omega_true.txt, outliers.txt, and the covariate and contrast files with their truth.
void write_truth(const Options& o, const std::filesystem::path& dir, const Design& d, const Matrix& omega);

// ---- one marker (model.cpp) ----

/// Everything drawn for one marker. Observations that later sinks reuse (the pools'
/// reads, written again in the pool VCF and sync files) are kept here by their sink.
struct Marker {
  int index = 0;                  // 0-based
  double pi = 0.0;                // ancestral frequency, as written
  std::vector<double> p;          // population frequencies
  std::vector<char> missing;      // population not sampled at this marker
  std::vector<int> n, y;          // sample size and reference count of each population
  const std::vector<int>* copied = nullptr;  // sizes copied from a real data set
  std::vector<int> pool_ref, pool_depth;     // filled by the pool sink
};

/// Draws the frequencies and allele counts of marker m.index into m.
class MarkerModel {
 public:
  MarkerModel(const Options& o, Design d, const Matrix& omega);
  const Design& design() const { return d_; }
  void draw(Rng& rng, Marker& m);

 private:
  const Options& o_;
  Design d_;
  Matrix chol_;
  std::vector<double> z_, alpha_;
};

// ---- observations of the markers ----

/// One way of observing the markers: its files are opened when it is made, it sees every
/// marker in order, and closes its files at the end.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void marker(Marker& m) = 0;
  virtual void close() = 0;
};

using Dir = std::filesystem::path;
std::unique_ptr<Sink> counts_sink(const Options& o, const Dir& dir);
std::unique_ptr<Sink> pools_sink(const Options& o, const Dir& dir, const Given& given, Rng rng);
std::unique_ptr<Sink> likelihoods_sink(const Options& o, const Dir& dir, Rng rng);
std::unique_ptr<Sink> root_sink(const Options& o, const Dir& dir, Rng rng);
std::unique_ptr<Sink> vcf_sink(const Options& o, const Dir& dir, Rng rng);

// ---- reads of individuals (likelihoods.cpp; the VCF's PL use them too) ----

/// Reads of the reference allele among `depth` reads of a diploid individual carrying
/// `copies` reference alleles: each read comes from a random chromosome, then is misread
/// with probability `err`.
int ref_reads(Rng& rng, int copies, int depth, double err);
/// Phred-scaled likelihoods of the genotypes with 2, 1 and 0 copies of the reference
/// allele given r reference and a other reads; the most likely genotype gets 0, values
/// are capped at 255.
std::array<int, 3> phred_triplet(int r, int a, double err);
/// Copies of the reference allele of an individual in Hardy-Weinberg proportions.
int hw_genotype(Rng& rng, double p);

/// Draws the whole data set and writes its files.
void simulate(const Options& o, Given& given);

}  // namespace korvane::sim
