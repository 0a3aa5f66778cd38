// One-thread sweeps of the pool-sequencing mode (20 populations x 20,000 markers, pools of
// 50 read at a depth of about 40), CPU time per marker-sweep:
//   PoolSweep/level/path   the whole sweep at each vector level (0 scalar, 1 AVX2,
//                          2 AVX-512) on the exact path (0) and with -vectormath (1);
//   PoolSteps/-1           the pool steps alone (latent counts and joint moves) with the
//                          one-marker kernels, marker after marker: the former sweep's way;
//   PoolSteps/level/path   the same steps a block of markers at a time.
// The former whole sweep is the whole sweep less the steps' block time plus their
// one-marker time (an estimate: the other steps are the same code).
//
//   bench_pool_sweep --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/simd.hpp"
#include "model/state.hpp"
#include "model/sweep.hpp"
#include "rng/jump_ahead.hpp"
#include "support/pool_steps.hpp"
#include "support/synthetic.hpp"

using namespace korvane;

namespace {

constexpr int kPops = 20, kMarkers = 20000;

struct Fixture {
  model::RunConfig cfg;
  std::vector<rng::mt_state> mts;
  model::ModelState s;
};

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (!f) {
    f = std::make_unique<Fixture>();
    f->cfg.npop = kPops;
    f->cfg.nsnp = kMarkers;
    f->cfg.poolseq = 1;
    f->mts = rng::make_streams(1, 5003);
    f->s = model::make_state(f->cfg, test::synthetic_pool_reads(kPops, kMarkers, 42, 50, 40.0, 0.25), f->mts);
    model::void_initialisation(f->s);
    for (int k = 0; k < 20; ++k) model::void_mcmc_iter(f->s);  // leave the starting point
  }
  return *f;
}

void per_marker(benchmark::State& state) {
  state.counters["us/marker"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMarkers * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Sets the level (args 0, 1) for the scope; false where the processor lacks it.
struct Level {
  base::SimdLevel saved = base::simd_level();
  bool ok;
  explicit Level(benchmark::State& state) {
    const auto want = static_cast<base::SimdLevel>(state.range(0));
    ok = static_cast<int>(want) <= static_cast<int>(base::simd_cpu_level());
    if (!ok) {
      state.SkipWithError("this processor lacks the level");
      return;
    }
    base::set_simd_level(want);
    state.SetLabel(std::string(base::simd_level_name(want)) + (state.range(1) ? " vectormath" : " exact"));
  }
  ~Level() { base::set_simd_level(saved); }
};

void BM_PoolSweep(benchmark::State& state) {
  Level level(state);
  if (!level.ok) return;
  Fixture& f = fixture();
  f.cfg.vectormath = static_cast<int>(state.range(1));
  for (auto _ : state) model::void_mcmc_iter(f.s);
  f.cfg.vectormath = 0;
  per_marker(state);
}

void BM_PoolStepsOneByOne(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    test::pool_counts_one_by_one(f.s, f.mts[0]);
    test::pool_joint_one_by_one(f.s, f.mts[0]);
  }
  state.SetLabel("one marker at a time");
  per_marker(state);
}

void BM_PoolSteps(benchmark::State& state) {
  Level level(state);
  if (!level.ok) return;
  Fixture& f = fixture();
  const bool vector_math = state.range(1) != 0;
  for (auto _ : state) {
    test::pool_counts_blocks(f.s, f.mts[0], vector_math);
    test::pool_joint_blocks(f.s, f.mts[0], vector_math);
  }
  per_marker(state);
}

}  // namespace

BENCHMARK(BM_PoolSweep)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolStepsOneByOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolSteps)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
