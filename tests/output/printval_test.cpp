/*
 * Checks the exact text that void_printval writes to a stream for a hand-made state of 2
 * populations and 2 markers. The helper starts from make_tiny and fills in the values; each test
 * sets the configuration switches, prints into a string stream and compares the whole text, so
 * spacing, decimals and the order of the lines all count.
 */
#include "output/printval.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "output/tiny_state.hpp"

using namespace korvane;
using korvane::output::void_printval;
using korvane::output::testing::make_tiny;

namespace {

model::ModelState two_by_two(const model::RunConfig& cfg) {
  model::ModelState s = make_tiny(cfg, 2, 2);
  s.y_obs = {12, 3, 0, 7};
  // The first four numbers are the Pij layer and the last four the Pij_til layer: the first sum to
  // 2.0 and average 0.5, the others sum to 1.0 and average 0.25.
  s.inits_pij = {0.01, 0.98, 0.5, 0.51, -1.25, 0.5, 2.0, -0.25};
  s.inits_pi = {0.3, 0.6};
  s.beta_pi_params[0] = 1.5;
  s.beta_pi_params[1] = 2.25;
  s.omega_mat = {1.0, 0.5, 0.5, 12.25};
  return s;
}

}  // namespace

TEST(Printval, PoolLineFirstThenFrequenciesPiPriorAndOmega) {
  model::RunConfig cfg;
  cfg.poolseq = 1;
  cfg.printintmat = 1;
  model::ModelState s = two_by_two(cfg);
  std::ostringstream log;
  void_printval(s, log);
  EXPECT_EQ(log.str(),
            "Yij min         =        0.0  Yij max         =       12.0  Average Yij     =        5.5\n"
            "Pij min         =      0.01000  Pij max         =      0.98000  Average Pij     =      0.50000\n"
            "Pij_til min     =     -1.25000  Pij_til max     =      2.00000  Average Pij_til =      0.25000\n"
            "PI min          =      0.30000  PI max          =      0.60000  Average PI      =      0.45000\n"
            "Pi_beta_params values       1.50000      2.25000\n"
            "OMEGA node values \n"
            "  1.00000000   0.50000000\n"
            "  0.50000000  12.25000000\n");
}

TEST(Printval, WithoutPoolPiPriorOrOmegaOnlyThreeLines) {
  model::RunConfig cfg;
  // Drops the Pi_beta_params line; the pool and Omega switches keep their defaults.
  cfg.estim_pibeta = 0;
  model::ModelState s = two_by_two(cfg);
  s.inits_pi = {0.25, 0.25};
  std::ostringstream log;
  void_printval(s, log);
  EXPECT_EQ(log.str(),
            "Pij min         =      0.01000  Pij max         =      0.98000  Average Pij     =      0.50000\n"
            "Pij_til min     =     -1.25000  Pij_til max     =      2.00000  Average Pij_til =      0.25000\n"
            "PI min          =      0.25000  PI max          =      0.25000  Average PI      =      0.25000\n");
}
