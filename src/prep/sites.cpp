// Populations, kinds of sites, filters and their tally.

#include "prep/sites.hpp"

#include <htslib/hts.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "prep/options.hpp"

namespace korvane::prep {

// Formats v on the stack and appends it to s without a temporary string. The 24-byte buffer always
// suffices, since the longest long long, -9223372036854775808, takes 20 characters. to_chars
// writes no terminating zero, so the end comes from r.ptr.
void append_int(std::string& s, long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, r.ptr);
}

// Joins at most `shown` names for a message and counts the rest: five names with shown = 3 give
// "a, b, c and 2 more".
std::string few_names(const std::vector<std::string>& names, std::size_t shown) {
  std::string s;
  for (std::size_t k = 0; k < names.size() && k < shown; ++k) {
    if (k > 0) s += ", ";
    s += names[k];
  }
  if (names.size() > shown) s += " and " + std::to_string(names.size() - shown) + " more";
  return s;
}

// Joins the samples of the VCF with the map. In the result, of_sample[s] is an index into names
// and size, or -1 for a sample left out, and every population kept has at least one sample.
// Mismatches between map and file become notes; a contradictory map, a bad --pops list or fewer
// than two populations ends in fail. The code relies on fail not returning.
Populations assign_populations(const std::string& map_path, const std::vector<std::string>& samples,
                               const std::vector<std::string>& order, const std::string& vcf_path) {
  std::ifstream in(map_path, std::ios::binary);
  if (!in) fail("cannot open the population map " + map_path);
  std::map<std::string, std::pair<std::string, long long>> pop_of;  // sample -> population, line
  std::vector<std::string> map_order;                                // populations as first seen
  std::vector<std::string> map_samples;
  std::string line;
  long long ln = 0;
  while (std::getline(in, line)) {
    ++ln;
    // A UTF-8 byte-order mark before the first sample is not part of its name.
    if (ln == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Files with Windows line ends leave a carriage return, which getline keeps.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t hash = line.find('#');
    // Everything from '#' on is a comment; a line holding nothing else yields no fields and is
    // skipped below.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    if (f.empty()) continue;
    if (f.size() != 2)
      fail(map_path + " line " + std::to_string(ln) + ": expected two columns (sample, population), found " +
           std::to_string(f.size()));
    // emplace keeps the first entry for a sample, so a later conflicting line can be reported
    // along with the number of the earlier one.
    auto [it, fresh] = pop_of.emplace(f[0], std::make_pair(f[1], ln));
    if (!fresh) {
      if (it->second.first == f[1]) continue;  // the same line again
      fail(map_path + " line " + std::to_string(ln) + ": sample " + f[0] + " is given population " + f[1] +
           ", but population " + it->second.first + " on line " + std::to_string(it->second.second));
    }
    map_samples.push_back(f[0]);
    // The map itself is sorted by sample, so the order in which populations first appear has to be
    // kept separately; it becomes the output order when --pops is not given.
    if (std::find(map_order.begin(), map_order.end(), f[1]) == map_order.end()) map_order.push_back(f[1]);
  }
  // getline ends the loop the same way at the end of the file and on a read error; without this
  // check a partly read map would pass for a complete one.
  if (in.bad()) fail("cannot read the population map " + map_path);
  if (pop_of.empty()) fail("the population map " + map_path + " lists no sample");

  Populations p;
  if (order.empty()) {
    p.names = map_order;
  } else {
    for (const std::string& name : order) {
      if (std::find(map_order.begin(), map_order.end(), name) == map_order.end())
        fail("population " + name + " of --pops is not in the population map " + map_path);
      if (std::count(order.begin(), order.end(), name) > 1) fail("population " + name + " is named twice in --pops");
    }
    // --pops both selects the populations and sets their order.
    p.names = order;
  }
  std::map<std::string, int> index;
  for (std::size_t j = 0; j < p.names.size(); ++j) index[p.names[j]] = static_cast<int>(j);

  p.of_sample.assign(samples.size(), -1);
  p.size.assign(p.names.size(), 0);
  std::vector<std::string> not_in_map, other_pop;
  std::map<std::string, int> in_file;
  int matched = 0;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    in_file[samples[s]] = 1;
    const auto it = pop_of.find(samples[s]);
    if (it == pop_of.end()) {
      not_in_map.push_back(samples[s]);
      continue;
    }
    // Counted before the --pops selection, so the error below means that the sample names of map
    // and file do not meet at all, not that --pops excluded them.
    ++matched;
    const auto j = index.find(it->second.first);
    if (j == index.end()) {
      other_pop.push_back(samples[s]);
      continue;
    }
    p.of_sample[s] = j->second;
    ++p.size[static_cast<std::size_t>(j->second)];
  }
  if (matched == 0)
    fail("no sample of " + vcf_path + " is in the population map " + map_path + " (the file's samples: " +
         few_names(samples) + "; the map's: " + few_names(map_samples) + ")");

  std::vector<std::string> absent;
  for (const std::string& s : map_samples)
    if (!in_file.count(s)) absent.push_back(s);
  if (!absent.empty())
    p.notes.push_back(std::to_string(absent.size()) + " sample(s) of the map are not in the file, left out: " +
                      few_names(absent));
  if (!not_in_map.empty())
    p.notes.push_back(std::to_string(not_in_map.size()) + " sample(s) of the file are not in the map, left out: " +
                      few_names(not_in_map));
  if (!other_pop.empty())
    p.notes.push_back(std::to_string(other_pop.size()) + " sample(s) belong to populations not named by --pops, left out: " +
                      few_names(other_pop));

  // Populations left without a sample: an error when asked for by name, else left out.
  std::vector<std::string> empty;
  for (std::size_t j = 0; j < p.names.size(); ++j)
    if (p.size[j] == 0) empty.push_back(p.names[j]);
  if (!empty.empty()) {
    if (!order.empty())
      fail("population " + empty.front() + " (named by --pops) has no sample in " + vcf_path + " (map " + map_path + ")");
    p.notes.push_back(std::to_string(empty.size()) + " population(s) of the map have no sample in the file, left out: " +
                      few_names(empty, 20));
    // Rebuilds the result without the empty populations. Sizes {3, 0, 2} give renumber {0, -1, 1},
    // so samples of the third population move from index 2 to 1.
    Populations q;
    std::vector<int> renumber(p.names.size(), -1);
    for (std::size_t j = 0; j < p.names.size(); ++j)
      if (p.size[j] > 0) {
        renumber[j] = static_cast<int>(q.names.size());
        q.names.push_back(p.names[j]);
        q.size.push_back(p.size[j]);
      }
    q.of_sample = p.of_sample;
    // No sample can receive the -1 of a dropped population here, because a population that any
    // sample points to has a size above zero.
    for (int& j : q.of_sample)
      if (j >= 0) j = renumber[static_cast<std::size_t>(j)];
    // The notes gathered so far live in p and must move over before p is replaced.
    q.notes = std::move(p.notes);
    p = std::move(q);
  }
  if (p.names.size() < 2)
    fail("korvane needs at least 2 populations; the samples of " + vcf_path + " in the map " + map_path +
         " form " + std::to_string(p.names.size()));
  return p;
}

