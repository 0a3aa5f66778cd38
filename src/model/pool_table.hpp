#pragma once
// The terms of the read likelihood of a latent pool count.

#include <cstddef>
#include <vector>

namespace korvane::model {

/// The terms of the read likelihood of a latent count x in a pool of n, for x = 0..n:
/// ln C(n, x), ln(x/n) and ln(1 - x/n), all three 0 at x = 0 and x = n (where
/// pool_loglike drops them; the pool moves' lookups lane by lane read those zeros instead
/// of branching). Tabled once per pool size; the kernel reads them instead of recomputing
/// (the same numbers).
struct PoolTable {
  int n = 0;
  std::vector<double> lbc, lnf, ln1mf;  // n + 1 each
};
[[nodiscard]] PoolTable make_pool_table(int n);

/// The tables of a run's pools one after the other, for lookups lane by lane: lbc of
/// every pool, then lnf, then ln1mf (`plane` values each); and for entry k of a block's
/// layout (population k % npop, lanes * (npop + 1) entries) the start of its pool's table.
struct FlatPoolTables {
  std::vector<double> flat;
  std::size_t plane = 0;
  std::vector<int> entry_off;
};
[[nodiscard]] FlatPoolTables flat_pool_tables(const PoolTable* tables, int npop, int lanes);

/// ln C(n, x) + ln of the read likelihood of count x in the pool of table t, with
/// yr = reads of the reference allele and nr = the other reads (0 at x = 0 and x = n,
/// where the dropped terms are exactly 0 inside the admissible range).
[[nodiscard]] inline double pool_loglike(const PoolTable& t, int x, double yr, double nr) {
  if (x <= 0 || x >= t.n) return 0.0;
  const std::size_t k = static_cast<std::size_t>(x);
  return t.lbc[k] + yr * t.lnf[k] + nr * t.ln1mf[k];
}

}  // namespace korvane::model
