#pragma once
// The vector types and memory helpers of the lane bodies: bodies written once for every
// width V (a vector of doubles or a plain double) and inlined into functions built for
// each instruction set (AVX-512, AVX2, or SSE2 at the plain x86-64 level). For the
// source files of those bodies only.

// The helpers are always inlined into functions built for their instruction set, so no
// vector ever crosses a call: the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>

namespace korvane::numerics::lanes {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

/// The V at p (any alignment).
template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

/// Writes v at p (any alignment).
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

/// |x| lane by lane, as the plain expression x < 0 ? -x : x gives it.
template <class V>
[[gnu::always_inline]] inline V magnitude(V x) {
  return x < 0.0 ? -x : x;
}

}  // namespace korvane::numerics::lanes
