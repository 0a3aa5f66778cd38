// Start-up cost of the random-number streams and the cost of a uniform draw.
#include <benchmark/benchmark.h>

#include <vector>

#include "rng/gf2xe.hpp"
#include "rng/jump_ahead.hpp"
#include "rng/mt_stream.hpp"

using namespace korvane::rng;

// The streams of a run with `threads` worker threads: seeding plus threads - 1 jumps.
static void BM_MakeStreams(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<mt_state> mts = make_streams(threads, 5001);
    benchmark::DoNotOptimize(mts.back().state.data());
    release_streams(mts);
  }
}
BENCHMARK(BM_MakeStreams)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

// One jump of 2^256 outputs.
static void BM_CreateStream(benchmark::State& state) {
  std::vector<mt_state> mts = make_streams(1, 5001);
  for (auto _ : state) {
    mt_state created;
    mt_create_stream(mts[0], created, 1);
    benchmark::DoNotOptimize(created.state.data());
    mt_delete(created);
  }
  release_streams(mts);
}
BENCHMARK(BM_CreateStream)->Unit(benchmark::kMillisecond);

// A product of two polynomials of the size met in the modular squarings (624 words).
static void BM_MultKara624(benchmark::State& state) {
  gf2x_obj a, b, c;
  gf2x_new(a, 19936);
  gf2x_new(b, 19936);
  std::uint32_t x = 12345u;
  for (auto* p : {&a, &b})
    for (auto& w : p->words) w = x = x * 1664525u + 1013904223u;
  for (auto _ : state) {
    gf2x_mult_kara(c, a, b);
    benchmark::DoNotOptimize(c.words.data());
  }
}
BENCHMARK(BM_MultKara624)->Unit(benchmark::kMicrosecond);

static void BM_GenrandDouble3(benchmark::State& state) {
  std::vector<mt_state> mts = make_streams(1, 5001);
  double sum = 0.0;
  for (auto _ : state) {
    for (int k = 0; k < 1000; ++k) sum += mt_genrand_double3(mts[0]);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 1000);
  release_streams(mts);
}
BENCHMARK(BM_GenrandDouble3);

BENCHMARK_MAIN();
