// Sweeps per second of the basic model (allele counts, estimated Omega, estimated Pi
// prior) at several thread counts, next to an embarrassingly parallel loop at the same
// thread counts: the ratio of the two speedups says how well the sweep scales on this
// machine at this moment. One thread at each vector level, exact and -vectormath, next to
// a tight scalar reference kernel of the same per-marker work, in the same run:
//
//   bench_sweep --benchmark_counters_tabular=true
//   bench_sweep --benchmark_filter='SweepLevel|Reference' --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true   (one line)
//
// The thread scaling of every mode (BM_Scaling/<mode>/<threads>): a chain of the mode at
// one thread and one at N threads on the simulator's 20 populations x 20,000 markers,
// each taking its accumulation step every 20th sweep as a run does, the embarrassingly
// parallel loop at 1 and N threads, and N one-thread chains of the mode stepping side by
// side on N threads, the five timed one after the other in every round (in a rotating
// order; each chain takes a few steps back to back), so a busy machine weighs on all
// alike. Counters: speedup (one thread's time
// over N threads'), capacity (the same for the loop), their ratio, the median over the
// rounds of each round's ratio (less moved by a round a busy machine stretched), and
// capacity work (N times a one-thread chain's step over the time of N such steps side
// by side: what the machine gives N copies of this work that share nothing) with the
// speedup's ratio to it:
//
//   bench_sweep --benchmark_filter=Scaling --benchmark_repetitions=5
//               --benchmark_report_aggregates_only=true   (one line)
//
// Like korvane, the benchmark restarts itself with the program's wait policy for idle
// threads (app/wait_policy.hpp) unless one is set in the environment.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <tuple>

