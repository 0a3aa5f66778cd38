// Genotype counts, pool sizes and the root population: counting, checking and loading.

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/banner.hpp"
#include "base/format.hpp"
#include "base/stop.hpp"
#include "input/freeform.hpp"
#include "input/reader_util.hpp"
#include "input/readers.hpp"
#include "numerics/special.hpp"

namespace korvane::input {

using detail::line_of;
using base::Fmt;

namespace detail {

double LogBinomCache::operator()(int n, int k) {
  if (n < kDenseN) {
    const std::size_t row = static_cast<std::size_t>(n) * (static_cast<std::size_t>(n) + 1) / 2;
    // Grow by whole rows up to the largest total seen, doubling so growth stays rare.
    if (row + static_cast<std::size_t>(n) >= dense_.size()) {
      std::size_t rows = std::max<std::size_t>(2 * (static_cast<std::size_t>(n) + 1), 64);
      if (rows > kDenseN) rows = kDenseN;
      dense_.resize(rows * (rows + 1) / 2, std::numeric_limits<double>::quiet_NaN());
    }
    double& v = dense_[row + static_cast<std::size_t>(k)];
    if (std::isnan(v)) v = numerics::log_binomial_coef(n, k);
    return v;
  }
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(n)) << 32) |
                            static_cast<std::uint32_t>(k);
  auto it = sparse_.find(key);
  if (it != sparse_.end()) return it->second;
  // The sum runs over min(k, n - k) terms: a billion for counts near 2^31, seconds for
  // each such pair. Past kLongSum terms the log-gamma form gives the value at once, and
  // no less exactly than that long sum of rounded logarithms.
  const double v = std::min(k, n - k) > kLongSum ? std::lgamma(static_cast<double>(n) + 1.0) -
                                                        std::lgamma(static_cast<double>(k) + 1.0) -
                                                        std::lgamma(static_cast<double>(n - k) + 1.0)
                                                  : numerics::log_binomial_coef(n, k);
  sparse_.emplace(key, v);
  return v;
}

void advise_huge_pages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  if (bytes < (std::size_t{4} << 20)) return;
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);  // advisory: failure is harmless
}

}  // namespace detail

