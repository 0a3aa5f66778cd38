// The table of adaptive proposals: the pilot runs bring the acceptance rates into the
// target band, every counter of every mode is reset, integer widths keep their bounds.

#include <gtest/gtest.h>
#include <omp.h>

#include <sstream>

#include "model/adaptive.hpp"
#include "model/sweep.hpp"
#include "rng/jump_ahead.hpp"
#include "support/synthetic.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

double mean_rate(const std::vector<double>& acc, double sweeps) {
  double t = 0.0;
  for (double a : acc) t += a;
  return t / static_cast<double>(acc.size()) / sweeps;
}

}  // namespace

TEST(Adaptive, PilotRunsBringTheRatesIntoTheTargetBand) {
  struct Case {
    const char* name;
    void (*set)(RunConfig&);
  } cases[] = {
      {"joint", [](RunConfig&) {}},
      {"one population at a time", [](RunConfig& c) { c.up_alpha_coop = 0; }},
      {"nicholson", [](RunConfig& c) { c.nich_prior = 1; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig c;
    c.npop = 4;
    c.nsnp = 60;
    c.pilotlength = 200;
    // Widths far from their tuned values: the pilot runs must move them a long way.
    c.d0pij = 0.5;
    c.d0pi = 0.01;
    c.d0cj = 0.5;
    k.set(c);
    auto mts = rng::make_streams(1, c.seed);
    omp_set_num_threads(1);
    ModelState s = make_state(c, test::synthetic_counts(4, 60, 11, 40), mts);
    void_initialisation(s);
    std::ostringstream log;
    for (int r = 0; r < 25; ++r) {
      reset_counters(s);
      for (int n = 0; n < c.pilotlength; ++n) void_mcmc_iter(s);
      adapt_widths(s, log);
    }
    reset_counters(s);
    const int T = 1000;
    for (int n = 0; n < T; ++n) void_mcmc_iter(s);
    // Target band [0.25, 0.4]; each width moves by a factor 1.25 at a time.
    EXPECT_GT(mean_rate(s.acc_pij, T), 0.2);
    EXPECT_LT(mean_rate(s.acc_pij, T), 0.45);
    EXPECT_GT(mean_rate(s.acc_pi, T), 0.2);
    EXPECT_LT(mean_rate(s.acc_pi, T), 0.45);
    if (c.nich_prior) {
      EXPECT_GT(mean_rate(s.acc_nichc, T), 0.15);
      EXPECT_LT(mean_rate(s.acc_nichc, T), 0.5);
    }
    EXPECT_NE(log.str().find("Acceptance Rate not achieved for"), std::string::npos);
  }
}

TEST(Adaptive, EveryCounterIsResetAndIntegerWidthsKeepTheirBounds) {
  // Every mode with a width at once: pool counts with the joint frequency-and-count move,
  // a root pool, the Nicholson prior, the uniform prior on the covariate effects and the
  // Pi prior.
  RunConfig c;
  c.npop = 2;
  c.nsnp = 3;
  c.poolseq = c.root_pool = c.nich_prior = c.opt_pheno = c.unif_beta_prior = 1;
  c.rootpoolsize = 6;
  c.pilotlength = 10;
  ModelState s;
  s.cfg = &c;
  s.npop = 2;
  s.nsnp = 3;
  s.ncov = 1;
  s.poolsize = {4, 9};
  s.root_missing = {0, 1, 0};
  s.delta_y.assign(6, 3);
  s.delta_pijy.assign(6, 0.1);
  s.delta_rooty.assign(3, 5);
  s.delta_pij.assign(3, 0.1);
  s.delta_pi.assign(3, 0.1);
  s.delta_nichc.assign(2, 0.1);
  s.delta_betai.assign(3, 0.1);
  std::vector<double>* counters[] = {&s.acc_y,  &s.acc_pijy,   &s.acc_rooty, &s.acc_pij,
                                     &s.acc_pi, &s.acc_nichc, &s.acc_betai};
  const std::size_t sizes[] = {6, 6, 3, 3, 3, 2, 3};
  auto fill = [&](double v) {
    for (std::size_t n = 0; n < 7; ++n) counters[n]->assign(sizes[n], v);
    s.acc_b_mu = s.acc_b_phi = v;
  };
  fill(7.0);
  reset_counters(s);
  for (auto* v : counters)
    for (double a : *v) EXPECT_EQ(a, 0.0);
  EXPECT_EQ(s.acc_b_mu, 0.0);
  EXPECT_EQ(s.acc_b_phi, 0.0);

  std::ostringstream log;
  for (int r = 0; r < 10; ++r) {  // every proposal accepted: widths grow to their bounds
    fill(10.0);
    adapt_widths(s, log);
  }
  EXPECT_EQ(s.delta_y, (std::vector<int>{4, 9, 4, 9, 4, 9}));  // the pool size of each population
  EXPECT_EQ(s.delta_rooty, (std::vector<int>{6, 5, 6}));      // marker 2 has no root count
  for (int r = 0; r < 10; ++r) {  // none accepted: down to one
    fill(0.0);
    adapt_widths(s, log);
  }
  EXPECT_EQ(s.delta_y, std::vector<int>(6, 1));
  EXPECT_EQ(s.delta_rooty, (std::vector<int>{1, 5, 1}));
  // One report line per labelled block and pilot run.
  const std::string text = log.str();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = text.find("not achieved", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 20u * 7u);
  EXPECT_NE(text.find("        2   out of         2   non null Root y"), std::string::npos);
}
