// One marker under the model: its ancestral frequency, the standardised deviations of
// the populations (with the planted signal of its kind), the population frequencies,
// and the allele counts of the populations' samples.

#include <algorithm>
#include <cmath>
#include <utility>

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {

MarkerModel::MarkerModel(const Options& o, Design d, const Matrix& omega)
    : o_(o), d_(std::move(d)), chol_(omega_factor(omega, o.npop)), z_(o.npop), alpha_(o.npop) {}

void MarkerModel::draw(Rng& rng, Marker& m) {
  const int J = o_.npop, i = m.index;
  const Kind kind = d_.kind[i];
  m.p.resize(J);
  m.missing.resize(J);
  m.n.resize(J);
  m.y.resize(J);

  const double maf = kind != Kind::kNeutral ? std::max(o_.maf, o_.planted_maf) : o_.maf;
  double pi;
  do {
    pi = rng.beta(o_.pi_a, o_.pi_b);
  } while (std::min(pi, 1.0 - pi) < maf);
  m.pi = pi = as_written(pi, 8);

  // alpha = L z ~ N(0, Omega), inflated for outliers.
  for (int j = 0; j < J; ++j) z_[j] = rng.normal();
  const double scale = kind == Kind::kOutlier ? std::sqrt(o_.outlier_factor) : 1.0;
  for (int j = 0; j < J; ++j) {
    double s = 0.0;
    for (int k = 0; k <= j; ++k) s += chol_[j + static_cast<std::size_t>(k) * J] * z_[k];
    alpha_[j] = scale * s;
  }
  if (d_.shift_pop[i] >= 0) alpha_[d_.shift_pop[i]] += d_.sign[i] * o_.outlier_shift;
  if (kind == Kind::kContrast)
    for (int j = 0; j < J; ++j) alpha_[j] += d_.sign[i] * o_.contrast_shift * d_.contrast[j];

  const double sd = std::sqrt(pi * (1.0 - pi));
  const double beta = kind == Kind::kAssoc ? d_.sign[i] * o_.effect : 0.0;
  for (int j = 0; j < J; ++j) {
    const double mu = o_.ncov > 0 ? beta * d_.cov[j] : 0.0;
    m.p[j] = std::clamp(pi + mu + sd * alpha_[j], 0.0, 1.0);
  }

  // The samples: copied sizes (not with pools, whose copied sizes are read depths),
  // sizes drawn in a range, or the fixed size.
  for (int j = 0; j < J; ++j) {
    m.missing[j] = o_.missing > 0.0 && rng.uniform() < o_.missing;
    m.n[j] = m.copied && !o_.pool ? (*m.copied)[j]
             : o_.nsample_min < o_.nsample ? rng.uniform_int(o_.nsample_min, o_.nsample)
                                           : o_.nsample;
    m.y[j] = rng.binomial(m.n[j], m.p[j]);
  }
}

}  // namespace korvane::sim
