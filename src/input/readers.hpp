#pragma once
// Readers and validators of every input file. Each refusal prints the program's message
// and ends the run through stop_run (status 1); a file that cannot be opened or a
// malformed number ends it through platform_failure (nonzero status). Lines that a
// reader writes to the run log go to `log`.

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "input/data.hpp"

namespace korvane::input {

// ---------------- genotype counts, pool sizes, root population ----------------

/// Counts the markers of the genotype file (every record, blank ones included). With
/// `skip_first` (individual-sequencing mode) the first record is not counted.
[[nodiscard]] int count_markers(const std::string& gfile, bool skip_first);

/// Counts the populations from the first line (npop = values / 2; fewer than 4 values is
/// refused) and checks that lines 2..nsnp hold exactly 2*npop numbers and that every
/// count used (lines 1..nsnp) is a non-negative whole number, the two counts of a
/// population summing to at most 2147483647. Returns npop.
[[nodiscard]] int count_populations_and_check(const std::string& gfile, int nsnp);

/// Checks the root-population file: every line exactly two non-negative whole numbers
/// (summing to at most 2147483647), and nsnp lines.
void check_root_file(const std::string& rootgfile, int nsnp);

/// Largest pool size the program takes (see base/limits.hpp).
inline constexpr int kMaxPoolSize = base::kMaxPoolSize;

/// Reads the pool sizes (first line, exactly npop whole numbers, each from 1 to
/// kMaxPoolSize) and writes the " -> POOLSEQ MODE with pool sizes: " line to the log.
[[nodiscard]] std::vector<int> read_pool_sizes(const std::string& poolsizefile, int npop, std::ostream& log);

/// Loads the counts of a file checked by count_populations_and_check (COUNT DATA banner
/// and the four first/last SNP lines in the log), fills y_obs, n_obs, missing_data,
/// log_cn. When `poolsize` is non-empty (npop sizes) also builds the pool-sequencing
/// arrays (poolsize, y_reads, n_reads, delta_y = d0yij, n_obs = pool sizes, yminmax). A
/// file that no longer passes the checks ends the run through platform_failure.
void load_counts(const std::string& gfile, int nsnp, int npop, const std::vector<int>& poolsize, int d0yij,
                 CountData& counts, PoolData& pool, std::ostream& log);

/// The pool-sequencing arrays from read counts already in `counts` (npop = the number of
/// pool sizes): poolsize, y_reads, n_reads, delta_y = d0yij, yminmax (bounds that keep
/// the read likelihood non-zero); n_obs becomes the pool sizes.
void make_pool_data(const std::vector<int>& poolsize, int d0yij, CountData& counts, PoolData& pool);

/// Loads the root counts of a file checked by check_root_file (banner in the log): r_cnt,
/// root_missing; with rootpoolsize >= 1 also the root pool arrays (r_reads,
/// delta_rooty = d0yij, r_cnt(3,.) = rootpoolsize, rootyminmax).
void load_root(const std::string& rootgfile, int nsnp, int rootpoolsize, int d0yij, RootData& root,
               std::ostream& log);

// ---------------- genotype likelihoods ----------------

/// Individual assignment from the first line of the likelihood file: fills
/// ind_pop_index, nind_par_pop, pop_offset; returns npop (refusing fewer than 2
/// populations, an empty population, a population number below 1). More than 10000
/// individuals prints the two WARNING lines to `screen` and goes on.
[[nodiscard]] int read_individuals(const std::string& gfile, IndseqData& ind, std::ostream& screen = std::cout);

/// Loads the likelihoods of markers 1..nsnp (GENOTYPE LIKELIHOOD banner and "Reading SNP"
/// lines in the log), Phred-converted and normalised into ind.ind_pl. The caller writes
/// the empty line that opens the banner; this routine writes the rest of it. A triplet
/// whose three likelihoods all underflow (or overflow) is normalised relative to its
/// smallest Phred value, so ind_pl never holds NaN.
void load_likelihoods(const std::string& gfile, int nsnp, int npop, IndseqData& ind, std::ostream& log);

// ---------------- covariates, covariate SDs, contrasts ----------------

enum class LineFileKind { Covariate, CovariateSD, Contrast };

/// Counts the lines of a covariate, SD or contrast file, each of which must hold exactly
/// npop numbers; returns the number of lines.
[[nodiscard]] int count_checked_lines(const std::string& path, int npop, LineFileKind kind);

/// Screen note for -scalecov (printed by the caller; the run goes on).
inline constexpr const char* kScalecovNote =
    "NOTE: Option scalecov is deprecated for version>2.31 since scaling of covariables is now the default "
    "mode (no effect if variables are already scaled)";

/// Ends the run (free-form message) when the SD file has another number of lines than
/// the covariate file; does nothing when the counts agree.
void check_sd_line_count(int nsd_lines, int ncov);

/// Loads the covariates without prediction (COVARIATE DATA banner, "Cov:" lines),
/// scaling them when `scale_cov` and writing `covariate_std_path`; fills pheno_val and,
/// with `is_mode`, pheno_rank. A covariate with a value that is not a finite number or
/// with zero variance is refused before anything but the banner is written.
void load_covariates(const std::string& efile, int npop, int ncov, bool scale_cov, bool is_mode,
                     const std::string& covariate_std_path, CovariateData& cov, std::ostream& log);

/// Loads covariates and their SDs in prediction mode: pheno_obs (values and precisions;
/// the precision of a value known exactly is +infinity and is never used) and
/// cov_to_pred. A covariate with fewer than two known values, zero variance among them,
/// or a known value or SD that is not a finite number is refused before anything but the
/// banner is written.
void load_covariates_predcov(const std::string& efile, const std::string& efilesd, int npop, int ncov,
                             bool scale_cov, const std::string& covariate_std_path, CovariateData& cov,
                             std::ostream& log);

/// Loads the contrasts (CONTRASTS banner) into contrastes and contrast_sd; refuses a
/// weight other than -1, 0, 1 and a contrast without both a 1 and a -1.
void load_contrasts(const std::string& contrastfile, int npop, int ncontrast, ContrastData& con,
                    std::ostream& log);

// ---------------- given Omega ----------------

/// Reads the Omega file (GIVEN OMEGA MATRIX banner): exactly npop lines of exactly npop
/// finite numbers, line j being row j; refuses a malformed file, a matrix that is not
/// symmetric (relative difference above 1e-6) or not positive definite. Returns Omega
/// as read, column by column.
[[nodiscard]] std::vector<double> read_omega(const std::string& omegafile, int npop, std::ostream& log);

}  // namespace korvane::input
