/*
 * Logs a short numeric summary of the current model state: smallest, largest and mean value of the
 * main arrays, then the optional prior parameters and matrix. Each array is scanned once by a
 * helper, and the result goes straight to a line formatter shared by all the lines. The state is
 * only read.
 */
#include "output/printval.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/format.hpp"

namespace korvane::output {

using base::Fmt;
namespace {

struct Range {
  double min, max, mean;
};

// Smallest, largest and mean of count values (converted to real), the sum formed in
// double precision over the whole array and divided by `denom`.
template <typename T>
Range range_of(const T* v, std::size_t count, double denom) {
  Range r{0.0, 0.0, 0.0};
  if (count == 0) {
    // With no values the extremes stay 0, and a zero denom makes the mean 0/0, which is NaN.
    r.mean = 0.0 / denom;
    return r;
  }
  // Both extremes start from the first value, not from 0, so all-positive or all-negative data
  // give true limits. For 2, 5, 3 and denom 3 the result is 2, 5 and 10/3.
  double mn = static_cast<double>(v[0]), mx = mn, sum = 0.0;
  for (std::size_t e = 0; e < count; ++e) {
    const double x = static_cast<double>(v[e]);
    if (x < mn) mn = x;
    if (x > mx) mx = x;
    sum = sum + x;
  }
  r.min = mn;
  r.max = mx;
  r.mean = sum / denom;
  return r;
}

void range_line(std::ostream& log, Fmt& f, std::string_view l1, std::string_view l2, std::string_view l3,
                const Range& r, int w, int d) {
  f.clear().a(l1).x(1).f(r.min, w, d).x(2).a(l2).x(1).f(r.max, w, d).x(2).a(l3).x(1).f(r.mean, w, d);
  f.write(log);
}

}  // namespace

void void_printval(const model::ModelState& s, std::ostream& log) {
  const model::RunConfig& cfg = *s.cfg;
  const std::size_t L = s.layer();
  // npop*nsnp formed from the two numbers as reals.
  const double npair = static_cast<double>(s.npop) * static_cast<double>(s.nsnp);
  Fmt f;

  if (cfg.poolseq != 0)
    range_line(log, f, "Yij min         =", "Yij max         =", "Average Yij     =",
               range_of(s.y_obs.data(), L, npair), 10, 1);
  range_line(log, f, "Pij min         =", "Pij max         =", "Average Pij     =",
             range_of(s.inits_pij.data(), L, npair), 12, 5);
  // The second layer of inits_pij starts L values after the first; unlike the first, its values
  // are summarised as they stand, with no clamping here either.
  range_line(log, f, "Pij_til min     =", "Pij_til max     =", "Average Pij_til =",
             range_of(s.inits_pij.data() + L, L, npair), 12, 5);
  range_line(log, f, "PI min          =", "PI max          =", "Average PI      =",
             range_of(s.inits_pi.data(), static_cast<std::size_t>(s.nsnp), static_cast<double>(s.nsnp)), 12, 5);

  if (cfg.estim_pibeta != 0) {
    f.clear().a("Pi_beta_params values ").x(1).f(s.beta_pi_params[0], 12, 5).x(1).f(s.beta_pi_params[1], 12, 5);
    f.write(log);
  }

  if (cfg.printintmat != 0) {
    f.clear().a("OMEGA node values ");
    f.write(log);
    std::vector<double> row(static_cast<std::size_t>(s.npop));
    for (int j = 0; j < s.npop; ++j) {
      // The row is gathered through mat(), so the printed order does not depend on how the matrix
      // is stored.
      for (int c = 0; c < s.npop; ++c) row[static_cast<std::size_t>(c)] = s.omega_mat[s.mat(j, c)];
      f.clear().rep_f(row, 1000, 12, 8);
      f.write(log);
    }
  }
}

}  // namespace korvane::output
