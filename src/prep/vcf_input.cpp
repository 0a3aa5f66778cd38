// VCF/BCF records through htslib.

#include "prep/vcf_input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>

namespace korvane::prep {

// Reads a VCF or BCF file record by record and ends the run with a message naming the last record
// handled when the data are damaged. VcfInput::next() takes each record from one of three sources
// (index iterator, text lines, bcf_read), then puts it through the same checks whichever source
// gave it. LineReader hands out text lines one read late and judges the end of the stream. Text
// records leave a copy of their line in text_line_ for the checks; for BCF it stays empty. The
// constructor's order matters: LineReader, header, index check, then merged regions.
std::string where(std::string_view chrom, long long pos) { return std::string(chrom) + ":" + std::to_string(pos); }

// Borrows the stream: the destructor frees only the two line buffers, and VcfInput closes the
// file.
LineReader::LineReader(htsFile* fp, std::string path) : fp_(fp), path_(std::move(path)) {
  // 0: the block is absent; 1: present; 2: the stream cannot seek (a pipe): unknown.
  if (fp_->format.compression == bgzf) no_eof_block_ = bgzf_check_EOF(fp_->fp.bgzf) == 0;
}

LineReader::~LineReader() {
  std::free(line_.s);
  std::free(held_.s);
}

bool LineReader::broken() const {
  // The compression is tested first because htslib's fp is a union: for plain VCF text it holds no
  // BGZF stream to look into.
  return fp_->format.compression != no_compression && fp_->fp.bgzf->errcode != 0;
}

void LineReader::set_threads(int n) {
  if (n > 0 && !no_eof_block_ && hts_set_threads(fp_, n) < 0) fail("cannot start " + std::to_string(n) + " threads");
}

bool LineReader::read(kstring_t& line) {
  const int r = hts_getline(fp_, '\n', &line);
  // -1 is a clean end of file and only lower values are errors. The flag is not reset, so
  // check_end() can still report it later.
  if (r < -1) read_failed_ = true;
  return r >= 0;
}

// Stays one line ahead of the caller. With lines A and B, the first call reads both and gives A,
// the second meets the end and gives B, the third returns false.
bool LineReader::next() {
  if (!primed_) {
    held_ok_ = read(held_);
    primed_ = true;
  }
  if (!held_ok_) return false;
  // Swapping reuses both allocations. The line handed out before becomes the read buffer, so its
  // text is gone after this call.
  std::swap(line_, held_);
  held_ok_ = read(held_);
  // A line followed by a failed read may be cut short: it is not used.
  return held_ok_ || !(read_failed_ || broken());
}

namespace {
std::string after_record(const std::string& last) {
  return last.empty() ? std::string("before the first record") : "after the record " + last;
}
}  // namespace

void LineReader::check_end(const std::string& last) const {
  // Tested before the end-of-file block: a file cut inside a block lacks that block too, and the
  // broken read is the more exact message.
  if (read_failed_ || broken())
    fail(path_ + ": the data break off " + after_record(last) + " (the file is truncated or damaged)");
  if (no_eof_block_)
    fail(path_ + ": the data end " + after_record(last) + " without BGZF's end-of-file block (the file is truncated)");
}

namespace {

/// Columns of a line, trailing empty ones (blanks at the end) not counted.
std::size_t column_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\t' || text.back() == ' ')) text.remove_suffix(1);
  // One column more than there are tabs, so an empty text still counts as 1.
  std::size_t n = 1;
  for (std::size_t at = 0; (at = text.find('\t', at)) != std::string_view::npos; ++at) ++n;
  return n;
}

/// Column k (0-based) of a line, "" when it has fewer.
std::string_view column(std::string_view text, std::size_t k) {
  std::size_t b = 0;
  for (; k > 0; --k) {
    b = text.find('\t', b);
    if (b == std::string_view::npos) return {};
    ++b;
  }
  const std::size_t e = text.find('\t', b);
  return text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

}  // namespace

std::string record_fault(const bcf_hdr_t* h, const bcf1_t* rec, std::string_view text) {
  // Undeclared chromosomes and tags are common (files without contig lines) and htslib
  // declares them as it meets them.
  const int flags = rec->errcode & ~(BCF_ERR_CTG_UNDEF | BCF_ERR_TAG_UNDEF);
  if (flags & BCF_ERR_CTG_INVALID) return "its chromosome name is not valid";
  if (flags & BCF_ERR_TAG_INVALID) return "a tag is not valid";
  if (flags & BCF_ERR_LIMITS) return "a value beyond the limits of the format";
  // Prints the whole error code, including the undeclared-name bits masked out above.
  if (flags != 0) return "htslib cannot read it (error code " + std::to_string(rec->errcode) + ")";
  if (*bcf_seqname_safe(h, rec) == '\0') return "its CHROM is empty";
  const std::size_t want = 9 + static_cast<std::size_t>(bcf_hdr_nsamples(h));
  // BCF has no line to count, so the record's own sample number stands in. With 3 samples the
  // header gives 12, and a text line of 11 columns is reported.
  const std::size_t have = text.empty() ? 9 + static_cast<std::size_t>(rec->n_sample) : column_count(text);
  if (have != want)
    return std::to_string(have) + (have == 1 ? " column" : " columns") + " where the header gives " +
           std::to_string(want) + " (9, then one per sample)";
  if (!text.empty()) {
    // Copied because strtod needs a terminated string, which a view into the line is not.
    const std::string q(column(text, 5));
    char* end = nullptr;
    // strtod stops at the first character it cannot use: "1e3" is read to the end and passes,
    // "30x" stops at the x. An empty QUAL needs its own test, as strtod would stop at its
    // terminator and let it pass.
    if (q != "." && (q.empty() || (std::strtod(q.c_str(), &end), *end != '\0')))
      return "its QUAL '" + q + "' is not a number";
  }
  return {};
}

std::string record_ident(const bcf_hdr_t* h, const bcf1_t* rec, std::string_view text) {
  // A text line without a tab has no POS to quote. A POS of 0 is stored as -1 and also gives no
  // name.
  if ((!text.empty() && text.find('\t') == std::string_view::npos) || rec->pos < 0 || *bcf_seqname_safe(h, rec) == '\0')
    return {};
  return where(bcf_seqname_safe(h, rec), rec->pos + 1);
}

std::string_view FormatText::value(int s, const char* tag) {
  if (starts_.empty()) {
    starts_.push_back(0);
    for (std::size_t at = 0; (at = line_.find('\t', at)) != std::string_view::npos; ++at) starts_.push_back(at + 1);
    // This extra entry lets the last column be measured like the others, as next start - 1 - own
    // start. For "ab<tab>c" the starts are 0, 3, 5, so column 1 has 5 - 1 - 3 = 1 character.
    starts_.push_back(line_.size() + 1);
  }
  auto col = [this](std::size_t k) {
    return k + 1 < starts_.size() ? line_.substr(starts_[k], starts_[k + 1] - 1 - starts_[k]) : std::string_view();
  };
  // The index of the tag among the FORMAT keys, then that item of the sample's column.
  const std::string_view keys = col(8);
  const std::string_view want(tag);
  // Compares whole keys, not prefixes. With keys "AD:DP" and tag "DP", index ends at 1, and the
  // sample text "3,4:7" then gives "7".
  std::size_t index = 0, b = 0;
  for (;;) {
    const std::size_t e = std::min(keys.find(':', b), keys.size());
    if (keys.substr(b, e - b) == want) break;
    if (e == keys.size()) return {};
    b = e + 1;
    ++index;
  }
  const std::string_view v = col(9 + static_cast<std::size_t>(s));
  b = 0;
  for (; index > 0; --index) {
    b = v.find(':', b);
    // VCF allows trailing fields of a sample to be left out, so a short column is an absent field,
    // not a fault.
    if (b == std::string_view::npos) return {};
    ++b;
  }
  return v.substr(b, std::min(v.find(':', b), v.size()) - b);
}

// In "5,." value 0 is written and value 1 is missing; value 2 is missing as well, because the list
// ends before it.
bool written_missing(std::string_view field, int k) {
  std::size_t b = 0;
  for (; k > 0; --k) {
    b = field.find(',', b);
    if (b == std::string_view::npos) return true;  // fewer values written
    ++b;
  }
  const std::string_view item = field.substr(b, std::min(field.find(',', b), field.size()) - b);
  return item.empty() || item == ".";
}

VcfInput::VcfInput(const Options& o) : path_(o.vcf) {
  hts_set_log_level(HTS_LOG_ERROR);  // files without contig lines are common
  fp_ = hts_open(path_.c_str(), "r");
  if (!fp_) fail("cannot open " + path_ + (std::filesystem::exists(path_) ? "" : ": no such file"));
  const htsFormat* f = hts_get_format(fp_);
  if (f->category != variant_data || (f->format != vcf && f->format != bcf))
    fail("cannot read " + path_ + ": not a VCF or BCF file");
  text_ = f->format == vcf;
  lines_ = std::make_unique<LineReader>(fp_, path_);  // before the header: it looks at the file's end
  hdr_ = bcf_hdr_read(fp_);
  if (!hdr_) fail("cannot read the header of " + path_);
  rec_ = bcf_init();
  for (int s = 0; s < bcf_hdr_nsamples(hdr_); ++s) samples_.emplace_back(hdr_->samples[s]);
  if (samples_.empty()) fail(path_ + " has no samples");
  if (!o.regions.empty()) {
    regions_ = parse_regions(o.regions);
    // A failed load is silent and leaves indexed_ false: the file is then read in order and next()
    // filters the records. Tabix indexes need BGZF, so plain or gzip text is not tried.
    if (f->format == bcf) idx_ = bcf_index_load3(path_.c_str(), nullptr, HTS_IDX_SILENT_FAIL);
    else if (f->compression == bgzf) tbx_ = tbx_index_load3(path_.c_str(), nullptr, HTS_IDX_SILENT_FAIL);
    indexed_ = idx_ || tbx_;
    if (indexed_) {
      // Finds the name used in messages and in the age check. When both files exist, .tbi is taken
      // for VCF and .csi for BCF.
      for (const char* ext : {".csi", ".tbi"})
        if (std::filesystem::exists(path_ + ext) && (index_path_.empty() || (f->format == vcf) == (ext[1] == 't')))
          index_path_ = path_ + ext;
      if (index_path_.empty()) index_path_ = "of " + path_;
      std::error_code e1, e2;
      const auto t_data = std::filesystem::last_write_time(path_, e1);
      const auto t_index = std::filesystem::last_write_time(index_path_, e2);
      // Only a note, not a stop, and an index up to one second older raises none. If either time
      // cannot be read, the comparison is skipped.
      if (!e1 && !e2 && t_index + std::chrono::seconds(1) < t_data)
        notes_.push_back("the index " + index_path_ + " is older than " + path_ + ": if the file changed since, rebuild it");
      // Must follow the header, since it reads the first record from where the header ended. It
      // moves the stream, which does no harm because the region iterators seek to their own
      // places.
      check_index();
      merge_regions();
    }
  }
}

VcfInput::~VcfInput() {
  if (itr_) hts_itr_destroy(itr_);
  if (idx_) hts_idx_destroy(idx_);
  if (tbx_) tbx_destroy(tbx_);
  if (rec_) bcf_destroy(rec_);
  if (hdr_) bcf_hdr_destroy(hdr_);
  // lines_ is destroyed after this body, when the stream is already closed, so LineReader's
  // destructor must not touch fp_.
  if (fp_) hts_close(fp_);
  std::free(line_.s);
}

void VcfInput::set_threads(int n) { lines_->set_threads(n); }

bool VcfInput::has_format(const char* tag) const {
  const int id = bcf_hdr_id2int(hdr_, BCF_DT_ID, tag);
  // FILTER, INFO and FORMAT names share one dictionary, so a known id alone does not prove that a
  // FORMAT line declares the tag.
  return id >= 0 && bcf_hdr_idinfo_exists(hdr_, BCF_HL_FMT, id);
}

bcf1_t* VcfInput::next() {
  for (;;) {
    // All three sources end in the same code: 0 or more for a record, -1 for the end, lower for an
    // error.
    int r;
    if (indexed_) {
      r = read_indexed();
    } else if (text_) {
      // Lines read here, not by bcf_read, to keep the text of the record for the checks
      // htslib does not make.
      r = next_line() ? 0 : -1;
      if (r == 0) {
        kstring_t& l = lines_->line();
        // The copy comes first because vcf_parse cuts the line up in place.
        text_line_.assign(l.s, l.l);
        r = vcf_parse(&l, hdr_, rec_) == 0 ? 0 : -2;
      }
    } else {
      r = bcf_read(fp_, hdr_, rec_);
    }
    // An error on a broken stream is reported as data breaking off, not as an unreadable record.
    if (r == -1 || (r < -1 && lines_->broken())) {
      check_end();
      return nullptr;
    }
    if (r < -1) fail(path_ + ": unreadable record " + after() + index_hint());
    if (const std::string f = record_fault(hdr_, rec_, text_line_); !f.empty())
      malformed(record_ident(hdr_, rec_, text_line_), f);
    if (rec_->pos < 0) fail(path_ + ": the record " + after() + " has no valid position");
    // Needed with an index too: iterators give every record overlapping a query, so a deletion
    // that starts at 95 and reaches 104 comes up for a region from 100. The faults above are
    // tested before this filter, so a malformed record outside the regions also ends the run.
    if (!regions_.empty() && !in_regions(regions_, bcf_seqname_safe(hdr_, rec_), rec_->pos + 1)) continue;
    // Unpacks only up to the alleles; a caller that needs FILTER, INFO or FORMAT must unpack
    // further.
    bcf_unpack(rec_, BCF_UN_STR);
    // The same record object is refilled on each call, so the caller must be done with it before
    // the next one.
    return rec_;
  }
}

bool VcfInput::next_line() {
  for (;;) {
    if (!lines_->next()) return false;
    if (lines_->line().l > 0) return true;  // empty lines are skipped, as the record reader does
  }
}

void VcfInput::malformed(const std::string& ident, const std::string& problem) const {
  fail(path_ + ": malformed record " + (ident.empty() ? "" : ident + " ") + "(" + after() + "): " + problem);
}

void VcfInput::check_end() const {
  // Index reading bypasses LineReader's lines, so its break-off is caught here, where the hint
  // about the index can be added. A missing end-of-file block is still left to LineReader.
  if (indexed_ && lines_->broken())
    fail(path_ + ": the data break off after " + (last_.empty() ? std::string("the header") : last_) + index_hint());
  lines_->check_end(last_);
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
      // Adjacent regions merge as well as overlapping ones: 1-100 and 101-200 become 1-200, as 101
      // <= 100 + 1. An open end (-1) takes in every later region of the chromosome.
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
    // Chromosomes the index does not know go last; read_indexed() turns each of their queries into
    // a note.
    return id < 0 ? INT32_MAX : id;
  };
  // Stable, so the queries of one chromosome keep their ascending starts.
  std::stable_sort(queries_.begin(), queries_.end(),
                   [&](const Region& a, const Region& b) { return rank(a.chrom) < rank(b.chrom); });
}

