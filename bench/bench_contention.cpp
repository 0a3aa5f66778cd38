// Sweeps per second on a shared machine: the basic model (allele counts, estimated Omega,
// estimated Pi prior) on the simulator's 20 populations x 20,000 markers, at 1 and 8
// threads, while 0, 2 or 4 other busy processes (started and stopped here) each keep a
// core spinning. Next to it, under the same conditions, an embarrassingly parallel loop:
// every thread does independent work with no synchronisation at all, which measures what
// the machine can give 8 threads at that moment.
//
//   bench_contention [--benchmark_repetitions=3]
//
// Like korvane, the benchmark restarts itself with the program's default wait policy
// for idle threads (app/wait_policy.hpp) unless one is set: OMP_WAIT_POLICY=passive,
// OMP_WAIT_POLICY=active or GOMP_SPINCOUNT=300000 (the runtime's own default) measure the
// alternatives.
//
// After Google Benchmark's own table it prints one summary table with the goals:
//  - quiet: the 8-thread speedup over 1 thread is at least 85% of the loop's;
//  - k busy processes: 8 threads keep at least 80% of (8 - k)/8 of their quiet
//    throughput, and are never slower than 1 thread under the same load.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/wait_policy.hpp"
#include "input/readers.hpp"
#include "model/state.hpp"
#include "model/sweep.hpp"
#include "rng/jump_ahead.hpp"

using namespace korvane;

