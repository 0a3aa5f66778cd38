// Cost of writing a run's checkpoint for 1,000,000 markers x 20 populations (the default
// mode): before the sampling phase (the model state and the streams) and during it (with
// the accumulators), the file written under a temporary name, flushed to disk and renamed
// (in the current folder, or in the folder KORVANE_BENCH_DIR names). Reports the file size
// and the write rate; the goal is under 5 s per checkpoint.
//
//   bench_checkpoint --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/checkpoint.hpp"
#include "model/driver.hpp"
#include "model/state.hpp"
#include "output/accumulate.hpp"
#include "rng/jump_ahead.hpp"
#include "support/synthetic.hpp"

using namespace korvane;

namespace {

constexpr int kNpop = 20, kNsnp = 1000000;

struct Fixture {
  model::RunConfig cfg;
  std::vector<rng::mt_state> mts;
  model::ModelState s;
  output::Accumulators acc;
  output::OmegaSamples omega;
};

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->cfg.npop = kNpop;
  f->cfg.nsnp = kNsnp;
  f->mts = rng::make_streams(1, 5001);
  f->s = model::make_state(f->cfg, test::synthetic_counts(kNpop, kNsnp, 3), f->mts);
  model::void_initialisation(f->s);
  output::start_accumulators(f->acc, f->s);
  return *f;
}

void BM_WriteCheckpoint(benchmark::State& state) {
  Fixture& f = fixture();
  model::DriverPosition pos;
  pos.phase = state.range(0) ? model::DriverPosition::Sampling : model::DriverPosition::Burnin;
  const char* dir = std::getenv("KORVANE_BENCH_DIR");
  const std::string path = (std::filesystem::path(dir ? dir : ".") / "bench_checkpoint.ckpt").string();
  const app::CheckpointParts parts{&f.s, &f.mts, &f.acc, &f.omega};
  const app::RunIdentity identity;
  for (auto _ : state) app::write_checkpoint(path, identity, parts, pos, 0.0, std::string(4000, 'x'));
  const auto bytes = static_cast<double>(std::filesystem::file_size(path));
  state.counters["file_GB"] = bytes / 1e9;
  state.counters["GB_per_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_WriteCheckpoint)->ArgName("sampling")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
