#pragma once
// VCF/BCF records through htslib: in file order, or with regions through the index
// (.tbi/.csi) when there is one, else in file order keeping the records inside them.

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prep/options.hpp"
#include "prep/sites.hpp"

namespace korvane::prep {

/// "chrom:pos".
std::string where(std::string_view chrom, long long pos);

/// Lines of a text file (plain, gzip or BGZF) through htslib, with its read errors and
/// truncation. htslib hands out the part of a line read before a failed block and then
/// reports the end of the file, and with decompression threads it flags the error as soon
/// as a thread meets it, before the blocks ahead of it are read: so each line is handed
/// out only once the read after it succeeded or met a clean end, and the end is checked
/// against the stream's error state and BGZF's end-of-file block (which a file cut at a
/// block boundary lacks).
class LineReader {
 public:
  /// Looks for the end-of-file block; call before the stream gets threads.
  LineReader(htsFile* fp, std::string path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// Reads the next line (empty lines included) into line(); false at the end or when
  /// the reading failed.
  bool next();
  /// The line next() read, without its line end.
  kstring_t& line() { return line_; }
  /// True once the stream met a read error.
  bool broken() const;
  /// Gives the stream decompression threads, unless it lacks its end-of-file block: with
  /// threads, htslib stops at a read error wherever its threads happen to be, and a
  /// truncated file's message must name the same last record on every run.
  void set_threads(int n);
  /// After the last line: ends the run when the reading failed or the file lacks its
  /// end-of-file block; `last` ("chr1:500", empty for none) names the last record handled.
  void check_end(const std::string& last) const;

 private:
  bool read(kstring_t& line);
  htsFile* fp_;
  std::string path_;
  bool no_eof_block_ = false;
  bool read_failed_ = false;
  bool primed_ = false, held_ok_ = false;
  kstring_t line_{0, 0, nullptr}, held_{0, 0, nullptr};
};

/// What is wrong with a record that htslib parsed without an error, or "" when nothing
/// is: flags of htslib other than undeclared chromosomes and tags, an empty CHROM, sample
/// columns missing or in surplus, a QUAL that is not a number. `text` is the record's
/// line (empty for BCF).
std::string record_fault(const bcf_hdr_t* h, const bcf1_t* rec, std::string_view text);

/// chrom:pos of a record for messages, "" when its line does not give them.
std::string record_ident(const bcf_hdr_t* h, const bcf1_t* rec, std::string_view text);

/// The text of one FORMAT field of one sample in a VCF line, to tell a value htslib read
/// as missing because it could not hold it (a number beyond 32 bits) from a written
/// missing value. The columns of a line are found once, on the first look-up.
class FormatText {
 public:
  void reset(std::string_view line) {
    line_ = line;
    starts_.clear();
  }
  /// The field `tag` of sample `s` (0-based), "" when the line has no such field.
  std::string_view value(int s, const char* tag);

 private:
  std::string_view line_;
  std::vector<std::size_t> starts_;  // start of every column, then the line's end + 1
};

/// True when value k (0-based) of a FORMAT field's text is written missing ('.' or
/// nothing).
bool written_missing(std::string_view field, int k);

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
  /// The text of the record next() returned, as in the file (empty for BCF).
  std::string_view text() const { return text_line_; }
  /// Records chrom:pos of the last record handled, for messages about the next one.
  void remember(std::string_view chrom, long long pos) { last_ = where(chrom, pos); }
  /// "after chr:pos" (or "after the header") for messages about an unreadable record.
  std::string after() const { return last_.empty() ? std::string("after the header") : "after " + last_; }
  /// Ends the run for a malformed record: `ident` is its chrom:pos ("" when the line
  /// does not give them), `problem` what is wrong.
  [[noreturn]] void malformed(const std::string& ident, const std::string& problem) const;

  /// Decompression threads of htslib's pool.
  void set_threads(int n);
  /// Text VCF read in file order: its lines can be parsed apart from the reader.
  bool lines_readable() const { return text_ && !indexed_; }
  /// Reads the next data line of a text VCF (lines_readable()) into line(); false at the
  /// end, also when the reading fails (see check_end()).
  bool next_line();
  kstring_t& line() { return lines_->line(); }
  /// After the last line: ends the run when the reading failed or the file is truncated,
  /// naming the last record handled.
  void check_end() const;
  /// The regions that records are checked against one by one (empty: none).
  const std::vector<Region>& regions() const { return regions_; }

 private:
  void merge_regions();
  int read_indexed();
  /// An iterator over [beg, end) (0-based) of a chromosome; nullptr when the index does
  /// not know it.
  hts_itr_t* query(const std::string& chrom, hts_pos_t beg, hts_pos_t end) const;
  /// Ends the run when the index does not fit the file.
  void check_index();
  /// Words to add to a read error met through the index ("" without index).
  std::string index_hint() const;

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
  std::string index_path_;
  kstring_t line_{0, 0, nullptr};  // a line of the tabix iterator
  std::string text_line_;        // the text of the last record read, as in the file
  std::vector<std::string> notes_;
  std::unique_ptr<LineReader> lines_;
};

}  // namespace korvane::prep
