// A sweep allocates nothing: every work area is created with the state or grows on the
// first sweep and is reused afterwards.

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "input/readers.hpp"
#include "model/sweep.hpp"
#include "rng/jump_ahead.hpp"

// ThreadSanitizer's runtime (linked statically by clang) defines operator new itself;
// the count is then not taken.
#if defined(__SANITIZE_THREAD__)
#define KORVANE_COUNT_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_COUNT_NEW 0
#endif
#endif
#ifndef KORVANE_COUNT_NEW
#define KORVANE_COUNT_NEW 1
#endif

namespace {
std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};
}  // namespace

#if KORVANE_COUNT_NEW
// The replacement pair allocates with malloc and frees with free; g++ cannot see that
// they belong together once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

using namespace korvane;

TEST(Sweep, AllocatesNothingAfterTheFirst) {
  if (!KORVANE_COUNT_NEW) GTEST_SKIP() << "operator new belongs to the ThreadSanitizer runtime in this build";
  struct Case {
    const char* name;
    void (*set)(model::RunConfig&);
  } cases[] = {
      {"joint", [](model::RunConfig&) {}},
      {"one population at a time", [](model::RunConfig& c) { c.up_alpha_coop = 0; }},
      {"nicholson", [](model::RunConfig& c) { c.nich_prior = 1; }},
      {"slice", [](model::RunConfig& c) { c.up_pibetapar_slice = 1; }},
      {"two threads", [](model::RunConfig& c) { c.nthreads = 2; }},
      {"pools (counts as reads)", [](model::RunConfig& c) { c.poolseq = 1; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    model::RunConfig cfg;
    cfg.npop = 4;
    cfg.nsnp = 50;
    k.set(cfg);
    input::InputData d;
    std::mt19937 g(1);
    for (int e = 0; e < cfg.npop * cfg.nsnp; ++e) {
      const int y = static_cast<int>(g() % 21);
      d.counts.y_obs.push_back(y);
      d.counts.n_obs.push_back(20);
      d.counts.missing_data.push_back(0);
      d.counts.log_cn.push_back(0.0);
    }
    if (cfg.poolseq) input::make_pool_data(std::vector<int>(static_cast<std::size_t>(cfg.npop), 30), 1, d.counts, d.pool);
    auto mts = rng::make_streams(cfg.nthreads, cfg.seed);
    omp_set_num_threads(cfg.nthreads);
    model::ModelState s = model::make_state(cfg, std::move(d), mts);
    model::void_initialisation(s);
    for (int n = 0; n < 3; ++n) model::void_mcmc_iter(s);
    g_allocations = 0;
    g_counting = true;
    for (int n = 0; n < 20; ++n) model::void_mcmc_iter(s);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
  }
}

// With several threads a worker may draw for the first time in any sweep: under load the
// other threads can take every marker of the first sweeps. The first draw from a stream
// (its first block of outputs) must therefore allocate nothing either.
TEST(Sweep, FirstDrawFromAStreamAllocatesNothing) {
  if (!KORVANE_COUNT_NEW) GTEST_SKIP() << "operator new belongs to the ThreadSanitizer runtime in this build";
  auto mts = rng::make_streams(3, 7);
  g_allocations = 0;
  g_counting = true;
  double sum = 0.0;
  for (auto& st : mts) sum += rng::mt_genrand_double3(st);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_GT(sum, 0.0);
}