hts_itr_t* VcfInput::query(const std::string& chrom, hts_pos_t beg, hts_pos_t end) const {
  // A BCF index is numbered by the header's contigs, a tabix index by its own name list, so the
  // two ids must not be mixed.
  const int tid = idx_ ? bcf_hdr_name2id(hdr_, chrom.c_str()) : tbx_name2id(tbx_, chrom.c_str());
  if (tid < 0) return nullptr;
  return idx_ ? bcf_itr_queryi(idx_, tid, beg, end) : tbx_itr_queryi(tbx_, tid, beg, end);
}

void VcfInput::check_index() {
  // The first record, read in file order and then through the index, ends at the same
  // place of a file the index was made for: an index of another file, or of an older
  // version of this one, seldom passes.
  BGZF* bg = fp_->fp.bgzf;
  // Reads the stream directly: LineReader would fetch a second line ahead and spoil the end
  // position taken below.
  int r = idx_ ? bcf_read(fp_, hdr_, rec_) : hts_getline(fp_, '\n', &line_);
  std::string first;
  if (r >= 0 && !idx_) {
    first.assign(line_.s, line_.l);
    r = vcf_parse(&line_, hdr_, rec_);
  }
  if (r < 0 || rec_->pos < 0 || lines_->broken()) return;  // the reading reports it
  // Copied out because the read through the index overwrites rec_.
  const std::string chrom = bcf_seqname_safe(hdr_, rec_);
  const hts_pos_t pos = rec_->pos;
  const std::int64_t end = bgzf_tell(bg);
  bool same = false;
  if (hts_itr_t* it = query(chrom, pos, pos + 1)) {
    // For BCF only chromosome and position are compared, for VCF the whole line.
    if (idx_) same = bcf_itr_next(fp_, it, rec_) >= 0 && chrom == bcf_seqname_safe(hdr_, rec_) && rec_->pos == pos;
    else same = tbx_itr_next(fp_, tbx_, it, &line_) >= 0 && first == std::string_view(line_.s, line_.l);
    same = same && bgzf_tell(bg) == end;
    hts_itr_destroy(it);
  }
  if (!same)
    fail("the index " + index_path_ + " does not fit " + path_ + ": it does not lead to the file's first record " +
         where(chrom, pos + 1) + " (an index of another file, or of an older version of this one); rebuild it (" +
         (idx_ ? "bcftools index " : "tabix -p vcf ") + path_ + ")");
  // Clears any error state left by the trial reads, which broken() would otherwise blame on the
  // records that follow.
  bg->errcode = 0;
}

