// Reading speed of the genotype counts file: the counting pass, the checking pass and
// the loading pass over a file of 1,000,000 markers x 50 populations (about 245 MB),
// reported in bytes per second of file; and the loading pass of a likelihood file.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <unistd.h>
#include <string>

#include "input/data.hpp"
#include "input/readers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane::input;

constexpr int kMarkers = 1'000'000;
constexpr int kPops = 50;

// The test file, written once and removed at exit.
struct CountsFile {
  fs::path dir;
  std::string path;
  std::int64_t bytes = 0;

  CountsFile() {
    dir = fs::temp_directory_path() / ("korvane_bench_counts_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "counts.txt").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string line;
    std::uint64_t x = 88172645463325252ULL;  // xorshift: counts of sample sizes up to 80
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    char num[16];
    for (int i = 0; i < kMarkers; ++i) {
      line.clear();
      for (int j = 0; j < kPops; ++j) {
        const std::uint64_t r = next();
        const int n = static_cast<int>(r % 81);
        const int a = n == 0 ? 0 : static_cast<int>((r >> 20) % static_cast<std::uint64_t>(n + 1));
        for (int v : {a, n - a}) {
          if (!line.empty()) line.push_back(' ');
          auto res = std::to_chars(num, num + sizeof num, v);
          line.append(num, res.ptr);
        }
      }
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), f);
      bytes += static_cast<std::int64_t>(line.size());
    }
    std::fclose(f);
  }
  ~CountsFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const CountsFile& counts_file() {
  static const CountsFile file;
  return file;
}

// A log that discards what it is given.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_count_markers(benchmark::State& state) {
  const CountsFile& f = counts_file();
  for (auto _ : state) benchmark::DoNotOptimize(count_markers(f.path, false));
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_count_populations_and_check(benchmark::State& state) {
  const CountsFile& f = counts_file();
  for (auto _ : state) benchmark::DoNotOptimize(count_populations_and_check(f.path, kMarkers));
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Loading into records whose arrays are already allocated (a warm-up load before the
// timed ones), so the pass is measured by itself.
void BM_load_counts(benchmark::State& state) {
  const CountsFile& f = counts_file();
  NullBuf nb;
  std::ostream log(&nb);
  CountData counts;
  PoolData pool;
  load_counts(f.path, kMarkers, kPops, {}, 1, counts, pool, log);
  for (auto _ : state) {
    load_counts(f.path, kMarkers, kPops, {}, 1, counts, pool, log);
    benchmark::DoNotOptimize(counts.log_cn.data());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Loading into empty records, as a run does: includes the first touch of the ~850 MB of
// arrays, which the kernel must hand out zeroed.
void BM_load_counts_fresh(benchmark::State& state) {
  const CountsFile& f = counts_file();
  NullBuf nb;
  std::ostream log(&nb);
  for (auto _ : state) {
    state.PauseTiming();
    auto counts = std::make_unique<CountData>();
    PoolData pool;
    state.ResumeTiming();
    load_counts(f.path, kMarkers, kPops, {}, 1, *counts, pool, log);
    benchmark::DoNotOptimize(counts->log_cn.data());
    state.PauseTiming();
    counts.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Pool-sequencing load (read copies, widths and latent-count bounds as well), arrays
// already allocated.
void BM_load_counts_poolseq(benchmark::State& state) {
  const CountsFile& f = counts_file();
  NullBuf nb;
  std::ostream log(&nb);
  CountData counts;
  PoolData pool;
  const std::vector<int> poolsize(kPops, 100);
  load_counts(f.path, kMarkers, kPops, poolsize, 1, counts, pool, log);
  for (auto _ : state) {
    load_counts(f.path, kMarkers, kPops, poolsize, 1, counts, pool, log);
    benchmark::DoNotOptimize(pool.yminmax.data());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Genotype likelihood file: 100,000 markers x 100 individuals in 5 populations (about
// 90 MB), loaded into an allocated record.
struct LikelihoodFile {
  fs::path dir;
  std::string path;
  std::int64_t bytes = 0;
  static constexpr int kInd = 100, kSnp = 100'000;

  LikelihoodFile() {
    dir = fs::temp_directory_path() / ("korvane_bench_lik_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "lik.txt").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string line;
    for (int t = 0; t < kInd; ++t) line += std::to_string(t % 5 + 1) + (t + 1 < kInd ? " " : "\n");
    std::uint32_t x = 1;
    for (int i = 0; i < kSnp; ++i) {
      for (int t = 0; t < kInd; ++t) {
        x = x * 1103515245u + 12345u;
        const std::uint32_t best = (x >> 8) % 3;
        for (std::uint32_t g = 0; g < 3; ++g) {
          line += std::to_string(g == best ? 0u : (x >> (10 + 4 * g)) % 256u);
          line += g < 2 ? "," : (t + 1 < kInd ? " " : "\n");
        }
      }
      std::fwrite(line.data(), 1, line.size(), f);
      bytes += static_cast<std::int64_t>(line.size());
      line.clear();
    }
    std::fclose(f);
  }
  ~LikelihoodFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_load_likelihoods(benchmark::State& state) {
  static const LikelihoodFile f;
  NullBuf nb;
  std::ostream log(&nb), screen(&nb);
  IndseqData ind;
  const int npop = read_individuals(f.path, ind, screen);
  load_likelihoods(f.path, LikelihoodFile::kSnp, npop, ind, log);
  for (auto _ : state) {
    load_likelihoods(f.path, LikelihoodFile::kSnp, npop, ind, log);
    benchmark::DoNotOptimize(ind.ind_pl.data());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

BENCHMARK(BM_count_markers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_count_populations_and_check)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_load_counts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_load_counts_fresh)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_load_counts_poolseq)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_load_likelihoods)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
