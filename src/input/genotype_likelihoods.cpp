// Genotype likelihood file (individual-sequencing mode): the assignment of individuals to
// populations on line 1, then one line of Phred-scaled likelihood triplets per marker.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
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

namespace {

constexpr const char* kAssignmentHint = "Check Individual assignation (first line of genopl file)";

// Relative likelihood 10^(-q/10) of a Phred value q.
inline double phred_to_likelihood(double q) { return std::exp(-(q * 0.1) * 2.302585092994046); }

// Relative likelihoods of the usual Phred values, computed once: each entry is the very
// number phred_to_likelihood gives, so a lookup changes no result.
class PhredTable {
 public:
  PhredTable() {
    for (int q = 0; q < kSize; ++q) l_[q] = phred_to_likelihood(q);
  }
  double operator()(int q) const {
    return static_cast<unsigned>(q) < static_cast<unsigned>(kSize) ? l_[q] : phred_to_likelihood(q);
  }

 private:
  static constexpr int kSize = 4096;
  double l_[kSize];
};

// The three normalised likelihoods of one triplet of Phred values. When all three
// underflow to zero (or one overflows) the plain quotient is not a number; the same
// ratios are then taken relative to the smallest Phred value, which keeps the most likely
// genotype at likelihood 1 before normalisation.
inline void normalise_triplet(const PhredTable& lik, const int* q, double* out) {
  double l1 = lik(q[0]), l2 = lik(q[1]), l3 = lik(q[2]);
  double s = l1 + l2 + l3;
  if (!(s > 0.0) || !std::isfinite(s)) {
    const double qmin = std::min({q[0], q[1], q[2]});
    l1 = phred_to_likelihood(q[0] - qmin);
    l2 = phred_to_likelihood(q[1] - qmin);
    l3 = phred_to_likelihood(q[2] - qmin);
    s = l1 + l2 + l3;
  }
  out[0] = l1 / s;
  out[1] = l2 / s;
  out[2] = l3 / s;
}

// Reads the values of a likelihood line made of plain digit runs each followed by one
// comma or blank (the usual layout). Returns false, having read nothing reliable, for
// any other line, which then goes through the general free-form reader.
bool scan_plain_values(std::string_view s, std::vector<int>& q) {
  const char* p = s.data();
  const char* const e = p + s.size();
  const std::size_t n = q.size();
  for (std::size_t m = 0; m < n; ++m) {
    int v = 0;
    const int len = detail::scan_digit_run(p, e, v);
    if (len == 0 || len == 8) return false;
    p += len;
    q[m] = v;
    if (m + 1 == n) return p == e;
    if (p == e || (*p != ',' && *p != ' ')) return false;
    ++p;
  }
  return n == 0 && p == e;
}

[[noreturn]] void malformed_likelihood(const LineFile& lf, std::string_view tok) {
  platform_failure("ERROR: malformed value \"" + std::string(tok) + "\" in file " + lf.path() + " at line " +
                   std::to_string(lf.line_number()) + " (expected whole numbers)");
}

}  // namespace

int read_individuals(const std::string& gfile, IndseqData& ind, std::ostream& screen) {
  LineFile lf(gfile);
  std::string line;
  if (!lf.getline(line)) line.clear();
  const std::string_view first = detail::trim_trailing_blanks(line);

  // nind is the largest k for which k whole numbers can be read from the line.
  int nind = first.empty() ? 0 : std::min(count_leading_ints(first), static_cast<int>(first.size()));
  if (nind > 10000) {
    base::put_line(screen, "WARNING: More than 10000 individuals: this may cause failure in parsing the genofile");
    base::put_line(screen,
                     "WARNING: Either subsample the number of ind or recompile after increasing max_line_length "
                     "value in the korvane source file (L19)");
  }
  ind.ind_pop_index.assign(static_cast<std::size_t>(nind), 0);
  if (nind > 0 && !read_ints(first, nind, ind.ind_pop_index.data())) nind = 0;  // cannot happen: counted above

  int npop = 0;
  for (int p : ind.ind_pop_index) npop = std::max(npop, p);
  if (nind == 0 || npop < 2) stop_run({"ERROR: At least 2 populations must be represented"});

  for (int t = 0; t < nind; ++t) {
    const int p = ind.ind_pop_index[static_cast<std::size_t>(t)];
    if (p < 1)
      stop_run({"ERROR: Individual " + base::free_num(static_cast<long long>(t + 1)) +
                    " is assigned to pop Num. " + base::free_num(static_cast<long long>(p)) +
                    " (population numbers start at 1)",
                kAssignmentHint});
  }

  // With more population numbers than individuals some population is surely empty. The
  // first gap among the sorted numbers names it, without counting into npop slots: one
  // huge population number on the line would otherwise claim gigabytes.
  if (npop > nind) {
    std::vector<int> sorted(ind.ind_pop_index);
    std::sort(sorted.begin(), sorted.end());
    int empty = 1;
    for (int p : sorted) {
      if (p > empty) break;
      if (p == empty) ++empty;
    }
    stop_run({"ERROR: No individual for pop Num. " + base::free_num(static_cast<long long>(empty)),
              kAssignmentHint});
  }

  ind.nind_par_pop.assign(static_cast<std::size_t>(npop), 0);
  for (int p : ind.ind_pop_index) ++ind.nind_par_pop[static_cast<std::size_t>(p - 1)];
  for (int j = 0; j < npop; ++j) {
    if (ind.nind_par_pop[static_cast<std::size_t>(j)] == 0)
      stop_run({"ERROR: No individual for pop Num. " + base::free_num(static_cast<long long>(j + 1)),
                kAssignmentHint});
  }
  ind.pop_offset.assign(static_cast<std::size_t>(npop) + 1, 0);
  for (int j = 0; j < npop; ++j)
    ind.pop_offset[static_cast<std::size_t>(j) + 1] =
        ind.pop_offset[static_cast<std::size_t>(j)] + ind.nind_par_pop[static_cast<std::size_t>(j)];
  return npop;
}

