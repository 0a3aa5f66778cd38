#pragma once
// The data arrays the readers fill and the model consumes. Population-by-marker arrays
// are flat, population index fastest: element (j, i) (0-based) is at j + i*npop.

#include <cstddef>
#include <vector>

#include "numerics/vector_kernels.hpp"

namespace korvane::input {

/// Allele counts of the genotype file (or read counts in pool-sequencing mode).
struct CountData {
  std::vector<int> y_obs;                   // (npop, nsnp) first-allele count
  std::vector<int> n_obs;                   // (npop, nsnp) total count; pool size in pool mode
  std::vector<unsigned char> missing_data;  // (npop, nsnp) 1 when the file's total is < 1
  std::vector<double> log_cn;               // (npop, nsnp) ln C(total, first), 0 when missing
};

/// Pool-sequencing arrays (present only in that mode).
struct PoolData {
  std::vector<int> poolsize;  // (npop)
  std::vector<int> y_reads;   // (npop, nsnp)
  std::vector<int> n_reads;   // (npop, nsnp)
  std::vector<int> delta_y;   // (npop, nsnp), all -d0yij
  std::vector<int> yminmax;   // (2, npop, nsnp): k + 2*(j + i*npop)
};

/// Root population. r_cnt exists in every run (zeros without a root file).
struct RootData {
  std::vector<int> r_cnt;                   // (3, nsnp): k + 3*i
  std::vector<unsigned char> root_missing;  // (nsnp)
  // root pool mode only:
  std::vector<int> r_reads;      // (3, nsnp)
  std::vector<int> delta_rooty;  // (nsnp)
  std::vector<int> rootyminmax;  // (2, nsnp): k + 2*i
};

/// Markers per block of the genotype likelihoods: the sweep's blocks (one marker per
/// vector lane).
inline constexpr int kPlBlock = numerics::kLanes;

/// Genotype likelihoods (individual-sequencing mode).
struct IndseqData {
  std::vector<int> ind_pop_index;  // (nind) 1-based population of each individual
  std::vector<int> nind_par_pop;   // (npop)
  std::vector<int> pop_offset;     // (npop + 1) first individual slot of each population
  /// Normalised genotype likelihoods in blocks of kPlBlock consecutive markers. The
  /// individuals take slots population by population, each population's in file order
  /// (slot pop_offset[j] + r); within a block come the slots in order, for each its three
  /// genotypes, for each the block's markers side by side: element (g, i, j, r) (0-based)
  /// is at pl_index(g, i, j, r) =
  ///   i % kPlBlock + kPlBlock*(g + 3*(pop_offset[j] + r + nind*(i / kPlBlock))).
  /// One population's likelihoods at a block of markers are therefore contiguous, each
  /// genotype of each individual a run of kPlBlock markers. A last block with fewer
  /// markers is padded with zeros.
  std::vector<double> ind_pl;

  std::size_t pl_index(int g, int i, int j, int r) const {
    const std::size_t slot = static_cast<std::size_t>(pop_offset[static_cast<std::size_t>(j)] + r);
    const std::size_t b = static_cast<std::size_t>(i / kPlBlock);
    return static_cast<std::size_t>(i % kPlBlock) +
           kPlBlock * (static_cast<std::size_t>(g) + 3 * (slot + ind_pop_index.size() * b));
  }
  double pl(int g, int i, int j, int r) const { return ind_pl[pl_index(g, i, j, r)]; }
  /// The likelihoods of population j at the block of markers from i (a multiple of
  /// kPlBlock): for individual r, genotype g at [(3r + g)*kPlBlock, ... + kPlBlock).
  const double* pl_block(int i, int j) const { return ind_pl.data() + pl_index(0, i, j, 0); }
  /// Size of ind_pl for nind individuals and room for nsnp markers: whole blocks.
  static std::size_t pl_size(std::size_t nind, std::size_t nsnp) {
    return 3 * nind * kPlBlock * ((nsnp + kPlBlock - 1) / kPlBlock);
  }
};

/// Covariates (IS or MCMC covariate mode). Column k of a (npop, ncov) array is
/// population-fastest: element (j, k) at j + k*npop.
struct CovariateData {
  std::vector<double> pheno_val;   // (npop, ncov), scaled when scale_cov (not in prediction mode)
  std::vector<double> pheno_rank;  // (npop, ncov), IS covariate mode only
  std::vector<double> pheno_obs;   // (npop, ncov, 2): prediction mode, j + npop*(k + ncov*layer)
  std::vector<int> cov_to_pred;    // (npop, ncov): prediction mode
};

/// Contrasts.
struct ContrastData {
  std::vector<int> contrastes;       // (npop, ncontrast): j + c*npop, weights -1, 0, 1
  std::vector<double> contrast_sd;   // (ncontrast)
};

/// Everything read from the input files, handed to the model at the end of start-up.
struct InputData {
  CountData counts;
  PoolData pool;
  RootData root;
  IndseqData ind;
  CovariateData cov;
  ContrastData con;
  std::vector<double> omega;  // (npop, npop) column by column, when -omegafile is given
};

}  // namespace korvane::input
