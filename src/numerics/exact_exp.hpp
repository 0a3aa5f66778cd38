#pragma once
// The exponential of the C library, bit for bit, several values at a time.

namespace korvane::numerics {

/// out[k] = std::exp(x[k]) for k < n, with exactly std::exp's bits (out may be x). At the
/// AVX2 and AVX-512 levels the values are computed in vector registers by the C library's
/// own algorithm for processors with fused multiply-add (the one std::exp runs there): the
/// same table, polynomial and order of operations. Values outside its main range
/// (|x| < 2^-54 or |x| >= 512, infinities and NaN) go to std::exp one by one. Before the
/// vector code is first used it is checked against std::exp on a few thousand values that
/// cover every entry of the table; if any differs (another C library), or at the scalar
/// level, every value goes to std::exp.
void exp_exact(const double* x, double* out, int n);

/// Whether exp_exact computes in vector registers at the current dispatch level.
bool exp_exact_in_vectors();

}  // namespace korvane::numerics