#include "app/wait_policy.hpp"
#include "base/simd.hpp"
#include "input/readers.hpp"
#include "model/parallel.hpp"
#include "model/state.hpp"
#include "model/sweep.hpp"
#include "numerics/variates.hpp"
#include "output/accumulate.hpp"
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
// (first argument: 0 scalar, 1 AVX2, 2 AVX-512), on the exact path (second argument 0:
// the same chain at every level, so the levels differ in speed only) and with
// -vectormath (1). Levels the processor lacks are skipped.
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
  f.cfg.vectormath = static_cast<int>(state.range(1));
  for (auto _ : state) model::void_mcmc_iter(f.s);
  f.cfg.vectormath = 0;
  base::set_simd_level(saved);
  state.SetLabel(std::string(base::simd_level_name(want)) + (state.range(1) ? " vectormath" : " exact"));
  state.counters["us/marker"] = benchmark::Counter(static_cast<double>(state.iterations()) * nsnp * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The tight scalar reference: the per-marker work of one basic-mode sweep (the joint
// frequency update, the pi update, the sums of the Omega update and of the Pi prior
// update) as plain one-marker-at-a-time loops on its own copy of the state, with the
// same draws, the same cached logarithms and the same arithmetic as the program's
// scalar kernels. The sweep's time per marker divided by this one's is the figure the
// vector paths are judged by; both run in the same process, side by side.
struct Reference {
  model::ModelState s;
  rng::mt_state st;
  std::vector<double> z, pp, ap, y, lnew, lz, wish;
};

Reference& reference() {
  static std::unique_ptr<Reference> r;
  if (!r) {
    Fixture& f = fixture(20, 20000, 1);
    r = std::make_unique<Reference>();
    r->s = f.s;
    r->st = f.mts[0];
    const std::size_t J = static_cast<std::size_t>(f.s.npop);
    r->z.resize(J);
    r->pp.resize(J);
    r->ap.resize(J);
    r->y.resize(J);
    r->lnew.resize(J);
    r->lz.resize(J);
    r->wish.resize(J * J);
  }
  return *r;
}

double ref_quad_form(int J, const double* __restrict M, const double* __restrict x, double* __restrict y) {
  for (int j = 0; j < J; ++j) y[j] = 0.0;
  for (int l = 0; l < J; ++l)
    for (int j = 0; j < J; ++j) y[j] += M[l * J + j] * x[l];
  double q = 0.0;
  for (int j = 0; j < J; ++j) q += x[j] * y[j];
  return q;
}

void reference_sweep(Reference& r) {
  model::ModelState& s = r.s;
  const int J = s.npop, I = s.nsnp;
  const std::size_t layer = s.layer();
  const double* lda = s.inits_lda.data();
  const double* C = s.c_mat.data();
  double *z = r.z.data(), *pp = r.pp.data(), *ap = r.ap.data(), *y = r.y.data();
  // ln p' and ln(1 - p') of the likelihood, reused on acceptance (NaN: not computed).
  double *lnew = r.lnew.data(), *lz = r.lz.data();
  for (int i = 0; i < I; ++i) {
    const std::size_t c = s.ji(0, i);
    const int *yo = s.y_obs.data() + c, *no = s.n_obs.data() + c;
    double *p = s.inits_pij.data() + c, *a = p + layer, *lp = s.log_pij.data() + c, *l1p = lp + layer;
    const double pi = s.inits_pi[static_cast<std::size_t>(i)], delta = s.delta_pij[static_cast<std::size_t>(i)];
    for (int j = 0; j < J; ++j) z[j] = delta * numerics::random_normal(r.st);
    for (int j = 0; j < J; ++j) pp[j] = 0.0;
    for (int l = 0; l < J; ++l)
      for (int j = l; j < J; ++j) pp[j] += C[l * J + j] * z[l];
    const double sd = std::sqrt(pi * (1.0 - pi));
    bool ok = true;
    for (int j = 0; j < J; ++j) {
      pp[j] = p[j] + pp[j];
      ap[j] = (pp[j] - pi) / sd;
      if (yo[j] == no[j]) ok = ok && pp[j] >= 1e-8 && (no[j] != 0 || pp[j] <= 0.99999999);
      else if (yo[j] > 0) ok = ok && pp[j] >= 0.0 && pp[j] <= 1.0;
      else ok = ok && pp[j] <= 0.99999999;
    }
    const double qf_old = ref_quad_form(J, lda, a, y);
    s.qf_alpha[static_cast<std::size_t>(i)] = qf_old;
    if (!ok) continue;
    const double qf_new = ref_quad_form(J, lda, ap, y);
    double rr = 0.5 * (qf_old - qf_new);
    for (int j = 0; j < J; ++j) {
      lnew[j] = lz[j] = std::nan("");
      if (yo[j] == no[j]) {
        if (no[j] == 0) continue;
        rr += yo[j] * ((pp[j] >= 1.0 ? 0.0 : (lnew[j] = std::log(pp[j]))) - (p[j] >= 1.0 ? 0.0 : lp[j]));
      } else if (yo[j] > 0) {
        lnew[j] = std::log(pp[j]);
        lz[j] = std::log(1.0 - pp[j]);
        rr += yo[j] * (lnew[j] - lp[j]) + (no[j] - yo[j]) * (lz[j] - l1p[j]);
      } else {
        rr += no[j] * ((pp[j] <= 0.0 ? 0.0 : (lz[j] = std::log(1.0 - pp[j]))) - (p[j] <= 0.0 ? 0.0 : l1p[j]));
      }
    }
    if (!(std::log(rng::mt_genrand_double3(r.st)) <= rr)) continue;
    for (int j = 0; j < J; ++j) {
      p[j] = pp[j];
      a[j] = ap[j];
      lp[j] = std::isnan(lnew[j]) ? std::log(pp[j]) : lnew[j];
      l1p[j] = std::isnan(lz[j]) ? std::log(1.0 - pp[j]) : lz[j];
    }
    s.qf_alpha[static_cast<std::size_t>(i)] = qf_new;
  }
  for (int i = 0; i < I; ++i) {
    const std::size_t ui = static_cast<std::size_t>(i);
    const double pi = s.inits_pi[ui], delta = s.delta_pi[ui];
    const double lo = std::max(pi - delta / 2.0, 1e-4), hi = std::min(pi + delta / 2.0, 0.9999), w = hi - lo;
    const double pn = lo + w * rng::mt_genrand_double3(r.st);
    const double wn = std::min(pn + delta / 2.0, 0.9999) - std::max(pn - delta / 2.0, 1e-4);
    const double cc = J / 2.0 + 1.0, A = s.beta_pi_params[0] - cc, B = s.beta_pi_params[1] - cc;
    const double sn = std::sqrt(pn * (1.0 - pn));
    const double* p = s.pij_col(i);
    for (int j = 0; j < J; ++j) ap[j] = (p[j] - pn) / sn;
    const double qf_new = ref_quad_form(J, lda, ap, y);
    const double lpn = std::log(pn), l1pn = std::log(1.0 - pn);
    const double rr = A * (lpn - s.log_pi[2 * ui]) + B * (l1pn - s.log_pi[2 * ui + 1]) + (std::log(w) - std::log(wn)) +
                      0.5 * (s.qf_alpha[ui] - qf_new);
    if (!(std::log(rng::mt_genrand_double3(r.st)) <= rr)) continue;
    s.inits_pi[ui] = pn;
    s.log_pi[2 * ui] = lpn;
    s.log_pi[2 * ui + 1] = l1pn;
    double* a = s.alpha_col(i);
    for (int j = 0; j < J; ++j) a[j] = ap[j];
  }
  double l1 = 0.0, l2 = 0.0;
  for (int i = 0; i < I; ++i) l1 += s.log_pi[2 * static_cast<std::size_t>(i)];
  for (int i = 0; i < I; ++i) l2 += s.log_pi[2 * static_cast<std::size_t>(i) + 1];
  benchmark::DoNotOptimize(l1 + l2);
  std::fill(r.wish.begin(), r.wish.end(), 0.0);
  for (int i = 0; i < I; ++i) {
    const double* __restrict a = s.alpha_col(i);
    double* __restrict w = r.wish.data();
    for (int l = 0; l < J; ++l)
      for (int j = 0; j <= l; ++j) w[l * J + j] += a[j] * a[l];
  }
  benchmark::DoNotOptimize(r.wish.data());
}

void BM_ReferenceKernel(benchmark::State& state) {
  Reference& r = reference();
  for (auto _ : state) reference_sweep(r);
  state.SetLabel("reference");
  state.counters["us/marker"] = benchmark::Counter(static_cast<double>(state.iterations()) * r.s.nsnp * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The machine's own parallel speedup at this moment: independent work per iteration
// (a short chain of square roots), split by the sweep's own parallel loop.
void parallel_sqrt_loop(int threads, std::vector<double>& out) {
  model::parallel_loop(threads, static_cast<int>(out.size()), [&](int i, int) {
    double x = 1.0 + i;
    for (int k = 0; k < 400; ++k) x = std::sqrt(x + 1.0);
    out[static_cast<std::size_t>(i)] = x;
  });
  benchmark::DoNotOptimize(out.data());
}

void BM_EmbarrassinglyParallel(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  std::vector<double> out(20000);
  for (auto _ : state) parallel_sqrt_loop(threads, out);
  state.counters["loops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---------------- thread scaling per mode ----------------

enum Mode { kBasic, kOneAtATime, kPool, kIndseq, kIsCov, kCovMcmc, kAux, kModes };
constexpr const char* kModeNames[kModes] = {"basic", "upalphaalt", "pool", "indseq", "iscov", "covmcmc", "aux"};
constexpr int kScalePops = 20, kScaleMarkers = 20000, kScaleCovs = 2, kScaleThin = 20;

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The simulator's files for every mode (allele counts with covariates and Omega, pooled
// reads, genotype likelihoods of 10 individuals per population), made once per process.
const std::filesystem::path& simulated_files() {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    const fs::path d = fs::temp_directory_path() / ("korvane_bench_sweep_" + std::to_string(::getpid()));
    fs::create_directories(d);
    const std::string cmd = std::string("'") + KORVANE_SIMULATE_BIN + "' -npop " + std::to_string(kScalePops) +
                            " -nsnp " + std::to_string(kScaleMarkers) + " -ncov " + std::to_string(kScaleCovs) +
                            " -pool -poolsize 100 -indseq -nind 10 -seed 1 -outdir '" + d.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_sweep: the simulator failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(simulated_files(), ec);
    });
    return d;
  }();
  return dir;
}

// A chain of one mode read through the program's own readers, with its accumulators.
struct ModeChain {
  model::RunConfig cfg;
  std::vector<rng::mt_state> mts;
  model::ModelState s;
  output::Accumulators acc;
  long sweeps = 0;
  int samples = 0;
  // One sweep; every kScaleThin-th also the accumulation step of a retained sample.
  void step() {
    model::void_mcmc_iter(s);
    if (++sweeps % kScaleThin == 0) output::void_update_summary(acc, s, ++samples);
  }
};

// A new chain of the mode on `threads` threads, its streams from `seed`.
std::unique_ptr<ModeChain> make_mode_chain(Mode mode, int threads, std::int32_t seed) {
  const std::filesystem::path& dir = simulated_files();
  const auto file = [&](const char* name) { return (dir / name).string(); };
  NullBuf nb;
  std::ostream log(&nb);
  auto c = std::make_unique<ModeChain>();
  model::RunConfig& cfg = c->cfg;
  cfg.nthreads = threads;
  input::InputData d;
  if (mode == kIndseq) {
    cfg.indseq = 1;
    cfg.up_alpha_coop = 0;
    cfg.npop = input::read_individuals(file("geno_pl.txt"), d.ind, log);
    cfg.nind = static_cast<int>(d.ind.ind_pop_index.size());
    for (int n : d.ind.nind_par_pop) cfg.maxind_pop = std::max(cfg.maxind_pop, n);
    cfg.nsnp = input::count_markers(file("geno_pl.txt"), true);
    input::load_likelihoods(file("geno_pl.txt"), cfg.nsnp, cfg.npop, d.ind, log);
  } else {
    const std::string g = file(mode == kPool ? "geno_reads.txt" : "geno_counts.txt");
    cfg.nsnp = input::count_markers(g, false);
    cfg.npop = input::count_populations_and_check(g, cfg.nsnp);
    std::vector<int> sizes;
    if (mode == kPool) {
      cfg.poolseq = 1;
      sizes = input::read_pool_sizes(file("poolsizes.txt"), cfg.npop, log);
    }
    input::load_counts(g, cfg.nsnp, cfg.npop, sizes, cfg.d0yij, d.counts, d.pool, log);
  }
  d.root.r_cnt.assign(3 * static_cast<std::size_t>(cfg.nsnp), 0);
  if (mode == kOneAtATime) cfg.up_alpha_coop = 0;
  if (mode == kIsCov || mode == kCovMcmc || mode == kAux) {
    // As the program sets them for -efile, -covmcmc, -auxmodel with -omegafile and the
    // default uniform prior on the effects.
    cfg.ncov = input::count_checked_lines(file("covariates.txt"), cfg.npop, input::LineFileKind::Covariate);
    cfg.scale_cov = 1;
    cfg.opt_reg = mode == kIsCov;
    cfg.opt_pheno = mode != kIsCov;
    cfg.opt_aux = mode == kAux;
    cfg.unif_beta_prior = 1;
    input::load_covariates(file("covariates.txt"), cfg.npop, cfg.ncov, true, cfg.opt_reg != 0,
                           file("covariate_std.txt"), d.cov, log);
    if (cfg.opt_pheno) {
      cfg.estim_omega = 0;
      d.omega = input::read_omega(file("omega_true.txt"), cfg.npop, log);
    }
  }
  c->mts = rng::make_streams(threads, seed);
  c->s = model::make_state(cfg, std::move(d), c->mts);
  model::void_initialisation(c->s);
  c->s.aux_active = cfg.opt_aux;
  output::start_accumulators(c->acc, c->s);
  for (int k = 0; k < 20; ++k) c->step();  // leave the starting point
  return c;
}

ModeChain& mode_chain(Mode mode, int threads) {
  static std::map<std::pair<int, int>, std::unique_ptr<ModeChain>> cache;
  auto& c = cache[{mode, threads}];
  if (!c) c = make_mode_chain(mode, threads, 5001);
  return *c;
}

// N one-thread chains of the mode, each on data of its own (the same markers, streams of
// its own), taking a step each on a thread of its own at the same time: N copies of the
// one-thread work with nothing shared between the threads. How much more of that work
// the machine does on N threads than on one is its parallel capacity for this very work,
// which the loop of square roots overstates wherever threads contend for what the loop
// does not use (the caches, the memory, the cores' other half on a host that splits
// them). (Cutting the markers into N chains instead weighs the chains' fixed cost per
// sweep on the figure: at 20,000 markers on 8 threads it fell below the sweep's own.)
struct Independent {
  std::vector<std::unique_ptr<ModeChain>> chains;
  Independent(Mode mode, int n) {
    for (int k = 0; k < n; ++k) chains.push_back(make_mode_chain(mode, 1, 7001 + k));
  }
  void step() {
    const int n = static_cast<int>(chains.size());
#pragma omp parallel for schedule(static, 1) num_threads(n)
    for (int k = 0; k < n; ++k) chains[static_cast<std::size_t>(k)]->step();
  }
};

// One round: kRoundSteps steps of the one-thread chain and of the N-thread chain, the
// loop at 1 and N threads, and kRoundSteps steps of the N independent chains, timed one
// by one in an order that rotates from round to round. A chain takes its steps back to
// back, as a run does: one step alone would start every time with the caches full of
// the other pieces' data and, on N threads, with worker threads that have gone to sleep
// during the one-thread pieces, costs that a run pays once. On a busy machine a round
// now and then takes far longer than the others (a thread stopped by the system):
// besides the ratio of the total times, the median over the rounds of each round's
// ratio.
constexpr int kRoundSteps = 5;

void BM_Scaling(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  ModeChain& one = mode_chain(mode, 1);
  ModeChain& many = mode_chain(mode, threads);
  Independent apart(mode, threads);
  std::vector<double> out(20000);
  std::vector<double> ratios;
  ratios.reserve(1 << 16);
  constexpr int kPieces = 5;
  // chain at 1, chain at N, loop at 1, loop at N, N one-thread chains side by side
  double t[kPieces] = {0.0, 0.0, 0.0, 0.0, 0.0};
  long round = 0;
  for (auto _ : state) {
    double r[kPieces];
    for (int k = 0; k < kPieces; ++k) {
      const int piece = static_cast<int>((k + round) % kPieces);
      const auto start = std::chrono::steady_clock::now();
      switch (piece) {
        case 0:
          for (int k = 0; k < kRoundSteps; ++k) one.step();
          break;
        case 1:
          for (int k = 0; k < kRoundSteps; ++k) many.step();
          break;
        case 2: parallel_sqrt_loop(1, out); break;
        case 3: parallel_sqrt_loop(threads, out); break;
        default:
          for (int k = 0; k < kRoundSteps; ++k) apart.step();
          break;
      }
      r[piece] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t[piece] += r[piece];
    }
    if (ratios.size() < ratios.capacity()) ratios.push_back((r[0] / r[1]) / (r[2] / r[3]));
    ++round;
  }
  const double speedup = t[0] / t[1], capacity = t[2] / t[3];
  const double work_capacity = threads * t[0] / t[4];
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.SetLabel(kModeNames[mode]);
  state.counters["speedup"] = speedup;
  state.counters["capacity"] = capacity;
  state.counters["ratio"] = speedup / capacity;
  state.counters["ratio med"] = ratios.empty() ? std::nan("") : ratios[ratios.size() / 2];
  state.counters["capacity work"] = work_capacity;
  state.counters["ratio work"] = speedup / work_capacity;
  state.counters["ms/sweep 1"] = 1e3 * t[0] / static_cast<double>(round * kRoundSteps);
  state.counters["ms/sweep N"] = 1e3 * t[1] / static_cast<double>(round * kRoundSteps);
}

void scaling_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mode", "threads"});
  for (int m = 0; m < kModes; ++m) b->Args({m, 8});
  for (int t : {2, 4}) b->Args({kBasic, t});
}
}  // namespace

BENCHMARK(BM_Sweep)
    ->ArgsProduct({{20}, {20000}, {1, 2, 4, 8}})
    ->ArgsProduct({{50}, {5000}, {1, 2, 4, 8}})
    ->ArgsProduct({{20}, {4000}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReferenceKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepLevel)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbarrassinglyParallel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scaling)->Apply(scaling_args)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  app::use_default_wait_policy(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
