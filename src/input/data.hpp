#pragma once
// The data arrays the readers fill and the model consumes. Population-by-marker arrays
// are flat, population index fastest: element (j, i) (0-based) is at j + i*npop.

#include <vector>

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

/// Genotype likelihoods (individual-sequencing mode).
struct IndseqData {
  std::vector<int> ind_pop_index;  // (nind) 1-based population of each individual
  std::vector<int> nind_par_pop;   // (npop)
  std::vector<int> pop_offset;     // (npop + 1) first individual slot of each population
  /// Normalised genotype likelihoods, laid out marker by marker, then population by
  /// population, then the individuals of the population in file order, then the three
  /// genotypes: element (g, i, j, r) (0-based) is at
  ///   g + 3*(pop_offset[j] + r + nind*i).
  /// One population's individuals at one marker are therefore contiguous.
  std::vector<double> ind_pl;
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
