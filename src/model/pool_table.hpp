#pragma once
// The terms of the read likelihood of a latent pool count.

#include <vector>

namespace korvane::model {

/// The terms of the read likelihood of a latent count x in a pool of n, for x = 0..n:
/// ln C(n, x), ln(x/n) and ln(1 - x/n). Tabled once per pool size; the kernel reads them
/// instead of recomputing (the same numbers).
struct PoolTable {
  int n = 0;
  std::vector<double> lbc, lnf, ln1mf;  // n + 1 each
};
[[nodiscard]] PoolTable make_pool_table(int n);

}  // namespace korvane::model
