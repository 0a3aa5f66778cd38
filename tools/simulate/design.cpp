// The design of a data set: which markers carry planted signals, the population
// covariates and the contrast, and the files that tell the truth about them.

#include <cmath>
#include <vector>

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {

Design draw_design(const Options& o, Rng& rng) {
  Design d;
  const int I = o.nsnp, J = o.npop;
  d.kind.assign(I, Kind::kNeutral);
  d.sign.assign(I, 0);
  d.shift_pop.assign(I, -1);

  // Disjoint planted sets from one random order of the markers.
  std::vector<int> order(I);
  for (int i = 0; i < I; ++i) order[i] = i;
  rng.shuffle(order);
  int next = 0;
  for (int k = 0; k < o.noutlier; ++k) d.kind[order[next++]] = Kind::kOutlier;
  for (int k = 0; k < o.nassoc; ++k) d.kind[order[next++]] = Kind::kAssoc;
  for (int k = 0; k < o.ncontrast_markers; ++k) d.kind[order[next++]] = Kind::kContrast;

  for (int i = 0; i < I; ++i) {
    if (d.kind[i] == Kind::kAssoc || d.kind[i] == Kind::kContrast) d.sign[i] = rng.uniform() < 0.5 ? 1 : -1;
    if (d.kind[i] == Kind::kOutlier && o.outlier_shift != 0.0) {
      d.shift_pop[i] = rng.uniform_int(0, J - 1);
      d.sign[i] = rng.uniform() < 0.5 ? 1 : -1;
    }
  }

  // Covariates: standard normals, centred and scaled to standard deviation 1 (n - 1 in
  // the denominator), kept as written.
  d.cov.assign(static_cast<std::size_t>(o.ncov) * J, 0.0);
  for (int k = 0; k < o.ncov; ++k) {
    double* z = &d.cov[static_cast<std::size_t>(k) * J];
    for (int j = 0; j < J; ++j) z[j] = rng.normal();
    double m = 0.0, ss = 0.0;
    for (int j = 0; j < J; ++j) m += z[j];
    m /= J;
    for (int j = 0; j < J; ++j) ss += (z[j] - m) * (z[j] - m);
    const double s = std::sqrt(ss / (J - 1));
    for (int j = 0; j < J; ++j) z[j] = as_written((z[j] - m) / s, 6);
  }

  // Contrast: two random groups of floor(J/2) populations (one population is left out
  // when J is odd).
  if (o.contrast) {
    std::vector<int> pops(J);
    for (int j = 0; j < J; ++j) pops[j] = j;
    rng.shuffle(pops);
    d.contrast.assign(J, 0);
    const int g = J / 2;
    for (int k = 0; k < g; ++k) {
      d.contrast[pops[k]] = 1;
      d.contrast[pops[g + k]] = -1;
    }
  }
  return d;
}

void write_truth(const Options& o, const std::filesystem::path& dir, const Design& d, const Matrix& omega) {
  const int J = o.npop, I = o.nsnp;
  {
    Out f(dir, "omega_true.txt");
    for (int j = 0; j < J; ++j) {
      for (int l = 0; l < J; ++l) f.v(fixed(omega[j * J + l], 10));
      f.end_line();
    }
    f.close();
  }
  {
    Out f(dir, "outliers.txt");
    for (int i = 0; i < I; ++i)
      if (d.kind[i] == Kind::kOutlier) {
        f.v(i + 1);
        f.end_line();
      }
    f.close();
  }
  if (o.ncov > 0) {
    Out c(dir, "covariates.txt");
    for (int k = 0; k < o.ncov; ++k) {
      for (int j = 0; j < J; ++j) c.v(fixed(d.cov[static_cast<std::size_t>(k) * J + j], 6));
      c.end_line();
    }
    c.close();
    Out t(dir, "assoc_true.txt");
    for (int i = 0; i < I; ++i)
      if (d.kind[i] == Kind::kAssoc) {
        t.v(i + 1).v(d.sign[i]);
        t.end_line();
      }
    t.close();
  }
  if (o.contrast) {
    Out c(dir, "contrast.txt");
    for (int j = 0; j < J; ++j) c.v(d.contrast[j]);
    c.end_line();
    c.close();
    Out t(dir, "contrast_true.txt");
    for (int i = 0; i < I; ++i)
      if (d.kind[i] == Kind::kContrast) {
        t.v(i + 1).v(d.sign[i]);
        t.end_line();
      }
    t.close();
  }
}

}  // namespace korvane::sim
