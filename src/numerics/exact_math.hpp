#pragma once
// The exponential and the logarithm of the C library, bit for bit, several values at a
// time.

namespace korvane::numerics {

/// out[k] = std::exp(x[k]) and out[k] = std::log(x[k]) for k < n, with exactly the C
/// library's bits (out may be x). At the AVX2 and AVX-512 levels the values are computed
/// in vector registers by the C library's own algorithms for processors with fused
/// multiply-add (the ones std::exp and std::log run there): the same tables, polynomials
/// and order of operations. Values outside their main ranges (for exp |x| < 2^-54 or
/// |x| >= 512, for log zero, subnormal, negative, infinite or NaN x; for both infinities
/// and NaN) go to the scalar function one by one. Before the vector code is first used it
/// is checked against the scalar functions on a few thousand values that cover every
/// entry of their tables; if any differs (another C library), and at the scalar level,
/// every value goes to the scalar function.
void exp_exact(const double* x, double* out, int n);
void log_exact(const double* x, double* out, int n);

/// Whether exp_exact and log_exact compute in vector registers at the current level.
bool exact_math_in_vectors();

}  // namespace korvane::numerics
