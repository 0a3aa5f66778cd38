#pragma once
// Random variates drawn from one stream, each consuming its uniforms in a fixed order so
// that a one-thread run is a deterministic function of the seed. Reentrant, no
// allocation: concurrent calls must pass different streams.

#include "rng/mt_stream.hpp"

namespace korvane::numerics {

/// Standard normal (Kinderman-Monahan ratio of uniforms with Leva's bounds); two
/// uniforms per trial.
double random_normal(rng::mt_state& st);
/// n draws of random_normal in a row into out[0..n-1]: the same numbers, and the stream
/// left where n calls would leave it. The trials are tested several at a time in vector
/// registers where the processor has them (random_normals.cpp); the rare trial that needs
/// the logarithm is decided by the scalar test.
void random_normals(rng::mt_state& st, double* out, int n);
/// Gamma(s, 1) for s >= 1 (Marsaglia-Tsang); s is not checked.
double random_gamma1(double s, rng::mt_state& st);
/// Gamma(s, 1) for 0 < s < 1; other shapes end the run with their message.
double random_gamma2(double s, rng::mt_state& st);
/// Beta(aa, bb) (Cheng); non-positive shapes end the run with their message.
double random_beta(double aa, double bb, rng::mt_state& st);
/// Binomial(n, pp): inversion when n*min(pp,1-pp) <= 30, BTPE otherwise.
int random_binomial2(int n, double pp, rng::mt_state& st);

}  // namespace korvane::numerics