namespace {

constexpr const char* kCountsFormNote = "Counts must be non-negative whole numbers";
constexpr const char* kCountsSumNote = "The two counts of a population must not sum to more than 2147483647";
constexpr const char* kCountsRangeNote = "Counts must not be larger than 2147483647 (beyond the 32-bit integer range)";

enum class CountsLine { Ok, WrongCount, NotCounts, TooLarge, SumTooLarge };

// Scans a line of counts: its first `want` values must be numbers and, unless
// `allow_more`, no (want+1)-th number may follow (else WrongCount: a value after the
// last that is not a number is tolerated, as a read of want+1 numbers fails on it).
// The `want` values must be non-negative whole numbers (NotCounts), within the 32-bit
// range (TooLarge), and each pair must sum within a 32-bit count (SumTooLarge). The
// values go to out[0..want).
CountsLine scan_counts_line_general(std::string_view line, int want, bool allow_more, int* out) {
  Tokenizer tz(line);
  std::string_view tok;
  bool counts = true, too_large = false;
  for (int m = 0; m < want; ++m) {
    if (!tz.next(tok)) return CountsLine::WrongCount;
    int v;
    if (detail::parse_plain_digits(tok, v) || parse_int(tok, v)) {
      out[m] = v;
      if (v < 0) counts = false;
      continue;
    }
    if (detail::is_whole_number_text(tok)) {
      out[m] = 0;
      if (tok[0] == '-')
        counts = false;
      else
        too_large = true;
      continue;
    }
    double d;
    if (!parse_real(tok, d)) return CountsLine::WrongCount;
    out[m] = 0;
    counts = false;
  }
  if (!allow_more && tz.next(tok)) {
    double d;
    if (parse_real(tok, d)) return CountsLine::WrongCount;
  }
  if (!counts) return CountsLine::NotCounts;
  if (too_large) return CountsLine::TooLarge;
  for (int m = 0; m + 1 < want; m += 2)
    if (out[m] > INT_MAX - out[m + 1]) return CountsLine::SumTooLarge;
  return CountsLine::Ok;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The same scan for the common line of plain digits separated by blanks (or by one comma
// with blanks around it), in one pass over the characters. Anything else on the line
// (signs, points, letters, empty values, values after the last one wanted) goes to the
// general scan, which gives the same answer for every line.
CountsLine scan_counts_line(std::string_view line, int want, bool allow_more, int* out) {
  const char* p = line.data();
  const char* const e = p + line.size();
  for (int m = 0; m < want; ++m) {
    while (p < e && is_blank(*p)) ++p;
    if (p == e) return CountsLine::WrongCount;
    int v = 0;
    const int len = detail::scan_digit_run(p, e, v);
    if (len == 8) return scan_counts_line_general(line, want, allow_more, out);
    p += len;
    if (len == 0 || (p < e && !is_blank(*p) && *p != ',')) return scan_counts_line_general(line, want, allow_more, out);
    out[m] = v;
    if (p < e && *p == ' ' && p + 1 < e && static_cast<unsigned>(p[1]) - '0' <= 9u) {
      ++p;  // the usual single blank before the next value
      continue;
    }
    while (p < e && is_blank(*p)) ++p;
    if (p < e && *p == ',') ++p;
  }
  if (!allow_more) {
    while (p < e && is_blank(*p)) ++p;
    if (p != e) return scan_counts_line_general(line, want, allow_more, out);
  }
  for (int m = 0; m + 1 < want; m += 2)
    if (out[m] > INT_MAX - out[m + 1]) return CountsLine::SumTooLarge;
  return CountsLine::Ok;
}

// The reason given for a line of counts refused for its values.
const char* counts_note(CountsLine why) {
  switch (why) {
    case CountsLine::NotCounts: return kCountsFormNote;
    case CountsLine::TooLarge: return kCountsRangeNote;
    default: return kCountsSumNote;
  }
}

[[noreturn]] void genotype_line_error(long lineno, std::string_view line, int npop, CountsLine why) {
  std::vector<std::string> lines;
  lines.push_back(line_of(Fmt().a("ERROR in genotype file (declared with -gfile) for line number").i(lineno, 8).a(" :")));
  lines.emplace_back(detail::trim_trailing_blanks(line));
  if (why == CountsLine::WrongCount) {
    lines.push_back(line_of(Fmt().a("It should contain ").i(2 * npop, 4).a(" elements (since ").i(npop, 4).a(
        " pops were inferred from the number of elements in the first line)")));
  } else {
    lines.emplace_back(counts_note(why));
  }
  stop_run(std::move(lines));
}

[[noreturn]] void root_line_error(long lineno, std::string_view line, CountsLine why) {
  std::vector<std::string> lines;
  lines.push_back(
      line_of(Fmt().a("ERROR in root genotype file (declared with -rootgfile) for line number").i(lineno, 8).a(" :")));
  lines.emplace_back(detail::trim_trailing_blanks(line));
  if (why == CountsLine::WrongCount)
    lines.emplace_back(
        "It should contain two elements (counts for all1 and counts for allele 2 in the root population)");
  else
    lines.emplace_back(counts_note(why));
  stop_run(std::move(lines));
}

// The file changed between the checking and the loading pass.
[[noreturn]] void changed_file(const LineFile& lf) {
  platform_failure("ERROR: file " + lf.path() + " changed while it was read (line " +
                   std::to_string(lf.line_number()) + ")");
}

}  // namespace

int count_markers(const std::string& gfile, bool skip_first) {
  const long n = count_lines(gfile);
  const long markers = skip_first && n > 0 ? n - 1 : n;
  if (markers > INT_MAX)
    stop_run({"ERROR: The genotype file (declared with -gfile) holds more than 2147483647 markers"});
  return static_cast<int>(markers);
}

int count_populations_and_check(const std::string& gfile, int nsnp) {
  LineFile lf(gfile);
  std::string line;
  if (!lf.getline(line)) line.clear();  // an empty file has no values on its first line

  // The number of values v is the largest k for which k whole numbers can be read from
  // the first line; an odd last value is left out of every later use.
  const std::string_view first = detail::trim_trailing_blanks(line);
  // A whole number beyond the 32-bit range still counts as a value here: the check of
  // the line below then names it instead of blaming the number of populations.
  int v = 0;
  {
    Tokenizer tz(first);
    std::string_view tok;
    while (tz.next(tok) && detail::is_whole_number_text(tok)) ++v;
  }
  if (v > static_cast<int>(first.size())) v = static_cast<int>(first.size());
  if (v < 4) stop_run({"ERROR: At least 2 populations must be represented"});
  const int npop = v / 2;
  const int want = 2 * npop;

  std::vector<int> vals(static_cast<std::size_t>(want));
  CountsLine st = scan_counts_line(line, want, true, vals.data());
  if (st != CountsLine::Ok) genotype_line_error(1, line, npop, st);

  for (long l = 2; l <= nsnp; ++l) {
    if (!lf.getline(line)) break;
    st = scan_counts_line(line, want, false, vals.data());
    if (st != CountsLine::Ok) genotype_line_error(l, line, npop, st);
  }
  return npop;
}

void check_root_file(const std::string& rootgfile, int nsnp) {
  LineFile lf(rootgfile);
  std::string line;
  int vals[2];
  while (lf.getline(line)) {
    const CountsLine st = scan_counts_line(line, 2, false, vals);
    if (st != CountsLine::Ok) root_line_error(lf.line_number(), line, st);
  }
  if (lf.line_number() != nsnp)
    stop_run({"Genotyping files for the root population and the current populations have different numbers of "
              "markers"});
}

std::vector<int> read_pool_sizes(const std::string& poolsizefile, int npop, std::ostream& log) {
  LineFile lf(poolsizefile);
  std::string line;
  if (!lf.getline(line)) line.clear();
  std::vector<int> poolsize(static_cast<std::size_t>(npop));
  // npop whole numbers of which one lies beyond the 32-bit range: the count is right,
  // the value is not (refused below with the pool sizes' bounds).
  bool out_of_range = false;
  if (!read_ints(line, npop, poolsize.data()) && !read_reals(line, npop + 1, nullptr)) {
    Tokenizer tz(line);
    std::string_view tok;
    int whole = 0;
    while (whole < npop && tz.next(tok) && detail::is_whole_number_text(tok)) ++whole;
    out_of_range = whole == npop;
  }
  if (out_of_range) std::fill(poolsize.begin(), poolsize.end(), 0);
  if (!out_of_range && (!read_ints(line, npop, poolsize.data()) || read_reals(line, npop + 1, nullptr))) {
    stop_run({"ERROR: The number of elements in the poolsize file (declared with -poolsizefile) is not correct:",
              std::string(detail::trim_trailing_blanks(line)),
              line_of(Fmt().a("It should contain ").i(npop, 4).a(" elements (since ").i(npop, 4).a(
                  " pops were inferred from the geno file)"))});
  }
  // A pool holds at least one gene copy: the bounds of the latent counts are built from it.
  for (int p : poolsize) {
    if (p < 1 || p > kMaxPoolSize)
      stop_run({"ERROR: The pool sizes in the poolsize file (declared with -poolsizefile) are not correct:",
                std::string(detail::trim_trailing_blanks(line)),
                "Pool sizes must be whole numbers between 1 and " +
                    base::free_num(static_cast<long long>(kMaxPoolSize))});
  }
  Fmt f;
  f.a(" -> POOLSEQ MODE with pool sizes: ").rep_i(poolsize, 1000, 5);
  f.write(log);
  return poolsize;
}

void load_counts(const std::string& gfile, int nsnp, int npop, const std::vector<int>& poolsize, int d0yij,
                 CountData& counts, PoolData& pool, std::ostream& log) {
  base::write_banner(log, "        COUNT DATA");

  const std::size_t cells = static_cast<std::size_t>(npop) * static_cast<std::size_t>(nsnp);
  detail::assign_zeros(counts.y_obs, cells);
  detail::assign_zeros(counts.n_obs, cells);
  detail::assign_zeros(counts.missing_data, cells);
  detail::assign_zeros(counts.log_cn, cells);

  const int want = 2 * npop;
  std::vector<int> vals(static_cast<std::size_t>(want));
  detail::LogBinomCache log_binom;
  LineFile lf(gfile);
  std::string line;
  for (int i = 0; i < nsnp; ++i) {
    if (!lf.getline(line)) changed_file(lf);
    // Every line was checked before; the first may hold one value more than it uses.
    if (scan_counts_line(line, want, i == 0, vals.data()) != CountsLine::Ok) changed_file(lf);
    const std::size_t base = static_cast<std::size_t>(i) * static_cast<std::size_t>(npop);
    int* y = counts.y_obs.data() + base;
    int* n = counts.n_obs.data() + base;
    unsigned char* miss = counts.missing_data.data() + base;
    double* lcn = counts.log_cn.data() + base;
    for (int j = 0; j < npop; ++j) {
      const int a = vals[2 * static_cast<std::size_t>(j)];
      const int tot = a + vals[2 * static_cast<std::size_t>(j) + 1];
      y[j] = a;
      n[j] = tot;
      if (tot < 1) {
        miss[j] = 1;
      } else {
        lcn[j] = log_binom(tot, a);
      }
    }
  }

  if (nsnp > 0) {
    const std::size_t last = static_cast<std::size_t>(nsnp - 1) * static_cast<std::size_t>(npop);
    const auto row = [&](const std::vector<int>& a, std::size_t off) {
      return std::span<const int>(a.data() + off, static_cast<std::size_t>(npop));
    };
    Fmt f;
    f.a("First SNP ref. Allele count ").x(1).rep_i(row(counts.y_obs, 0), 1000, 4).nl();
    f.a("First SNP total Gene count  ").x(1).rep_i(row(counts.n_obs, 0), 1000, 4).nl();
    f.a("Last  SNP ref. Allele count ").x(1).rep_i(row(counts.y_obs, last), 1000, 4).nl();
    f.a("Last  SNP total Gene count  ").x(1).rep_i(row(counts.n_obs, last), 1000, 4);
    f.write(log);
  }

  if (poolsize.empty()) return;
  make_pool_data(poolsize, d0yij, counts, pool);
}

void make_pool_data(const std::vector<int>& poolsize, int d0yij, CountData& counts, PoolData& pool) {
  const int npop = static_cast<int>(poolsize.size());
  const int nsnp = npop == 0 ? 0 : static_cast<int>(counts.y_obs.size() / poolsize.size());
  const std::size_t cells = static_cast<std::size_t>(npop) * static_cast<std::size_t>(nsnp);
  // Pool sequencing: the counts read are reads; the latent allele counts of the pools
  // range over bounds that keep the read likelihood non-zero.
  pool.poolsize = poolsize;
  pool.y_reads = counts.y_obs;
  pool.n_reads = counts.n_obs;
  pool.delta_y.assign(cells, d0yij);
  pool.yminmax.assign(2 * cells, 0);
  for (int i = 0; i < nsnp; ++i) {
    for (int j = 0; j < npop; ++j) {
      const std::size_t c = static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * static_cast<std::size_t>(npop);
      const int p = poolsize[static_cast<std::size_t>(j)];
      counts.n_obs[c] = p;
      int lo, hi;
      if (counts.missing_data[c]) {
        lo = 0, hi = p;
      } else if (pool.y_reads[c] == 0) {
        lo = 0, hi = p - 1;
      } else if (pool.y_reads[c] == pool.n_reads[c]) {
        lo = 1, hi = p;
      } else {
        lo = 1, hi = p - 1;
      }
      pool.yminmax[2 * c] = lo;
      pool.yminmax[2 * c + 1] = hi;
    }
  }
}

void load_root(const std::string& rootgfile, int nsnp, int rootpoolsize, int d0yij, RootData& root,
               std::ostream& log) {
  base::write_banner(log, "        COUNT DATA for the root population");
  const std::size_t n = static_cast<std::size_t>(nsnp);
  root.r_cnt.assign(3 * n, 0);
  root.root_missing.assign(n, 0);
  LineFile lf(rootgfile);
  std::string line;
  int vals[2];
  for (std::size_t i = 0; i < n; ++i) {
    if (!lf.getline(line)) changed_file(lf);
    if (scan_counts_line(line, 2, false, vals) != CountsLine::Ok) changed_file(lf);
    root.r_cnt[3 * i] = vals[0];
    root.r_cnt[3 * i + 1] = vals[1];
    root.r_cnt[3 * i + 2] = vals[0] + vals[1];
    root.root_missing[i] = vals[0] + vals[1] == 0;
  }
  if (rootpoolsize < 1) return;

  const int r = rootpoolsize;
  root.r_reads = root.r_cnt;
  root.delta_rooty.assign(n, d0yij);
  root.rootyminmax.assign(2 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    root.r_cnt[3 * i + 2] = r;
    const int a1 = root.r_reads[3 * i], a2 = root.r_reads[3 * i + 1];
    int lo, hi;
    if (root.root_missing[i]) {
      lo = 0, hi = r;
    } else if (a1 > 0 && a2 > 0) {
      lo = 1, hi = r - 1;
    } else if (a1 == 0) {
      lo = 0, hi = r - 1;
    } else {
      lo = 1, hi = r;
    }
    root.rootyminmax[2 * i] = lo;
    root.rootyminmax[2 * i + 1] = hi;
  }
}

}  // namespace korvane::input
