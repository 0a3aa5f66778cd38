#pragma once
// Running a check at every dispatch level this processor has.

#include <gtest/gtest.h>

#include <cstdio>

#include "base/simd.hpp"

namespace korvane::test {

/// Calls f(level) at the scalar, AVX2 and AVX-512 levels in turn, each forced and named in
/// the failures it reports, saying which levels this processor lacks; restores the level.
template <class F>
void at_every_level(F f) {
  const base::SimdLevel saved = base::simd_level();
  for (const base::SimdLevel level : {base::SimdLevel::scalar, base::SimdLevel::avx2, base::SimdLevel::avx512}) {
    if (static_cast<int>(level) > static_cast<int>(base::simd_cpu_level())) {
      std::printf("this processor has no %s; that level is not tested\n", base::simd_level_name(level));
      continue;
    }
    base::set_simd_level(level);
    SCOPED_TRACE(base::simd_level_name(level));
    f(level);
  }
  base::set_simd_level(saved);
}

}  // namespace korvane::test