namespace {

// The cast to unsigned char matters: toupper is undefined for negative char values.
bool is_base(const char* a) {
  if (std::strlen(a) != 1) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// Recognises "<DEL>"-like alleles, "*", breakends with brackets, and single breakends that start
// or end with a dot, such as ".A" or "A.".
bool is_symbolic(const char* a) {
  return a[0] == '<' || a[0] == '*' || std::strchr(a, '[') != nullptr || std::strchr(a, ']') != nullptr ||
         (a[0] == '.' && a[1] != '\0') || (a[0] != '\0' && a[std::strlen(a) - 1] == '.');
}

// Accepts N as well as the four bases, in either case, unlike is_base.
bool is_sequence(const char* a) {
  if (*a == '\0') return false;
  for (; *a; ++a) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*a)));
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N') return false;
  }
  return true;
}

}  // namespace

// The order of the tests decides the kind. The allele count comes first, so a site with alleles A,
// C and <DEL> is multiallelic, not symbolic. A lone "." as ALT must be caught before is_symbolic,
// which would accept it. What reaches kOther includes equal-length changes such as AC to GT, and
// an N reference with a one-base ALT.
SiteKind classify_alleles(int n_allele, char** alleles) {
  if (n_allele < 2 || (n_allele == 2 && std::strcmp(alleles[1], ".") == 0)) return SiteKind::kNoAlt;
  if (n_allele > 2) return SiteKind::kMultiallelic;
  const char* ref = alleles[0];
  const char* alt = alleles[1];
  if (is_symbolic(alt)) return SiteKind::kSymbolic;
  if (is_base(ref) && is_base(alt)) return SiteKind::kSnp;
  if (is_sequence(ref) && is_sequence(alt) && std::strlen(ref) != std::strlen(alt)) return SiteKind::kIndel;
  return SiteKind::kOther;
}