void load_likelihoods(const std::string& gfile, int nsnp, int npop, IndseqData& ind, std::ostream& log) {
  // The caller has written the empty line that opens the banner.
  base::write_banner(log, "        GENOTYPE LIKELIHOOD", false);

  const int nind = static_cast<int>(ind.ind_pop_index.size());
  const std::size_t nind_z = static_cast<std::size_t>(nind);
  // A line that passes the checks holds nind triplets of at least five characters and
  // nind - 1 blanks, so a file of B bytes holds at most B / (6 nind) + 1 such lines before
  // its first bad one. Room for that many markers is made first and grown only as lines
  // pass: a short malformed file (a long first line over many blank lines) is refused
  // without first claiming memory for every marker it seems to hold.
  std::size_t room = static_cast<std::size_t>(nsnp);
  std::error_code size_error;
  const std::uintmax_t bytes = std::filesystem::file_size(gfile, size_error);
  if (!size_error) {
    const std::size_t most = static_cast<std::size_t>(bytes) / (6 * std::max<std::size_t>(nind_z, 1)) + 1;
    room = std::min(room, most);
  }
  detail::assign_zeros(ind.ind_pl, IndseqData::pl_size(nind_z, room));

  // slot[t]: position of individual t among the marker's individuals, populations in
  // order and each population's individuals in file order.
  std::vector<std::size_t> slot(nind_z);
  {
    std::vector<int> next(static_cast<std::size_t>(npop), 0);
    for (std::size_t t = 0; t < nind_z; ++t) {
      const std::size_t j = static_cast<std::size_t>(ind.ind_pop_index[t] - 1);
      slot[t] = static_cast<std::size_t>(ind.pop_offset[j] + next[j]++);
    }
  }

  const auto lik = std::make_unique<PhredTable>();
  LineFile lf(gfile);
  std::string line;
  lf.getline(line);  // the assignment line, read at start-up
  std::vector<int> q(3 * nind_z);
  for (int i = 1; i <= nsnp; ++i) {
    if (i % 10000 == 0) base::put_line(log, "Reading SNP " + base::free_num(static_cast<long long>(i)));
    if (!lf.getline(line)) line.clear();
    const std::string_view s = detail::trim_trailing_blanks(line);
    const long blanks = std::count(s.begin(), s.end(), ' ');
    const long commas = std::count(s.begin(), s.end(), ',');
    if (blanks + 1 != nind) {
      stop_run({line_of(Fmt().a("ERROR parsing genotype likelihood file, line ").i(i + 1L, 6)),
                base::free_record({s}),
                line_of(Fmt().i(blanks, 6)
                            .a(" spaces (separators of each individual genotype likelihood triplets) found instead of ")
                            .i(nind - 1, 6)
                            .a(" (nind-1) expected"))});
    }
    if (commas != 2 * (blanks + 1)) {
      stop_run({line_of(Fmt().a("ERROR parsing genotype likelihood file, line ").i(i + 1L, 6)),
                base::free_record({s}),
                line_of(Fmt().i(commas, 6)
                            .a(" commas (separators of genotype likelihoods) found instead of ")
                            .i(2L * nind, 6)
                            .a(" (2*nind: 2 commas per individual genotype likelihood triplets) expected")),
                "Reminder: only bi-allelic SNPs are supported by the model"});
    }

    if (!scan_plain_values(s, q)) {
      Tokenizer tz(s);
      std::string_view tok;
      for (std::size_t m = 0; m < q.size(); ++m) {
        if (!tz.next(tok)) {
          platform_failure("ERROR: end of record in file " + lf.path() + " at line " +
                           std::to_string(lf.line_number()) + " (expected " + std::to_string(3 * nind) +
                           " whole numbers)");
        }
        if (!detail::parse_plain_digits(tok, q[m]) && !parse_int(tok, q[m])) malformed_likelihood(lf, tok);
      }
    }

    if (static_cast<std::size_t>(i) > room) {  // the file grew since it was measured
      room = std::min<std::size_t>(static_cast<std::size_t>(nsnp), 2 * room);
      ind.ind_pl.resize(IndseqData::pl_size(nind_z, room));
    }
    // Marker i - 1 is lane (i - 1) % kPlBlock of its block.
    const std::size_t m = static_cast<std::size_t>(i - 1);
    double* lane = ind.ind_pl.data() + m % kPlBlock + 3 * nind_z * kPlBlock * (m / kPlBlock);
    for (std::size_t t = 0; t < nind_z; ++t) {
      double l[3];
      normalise_triplet(*lik, &q[3 * t], l);
      double* out = lane + 3 * kPlBlock * slot[t];
      out[0] = l[0];
      out[kPlBlock] = l[1];
      out[2 * kPlBlock] = l[2];
    }
  }
}

}  // namespace korvane::input
