#pragma once
// VCF/BCF records through htslib: in file order, or with regions through the index
// (.tbi/.csi) when there is one, else in file order keeping the records inside them.

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <string>
#include <string_view>
#include <vector>

#include "prep/options.hpp"
#include "prep/sites.hpp"

namespace korvane::prep {

/// "chrom:pos".
std::string where(std::string_view chrom, long long pos);

class VcfInput {
 public:
  /// Opens o.vcf and reads its header; with o.regions, loads its index when there is one.
  explicit VcfInput(const Options& o);
  ~VcfInput();
  VcfInput(const VcfInput&) = delete;
  VcfInput& operator=(const VcfInput&) = delete;

  bcf_hdr_t* header() const { return hdr_; }
  const std::vector<std::string>& samples() const { return samples_; }
  const std::string& path() const { return path_; }
  /// What the reading noticed (regions on chromosomes missing from the index).
  const std::vector<std::string>& notes() const { return notes_; }
  bool has_format(const char* tag) const;

  /// The next record inside the regions, alleles unpacked; nullptr at the end.
  bcf1_t* next();
  /// Records chrom:pos of the last record handled, for messages about the next one.
  void remember(std::string_view chrom, long long pos) { last_ = where(chrom, pos); }
  /// "after chr:pos" (or "after the header") for messages about an unreadable record.
  std::string after() const { return last_.empty() ? std::string("after the header") : "after " + last_; }

  /// Decompression threads of htslib's pool.
  void set_threads(int n);
  /// Text VCF read in file order: its lines can be parsed apart from the reader.
  bool lines_readable() const { return text_ && !indexed_; }
  /// The next data line of a text VCF (lines_readable()); false at the end.
  bool next_line(kstring_t& line);
  /// The regions that records are checked against one by one (empty: none).
  const std::vector<Region>& regions() const { return regions_; }

 private:
  void merge_regions();
  int read_indexed();

  std::string path_;
  htsFile* fp_ = nullptr;
  bcf_hdr_t* hdr_ = nullptr;
  bcf1_t* rec_ = nullptr;
  std::vector<std::string> samples_;
  std::string last_;
  bool text_ = false;
  std::vector<Region> regions_;  // -r, checked on every record
  bool indexed_ = false;
  hts_idx_t* idx_ = nullptr;     // BCF index
  tbx_t* tbx_ = nullptr;         // tabix index of a bgzip-compressed VCF
  std::vector<Region> queries_;  // merged regions for the index
  std::size_t next_query_ = 0;
  hts_itr_t* itr_ = nullptr;
  kstring_t line_{0, 0, nullptr};
  std::vector<std::string> notes_;
};

}  // namespace korvane::prep
