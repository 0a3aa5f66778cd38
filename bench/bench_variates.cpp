// Cost of the random variates and of the small dense matrix kernels they feed.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/simd.hpp"
#include "model/parallel.hpp"
#include "numerics/exact_math.hpp"
#include "numerics/matrix.hpp"
#include "numerics/variates.hpp"
#include "numerics/vector_kernels.hpp"
#include "rng/jump_ahead.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane;

namespace {

rng::mt_state make_stream(int seed) { return korvane::rng::mt_seeded(seed); }

// A A^T + n I: symmetric positive definite.
std::vector<double> spd(int n) {
  std::mt19937 gen(5);
  std::normal_distribution<double> z;
  std::vector<double> a(static_cast<std::size_t>(n * n)), s(a.size(), 0.0);
  for (auto& x : a) x = z(gen);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double t = 0.0;
      for (int k = 0; k < n; ++k) t += a[static_cast<std::size_t>(i + k * n)] * a[static_cast<std::size_t>(j + k * n)];
      s[static_cast<std::size_t>(i + j * n)] = t + (i == j ? n : 0);
    }
  return s;
}

void BM_uniform(benchmark::State& state) {
  auto st = make_stream(1);
  for (auto _ : state) benchmark::DoNotOptimize(rng::mt_genrand_double3(st));
}
BENCHMARK(BM_uniform);

void BM_random_normal(benchmark::State& state) {
  auto st = make_stream(1);
  for (auto _ : state) benchmark::DoNotOptimize(numerics::random_normal(st));
}
BENCHMARK(BM_random_normal);

// 20 normals a call (one marker's proposal at 20 populations), one thread, at each
// vector level the processor has (0 scalar, 1 AVX2, 2 AVX-512); ns per call.
void BM_random_normals(benchmark::State& state) {
  const auto want = static_cast<base::SimdLevel>(state.range(0));
  if (static_cast<int>(want) > static_cast<int>(base::simd_cpu_level())) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  const base::SimdLevel saved = base::simd_level();
  base::set_simd_level(want);
  auto st = make_stream(1);
  alignas(64) double out[32];
  for (auto _ : state) {
    numerics::random_normals(st, out, 20);
    benchmark::DoNotOptimize(out);
  }
  base::set_simd_level(saved);
  state.SetLabel(base::simd_level_name(want));
}
BENCHMARK(BM_random_normals)->DenseRange(0, 2);

void BM_random_gamma1(benchmark::State& state) {
  auto st = make_stream(1);
  for (auto _ : state) benchmark::DoNotOptimize(numerics::random_gamma1(3.5, st));
}
BENCHMARK(BM_random_gamma1);

// Args: n, 1000 * p. Means up to 30 use inversion, above use BTPE.
void BM_random_binomial2(benchmark::State& state) {
  auto st = make_stream(1);
  const int n = static_cast<int>(state.range(0));
  const double p = static_cast<double>(state.range(1)) / 1000.0;
  for (auto _ : state) benchmark::DoNotOptimize(numerics::random_binomial2(n, p, st));
}
BENCHMARK(BM_random_binomial2)
    ->Args({20, 300})     // inversion, mean 6
    ->Args({100, 250})    // inversion, mean 25
    ->Args({100, 750})    // inversion, reflected
    ->Args({200, 400})    // BTPE, mean 80
    ->Args({5000, 400})   // BTPE, mean 2000
    ->Args({5000, 900});  // BTPE, reflected

// Args: 100 * aa, 100 * bb.
void BM_random_beta(benchmark::State& state) {
  auto st = make_stream(1);
  const double a = static_cast<double>(state.range(0)) / 100.0;
  const double b = static_cast<double>(state.range(1)) / 100.0;
  for (auto _ : state) benchmark::DoNotOptimize(numerics::random_beta(a, b, st));
}
BENCHMARK(BM_random_beta)->Args({250, 700})->Args({50, 80});

void BM_inv(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> out(a.size());
  for (auto _ : state) {
    numerics::inv(out.data(), a.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_inv)->Arg(20)->Arg(50);

void BM_chol(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = spd(n);
  std::vector<double> w(a.size());
  for (auto _ : state) {
    w = a;
    numerics::chol(w.data(), n);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_chol)->Arg(20)->Arg(50);

}  // namespace

// 20 normals a call on 8 threads at once, each thread from a stream of its own whose
// buffers were allocated one after the other by one thread (argument 0: make_streams
// alone) or each by the thread that draws from it (1: as the program's state does,
// model::for_each_thread). Counters: the slowest and the fastest thread, ns per call.
void BM_normals_on_threads(benchmark::State& state) {
  constexpr int kThreads = 8, kCalls = 100000;
  std::vector<rng::mt_state> mts = rng::make_streams(kThreads, 77);
  if (state.range(0) != 0)
    model::for_each_thread(kThreads, [&](int t) { rng::mt_own_buffers(mts[static_cast<std::size_t>(t)]); });
  std::vector<double> seconds(kThreads * 8, 0.0);  // a cache line a thread
  for (auto _ : state) {
#pragma omp parallel num_threads(kThreads)
    {
      const int t = omp_get_thread_num();
      alignas(64) double out[32];
      const double start = omp_get_wtime();
      for (int k = 0; k < kCalls; ++k) {
        numerics::random_normals(mts[static_cast<std::size_t>(t)], out, 20);
        benchmark::DoNotOptimize(out);
      }
      seconds[static_cast<std::size_t>(t) * 8] += omp_get_wtime() - start;
    }
  }
  double lo = seconds[0], hi = seconds[0];
  for (int t = 1; t < kThreads; ++t) {
    lo = std::min(lo, seconds[static_cast<std::size_t>(t) * 8]);
    hi = std::max(hi, seconds[static_cast<std::size_t>(t) * 8]);
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["slowest ns"] = 1e9 * hi / calls;
  state.counters["fastest ns"] = 1e9 * lo / calls;
}
BENCHMARK(BM_normals_on_threads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// The exponential and the logarithm over 4096 values: arg 0 the scalar functions one by
// one, 1 exp_exact/log_exact (their bits, in vector registers), 2 the vector library of
// -vectormath; arg 1 the dispatch level (0 scalar, 1 AVX2, 2 AVX-512). Time per value.
void BM_exp_log(benchmark::State& state, bool log) {
  const int how = static_cast<int>(state.range(0));
  const auto level = static_cast<base::SimdLevel>(state.range(1));
  if (base::set_simd_level(level) != level) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  constexpr int kN = 4096;
  std::vector<double> x(kN), y(kN);
  // Exponents as the IS grid's and the CPO's; uniforms and frequencies for the logarithm.
  for (int k = 0; k < kN; ++k) x[static_cast<std::size_t>(k)] = log ? (k + 0.5) / kN : -20.0 + 40.0 * k / kN;
  for (auto _ : state) {
    if (how == 0) {
      for (int k = 0; k < kN; ++k)
        y[static_cast<std::size_t>(k)] = log ? std::log(x[static_cast<std::size_t>(k)]) : std::exp(x[static_cast<std::size_t>(k)]);
    } else if (how == 1) {
      (log ? numerics::log_exact : numerics::exp_exact)(x.data(), y.data(), kN);
    } else {
      (log ? numerics::log_many : numerics::exp_many)(x.data(), y.data(), kN);
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kN);
  base::set_simd_level(base::simd_cpu_level());
}
BENCHMARK_CAPTURE(BM_exp_log, exp, false)->ArgsProduct({{0, 1, 2}, {1, 2}});
BENCHMARK_CAPTURE(BM_exp_log, log, true)->ArgsProduct({{0, 1, 2}, {1, 2}});
