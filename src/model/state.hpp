#pragma once
// The model state: data arrays, current parameters, proposal widths with their
// acceptance counters, per-thread scratch and the streams. One record shared by
// reference by the driver, the sweep, the kernels, the accumulation and the reports.
//
// Layout: population-by-marker arrays are flat with the population index fastest;
// element (j, i) (0-based) is at j + i*npop, so one marker's populations are contiguous.
// Marker-by-covariate arrays put the marker first: (i, k) at i + k*nsnp. Matrices are
// npop x npop, column by column: (r, c) at r + c*npop. Arrays of modes that are off are
// left empty.

#include <cstddef>
#include <vector>

#include "input/data.hpp"
#include "model/pool_table.hpp"
#include "model/run_config.hpp"
#include "numerics/matrix.hpp"
#include "numerics/vector_kernels.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::model {

/// Work vectors of one worker thread, on their own cache lines.
struct alignas(64) ThreadScratch {
  std::vector<double> v1, v2, v4;  // npop each
  std::vector<double> v3, v5;      // 2*npop each
  std::vector<double> wish;            // npop*npop: partial sums of the Omega update
  std::vector<unsigned char> known;    // npop: flags of the joint frequency update
  // A block of kLanes markers updated together (numerics/vector_kernels.hpp): each
  // marker's vectors of the frequency and pi updates, kLaneVecs of npop per marker
  // (marker l's k-th at (k + kLaneVecs*l)*npop), their flags, and the vectors of the
  // block stored lane by lane with the work space of their quadratic forms.
  std::vector<double> lane_vecs;           // kLaneVecs * kLanes * npop
  std::vector<unsigned char> lane_known;   // kLanes * npop
  std::vector<double> lane_x, lane_y;      // kLanes * npop each
  std::vector<double> lane_ind;            // kLanes * maxind_pop: indseq mode, per individual
  // One-thread indseq mode (npop): where each population's updates of a sweep start in
  // the stream, so that the sweep can take the markers in blocks, every population of a
  // block in turn, and still draw what population after population would.
  std::vector<rng::mt_state> pop_streams;
  std::vector<int> lane_int;               // 3 * kLanes * npop: the pool updates' counts and slots
  std::vector<double> lane_pool;           // kPoolLaneVecs * kLanes * (npop + 1): pool mode, a block's joint moves
};
inline constexpr int kLaneVecs = 4;
inline constexpr int kPoolLaneVecs = 16;

/// Starting width of the joint frequency-and-count move of pool mode (frequency scale).
inline constexpr double kD0Pijy = 0.1;

struct ModelState {
  const RunConfig* cfg = nullptr;
  int nsnp = 0, npop = 0, ncov = 0, nthreads = 1;

  // ---------------- data ----------------
  std::vector<int> y_obs;                   // (npop, nsnp); latent counts in pool mode
  std::vector<int> n_obs;                   // (npop, nsnp); pool sizes in pool mode
  std::vector<unsigned char> missing_data;  // (npop, nsnp)
  std::vector<double> log_cn;               // (npop, nsnp)
  std::vector<int> poolsize;                // (npop)                pool mode
  std::vector<PoolTable> pool_tables;       // (npop) read-likelihood terms per population's pool
  FlatPoolTables pool_flat;                 // the same one after the other, for the lanes
  std::vector<int> y_reads, n_reads;        // (npop, nsnp)          pool mode
  std::vector<int> yminmax;                 // (2, npop, nsnp): k + 2*(j + i*npop)
  std::vector<int> r_cnt;                   // (3, nsnp): k + 3*i; zeros without a root
  std::vector<unsigned char> root_missing;  // (nsnp)                root file given
  std::vector<int> r_reads;                 // (3, nsnp)             root pool mode
  std::vector<int> rootyminmax;             // (2, nsnp)             root pool mode
  PoolTable root_table;                     // read-likelihood terms of the root pool
  input::IndseqData ind;                    // individual-sequencing mode
  std::vector<double> pheno_val;            // (npop, ncov): j + k*npop
  std::vector<double> pheno_rank;           // (npop, ncov)          IS covariate mode
  std::vector<double> pheno_obs;            // (npop, ncov, 2)       prediction mode
  std::vector<int> cov_to_pred;             // (npop, ncov)          prediction mode
  std::vector<int> contrastes;              // (npop, ncontrast): j + c*npop
  std::vector<double> contrast_sd;          // (ncontrast)

  // ---------------- parameters ----------------
  /// (npop, nsnp, 2): layer 0 the frequency p_ij, layer 1 its standardised deviation
  /// alpha_ij = (p_ij - pi_i - mu_ij)/sqrt(pi_i(1-pi_i)). See pij(), alpha().
  std::vector<double> inits_pij;
  /// (npop, nsnp, 2): ln p_ij and ln(1 - p_ij) of the current frequency (NaN outside the
  /// domain), kept with every change of p_ij so the kernels never recompute them.
  std::vector<double> log_pij;
  std::vector<double> inits_pi;  // (nsnp)
  std::vector<double> log_pi;    // (2, nsnp): ln pi_i and ln(1 - pi_i), kept with pi
  double beta_pi_params[2] = {1.0, 1.0};
  double beta_pi_lgamma[3] = {0.0, 0.0, 0.0};  // lnGamma(a+b), lnGamma(a), lnGamma(b)
  std::vector<double> inits_lda, omega_mat, c_mat, inv_c_mat;  // (npop, npop)
  std::vector<double> reg_mat;                                 // (npop-1, npop)  up_alpha_coop = 0
  std::vector<int> omega_index_subpop;                         // (npop-1, npop)  0-based populations
  std::vector<double> sum_covariates;                          // (npop, nsnp)    MCMC covariate mode
  std::vector<double> inits_beta_i;                            // (nsnp, ncov)
  std::vector<int> inits_delta;                                // (nsnp, ncov)
  std::vector<double> inits_tau_beta;                          // (ncov)
  std::vector<double> init_pdelta;                             // (ncov)
  std::vector<double> cur_freq_like;                           // (npop, nsnp)    indseq mode
  int aux_active = 0;

