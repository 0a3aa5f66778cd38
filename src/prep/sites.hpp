#pragma once
// What korvane-prep keeps: populations of samples, the kinds of sites, the filters and
// their tally.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::prep {

/// Samples of a file assigned to populations through a population map.
struct Populations {
  std::vector<std::string> names;   // population j (0-based) is names[j]
  std::vector<int> of_sample;       // per sample of the file: population, or -1 when left out
  std::vector<int> size;            // samples per population
  std::vector<std::string> notes;   // what was left out, for the summary
};

/// Reads the population map `map_path` (sample, population per line) and assigns the
/// samples of `vcf_path`. `order`, when not empty, names the populations to use in
/// their order. Ends the run when no sample of the file is in the map, when a population
/// named in `order` keeps no sample, or on a malformed map.
Populations assign_populations(const std::string& map_path, const std::vector<std::string>& samples,
                               const std::vector<std::string>& order, const std::string& vcf_path);

/// A record's alleles.
enum class SiteKind { kSnp, kNoAlt, kMultiallelic, kIndel, kSymbolic, kOther };
SiteKind classify_alleles(int n_allele, char** alleles);

/// Sites read and dropped, by reason.
struct Tally {
  long long records = 0;
  long long kept = 0;
  long long multiallelic = 0, indel = 0, symbolic = 0, other = 0, non_diploid = 0, ref_not_acgt = 0;
  long long monomorphic = 0, low_maf = 0, missing = 0, depth = 0;
  void count(SiteKind k);
};

/// Why a site with the given totals is dropped, or nullptr when it is kept; counts the
/// reason in `t`. `missing_share` is the largest share of missing samples of a
/// population.
const char* judge_site(long long ref_total, long long alt_total, double missing_share, double min_maf,
                       double max_missing, Tally& t);

/// The summary of a run: records read, sites dropped by reason, markers kept, notes.
std::string summary_text(const Tally& t, const std::vector<std::string>& notes);

/// Regions of the command line: CHR, CHR:FROM or CHR:FROM-TO (1-based, inclusive),
/// separated by commas, read by htslib's region parser (positions may hold thousands
/// separators: "chr1:1,000-2,000"; a name in braces, "{HLA:1}:5-6", may hold ':').
/// `known`, when given, tells the chromosome names of the file.
struct Region {
  std::string chrom;
  long long from = 1, to = -1;  // to = -1: end of the chromosome
};
std::vector<Region> parse_regions(const std::string& text,
                                  const std::function<bool(const std::string&)>& known = {});
bool in_regions(const std::vector<Region>& r, std::string_view chrom, long long pos);

/// "first, second, third and 12 more" for a report of names.
std::string few_names(const std::vector<std::string>& names, std::size_t shown = 5);

/// Appends v in decimal.
void append_int(std::string& s, long long v);

}  // namespace korvane::prep
