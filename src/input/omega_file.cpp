// Given Omega matrix: one row per line, npop lines of npop numbers.

#include <cmath>
#include <string>
#include <vector>

#include "base/banner.hpp"
#include "base/format.hpp"
#include "base/stop.hpp"
#include "input/freeform.hpp"
#include "input/reader_util.hpp"
#include "input/readers.hpp"

namespace korvane::input {

using detail::line_of;
using base::Fmt;
using base::free_num;

namespace {

// True when the symmetric matrix a (n x n, column by column; only its lower triangle is
// read) has a Cholesky factor with positive pivots.
bool positive_definite(std::vector<double> a, int n) {
  // Indexes the by-value copy, so the factor can overwrite its lower triangle while the caller's
  // matrix stays as read.
  const auto at = [&](int r, int c) -> double& {
    return a[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * static_cast<std::size_t>(n)];
  };
  for (int j = 0; j < n; ++j) {
    // The pivot is the diagonal entry less the squares of the factor entries to its left. For rows
    // (4, 2) and (2, 3) the first pivot is 4, the entry below becomes 2 / 2 = 1, and the second
    // pivot is 3 - 1 = 2, so the matrix passes.
    double d = at(j, j);
    for (int k = 0; k < j; ++k) d -= at(j, k) * at(j, k);
    // Written as a negation so that a NaN pivot is refused too; it must come before the square
    // root and the division by l.
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double l = std::sqrt(d);
    at(j, j) = l;
    for (int r = j + 1; r < n; ++r) {
      double s = at(r, j);
      for (int k = 0; k < j; ++k) s -= at(r, k) * at(j, k);
      at(r, j) = s / l;
    }
  }
  return true;
}

}  // namespace

std::vector<double> read_omega(const std::string& omegafile, int npop, std::ostream& log) {
  base::write_banner(log, "        GIVEN OMEGA MATRIX");
  const std::size_t n = static_cast<std::size_t>(npop);
  std::vector<double> omega(n * n, 0.0);
  std::vector<double> row(n);

  LineFile lf(omegafile);
  std::string line;
  while (lf.getline(line)) {
    const long l = lf.line_number();
    // The second call asks for one value more than allowed: if it succeeds, the line is too long.
    if (!read_reals(line, npop, row.data()) || read_reals(line, npop + 1, nullptr)) {
      stop_run({line_of(Fmt()
                            .a("ERROR: The number of elements in the Omega file (declared with -omegafile) is not "
                               "correct for line: ")
                            .i(l, 3)),
                std::string(detail::trim_trailing_blanks(line)),
                line_of(Fmt().a("It should contain ").i(npop, 4).a(" elements (since ").i(npop, 4).a(
                    " pops were inferred from the geno file)"))});
    }
    // Storing a surplus row would write outside its place in the matrix, but reading goes on so
    // that the final line number is the true total.
    if (l > npop) continue;  // counted below
    for (std::size_t c = 0; c < n; ++c) {
      if (!std::isfinite(row[c]))
        stop_run({line_of(Fmt()
                              .a("ERROR: A value in the Omega file (declared with -omegafile) is not a finite number "
                                 "on line: ")
                              .i(l, 3)),
                  std::string(detail::trim_trailing_blanks(line))});
      omega[static_cast<std::size_t>(l - 1) + c * n] = row[c];
    }
  }
  // Too few lines would leave rows of zeros in omega.
  if (lf.line_number() != npop) {
    stop_run({"ERROR: The number of lines in the Omega file (declared with -omegafile) is not correct: " +
                  free_num(static_cast<long long>(lf.line_number())),
              line_of(Fmt().a("It should contain ").i(npop, 4).a(" lines (one row of Omega per population)"))});
  }

  // Symmetric up to the rounding of the written values.
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c + 1; r < n; ++r) {
      const double a = omega[r + c * n], b = omega[c + r * n];
      // The tolerance is relative to the larger magnitude: 0.5 against 0.5000004 passes (4e-7 is
      // below 5e-7), two zeros pass, and zero against any nonzero value is refused.
      if (std::fabs(a - b) > 1e-6 * std::fmax(std::fabs(a), std::fabs(b))) {
        stop_run({"ERROR: The Omega matrix (declared with -omegafile) is not symmetric: element (" +
                      free_num(static_cast<long long>(r + 1)) + "," + free_num(static_cast<long long>(c + 1)) +
                      ") = " + free_num(a) + " but element (" + free_num(static_cast<long long>(c + 1)) + "," +
                      free_num(static_cast<long long>(r + 1)) + ") = " + free_num(b)});
      }
    }
  }
  // Runs after the symmetry check because the factorisation looks at the lower triangle only.
  if (!positive_definite(omega, npop))
    stop_run({"ERROR: The Omega matrix (declared with -omegafile) is not positive definite",
              "It should be a covariance matrix of the populations"});
  return omega;
}

}  // namespace korvane::input
