#pragma once
// Which vector instructions the hot loops use. The release binary targets baseline
// x86-64; the wider paths are compiled for their instruction sets function by function
// and chosen here, at run time, from what the processor has. Every level computes the
// same numbers on the exact path (the same IEEE operations in the same order, lane by
// lane), so the choice changes the speed of a run, never its tables.
//
// KORVANE_SIMD=scalar|avx2|avx512 in the environment caps the level (a level the
// processor lacks falls back to the widest it has; any other value is ignored).

namespace korvane::base {

enum class SimdLevel { scalar = 0, avx2 = 1, avx512 = 2 };

/// The widest level this processor supports (AVX-512 needs AVX-512F, AVX2 needs AVX2).
[[nodiscard]] SimdLevel simd_cpu_level();
/// The level the hot loops use: the processor's, capped by KORVANE_SIMD, or the one
/// set by set_simd_level. Cheap to call (one relaxed atomic load).
[[nodiscard]] SimdLevel simd_level();
/// Forces the level (capped by the processor's), for benchmarks and tests; returns the
/// level now in effect. Not to be called while a sweep runs.
SimdLevel set_simd_level(SimdLevel level);
/// "scalar", "avx2" or "avx512".
[[nodiscard]] const char* simd_level_name(SimdLevel level);

}  // namespace korvane::base