namespace {

namespace fs = std::filesystem;

constexpr int kPops = 20, kMarkers = 20000, kThreads = 8;
constexpr int kBusy[] = {0, 2, 4};

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The simulator's data set, read by the program's own reader.
input::InputData simulated_counts() {
  const fs::path dir = fs::temp_directory_path() / ("korvane_bench_contention_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cmd = std::string("'") + KORVANE_SIMULATE_BIN + "' -npop " + std::to_string(kPops) + " -nsnp " +
                          std::to_string(kMarkers) + " -seed 1 -outdir '" + dir.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_contention: the simulator failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  const std::string file = (dir / "geno_counts.txt").string();
  NullBuf nb;
  std::ostream log(&nb);
  const int nsnp = input::count_markers(file, false);
  const int npop = input::count_populations_and_check(file, nsnp);
  input::InputData d;
  input::load_counts(file, nsnp, npop, {}, 1, d.counts, d.pool, log);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return d;
}

struct Chain {
  model::RunConfig cfg;
  std::vector<rng::mt_state> mts;
  model::ModelState s;
};

Chain& chain(int threads) {
  static const input::InputData data = simulated_counts();
  static std::map<int, std::unique_ptr<Chain>> cache;
  auto& c = cache[threads];
  if (!c) {
    c = std::make_unique<Chain>();
    c->cfg.npop = kPops;
    c->cfg.nsnp = kMarkers;
    c->cfg.nthreads = threads;
    c->mts = rng::make_streams(threads, 5001);
    input::InputData d = data;
    c->s = model::make_state(c->cfg, std::move(d), c->mts);
    model::void_initialisation(c->s);
    for (int k = 0; k < 20; ++k) model::void_mcmc_iter(c->s);  // leave the starting point
  }
  return *c;
}

// Other processes each spinning on a core, for as long as the object lives (and never
// longer than this process).
class BusyProcesses {
 public:
  explicit BusyProcesses(int n) {
    for (int k = 0; k < n; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile double x = 1.0;
        for (;;) x = x * 1.0000001 + 1e-9;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the scheduler spread them
  }
  ~BusyProcesses() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

void BM_Sweep(benchmark::State& state, int threads, int busy) {
  Chain& c = chain(threads);
  BusyProcesses others(busy);
  for (auto _ : state) model::void_mcmc_iter(c.s);
  state.counters["sweeps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One unit of independent work: a short chain of square roots (no memory traffic).
double work_unit(double x) {
  for (int k = 0; k < 400; ++k) x = std::sqrt(x + 1.0);
  return x;
}

// Every thread works on its own until the iteration's deadline (20 ms); no thread waits
// for another, so the units done measure the cores the threads actually got.
void BM_Capacity(benchmark::State& state, int threads, int busy) {
  BusyProcesses others(busy);
  double units = 0.0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    long long done = 0;
#pragma omp parallel num_threads(threads) reduction(+ : done)
    {
      double x = 1.0 + omp_get_thread_num();
      while (std::chrono::steady_clock::now() < deadline) {
        for (int k = 0; k < 16; ++k) x = work_unit(x);
        done += 16;
      }
      benchmark::DoNotOptimize(x);
    }
    units += static_cast<double>(done);
  }
  state.counters["units/s"] = benchmark::Counter(units, benchmark::Counter::kIsRate);
}

std::string key(const char* what, int threads, int busy) {
  return std::string(what) + "/threads:" + std::to_string(threads) + "/busy:" + std::to_string(busy);
}

// Keeps the rate of every benchmark (the median when repeated) for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      for (const char* c : {"sweeps/s", "units/s"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end() && (median || !medians_.count(r.run_name.function_name))) rate[r.run_name.function_name] = it->second;
      }
      if (median) medians_[r.run_name.function_name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, bool> medians_;
};

void print_summary(const std::map<std::string, double>& rate) {
  auto get = [&](const char* what, int t, int b) {
    auto it = rate.find(key(what, t, b));
    return it == rate.end() ? std::nan("") : it->second;
  };
  const double s1q = get("Sweep", 1, 0), s8q = get("Sweep", kThreads, 0);
  const double c1q = get("Capacity", 1, 0);
  std::printf("\nContention summary: %d populations x %d markers, %d threads, load average when done: ", kPops,
              kMarkers, kThreads);
  double load[3];
  if (::getloadavg(load, 3) == 3)
    std::printf("%.2f %.2f %.2f\n", load[0], load[1], load[2]);
  else
    std::printf("unknown\n");
  std::printf("  capacity = 1-thread sweeps/s x (loop units/s now) / (loop units/s, 1 thread, quiet)\n\n");
  std::printf("%5s %12s %12s %12s %12s %14s %s\n", "busy", "1 thr sw/s", "8 thr sw/s", "capacity", "8thr/cap",
              "8thr/quiet8", "goals");
  for (int b : kBusy) {
    const double s1 = get("Sweep", 1, b), s8 = get("Sweep", kThreads, b);
    const double cap = s1q * get("Capacity", kThreads, b) / c1q;
    std::string goals;
    if (b == 0) {
      const double r = (s8 / s1q) / (get("Capacity", kThreads, 0) / c1q);
      goals = std::string("speedup / loop speedup = ") + std::to_string(r).substr(0, 4) + " (>= 0.85) " +
              (r >= 0.85 ? "met" : "MISSED");
    } else {
      const double need = 0.8 * (kThreads - b) / kThreads;
      const double r = s8 / s8q;
      goals = std::to_string(r).substr(0, 4) + " (>= " + std::to_string(need).substr(0, 4) + ") " +
              (r >= need ? "met" : "MISSED") + "; 8 thr vs 1 thr " + (s8 >= s1 ? "faster" : "SLOWER");
    }
    std::printf("%5d %12.1f %12.1f %12.1f %12.2f %14.2f %s\n", b, s1, s8, cap, s8 / cap, s8 / s8q, goals.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  app::use_default_wait_policy(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int b : kBusy)
    for (int t : {1, kThreads}) {
      benchmark::RegisterBenchmark(key("Sweep", t, b).c_str(), BM_Sweep, t, b)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
      benchmark::RegisterBenchmark(key("Capacity", t, b).c_str(), BM_Capacity, t, b)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_summary(collector.rate);
  benchmark::Shutdown();
  return 0;
}
