/*
 * Fills the log-term table that make_state builds for each population's pool and the root pool,
 * and that pool_loglike indexes by count.
 */
#include "model/pool_table.hpp"

#include <cmath>

#include "numerics/special.hpp"

namespace korvane::model {

PoolTable make_pool_table(int n) {
  PoolTable t;
  t.n = n;
  // A negative n counts as 0, leaving one zero entry per array.
  const std::size_t m = static_cast<std::size_t>(n < 0 ? 0 : n) + 1;
  t.lbc.assign(m, 0.0);
  t.lnf.assign(m, 0.0);
  t.ln1mf.assign(m, 0.0);
  // Both ends keep 0.0, as a logarithm there would be minus infinity; n = 2 fills only x = 1.
  for (int x = 1; x < n; ++x) {
    const double f = static_cast<double>(x) / static_cast<double>(n);
    t.lbc[static_cast<std::size_t>(x)] = numerics::log_binomial_coef(n, x);
    t.lnf[static_cast<std::size_t>(x)] = std::log(f);
    t.ln1mf[static_cast<std::size_t>(x)] = std::log(1.0 - f);
  }
  return t;
}

}  // namespace korvane::model
