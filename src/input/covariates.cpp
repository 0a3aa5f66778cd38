// Covariate, covariate-SD and contrast files: one line per covariate (or contrast), one
// column per population.

#include <cmath>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/banner.hpp"
#include "base/format.hpp"
#include "base/stop.hpp"
#include "input/freeform.hpp"
#include "input/reader_util.hpp"
#include "input/readers.hpp"
#include "numerics/ranks.hpp"

namespace korvane::input {

using detail::line_of;
using base::Fmt;
using base::free_num;

namespace {

// Each text ends in "line: " because count_checked_lines appends the line number to it. The empty
// string after the switch covers a kind that matches no case.
const char* line_count_message(LineFileKind kind) {
  switch (kind) {
    case LineFileKind::Covariate:
      return "ERROR: The number of elements in the covariate file (declared with -efile) is not correct for line: ";
    case LineFileKind::CovariateSD:
      return "ERROR: The number of elements in the sd covariate file (declared with -efilesd) is not correct for "
             "line: ";
    case LineFileKind::Contrast:
      return "ERROR: The number of elements in the contrast file (declared with -contrastfile) is not correct for "
             "line: ";
  }
  return "";
}

// Mean and standard deviation (n - 1 in the denominator) of the n values counted in the
// sums, as the "Cov:" line reports them.
struct Moments {
  double mean, sd;
};

// The loop runs over all npop entries but divides by n, so an entry that is not counted must
// already hold 0. For 1, 0 (missing), 3 with n = 2: sum 4, sum2 10, mean 2, sd sqrt(2 * (5 - 4) /
// 1) = 1.414.
Moments moments(const double* v, int npop, int n) {
  double sum = 0.0, sum2 = 0.0;
  for (int j = 0; j < npop; ++j) {
    sum += v[j];
    sum2 += v[j] * v[j];
  }
  const double dn = n;
  const double m = sum / dn;
  // Rounding can push the bracket slightly below zero, and the square root is then NaN;
  // check_varies turns that into a refusal.
  return {m, std::sqrt(dn * (sum2 / dn - m * m) / (dn - 1.0))};
}

void write_cov_line(std::ostream& log, int k, const Moments& mo) {
  Fmt f;
  f.a("Cov:").x(1).i(k, 3).x(1).a(" (Mean =").f(mo.mean, 12, 4).x(1).a(" ; SD =").f(mo.sd, 12, 4).a(")");
  f.write(log);
}

void write_std_line(std::ostream& out, const double* v, int npop) {
  Fmt f;
  f.rep_f(std::span<const double>(v, static_cast<std::size_t>(npop)), 1000, 10, 6);
  f.write(out);
}

// k is 1-based and serves both as the covariate's number and as its line in the file. The call
// does not return, so callers carry on without an error branch.
[[noreturn]] void refuse_covariate(int k, std::string_view why) {
  stop_run({"ERROR: Covariate " + free_num(static_cast<long long>(k)) + " (line " +
                free_num(static_cast<long long>(k)) + " of the covariate file declared with -efile) " +
                std::string(why),
            "Please remove or correct this covariate"});
}

// These texts complete the sentence begun in refuse_covariate, after "Covariate k (line k ...)",
// hence the verb at the start.
constexpr const char* kNotFinite = "holds a value that is not a finite number";
constexpr const char* kZeroVariance = "has zero variance (all its known values are equal)";
constexpr const char* kNoVariance =
    "has values whose variance cannot be computed in double precision (too large, too small or too close)";

// Refuses covariate k unless its known values vary with a standard deviation that
// scaling can divide by. Values that differ can still give no usable one: squares that
// overflow or underflow, or differences lost to rounding.
void check_varies(int k, const double* v, const unsigned char* known, int npop, double sd) {
  // Comparing every known value with the first known one is enough: if none differs from it, they
  // are all equal. A null `known` means that every value counts.
  int first = -1;
  bool differ = false;
  for (int j = 0; j < npop; ++j) {
    if (known && !known[j]) continue;
    if (first < 0)
      first = j;
    else if (v[j] != v[first])
      differ = true;
  }
  // Equality is tested on the values themselves, before sd, because rounding in the sums can give
  // a constant covariate a tiny nonzero sd.
  if (!differ) refuse_covariate(k, kZeroVariance);
  // Written as a negated condition so that NaN, for which every comparison is false, is refused
  // along with zero and infinity.
  if (!(sd > 0.0 && std::isfinite(sd))) refuse_covariate(k, kNoVariance);
}

std::ofstream open_output(const std::string& path) {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) platform_failure("ERROR: cannot create file " + path);
  return out;
}

}  // namespace

