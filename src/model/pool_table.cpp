/*
 * Builds the per-pool log tables, then concatenates them term by term so that one offset, shifted
 * by `plane`, reaches all three terms.
 */
#include "model/pool_table.hpp"

#include <cmath>

#include "numerics/special.hpp"

namespace korvane::model {

PoolTable make_pool_table(int n) {
  PoolTable t;
  t.n = n;
  // A negative n is sized like 0, leaving one zero entry.
  const std::size_t m = static_cast<std::size_t>(n < 0 ? 0 : n) + 1;
  t.lbc.assign(m, 0.0);
  t.lnf.assign(m, 0.0);
  t.ln1mf.assign(m, 0.0);
  // Skipping both ends avoids log(0); for n below 2 nothing is filled.
  for (int x = 1; x < n; ++x) {
    const double f = static_cast<double>(x) / static_cast<double>(n);
    t.lbc[static_cast<std::size_t>(x)] = numerics::log_binomial_coef(n, x);
    t.lnf[static_cast<std::size_t>(x)] = std::log(f);
    t.ln1mf[static_cast<std::size_t>(x)] = std::log(1.0 - f);
  }
  return t;
}

FlatPoolTables flat_pool_tables(const PoolTable* tables, int npop, int lanes) {
  FlatPoolTables f;
  const std::size_t J = static_cast<std::size_t>(npop), L = static_cast<std::size_t>(lanes);
  std::vector<int> start(J);
  for (std::size_t j = 0; j < J; ++j) {
    // Pools of 4 and 2 have 5 and 3 entries: starts 0 and 5, plane 8, so the second pool's lnf
    // begins at 13.
    start[j] = static_cast<int>(f.plane);
    f.plane += tables[j].lbc.size();
  }
  f.flat.reserve(3 * f.plane);
  for (std::size_t j = 0; j < J; ++j) f.flat.insert(f.flat.end(), tables[j].lbc.begin(), tables[j].lbc.end());
  for (std::size_t j = 0; j < J; ++j) f.flat.insert(f.flat.end(), tables[j].lnf.begin(), tables[j].lnf.end());
  for (std::size_t j = 0; j < J; ++j) f.flat.insert(f.flat.end(), tables[j].ln1mf.begin(), tables[j].ln1mf.end());
  // Only the first L * J entries receive starts; the last L stay 0.
  f.entry_off.assign(L * (J + 1), 0);
  for (std::size_t k = 0; k < L * J; ++k) f.entry_off[k] = start[k % J];
  return f;
}

}  // namespace korvane::model
