#pragma once
// Blocks of markers for the lane kernels. The per-marker updates of a sweep run on blocks
// of kLanes consecutive markers, the unit the threads share. Within a block each marker
// draws from the stream in marker order exactly as alone; only the work that needs no
// draw (quadratic forms, logarithms on the vector path) is formed for the block together,
// one marker per vector lane, with each lane's own order of operations.

#include <algorithm>
#include <cstddef>

#include "model/parallel.hpp"
#include "model/state.hpp"
#include "numerics/vector_kernels.hpp"

namespace korvane::model {

inline constexpr int kLanes = numerics::kLanes;

struct Block {
  int i0, n;  // first marker, markers in the block (kLanes but at the end)
};

inline Block block_of(int b, int I) { return {b * kLanes, std::min(kLanes, I - b * kLanes)}; }
inline int blocks(int I) { return (I + kLanes - 1) / kLanes; }

/// The blocks one stage of a sweep (the frequency update, the pi update...) works on:
/// all of them, on a parallel loop of the stage's own (block < 0), or only `block`, on
/// thread `thread`, when a sweep on several threads takes each block through all its
/// stages in one loop.
struct Stage {
  int block = -1, thread = 0;
  bool all() const { return block < 0; }
};

/// Runs body(b, t) for the blocks of the stage.
template <class Body>
void for_blocks(const ModelState& s, Stage at, Body&& body) {
  if (at.all())
    parallel_loop(s.nthreads, blocks(s.nsnp), body);
  else
    body(at.block, at.thread);
}

/// Vector k (below kLaneVecs) of marker l of the block in the thread's scratch.
inline double* lane_vec(ThreadScratch& w, int J, int l, int k) {
  return w.lane_vecs.data() + static_cast<std::size_t>(k + kLaneVecs * l) * static_cast<std::size_t>(J);
}

/// The block's vectors v(l) lane by lane into X, zeros in the lanes past the block (and
/// in those `use` leaves out), then their quadratic forms under M into q (`fused` as for
/// numerics::quad_form_lanes).
template <class Vec>
void block_quad_forms(ThreadScratch& w, int J, const double* M, const Block& bk, Vec v, const bool* use, double* q,
                      bool fused = false) {
  double* X = w.lane_x.data();
  for (int l = 0; l < kLanes; ++l) {
    const double* x = l < bk.n && (use == nullptr || use[l]) ? v(l) : nullptr;
    for (int j = 0; j < J; ++j) X[static_cast<std::size_t>(j) * kLanes + l] = x ? x[j] : 0.0;
  }
  numerics::quad_form_lanes(J, M, X, q, w.lane_y.data(), fused);
}

}  // namespace korvane::model
