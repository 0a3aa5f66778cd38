// Cost of the accumulation step per retained sample on 20,000 markers x 20 populations,
// without and with the importance-sampling step for 2 covariates (201 grid points), at
// 1, 2, 4 and 8 threads. The time per iteration is the cost of one retained sample.
// BM_AccumulateLevel: one thread at each vector level, exact and -vectormath paths.
//
//   bench_accumulate --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <memory>
#include <random>
#include <tuple>

#include "base/simd.hpp"
#include "model/state.hpp"
#include "output/accumulate.hpp"

using namespace korvane;

namespace {

constexpr int kNpop = 20, kNsnp = 20000, kNcov = 2;

// The address of cfg is stored in s.cfg, so a Fixture must stay where it was built; the cache
// holds it by pointer for that reason. n is the number of the last sample handed to acc and must
// keep pace with it.
struct Fixture {
  model::RunConfig cfg;
  model::ModelState s;
  output::Accumulators acc;
  int n = 0;
};

// A state in the middle of a chain: frequencies around pi with their deviations, counts,
// a full (correlated) Omega given by the inverse of its Cholesky factor, and covariates.
Fixture& fixture(bool is_mode, int threads) {
  // The library may call a benchmark function several times to settle the iteration count. The
  // cache makes those calls share one state, and BM_AccumulateLevel shares the one-thread entries
  // with BM_Accumulate.
  static std::map<std::tuple<bool, int>, std::unique_ptr<Fixture>> cache;
  auto& f = cache[std::make_tuple(is_mode, threads)];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  model::RunConfig& cfg = f->cfg;
  cfg.npop = kNpop;
  cfg.nsnp = kNsnp;
  cfg.nthreads = threads;
  if (is_mode) {
    cfg.opt_reg = 1;
    cfg.ncov = kNcov;
  }
  model::ModelState& s = f->s;
  s.cfg = &cfg;
  s.npop = kNpop;
  s.nsnp = kNsnp;
  s.ncov = is_mode ? kNcov : 0;
  s.nthreads = threads;
  // The fixed seed gives every fixture the same draws, so thread counts and modes are compared on
  // equal data.
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> U(0.05, 0.95);
  std::normal_distribution<double> N(0.0, 0.2);
  const std::size_t L = static_cast<std::size_t>(kNpop) * kNsnp;
  s.inits_pij.resize(2 * L);
  s.inits_pi.resize(kNsnp);
  s.y_obs.resize(L);
  s.n_obs.assign(L, 40);
  s.log_cn.resize(L);
  s.r_cnt.assign(3 * static_cast<std::size_t>(kNsnp), 0);
  for (int i = 0; i < kNsnp; ++i) {
    const double pi = U(g);
    s.inits_pi[i] = pi;
    for (int j = 0; j < kNpop; ++j) {
      const double a = N(g);
      // The clamp keeps p strictly inside (0, 1). With pi = 0.95 and a = 0.4 the sum is about
      // 1.037, which becomes 0.999.
      const double p = std::min(0.999, std::max(0.001, pi + std::sqrt(pi * (1 - pi)) * a));
      s.pij(j, i) = p;
      // Worked out again from the clamped p instead of reusing a, so that frequency and deviation
      // agree: in the case above about 0.225, not 0.4.
      s.alpha(j, i) = (p - pi) / std::sqrt(pi * (1 - pi));
      const int y = static_cast<int>(std::lround(40 * p));
      s.y_obs[s.ji(j, i)] = y;
      // Log of the binomial coefficient for y out of 40. Rounding keeps y within 0 to 40, so each
      // lgamma argument is at least 1.
      s.log_cn[s.ji(j, i)] = std::lgamma(41.0) - std::lgamma(y + 1.0) - std::lgamma(41.0 - y);
    }
  }
  const std::size_t M = static_cast<std::size_t>(kNpop) * kNpop;
  s.inits_lda.assign(M, 0.0);
  s.omega_mat.assign(M, 0.0);
  s.c_mat.assign(M, 0.0);
  s.inv_c_mat.assign(M, 0.0);
  // Only the lower triangle is filled. The diagonal runs from 1.00 to 1.19, never zero, so the
  // factor stays invertible.
  for (int c = 0; c < kNpop; ++c)
    for (int r = c; r < kNpop; ++r) s.inv_c_mat[s.mat(r, c)] = r == c ? 1.0 + 0.01 * r : 0.02 * N(g);
  s.omega_mat = s.inv_c_mat;
  s.inits_lda = s.inv_c_mat;
  if (is_mode) {
    s.pheno_val.resize(static_cast<std::size_t>(kNpop) * kNcov);
    s.pheno_rank.resize(s.pheno_val.size());
    for (int k = 0; k < kNcov; ++k)
      for (int j = 0; j < kNpop; ++j) {
        s.pheno_val[j + k * kNpop] = std::sin(1.0 + j + 3.0 * k);
        s.pheno_rank[j + k * kNpop] = 1.0 + (j * (k + 3)) % kNpop;
      }
  }
  // Comes last, once the state is filled, and stays outside the timed loops.
  output::start_accumulators(f->acc, s);
  return *f;
}

void BM_Accumulate(benchmark::State& state) {
  const bool is_mode = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  Fixture& f = fixture(is_mode, threads);
  for (auto _ : state) {
    // Goes on from earlier calls on the same fixture, because acc is not restarted between them.
    ++f.n;
    output::void_update_summary(f.acc, f.s, f.n);
    benchmark::ClobberMemory();
  }
  state.counters["markers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kNsnp, benchmark::Counter::kIsRate);
  state.SetLabel(is_mode ? "IS step, 2 covariates" : "basic");
}

void BM_AccumulateLevel(benchmark::State& state) {
  const bool is_mode = state.range(0) != 0;
  const auto level = static_cast<base::SimdLevel>(state.range(1));
  const bool vector_math = state.range(2) != 0;
  // A different level in return means the request was not met, so the case is skipped before any
  // fixture is built.
  if (base::set_simd_level(level) != level) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  Fixture& f = fixture(is_mode, 1);
  f.cfg.vectormath = vector_math ? 1 : 0;
  for (auto _ : state) {
    ++f.n;
    output::void_update_summary(f.acc, f.s, f.n);
    benchmark::ClobberMemory();
  }
  // The fixture outlives this call, so the exact path and the processor's own level are put back
  // for BM_Accumulate.
  f.cfg.vectormath = 0;
  base::set_simd_level(base::simd_cpu_level());
  state.counters["markers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kNsnp, benchmark::Counter::kIsRate);
  state.SetLabel(std::string(base::simd_level_name(level)) + (vector_math ? " vectormath" : " exact"));
}

}  // namespace

BENCHMARK(BM_AccumulateLevel)
    ->ArgNames({"is", "level", "vectormath"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Wall time is measured because the work is spread over threads.
BENCHMARK(BM_Accumulate)
    ->ArgNames({"is", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
