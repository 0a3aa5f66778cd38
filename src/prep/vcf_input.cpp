// VCF/BCF records through htslib.

#include "prep/vcf_input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace korvane::prep {

std::string where(std::string_view chrom, long long pos) { return std::string(chrom) + ":" + std::to_string(pos); }

VcfInput::VcfInput(const Options& o) : path_(o.vcf) {
  hts_set_log_level(HTS_LOG_ERROR);  // files without contig lines are common
  fp_ = hts_open(path_.c_str(), "r");
  if (!fp_) fail("cannot open " + path_ + (std::filesystem::exists(path_) ? "" : ": no such file"));
  const htsFormat* f = hts_get_format(fp_);
  if (f->category != variant_data || (f->format != vcf && f->format != bcf))
    fail("cannot read " + path_ + ": not a VCF or BCF file");
  text_ = f->format == vcf;
  hdr_ = bcf_hdr_read(fp_);
  if (!hdr_) fail("cannot read the header of " + path_);
  rec_ = bcf_init();
  for (int s = 0; s < bcf_hdr_nsamples(hdr_); ++s) samples_.emplace_back(hdr_->samples[s]);
  if (samples_.empty()) fail(path_ + " has no samples");
  if (!o.regions.empty()) {
    regions_ = parse_regions(o.regions);
    if (f->format == bcf) idx_ = bcf_index_load3(path_.c_str(), nullptr, HTS_IDX_SILENT_FAIL);
    else if (f->compression == bgzf) tbx_ = tbx_index_load3(path_.c_str(), nullptr, HTS_IDX_SILENT_FAIL);
    indexed_ = idx_ || tbx_;
    if (indexed_) merge_regions();
  }
}

VcfInput::~VcfInput() {
  if (itr_) hts_itr_destroy(itr_);
  if (idx_) hts_idx_destroy(idx_);
  if (tbx_) tbx_destroy(tbx_);
  if (rec_) bcf_destroy(rec_);
  if (hdr_) bcf_hdr_destroy(hdr_);
  if (fp_) hts_close(fp_);
  std::free(line_.s);
}

void VcfInput::set_threads(int n) {
  if (n > 0 && hts_set_threads(fp_, n) < 0) fail("cannot start " + std::to_string(n) + " threads");
}

bool VcfInput::has_format(const char* tag) const {
  const int id = bcf_hdr_id2int(hdr_, BCF_DT_ID, tag);
  return id >= 0 && bcf_hdr_idinfo_exists(hdr_, BCF_HL_FMT, id);
}

bcf1_t* VcfInput::next() {
  for (;;) {
    const int r = indexed_ ? read_indexed() : bcf_read(fp_, hdr_, rec_);
    if (r == -1) return nullptr;
    if (r < -1) fail(path_ + ": unreadable record " + after());
    if (rec_->pos < 0) fail(path_ + ": the record " + after() + " has no valid position");
    if (!regions_.empty() && !in_regions(regions_, bcf_seqname_safe(hdr_, rec_), rec_->pos + 1)) continue;
    bcf_unpack(rec_, BCF_UN_STR);
    return rec_;
  }
}

bool VcfInput::next_line(kstring_t& line) {
  for (;;) {
    const int r = hts_getline(fp_, '\n', &line);
    if (r == -1) return false;
    if (r < -1) fail("cannot read " + path_ + " " + after());
    if (line.l > 0) return true;  // empty lines are skipped, as the record reader does
  }
}

void VcfInput::merge_regions() {
  // Merged per chromosome, so that no record is read twice, and queried in the order of
  // the file (its index), so that the records come as they do without an index.
  std::vector<std::string> chroms;
  for (const Region& r : regions_)
    if (std::find(chroms.begin(), chroms.end(), r.chrom) == chroms.end()) chroms.push_back(r.chrom);
  for (const std::string& c : chroms) {
    std::vector<Region> rs;
    for (const Region& r : regions_)
      if (r.chrom == c) rs.push_back(r);
    std::sort(rs.begin(), rs.end(), [](const Region& a, const Region& b) { return a.from < b.from; });
    for (const Region& r : rs) {
      if (!queries_.empty() && queries_.back().chrom == c && (queries_.back().to < 0 || r.from <= queries_.back().to + 1)) {
        Region& m = queries_.back();
        m.to = m.to < 0 || r.to < 0 ? -1 : std::max(m.to, r.to);
      } else {
        queries_.push_back(r);
      }
    }
  }
  auto rank = [this](const std::string& chrom) {
    const int id = idx_ ? bcf_hdr_name2id(hdr_, chrom.c_str()) : tbx_name2id(tbx_, chrom.c_str());
    return id < 0 ? INT32_MAX : id;
  };
  std::stable_sort(queries_.begin(), queries_.end(),
                   [&](const Region& a, const Region& b) { return rank(a.chrom) < rank(b.chrom); });
}

int VcfInput::read_indexed() {
  for (;;) {
    if (!itr_) {
      if (next_query_ >= queries_.size()) return -1;
      const Region& q = queries_[next_query_++];
      const std::string reg = q.chrom + ":" + std::to_string(q.from) + "-" + (q.to < 0 ? std::string() : std::to_string(q.to));
      itr_ = idx_ ? bcf_itr_querys(idx_, hdr_, reg.c_str()) : tbx_itr_querys(tbx_, reg.c_str());
      if (!itr_) {
        notes_.push_back("region " + reg + ": chromosome " + q.chrom + " is not in the index of " + path_);
        continue;
      }
    }
    int r;
    if (idx_) {
      r = bcf_itr_next(fp_, itr_, rec_);
    } else {
      r = tbx_itr_next(fp_, tbx_, itr_, &line_);
      if (r >= 0) r = vcf_parse(&line_, hdr_, rec_) == 0 ? 0 : -2;
    }
    if (r >= 0) return 0;
    hts_itr_destroy(itr_);
    itr_ = nullptr;
    if (r < -1) return r;
  }
}

}  // namespace korvane::prep
