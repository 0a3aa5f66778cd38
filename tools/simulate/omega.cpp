// Omega from a random population tree, and its Cholesky factor.

#include <cmath>
#include <vector>

#include "base/stop.hpp"
#include "numerics/matrix.hpp"
#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {

/// Populations are the leaves of a random coalescent tree of height 1; two populations
/// share the drift of the path from the root to their common ancestor (1 - its height),
/// and each population adds a drift of its own on top, so the variances differ between
/// populations. A small Wishart matrix of expectation I is added, and the whole is
/// scaled to the asked mean variance.
Matrix draw_omega(const Options& o, Rng& rng) {
  const int J = o.npop;
  Matrix shared(static_cast<std::size_t>(J) * J, 0.0);

  // Coalescent merges: with m lineages the next merge comes after Exp(m(m-1)/2).
  std::vector<std::vector<int>> clusters(J);
  for (int j = 0; j < J; ++j) clusters[j] = {j};
  double t = 0.0;
  std::vector<double> mrca(static_cast<std::size_t>(J) * J, 0.0);
  while (clusters.size() > 1) {
    const int m = static_cast<int>(clusters.size());
    t += -std::log(rng.uniform()) / (0.5 * m * (m - 1));
    const int a = rng.uniform_int(0, m - 1);
    int b = rng.uniform_int(0, m - 2);
    if (b >= a) ++b;
    for (int j : clusters[a])
      for (int l : clusters[b]) mrca[j * J + l] = mrca[l * J + j] = t;
    clusters[a].insert(clusters[a].end(), clusters[b].begin(), clusters[b].end());
    clusters.erase(clusters.begin() + b);
  }
  const double height = t;
  for (int j = 0; j < J; ++j)
    for (int l = 0; l < J; ++l)
      shared[j * J + l] = j == l ? 1.0 + 0.2 + 3.8 * rng.uniform() : 1.0 - mrca[j * J + l] / height;

  if (o.omega_noise > 0.0) {
    const int df = J + 2;
    std::vector<double> z(J);
    for (int k = 0; k < df; ++k) {
      for (int j = 0; j < J; ++j) z[j] = rng.normal();
      for (int j = 0; j < J; ++j)
        for (int l = 0; l < J; ++l) shared[j * J + l] += o.omega_noise * z[j] * z[l] / df;
    }
  }

  double mean_diag = 0.0;
  for (int j = 0; j < J; ++j) mean_diag += shared[j * J + j];
  mean_diag /= J;
  Matrix omega(shared.size());
  for (int j = 0; j < J; ++j)
    for (int l = 0; l <= j; ++l)
      omega[j * J + l] = omega[l * J + j] = as_written(shared[j * J + l] * o.omega_mean / mean_diag, 10);
  return omega;
}

Matrix omega_factor(const Matrix& omega, int J) {
  Matrix l = omega;
  numerics::chol(l.data(), J);
  for (int j = 0; j < J; ++j)
    if (!(l[j + static_cast<std::size_t>(j) * J] > 0.0))
      platform_failure("korvane_simulate: Omega is not positive definite");
  return l;
}

}  // namespace korvane::sim
