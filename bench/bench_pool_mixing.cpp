// Mixing of the pool-sequencing chain with and without the joint move of a frequency and
// its latent count, side by side: simulated pools of 1000 gene copies read at a depth of
// about 50, with many pools holding one allele only. Each configuration runs the default
// chain (20 pilot runs of 500 sweeps, 5000 burn-in sweeps, 20 000 sampling sweeps) on
// one thread from two seeds and reports, over the sampling sweeps of the first seed
// (seconds are processor time of the sampling phase, so a loaded machine counts less):
//   acf50_fixed, acf50_other  median lag-50 autocorrelation of p_ij in one-allele cells
//                             and in the other cells;
//   ess_s_pij, ess_s_pij_min  median and smallest effective samples per second of p_ij;
//   ess_s_omega               median effective samples per second of Omega's diagonal;
//   ess_pij, ess_omega        the same medians per 20 000 sweeps (independent of the
//                             machine's load);
// and, between the two seeds, posterior means and SDs taken every 20th sweep as the
// program's summaries take them:
//   dmean_med, dmean_max      median and largest |difference of the means| in posterior
//                             SDs, and frac_dmean_gt2 the share of cells beyond 2;
//   dsd_med                   median relative difference of the posterior SDs.
//
//   bench_pool_mixing --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <vector>

#include "model/driver.hpp"
#include "model/state.hpp"
#include "rng/jump_ahead.hpp"
#include "support/synthetic.hpp"

using namespace korvane;

