#pragma once
// The pool-mode updates of a block of markers (model/blocks.hpp): the latent counts
// (update_y) and the joint move of a frequency with its count (update_pij_y) for every
// population of up to kLanes consecutive markers. Each marker draws from the stream in
// its own order, marker after marker, exactly as the one-marker kernels do; what needs no
// draw is done for the block together afterwards, the joint move's conditional means one
// marker per vector lane. The results are those of the one-marker kernels bit for bit,
// but with `vector_math`, where the logarithms come from numerics::log_many.

#include <cstddef>

#include "model/blocks.hpp"
#include "model/pool_table.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::model {

/// The pool-mode arrays of a block of markers, in the state's population-by-marker
/// layout from the block's first marker: entry (j, l), population j of the block's
/// marker l, at [l*J + j] (the bounds at [2*(l*J + j)] and the next).
struct PoolBlock {
  int i0 = 0, J = 0, n = 0;  // first marker, populations, markers in the block
  int* y = nullptr;          // latent counts
  double* p = nullptr;       // frequencies
  double* a = nullptr;       // deviations
  double* lp = nullptr;      // ln p
  double* l1p = nullptr;     // ln(1 - p)
  const int* y_reads = nullptr;
  const int* n_reads = nullptr;
  const int* yminmax = nullptr;
  const unsigned char* missing = nullptr;
  const int* delta_y = nullptr;
  double* acc_y = nullptr;
  const double* delta_pijy = nullptr;
  double* acc_pijy = nullptr;
  const PoolTable* tables = nullptr;  // (J): the pool of each population
  const FlatPoolTables* flat = nullptr;  // the same one after the other
  const double* pi = nullptr;         // (n): ancestral frequencies of the markers
  const double* mu = nullptr;         // covariate parts: entry (j, l) at mu[l*mu_stride + j]
  std::size_t mu_stride = 0;
};

/// The block's PoolBlock in the state (first marker i0, n markers).
[[nodiscard]] PoolBlock pool_block(ModelState& s, const Block& bk);

/// Called for a binomial draw below zero (marker, population, the draw, the frequency, the
/// pool size), which is kept as drawn.
using NegativeCount = void (*)(int i, int j, int drawn, double p, int P);

/// Latent counts of the block, population by population within each marker: a missing
/// count redrawn from Binomial(pool size, p) (and counted as accepted; 0 or the pool size
/// where p lies beyond 1e-16 or 0.9999), an observed one moved by update_y with the
/// frequency limited to [0, 1] (its logarithms from lp, l1p).
void pool_counts_block(rng::mt_state& st, const PoolBlock& b, ThreadScratch& w, bool vector_math,
                       NegativeCount on_negative);

/// The joint move update_pij_y of each population of each marker of the block, the
/// populations of a marker in order, each with the conditional of its deviation given
/// the marker's others as they stand (precision lda_jj, mean a_j - (lda a)_j / lda_jj).
/// qf (or nullptr): receives alpha' lda alpha for every marker whose deviations moved.
void pool_joint_block(rng::mt_state& st, const PoolBlock& b, const double* lda, ThreadScratch& w, bool vector_math,
                      double* qf);

}  // namespace korvane::model
