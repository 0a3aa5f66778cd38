#pragma once
// Allele counts (or pooled read counts) drawn under the model with a mild population
// structure, for tests and benchmarks that need a data set in memory rather than in files.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "input/data.hpp"
#include "input/readers.hpp"

namespace korvane::test {

namespace detail {

/// Walks the npop x nsnp cells of a data set drawn under the model: per marker
/// pi ~ U(pi_lo, pi_hi), per population the frequency pi + sqrt(pi(1-pi)) * N(0, drift^2)
/// kept in [p_lo, p_hi]; cell(g, d, k, i, j, p) fills cell k = j + i*npop of the sized
/// count arrays of d, drawing from g.
template <class Cell>
input::InputData draw_cells(int npop, int nsnp, unsigned seed, double pi_lo, double pi_hi, double drift,
                            double p_lo, double p_hi, Cell cell) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> U(pi_lo, pi_hi);
  std::normal_distribution<double> N(0.0, drift);
  input::InputData d;
  const std::size_t n = static_cast<std::size_t>(npop) * static_cast<std::size_t>(nsnp);
  d.counts.y_obs.resize(n);
  d.counts.n_obs.resize(n);
  d.counts.missing_data.assign(n, 0);
  d.counts.log_cn.assign(n, 0.0);
  for (int i = 0; i < nsnp; ++i) {
    const double pi = U(g);
    for (int j = 0; j < npop; ++j) {
      const double p = std::min(p_hi, std::max(p_lo, pi + std::sqrt(pi * (1 - pi)) * N(g)));
      const std::size_t k = static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * static_cast<std::size_t>(npop);
      cell(g, d, k, i, j, p);
    }
  }
  return d;
}

}  // namespace detail

/// npop x nsnp counts of `sample` gene copies: pi ~ U(0.05, 0.95), each population's
/// frequency pi + sqrt(pi(1-pi)) * N(0, 0.25^2) kept in [0.001, 0.999]. With
/// `missing_every` > 0, the pairs with (i + j) % missing_every == 0 are missing.
inline input::InputData synthetic_counts(int npop, int nsnp, unsigned seed, int sample = 30,
                                         int missing_every = 0) {
  return detail::draw_cells(npop, nsnp, seed, 0.05, 0.95, 0.25, 0.001, 0.999,
                            [&](std::mt19937_64& g, input::InputData& d, std::size_t k, int i, int j, double p) {
                              std::binomial_distribution<int> B(sample, p);
                              d.counts.y_obs[k] = B(g);
                              d.counts.n_obs[k] = sample;
                              if (missing_every > 0 && (i + j) % missing_every == 0) {
                                d.counts.y_obs[k] = 0;
                                d.counts.n_obs[k] = 0;
                                d.counts.missing_data[k] = 1;
                              }
                            });
}

/// Pooled read counts of npop pools of `poolsize` gene copies: pi ~ U(0.02, 0.98), each
/// pool's frequency pi + sqrt(pi(1-pi)) * N(0, drift^2) kept in [0, 1] (so some pools
/// hold one allele only), a latent count Binomial(poolsize, p), a depth Poisson(depth)
/// and reads Binomial(depth, count/poolsize); a depth of 0 is missing. The pool arrays
/// are built as the reader builds them, ready for a state with cfg.poolseq = 1.
inline input::InputData synthetic_pool_reads(int npop, int nsnp, unsigned seed, int poolsize = 1000,
                                             double depth = 50.0, double drift = 0.25) {
  std::poisson_distribution<int> D(depth);
  input::InputData d = detail::draw_cells(
      npop, nsnp, seed, 0.02, 0.98, drift, 0.0, 1.0,
      [&](std::mt19937_64& g, input::InputData& data, std::size_t k, int, int, double p) {
        const int latent = std::binomial_distribution<int>(poolsize, p)(g);
        const int reads = D(g);
        data.counts.y_obs[k] = std::binomial_distribution<int>(reads, static_cast<double>(latent) / poolsize)(g);
        data.counts.n_obs[k] = reads;
        data.counts.missing_data[k] = reads == 0;
      });
  input::make_pool_data(std::vector<int>(static_cast<std::size_t>(npop), poolsize), 1, d.counts, d.pool);
  return d;
}

/// Genotype likelihoods of nind[j] individuals in population j over nsnp markers:
/// frequencies drawn as in synthetic_counts, each individual's genotype in Hardy-Weinberg
/// proportions, its three likelihoods 10^(-phred/10) with phred 0 for the true genotype
/// and 3..60 for the others, normalised. Laid out as the reader lays them out, ready for
/// a state with cfg.indseq = 1, cfg.up_alpha_coop = 0, cfg.nind the total and
/// cfg.maxind_pop the largest nind[j].
inline input::InputData synthetic_likelihoods(const std::vector<int>& nind, int nsnp, unsigned seed) {
  const int npop = static_cast<int>(nind.size());
  int total = 0;
  for (int n : nind) total += n;
  input::IndseqData ind;
  ind.nind_par_pop = nind;
  ind.pop_offset.assign(nind.size() + 1, 0);
  for (std::size_t j = 0; j < nind.size(); ++j) {
    ind.pop_offset[j + 1] = ind.pop_offset[j] + nind[j];
    for (int r = 0; r < nind[j]; ++r) ind.ind_pop_index.push_back(static_cast<int>(j) + 1);
  }
  ind.ind_pl.assign(input::IndseqData::pl_size(static_cast<std::size_t>(total), static_cast<std::size_t>(nsnp)), 0.0);
  std::uniform_int_distribution<int> phred(3, 60);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  input::InputData d = detail::draw_cells(npop, nsnp, seed, 0.05, 0.95, 0.25, 0.001, 0.999,
                         [&](std::mt19937_64& g, input::InputData&, std::size_t, int i, int j, double p) {
                           for (int r = 0; r < nind[static_cast<std::size_t>(j)]; ++r) {
                             const int copies = (U(g) < p) + (U(g) < p);
                             double gl[3], sum = 0.0;
                             for (int k = 0; k < 3; ++k) {
                               gl[k] = k == 2 - copies ? 1.0 : std::pow(10.0, -phred(g) / 10.0);
                               sum += gl[k];
                             }
                             for (int k = 0; k < 3; ++k) ind.ind_pl[ind.pl_index(k, i, j, r)] = gl[k] / sum;
                           }
                         });
  d.counts = input::CountData{};
  d.ind = std::move(ind);
  return d;
}

}  // namespace korvane::test
