#include "numerics/quad_form_lanes.hpp"

// The vector helpers below are always inlined into functions built for their
// instruction set, so no vector ever crosses a call: the ABI note does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cstddef>
#include <cstring>

#include "base/simd.hpp"

namespace korvane::numerics {
namespace {

// The same body for every width V (a vector of doubles or a plain double) and offset
// `o` of the first lane it handles; inlined into each instruction set's function.
template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

template <class V>
[[gnu::always_inline]] inline void lanes_body(int J, const double* M, const double* X, double* q, double* y, int o) {
  const std::size_t n = static_cast<std::size_t>(J);
  int j = 0;
  // Four rows of y at a time in registers; each row's sum runs over the columns in order.
  for (; j + 4 <= J; j += 4) {
    V a0 = V{}, a1 = a0, a2 = a0, a3 = a0;
    for (int l = 0; l < J; ++l) {
      const V xl = load<V>(X + static_cast<std::size_t>(l) * kLanes + o);
      const double* col = M + static_cast<std::size_t>(l) * n + j;
      a0 = a0 + col[0] * xl;
      a1 = a1 + col[1] * xl;
      a2 = a2 + col[2] * xl;
      a3 = a3 + col[3] * xl;
    }
    store<V>(y + static_cast<std::size_t>(j) * kLanes + o, a0);
    store<V>(y + static_cast<std::size_t>(j + 1) * kLanes + o, a1);
    store<V>(y + static_cast<std::size_t>(j + 2) * kLanes + o, a2);
    store<V>(y + static_cast<std::size_t>(j + 3) * kLanes + o, a3);
  }
  for (; j < J; ++j) {
    V a = V{};
    for (int l = 0; l < J; ++l)
      a = a + M[static_cast<std::size_t>(l) * n + j] * load<V>(X + static_cast<std::size_t>(l) * kLanes + o);
    store<V>(y + static_cast<std::size_t>(j) * kLanes + o, a);
  }
  V s = V{};
  for (int k = 0; k < J; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * kLanes + o;
    s = s + load<V>(X + at) * load<V>(y + at);
  }
  store<V>(q + o, s);
}

typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) void lanes_avx512(int J, const double* M, const double* X, double* q, double* y) {
  lanes_body<v8d>(J, M, X, q, y, 0);
}

__attribute__((target("avx2"))) void lanes_avx2(int J, const double* M, const double* X, double* q, double* y) {
  lanes_body<v4d>(J, M, X, q, y, 0);
  lanes_body<v4d>(J, M, X, q, y, 4);
}

void lanes_scalar(int J, const double* M, const double* X, double* q, double* y) {
  for (int o = 0; o < kLanes; ++o) lanes_body<double>(J, M, X, q, y, o);
}

}  // namespace

void quad_form_lanes(int J, const double* M, const double* X, double* q, double* y) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: lanes_avx512(J, M, X, q, y); return;
    case base::SimdLevel::avx2: lanes_avx2(J, M, X, q, y); return;
    case base::SimdLevel::scalar: break;
  }
  lanes_scalar(J, M, X, q, y);
}

}  // namespace korvane::numerics