void Tally::count(SiteKind k) {
  switch (k) {
    // A SNP is not a dropped site at this stage, so no counter moves.
    case SiteKind::kSnp: break;
    case SiteKind::kNoAlt: ++monomorphic; break;
    case SiteKind::kMultiallelic: ++multiallelic; break;
    case SiteKind::kIndel: ++indel; break;
    case SiteKind::kSymbolic: ++symbolic; break;
    case SiteKind::kOther: ++other; break;
  }
}

// Returns the reason for dropping a site, or nullptr to keep it. Only the first failing test is
// counted, so a site never appears in two rows. Both limits are inclusive: a share equal to
// max_missing or a frequency equal to min_maf passes.
const char* judge_site(long long ref_total, long long alt_total, double missing_share, double min_maf,
                       double max_missing, Tally& t) {
  // Also catches a site without any called allele, which keeps the division below from having a
  // zero denominator.
  if (ref_total == 0 || alt_total == 0) {
    ++t.monomorphic;
    return "monomorphic";
  }
  if (missing_share > max_missing) {
    ++t.missing;
    return "missing";
  }
  // With 18 reference and 2 alternate alleles this is 2 / 20 = 0.1.
  const double maf =
      static_cast<double>(std::min(ref_total, alt_total)) / static_cast<double>(ref_total + alt_total);
  if (maf < min_maf) {
    ++t.low_maf;
    return "maf";
  }
  return nullptr;
}

std::string summary_text(const Tally& t, const std::vector<std::string>& notes) {
  std::string s;
  for (const std::string& n : notes) s += "note: " + n + "\n";
  auto row = [&s](const char* what, long long n) {
    if (n == 0) return;
    // Right-aligns the count in 12 columns; the size test keeps the unsigned subtraction from
    // wrapping around for longer numbers.
    std::string v = std::to_string(n);
    s += "  " + std::string(what) + std::string(v.size() < 12 ? 12 - v.size() : 0, ' ') + v + "\n";
  };
  s += "records read " + std::to_string(t.records) + "\n";
  s += "sites dropped:\n";
  row("multi-allelic           ", t.multiallelic);
  row("indel                   ", t.indel);
  row("symbolic allele         ", t.symbolic);
  row("other non-SNP           ", t.other);
  row("not diploid             ", t.non_diploid);
  row("reference not A/C/G/T   ", t.ref_not_acgt);
  row("monomorphic             ", t.monomorphic);
  row("too many missing        ", t.missing);
  row("minor allele freq.      ", t.low_maf);
  row("depth out of range      ", t.depth);
  // Must add up the same counters as the rows above; a counter missing here could print "none"
  // beneath a row that shows drops.
  const long long dropped = t.multiallelic + t.indel + t.symbolic + t.other + t.non_diploid + t.ref_not_acgt +
                            t.monomorphic + t.missing + t.low_maf + t.depth;
  if (dropped == 0) s += "  none\n";
  s += "markers kept " + std::to_string(t.kept) + "\n";
  return s;
}

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// True when `piece` (text between commas) continues a number with a thousands
/// separator: three digits, then the end or "-" and the end of the region.
bool continues_number(std::string_view piece) {
  // The length test comes first because piece[3] is read only when a fourth character exists.
  // "000" and "000-2" qualify, "22" and "1000" do not.
  return piece.size() >= 3 && digits(piece.substr(0, 3)) && (piece.size() == 3 || piece[3] == '-');
}