std::string VcfInput::index_hint() const {
  return indexed_ ? " (read through the index " + index_path_ + ": if it is an index of another file, or of an older "
                                                                "version of this one, rebuild it)"
                  : std::string();
}

int VcfInput::read_indexed() {
  for (;;) {
    if (!itr_) {
      if (next_query_ >= queries_.size()) return -1;
      const Region& q = queries_[next_query_++];
      const std::string reg = q.chrom + ":" + std::to_string(q.from) + "-" + (q.to < 0 ? std::string() : std::to_string(q.to));
      // Only the start shifts: 100-200, 1-based and inclusive, is [99, 200) in htslib's 0-based,
      // half-open terms.
      itr_ = query(q.chrom, q.from - 1, q.to < 0 ? HTS_POS_MAX : q.to);
      if (!itr_) {
        // An unknown chromosome does not end the run; the loop goes on to the next query.
        notes_.push_back("region " + reg + ": chromosome " + q.chrom + " is not in the index of " + path_);
        continue;
      }
    }
    int r;
    if (idx_) {
      r = bcf_itr_next(fp_, itr_, rec_);
    } else {
      r = tbx_itr_next(fp_, tbx_, itr_, &line_);
      if (r >= 0 && lines_->broken()) r = -2;  // the line may be cut short
      if (r >= 0) {
        text_line_.assign(line_.s, line_.l);
        r = vcf_parse(&line_, hdr_, rec_) == 0 ? 0 : -2;
      }
    }
    if (r >= 0) return 0;
    hts_itr_destroy(itr_);
    itr_ = nullptr;
    // -1 ends only this query, so the loop opens the next one. Lower values are errors and go to
    // next(), which ends the run.
    if (r < -1) return r;
  }
}

}  // namespace korvane::prep