// A line has the right length when npop numbers can be read from it and npop + 1 cannot. With npop
// = 3, "1 2" fails the first test and "1 2 3 4" the second. The first bad line ends the run;
// otherwise the result is the number of lines read.
int count_checked_lines(const std::string& path, int npop, LineFileKind kind) {
  LineFile lf(path);
  std::string line;
  while (lf.getline(line)) {
    if (!read_reals(line, npop, nullptr) || read_reals(line, npop + 1, nullptr)) {
      stop_run({line_of(Fmt().a(line_count_message(kind)).i(lf.line_number(), 3)),
                std::string(detail::trim_trailing_blanks(line)),
                line_of(Fmt().a("It should contain ").i(npop, 4).a(" elements (since ").i(npop, 4).a(
                    " pops were inferred from the geno file)"))});
    }
  }
  return static_cast<int>(lf.line_number());
}

// load_covariates_predcov reads one record from each file per covariate, pairing them by position,
// so both files need the same number of lines.
void check_sd_line_count(int nsd_lines, int ncov) {
  if (nsd_lines != ncov)
    stop_run({base::free_record({"ERROR: Covariate SD file and Covariate have different raw (covariate) numbers"})});
}

void load_covariates(const std::string& efile, int npop, int ncov, bool scale_cov, bool is_mode,
                     const std::string& covariate_std_path, CovariateData& cov, std::ostream& log) {
  base::write_banner(log, "        COVARIATE DATA");
  const std::size_t np = static_cast<std::size_t>(npop);
  cov.pheno_val.assign(np * static_cast<std::size_t>(ncov), 0.0);
  {
    LineFile lf(efile);
    for (int k = 0; k < ncov; ++k) lf.read_record_reals(npop, cov.pheno_val.data() + k * np);
  }

  // Every covariate is checked before anything is written, so a refused file leaves no
  // partial "covariate.std" and no "Cov:" lines behind.
  std::vector<Moments> mo(static_cast<std::size_t>(ncov));
  for (int k = 0; k < ncov; ++k) {
    const double* v = cov.pheno_val.data() + k * np;
    // Finiteness comes before the moments: one NaN or infinity would spoil the sums, and the
    // refusal would then blame the variance.
    for (int j = 0; j < npop; ++j)
      if (!std::isfinite(v[j])) refuse_covariate(k + 1, kNotFinite);
    mo[static_cast<std::size_t>(k)] = moments(v, npop, npop);
    check_varies(k + 1, v, nullptr, npop, mo[static_cast<std::size_t>(k)].sd);
  }

  std::ofstream std_out;
  if (scale_cov) std_out = open_output(covariate_std_path);
  if (is_mode) cov.pheno_rank.assign(np * static_cast<std::size_t>(ncov), 0.0);
  for (int k = 0; k < ncov; ++k) {
    double* v = cov.pheno_val.data() + k * np;
    const Moments& m = mo[static_cast<std::size_t>(k)];
    // The logged mean and SD are those of the values as read, since they were computed before the
    // scaling below.
    write_cov_line(log, k + 1, m);
    if (scale_cov) {
      const double inv_sd = 1.0 / m.sd;
      // Values 1, 2, 3 have mean 2 and sd 1 and become -1, 0, 1. The division is possible because
      // check_varies admitted only a finite, positive sd.
      for (int j = 0; j < npop; ++j) v[j] = (v[j] - m.mean) * inv_sd;
      write_std_line(std_out, v, npop);
    }
    // Ranks are taken from the row as it now stands, scaled or not; inv_sd is positive, so scaling
    // does not reverse the order.
    if (is_mode) numerics::quickrankify(cov.pheno_rank.data() + k * np, v, npop);
  }
}