  // ---------------- proposal widths and acceptance counters ----------------
  // Each adaptive block is one entry of adaptive_blocks() (model/adaptive.cpp), which the
  // pilot runs, the reset of the counters and the acceptance reports loop over.
  std::vector<double> delta_pi, acc_pi;        // (nsnp)
  std::vector<double> delta_pij, acc_pij;      // (1, nsnp) when up_alpha_coop, else (npop, nsnp)
  std::vector<int> delta_y;                    // (npop, nsnp)   pool mode
  std::vector<double> acc_y;                   // (npop, nsnp)
  std::vector<double> delta_pijy, acc_pijy;    // (npop, nsnp)   pool mode with the joint move
  std::vector<int> delta_rooty;                // (nsnp)         root pool mode
  std::vector<double> acc_rooty;               // (nsnp)
  std::vector<double> delta_nichc, acc_nichc;  // (npop)         Nicholson prior
  std::vector<double> delta_betai, acc_betai;  // (nsnp, ncov)   uniform prior on the effects
  double delta_pi_beta_mu = 0.05, delta_pi_beta_phi = 1.0;
  double acc_b_mu = 0.0, acc_b_phi = 0.0;

  // ---------------- scratch ----------------
  std::vector<ThreadScratch> scratch;  // (nthreads)
  std::vector<double> dum_real_pop;    // (npop) serial updates; v_j of the one-population update
  std::vector<double> dum_scale;       // (npop, npop) scale matrix of the Omega update
  std::vector<double> reg_m, reg_minv; // (npop-1, npop-1) work of compute_reg_mat
  numerics::MatWork matwork;           // work space of the serial matrix updates
  std::vector<double> zeros_pop;       // (npop) zeros: the covariate part outside the covariate modes
  std::vector<double> mz_cov;          // (npop, ncov) M Z of every covariate, for the effects' updates
  /// (nsnp): alpha_i' Lambda alpha_i of each marker's current deviations under the
  /// current Lambda, left by the frequency update for the pi update of the same sweep.
  std::vector<double> qf_alpha;
  std::vector<double> mat_ddot_alpha;  // (npop, nsnp) prediction mode work area
  std::vector<double> betai_tilde;     // (nsnp)       prediction mode work area

  std::vector<rng::mt_state>* mts = nullptr;  // (nthreads) stream t belongs to thread t

  // ---------------- index helpers (0-based) ----------------
  std::size_t ji(int j, int i) const { return static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * npop; }
  std::size_t layer() const { return static_cast<std::size_t>(npop) * nsnp; }
  double& pij(int j, int i) { return inits_pij[ji(j, i)]; }
  double pij(int j, int i) const { return inits_pij[ji(j, i)]; }
  double& alpha(int j, int i) { return inits_pij[layer() + ji(j, i)]; }
  double alpha(int j, int i) const { return inits_pij[layer() + ji(j, i)]; }
  double* pij_col(int i) { return inits_pij.data() + ji(0, i); }
  const double* pij_col(int i) const { return inits_pij.data() + ji(0, i); }
  double* alpha_col(int i) { return inits_pij.data() + layer() + ji(0, i); }
  const double* alpha_col(int i) const { return inits_pij.data() + layer() + ji(0, i); }
  /// Covariate part mu of marker i (zeros outside the MCMC covariate modes).
  const double* mu_col(int i) const {
    return sum_covariates.empty() ? zeros_pop.data() : sum_covariates.data() + ji(0, i);
  }
  std::size_t mat(int r, int c) const { return static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * npop; }
  std::size_t ik(int i, int k) const { return static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * nsnp; }
};

/// Creates the state for a run: moves the data in, allocates every array of the modes
/// that are on, sets the proposal widths from the options and prepares a given Omega
/// (its inverse, Cholesky factor, the factor's inverse and, for the one-population
/// update, the regression matrices).
[[nodiscard]] ModelState make_state(const RunConfig& cfg, input::InputData&& data, std::vector<rng::mt_state>& mts);

/// Sets every model parameter to its data-derived starting value (draws nothing; leaves
/// widths, counters, data and a given Omega untouched).
void void_initialisation(ModelState& s);

/// Sets the kept logarithms of the frequencies, log p and log(1 - p), to std::log's of
/// the frequencies. The vector levels may keep the vector logarithms instead (their
/// decisions take std::log's wherever the two could disagree); a state the exact path
/// reads back from a checkpoint, possibly written on another processor, starts from
/// std::log's as every level expects.
void refresh_frequency_logs(ModelState& s);

}  // namespace korvane::model