namespace {

constexpr int kPops = 12, kMarkers = 200, kPool = 1000;
constexpr double kDepth = 50.0, kDrift = 0.35;
constexpr int kSampling = 20000, kThin = 20;

// In-place radix-2 FFT (size a power of two); sign -1 forward, +1 backward (unscaled).
void fft(std::vector<std::complex<double>>& a, int sign) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = sign * 2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

struct Mixing {
  double acf50 = 0;  // lag-50 autocorrelation
  double ess = 0;    // effective sample size
};

// Autocorrelations by FFT; ESS by Geyer's initial monotone sequence of paired sums.
Mixing mixing(const std::vector<float>& x) {
  const std::size_t n = x.size();
  double mean = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(n);
  std::size_t m = 1;
  while (m < 2 * n) m <<= 1;
  std::vector<std::complex<double>> a(m, 0.0);
  for (std::size_t k = 0; k < n; ++k) a[k] = x[k] - mean;
  fft(a, -1);
  for (auto& v : a) v = std::norm(v);
  fft(a, 1);
  const double c0 = a[0].real();
  Mixing r;
  if (!(c0 > 0)) return {1.0, 1.0};  // a chain that never moved
  auto rho = [&](std::size_t k) { return a[k].real() / c0; };
  r.acf50 = rho(50);
  double tau = -1.0, prev = 1e300;
  for (std::size_t k = 0; k + 1 < n; k += 2) {
    double g = rho(k) + rho(k + 1);
    if (g <= 0) break;
    g = std::min(g, prev);
    prev = g;
    tau += 2 * g;
  }
  r.ess = static_cast<double>(n) / std::max(tau, 1.0 / static_cast<double>(n));
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Run {
  std::vector<std::vector<float>> trace_p, trace_omega;  // per cell, per population
  std::vector<double> mean, sd;                          // every kThin-th sweep, per cell
  double seconds = 0;  // processor time of the sampling phase
};

Run run_chain(bool joint, int seed, const input::InputData& data, bool traces) {
  model::RunConfig cfg;
  cfg.npop = kPops;
  cfg.nsnp = kMarkers;
  cfg.poolseq = 1;
  cfg.seed = seed;
  cfg.nval = kSampling;  // every sweep handed over; the summaries keep every kThin-th
  cfg.thin = 1;
  cfg.pool_joint_move = joint ? 1 : 0;
  auto mts = rng::make_streams(1, seed);
  input::InputData d = data;
  model::ModelState s = model::make_state(cfg, std::move(d), mts);
  omp_set_num_threads(1);

  const std::size_t cells = static_cast<std::size_t>(kPops) * kMarkers;
  Run run;
  if (traces) {
    run.trace_p.assign(cells, std::vector<float>(kSampling));
    run.trace_omega.assign(kPops, std::vector<float>(kSampling));
  }
  std::vector<double> s1(cells, 0.0), s2(cells, 0.0);
  std::clock_t t0 = 0;
  model::DriverHooks hooks;
  hooks.printval = [](const model::ModelState&, std::ostream&) {};
  hooks.start_sampling = [&](const model::ModelState&) { t0 = std::clock(); };
  hooks.accumulate = [&](const model::ModelState& st, int n) {
    const std::size_t k = static_cast<std::size_t>(n - 1);
    if (traces) {
      for (std::size_t c = 0; c < cells; ++c) run.trace_p[c][k] = static_cast<float>(st.inits_pij[c]);
    for (int j = 0; j < kPops; ++j) run.trace_omega[static_cast<std::size_t>(j)][k] = static_cast<float>(st.omega_mat[st.mat(j, j)]);
    }
    if (n % kThin == 0)
      for (std::size_t c = 0; c < cells; ++c) {
        s1[c] += st.inits_pij[c];
        s2[c] += st.inits_pij[c] * st.inits_pij[c];
      }
  };
  std::ostream null(nullptr);
  model::run_driver(s, null, null, model::read_clock(), hooks);
  run.seconds = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
  const double T = kSampling / kThin;
  run.mean.resize(cells);
  run.sd.resize(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    run.mean[c] = s1[c] / T;
    run.sd[c] = std::sqrt(std::max(0.0, s2[c] / T - run.mean[c] * run.mean[c]));
  }
  return run;
}

void BM_PoolMixing(benchmark::State& state) {
  const bool joint = state.range(0) != 0;
  const input::InputData data = test::synthetic_pool_reads(kPops, kMarkers, 2024, kPool, kDepth, kDrift);
  const std::size_t cells = static_cast<std::size_t>(kPops) * kMarkers;
  std::vector<char> fixed(cells);
  int nfixed = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    const int yr = data.pool.y_reads[c], nr = data.pool.n_reads[c];
    fixed[c] = nr > 0 && (yr == 0 || yr == nr);
    nfixed += fixed[c];
  }
  for (auto _ : state) {
    const Run a = run_chain(joint, 5001, data, true);
    const Run b = run_chain(joint, 5002, data, false);

    std::vector<double> acf_fixed, acf_other, ess_p, ess_o, ess_o_n, dmean, dsd;
    for (std::size_t c = 0; c < cells; ++c) {
      const Mixing m = mixing(a.trace_p[c]);
      (fixed[c] ? acf_fixed : acf_other).push_back(m.acf50);
      ess_p.push_back(m.ess / a.seconds);
      const double sd = std::sqrt(0.5 * (a.sd[c] * a.sd[c] + b.sd[c] * b.sd[c]));
      dmean.push_back(std::fabs(a.mean[c] - b.mean[c]) / sd);
      dsd.push_back(std::fabs(a.sd[c] - b.sd[c]) / (0.5 * (a.sd[c] + b.sd[c])));
    }
    for (const auto& t : a.trace_omega) {
      ess_o_n.push_back(mixing(t).ess);
      ess_o.push_back(ess_o_n.back() / a.seconds);
    }
    const double gt2 = static_cast<double>(std::count_if(dmean.begin(), dmean.end(), [](double v) { return v > 2; }));
    state.counters["sweeps_s"] = kSampling / a.seconds;
    state.counters["acf50_fixed"] = median(acf_fixed);
    state.counters["acf50_other"] = median(acf_other);
    state.counters["ess_s_pij"] = median(ess_p);
    state.counters["ess_s_pij_min"] = *std::min_element(ess_p.begin(), ess_p.end());
    state.counters["ess_s_omega"] = median(ess_o);
    state.counters["ess_pij"] = median(ess_p) * a.seconds;
    state.counters["ess_omega"] = median(ess_o_n);
    state.counters["dmean_med"] = median(dmean);
    state.counters["dmean_max"] = *std::max_element(dmean.begin(), dmean.end());
    state.counters["frac_dmean_gt2"] = gt2 / static_cast<double>(cells);
    state.counters["dsd_med"] = median(dsd);
    state.counters["frac_fixed"] = static_cast<double>(nfixed) / static_cast<double>(cells);
  }
}

}  // namespace

// 0: without the joint move (the chain as it was), 1: with it.
BENCHMARK(BM_PoolMixing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
