#pragma once
// Quadratic forms of several markers at once, one marker per vector lane.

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

}  // namespace korvane::numerics
