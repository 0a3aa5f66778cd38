// Sweeps per second of the basic model (allele counts, estimated Omega, estimated Pi
// prior) at several thread counts, next to an embarrassingly parallel loop at the same
// thread counts: the ratio of the two speedups says how well the sweep scales on this
// machine at this moment.
//
//   bench_sweep --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <random>

#include "base/simd.hpp"
#include "model/state.hpp"
#include "model/sweep.hpp"
#include "rng/jump_ahead.hpp"
#include "support/synthetic.hpp"

using namespace korvane;

namespace {

struct Fixture {
  model::RunConfig cfg;
  std::vector<rng::mt_state> mts;
  model::ModelState s;
};

input::InputData make_data(int npop, int nsnp) { return test::synthetic_counts(npop, nsnp, 42, 60); }

Fixture& fixture(int npop, int nsnp, int threads) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Fixture>> cache;
  auto key = std::make_tuple(npop, nsnp, threads);
  auto& f = cache[key];
  if (!f) {
    f = std::make_unique<Fixture>();
    f->cfg.npop = npop;
    f->cfg.nsnp = nsnp;
    f->cfg.nthreads = threads;
    f->mts = rng::make_streams(threads, 5001);
    f->s = model::make_state(f->cfg, make_data(npop, nsnp), f->mts);
    model::void_initialisation(f->s);
    omp_set_num_threads(threads);
    for (int k = 0; k < 20; ++k) model::void_mcmc_iter(f->s);  // leave the starting point
  }
  return *f;
}

void BM_Sweep(benchmark::State& state) {
  const int npop = static_cast<int>(state.range(0));
  const int nsnp = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  Fixture& f = fixture(npop, nsnp, threads);
  omp_set_num_threads(threads);
  for (auto _ : state) model::void_mcmc_iter(f.s);
  state.counters["sweeps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["us/marker"] = benchmark::Counter(static_cast<double>(state.iterations()) * nsnp * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One thread, 20 populations x 20,000 markers, at each vector level the processor has
// (0 scalar, 1 AVX2, 2 AVX-512): the exact path gives the same chain at every level, so
// the levels differ in speed only. Levels the processor lacks are skipped.
void BM_SweepLevel(benchmark::State& state) {
  const auto want = static_cast<base::SimdLevel>(state.range(0));
  if (static_cast<int>(want) > static_cast<int>(base::simd_cpu_level())) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  const int npop = 20, nsnp = 20000;
  Fixture& f = fixture(npop, nsnp, 1);
  const base::SimdLevel saved = base::simd_level();
  base::set_simd_level(want);
  for (auto _ : state) model::void_mcmc_iter(f.s);
  base::set_simd_level(saved);
  state.SetLabel(base::simd_level_name(want));
  state.counters["us/marker"] = benchmark::Counter(static_cast<double>(state.iterations()) * nsnp * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The machine's own parallel speedup at this moment: independent work per iteration
// (a short chain of square roots), split with the same schedule as the sweep.
void BM_EmbarrassinglyParallel(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  const int n = 20000;
  std::vector<double> out(n);
  for (auto _ : state) {
#pragma omp parallel for schedule(guided, 1)
    for (int i = 0; i < n; ++i) {
      double x = 1.0 + i;
      for (int k = 0; k < 400; ++k) x = std::sqrt(x + 1.0);
      out[static_cast<std::size_t>(i)] = x;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["loops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Sweep)
    ->ArgsProduct({{20}, {20000}, {1, 2, 4, 8}})
    ->ArgsProduct({{50}, {5000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SweepLevel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbarrassinglyParallel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
