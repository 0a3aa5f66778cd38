#pragma once
// Kernels of the sweep written once for every vector width and compiled for AVX-512,
// AVX2 and plain x86-64, the one in use chosen at run time (base/simd.hpp). Each computes
// exactly the operations of the plain loop it replaces, in the same order, so every level
// gives the same bits.

#include <cstddef>

namespace korvane::numerics {

/// Markers per block of the lane kernels: one AVX-512 register of doubles, two AVX2
/// registers, or eight passes of the scalar code.
inline constexpr int kLanes = 8;

/// q[l] = x_l' M x_l for the kLanes vectors x_l stored lane by lane: element j of lane l
/// at X[j*kLanes + l]. M is J x J column by column. Each lane is computed as the one-vector
/// quadratic form of the sweep: y = M x summed over columns in increasing order from 0,
/// then sum_j x_j y_j in increasing j from 0, with every product rounded before its sum,
/// so a lane gives the same bits at every vector level. `y` is scratch of J*kLanes.
void quad_form_lanes(int J, const double* M, const double* X, double* q, double* y);

/// y = L x for a J x J lower-triangular L column by column whose strict upper triangle
/// holds zeros (as chol leaves it), each y_j summed over l = 0..j in increasing order
/// from 0 with every product rounded before its sum. The vector paths also add the
/// zero products of the upper triangle, which leave the sums unchanged (x finite).
void lower_mat_vec(int J, const double* L, const double* x, double* y);

/// W += a_m a_m' for m = 0..n-1 in increasing order, a_m = A + m*stride (length J), W
/// J x J column by column: each element (j, l) with j <= l receives its products
/// a_m[j]*a_m[l] one at a time in the order of m, as the plain loop over markers adds
/// them. Entries below the diagonal that share a vector with the upper triangle receive
/// their sums too (the same numbers as their mirror images); the others are left alone.
void outer_sums_add(int J, const double* A, std::size_t stride, int n, double* W);

/// out[k] = ln x[k] for k < n (out may be x). At the AVX2 and AVX-512 levels from the
/// vector logarithm of the C library (libmvec: within 4 units in the last place, the same
/// result for the same input on a given processor, but not always std::log's bits); at
/// the scalar level std::log. For the -vectormath path only.
void log_many(const double* x, double* out, int n);

}  // namespace korvane::numerics
