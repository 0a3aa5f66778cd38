#pragma once
// The records of a VCF/BCF, judged one by one: what each gives is computed by a kernel of
// the command (counts, pool depths, likelihoods), in order, or by worker threads that
// parse and judge batches of lines while the main thread reads and writes.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/stop.hpp"
#include "prep/sites.hpp"
#include "prep/vcf_input.hpp"

namespace korvane::prep {

/// What one record gives.
struct SiteResult {
  enum class Fate {
    kOutside,     // outside the regions: not counted
    kUnreadable,  // htslib could not parse the line
    kMalformed,   // parsed, but malformed: `problem` says how
    kNoPosition,  // no valid POS
    kNotSnp,      // not a biallelic SNP: counted by kind
    kNonDiploid,  // likelihoods of another ploidy
    kDepth,       // a pool's depth out of bounds
    kJudge,       // totals and data line filled, for the filters to judge
  };
  Fate fate = Fate::kJudge;
  SiteKind kind = SiteKind::kSnp;
  std::string chrom, id, ref, alt;
  long long pos = 0;
  long long ref_total = 0, alt_total = 0;
  double missing_share = 0.0;  // largest share of missing samples of a population
  std::string line;            // the data line
  std::string problem;         // kMalformed: what is wrong (record_fault), ident in `chrom`
  std::optional<Stop> stop;    // an error met on this record
};

/// The per-record work of a command, for a biallelic SNP. One instance per thread.
class SiteKernel {
 public:
  virtual ~SiteKernel() = default;
  /// Fills ref_total, alt_total, missing_share and line of `r` (fate kJudge), or sets
  /// another fate; may end the run (an error of the record). `text` is the record's line
  /// (empty for BCF).
  virtual void site(const bcf_hdr_t* h, bcf1_t* rec, std::string_view text, SiteResult& r) = 0;
};
using KernelFactory = std::function<std::unique_ptr<SiteKernel>()>;

/// Hands the result of every record of `in`, in file order, to `take`. With threads > 1
/// a text VCF read in file order is parsed and judged by that many workers, each with
/// its own copy of the header; otherwise threads go to htslib's decompression.
void for_each_record(VcfInput& in, int threads, const KernelFactory& make,
                     const std::function<void(SiteResult&)>& take);

}  // namespace korvane::prep