/// True when `region` ends inside its positions ("chr1:1" or "chr1:1,000-2").
bool ends_in_position(std::string_view region) {
  // Without a colon there is no position to continue, so in "chr1,100" the 100 starts a region of
  // its own.
  const std::size_t colon = region.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view span = region.substr(colon + 1);
  return !span.empty() && span.back() >= '0' && span.back() <= '9' &&
         span.find_first_not_of("0123456789,-") == std::string_view::npos;
}

// Carries the caller's predicate through the parser's void* argument. It only points at the
// predicate, which must outlive the parsing.
struct Names {
  const std::function<bool(const std::string&)>* known;
};

/// The chromosome names htslib's region parser may take: any name without ':', and the
/// names of the file (some hold ':').
int name_id(void* data, const char* name) {
  const auto* n = static_cast<const Names*>(data);
  // Every accepted name gets the same id 0, so the id tells only that a name is acceptable, not
  // which one it is.
  if (std::strchr(name, ':') == nullptr) return 0;
  return *n->known && (*n->known)(name) ? 0 : -1;
}

}  // namespace

std::vector<Region> parse_regions(const std::string& text, const std::function<bool(const std::string&)>& known) {
  // Commas separate regions and, inside a position, thousands ("chr1:1,000-2,000"): a
  // piece of three digits continues the number before it, unless it is itself the
  // name of a chromosome of the file.
  std::vector<std::string> items;
  // The bound is inclusive so that an empty text or a trailing comma yields an empty item, which
  // the second loop then refuses.
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t to = std::min(text.find(',', from), text.size());
    const std::string piece = text.substr(from, to - from);
    from = to + 1;
    if (!items.empty() && continues_number(piece) && ends_in_position(items.back())) {
      if (known && known(piece))
        fail("the regions '" + text + "' are ambiguous: " + piece + " is a chromosome of the file and may also be "
             "the end of a number; write positions without commas");
      // "chr1:1,000-2,000" arrives as "chr1:1", "000-2" and "000", and is put back together here
      // in two steps.
      items.back() += "," + piece;
    } else {
      items.push_back(piece);
    }
  }
  std::vector<Region> out;
  Names names{&known};
  const enum htsLogLevel level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);  // the message below says what is wrong
  for (const std::string& item : items) {
    int tid = -1;
    hts_pos_t beg = 0, end = 0;
    const char* rest = hts_parse_region(item.c_str(), &tid, &beg, &end, name_id, &names, HTS_PARSE_THOUSANDS_SEP);
    if (!rest || *rest != '\0' || item.empty() || item[0] == ':' || beg < 0 || end <= beg) {
      // Parses again only to choose the message: "chr1:200-100" gives b = 199 and e = 100, a
      // reversed range.
      hts_pos_t b = 0, e = 0;
      hts_parse_reg64(item.c_str(), &b, &e);
      // The log level is global to htslib, so it is restored before failing as well as after the
      // loop.
      hts_set_log_level(level);
      if (e > 0 && e <= b) fail("malformed region '" + item + "': its end is before its start");
      fail("malformed region '" + item + "' (CHR, CHR:FROM or CHR:FROM-TO, 1-based positions; commas between "
           "regions)");
    }
    Region r;
    if (item[0] == '{') r.chrom = item.substr(1, item.find('}') - 1);  // the parser checked the braces
    else if (name_id(&names, item.c_str()) == 0) r.chrom = item;       // a whole chromosome
    else r.chrom = item.substr(0, item.rfind(':'));
    // htslib gives zero-based, half-open intervals and Region is 1-based and inclusive:
    // "chr1:101-200" parses to 100 and 200, and becomes 101 to 200. Only the start shifts.
    r.from = beg + 1;
    // -1 marks a region running to the end of the chromosome, as for "chr1" or "chr1:500";
    // in_regions tests for it.
    r.to = end >= HTS_POS_MAX ? -1 : end;
    out.push_back(r);
  }
  hts_set_log_level(level);
  return out;
}

// Both ends are inclusive. An empty list matches nothing, so a caller that means "no restriction"
// has to test for that itself.
bool in_regions(const std::vector<Region>& r, std::string_view chrom, long long pos) {
  for (const Region& x : r)
    if (x.chrom == chrom && pos >= x.from && (x.to < 0 || pos <= x.to)) return true;
  return false;
}

}  // namespace korvane::prep