void load_covariates_predcov(const std::string& efile, const std::string& efilesd, int npop, int ncov,
                             bool scale_cov, const std::string& covariate_std_path, CovariateData& cov,
                             std::ostream& log) {
  base::write_banner(log, "        COVARIATE DATA");
  const std::size_t np = static_cast<std::size_t>(npop);
  const std::size_t layer = np * static_cast<std::size_t>(ncov);
  cov.pheno_obs.assign(2 * layer, 0.0);
  // Every entry starts as 1 and is cleared only where the SD is almost zero, so a value measured
  // with error stays marked as well as a missing one.
  cov.cov_to_pred.assign(layer, 1);
  double* val = cov.pheno_obs.data();
  double* prec = cov.pheno_obs.data() + layer;  // holds the SDs until the end
  {
    LineFile lf(efile), lsd(efilesd);
    for (int k = 0; k < ncov; ++k) {
      lf.read_record_reals(npop, val + k * np);
      lsd.read_record_reals(npop, prec + k * np);
    }
  }

  // A negative SD marks a missing value (to be predicted), an SD of (almost) zero a value
  // known exactly. All covariates are checked before anything is written.
  std::vector<Moments> mo(static_cast<std::size_t>(ncov));
  // One buffer serves all covariates; the loop over populations sets each flag again before
  // check_varies reads it.
  std::vector<unsigned char> known(np);
  for (int k = 0; k < ncov; ++k) {
    double* v = val + k * np;
    const double* sd = prec + k * np;
    int* to_pred = cov.cov_to_pred.data() + k * np;
    int n = npop;
    for (int j = 0; j < npop; ++j) {
      known[static_cast<std::size_t>(j)] = 1;
      // NaN < 0.0 is false, so a NaN SD would not count as missing; testing it first gives it its
      // own message.
      if (std::isnan(sd[j])) refuse_covariate(k + 1, "has a standard deviation that is not a number");
      if (sd[j] < 0.0) {
        // The zero keeps a missing value out of both sums in moments, whatever the file held
        // there, which is why its finiteness is not checked.
        v[j] = 0.0;
        known[static_cast<std::size_t>(j)] = 0;
        --n;
      } else if (!std::isfinite(v[j]) || !std::isfinite(sd[j])) {
        refuse_covariate(k + 1, kNotFinite);
      }
      if (std::fabs(sd[j]) < 1e-10) to_pred[j] = 0;
    }
    // The variance divides by n - 1, so a single known value would give 0/0.
    if (n < 2) refuse_covariate(k + 1, "has fewer than two known values: its mean and variance cannot be estimated");
    mo[static_cast<std::size_t>(k)] = moments(v, npop, n);
    check_varies(k + 1, v, known.data(), npop, mo[static_cast<std::size_t>(k)].sd);
  }

  std::ofstream std_out;
  if (scale_cov) std_out = open_output(covariate_std_path);
  for (int k = 0; k < ncov; ++k) {
    double* v = val + k * np;
    double* sd = prec + k * np;
    const Moments& m = mo[static_cast<std::size_t>(k)];
    write_cov_line(log, k + 1, m);
    if (scale_cov) {
      const double inv_sd = 1.0 / m.sd;
      for (int j = 0; j < npop; ++j) v[j] = (v[j] - m.mean) * inv_sd;
      // Scaling turned the placeholder 0 into -mean/sd; it is put back to 0, the mean on the new
      // scale. With mean 2 and sd 1.414 it had become -1.414. This must precede the conversion to
      // precisions, which overwrites the negative SDs that mark missing values.
      for (int j = 0; j < npop; ++j)
        if (sd[j] < 0.0) v[j] = 0.0;
      write_std_line(std_out, v, npop);
    }
    // Precision of the measurement: 0 for a missing value, 1/sd^2 otherwise (+infinity
    // for a value known exactly, which is never sampled).
    for (int j = 0; j < npop; ++j) sd[j] = sd[j] < 0.0 ? 0.0 : 1.0 / (sd[j] * sd[j]);
  }
}

void load_contrasts(const std::string& contrastfile, int npop, int ncontrast, ContrastData& con,
                    std::ostream& log) {
  base::write_banner(log, "        CONTRASTS");
  const std::size_t np = static_cast<std::size_t>(npop);
  con.contrastes.assign(np * static_cast<std::size_t>(ncontrast), 0);
  con.contrast_sd.assign(static_cast<std::size_t>(ncontrast), 0.0);
  LineFile lf(contrastfile);
  std::string line;
  for (int c = 0; c < ncontrast; ++c) {
    // Each line was checked to hold npop numbers, so a record is one line.
    if (!lf.getline(line))
      platform_failure("ERROR: end of file " + lf.path() + " reached while reading contrast " +
                       std::to_string(c + 1));
    int* w = con.contrastes.data() + c * np;
    Tokenizer tz(line);
    std::string_view tok;
    int p = 0, q = 0;
    for (int j = 0; j < npop; ++j) {
      int v = 0;
      // parse_int is tried only if a token was found. The token must be an integer, so a weight
      // such as 0.5 stops the run even though it counts as a number.
      const bool whole = tz.next(tok) && parse_int(tok, v);
      if (!whole || v < -1 || v > 1)
        stop_run({base::free_record(
            {"ERROR IN CONTRAST FILE: Only (integer) values of -1, 0 and 1 are allowed in the contrast file"})});
      w[j] = v;
      if (v == 1) ++p;
      if (v == -1) ++q;
    }
    if (p == 0 || q == 0)
      stop_run({base::free_record({"ERROR IN CONTRAST FILE for contrast: ", free_num(static_cast<long long>(c + 1))}),
                base::free_record(
                    {"At least one pop need to be 1 and one pop to be -1 for contrast to be computed"})});
    // With weights of -1, 0 and 1, p + q is the sum of their squares: 1, 1, -1, 0 gives sqrt(3) =
    // 1.732. The check above makes it at least sqrt(2), never zero.
    con.contrast_sd[static_cast<std::size_t>(c)] = std::sqrt(static_cast<double>(p + q));
  }
}

}  // namespace korvane::input
