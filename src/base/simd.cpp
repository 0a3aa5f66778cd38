/*
 * Detects the processor's widest vector level once, then keeps one process-wide level that starts
 * from the environment and can later be replaced. Both the environment setting and later requests
 * pass through cap, so the level in effect never exceeds what the processor has.
 */
#include "base/simd.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvane::base {
namespace {

SimdLevel detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::avx512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
#endif
  return SimdLevel::scalar;
}

// Relies on the enum values rising with width: wanting avx512 (2) on an avx2 processor (1) yields
// avx2.
SimdLevel cap(SimdLevel want) {
  const SimdLevel cpu = simd_cpu_level();
  return static_cast<int>(want) < static_cast<int>(cpu) ? want : cpu;
}

SimdLevel from_environment() {
  const char* v = std::getenv("KORVANE_SIMD");
  if (v == nullptr) return simd_cpu_level();
  if (std::strcmp(v, "scalar") == 0) return SimdLevel::scalar;
  if (std::strcmp(v, "avx2") == 0) return cap(SimdLevel::avx2);
  if (std::strcmp(v, "avx512") == 0) return cap(SimdLevel::avx512);
  return simd_cpu_level();
}

// The environment is read once, on first use; changing the variable later has no effect.
std::atomic<int>& current() {
  static std::atomic<int> level{static_cast<int>(from_environment())};
  return level;
}

}  // namespace

SimdLevel simd_cpu_level() {
  static const SimdLevel cpu = detect();
  return cpu;
}

SimdLevel simd_level() { return static_cast<SimdLevel>(current().load(std::memory_order_relaxed)); }

SimdLevel set_simd_level(SimdLevel level) {
  const SimdLevel l = cap(level);
  current().store(static_cast<int>(l), std::memory_order_relaxed);
  return l;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::avx512: return "avx512";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::scalar: break;
  }
  return "scalar";
}

}  // namespace korvane::base
