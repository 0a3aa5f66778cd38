// korvane-prep: VCF/BCF (through htslib) and sync files to korvane's input files.

#include "prep/run.hpp"

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/stop.hpp"
#include "prep/options.hpp"
#include "prep/output.hpp"
#include "prep/sites.hpp"

namespace korvane::prep {

namespace {

std::string where(std::string_view chrom, long long pos) { return std::string(chrom) + ":" + std::to_string(pos); }

/// A progress line on a terminal: records read and the position reached, about once a
/// second; nothing when standard error is not a terminal.
class Progress {
 public:
  explicit Progress(bool quiet) : on_(!quiet && isatty(STDERR_FILENO) == 1) {}
  void tick(long long records, std::string_view chrom, long long pos) {
    if (!on_ || (records & 0xffff) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    std::fprintf(stderr, "\rkorvane-prep: %lld records read, at %s   ", records, where(chrom, pos).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void done() {
    if (shown_) std::fprintf(stderr, "\r%80s\r", "");
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

/// Checks, when chunking, that records come sorted by position within a chromosome and
/// that a chromosome's records are not split.
class OrderCheck {
 public:
  OrderCheck(bool on, std::string file) : on_(on), file_(std::move(file)) {}
  void see(std::string_view chrom, long long pos) {
    if (!on_) return;
    if (chrom != chrom_) {
      if (!chrom_.empty()) done_.insert(chrom_);
      if (done_.count(std::string(chrom)))
        fail(file_ + ": records out of order at " + where(chrom, pos) + ": chromosome " + std::string(chrom) +
             " comes again after " + chrom_ + " (--chunk needs a file sorted by position)");
      chrom_.assign(chrom);
      pos_ = pos;
      return;
    }
    if (pos < pos_)
      fail(file_ + ": records out of order at " + where(chrom, pos) + ", after " + where(chrom, pos_) +
           " (--chunk needs a file sorted by position)");
    pos_ = pos;
  }

 private:
  bool on_;
  std::string file_;
  std::string chrom_;
  long long pos_ = 0;
  std::unordered_set<std::string> done_;
};

struct Run {
  const Options& o;
  Tally tally;
  std::vector<std::string> notes;
  std::vector<std::string> popnames;
  std::string poolsize_line;
};

/// Writes the small files and the log, renames everything and prints the summary.
void finish(Run& run, Output& out) {
  if (run.tally.kept == 0)
    fail("no marker is left after filtering " + (run.o.vcf.empty() ? run.o.sync : run.o.vcf) + "\n" +
         summary_text(run.tally, run.notes));
  std::string names;
  for (const std::string& n : run.popnames) names += n + "\n";
  out.add_small_file("popnames", names);
  if (!run.poolsize_line.empty()) out.add_small_file("poolsize", run.poolsize_line + "\n");
  const std::string summary = summary_text(run.tally, run.notes);
  out.add_small_file("log", "korvane-prep " + std::string(KORVANE_PREP_VERSION) + "\ncommand: " +
                                run.o.command_line + "\npopulations " + std::to_string(run.popnames.size()) + ": " +
                                few_names(run.popnames, 1000) + "\n" + summary);
  const std::vector<std::string> files = out.commit();
  std::string s = summary;
  s += "wrote";
  for (const std::string& f : files) s += " " + f;
  std::cerr << s << "\n";
}

// ---------------------------------------------------------------------------------------
// VCF/BCF through htslib: read in file order, or with -r through the index (.tbi/.csi)
// when there is one, else in file order keeping the records inside the regions
// ---------------------------------------------------------------------------------------

class VcfInput {
 public:
  explicit VcfInput(const Options& o) : path_(o.vcf) {
    hts_set_log_level(HTS_LOG_ERROR);  // files without contig lines are common
    fp_ = hts_open(path_.c_str(), "r");
    if (!fp_) fail("cannot open " + path_ + (std::filesystem::exists(path_) ? "" : ": no such file"));
    const htsFormat* f = hts_get_format(fp_);
    if (f->category != variant_data || (f->format != vcf && f->format != bcf))
      fail("cannot read " + path_ + ": not a VCF or BCF file");
    if (o.threads > 0 && hts_set_threads(fp_, o.threads) < 0) fail("cannot start " + std::to_string(o.threads) + " threads");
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
  ~VcfInput() {
    if (itr_) hts_itr_destroy(itr_);
    if (idx_) hts_idx_destroy(idx_);
    if (tbx_) tbx_destroy(tbx_);
    if (rec_) bcf_destroy(rec_);
    if (hdr_) bcf_hdr_destroy(hdr_);
    if (fp_) hts_close(fp_);
    std::free(line_.s);
  }
  VcfInput(const VcfInput&) = delete;
  VcfInput& operator=(const VcfInput&) = delete;

  bcf_hdr_t* header() const { return hdr_; }
  const std::vector<std::string>& samples() const { return samples_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& notes() const { return notes_; }

  bool has_format(const char* tag) const {
    const int id = bcf_hdr_id2int(hdr_, BCF_DT_ID, tag);
    return id >= 0 && bcf_hdr_idinfo_exists(hdr_, BCF_HL_FMT, id);
  }

  /// The next record inside the regions, alleles unpacked; nullptr at the end.
  bcf1_t* next() {
    for (;;) {
      const int r = indexed_ ? read_indexed() : bcf_read(fp_, hdr_, rec_);
      if (r == -1) return nullptr;
      if (r < -1)
        fail(path_ + ": unreadable record " + (last_.empty() ? std::string("after the header") : "after " + last_));
      if (rec_->pos < 0)
        fail(path_ + ": the record after " + (last_.empty() ? std::string("the header") : last_) +
             " has no valid position");
      if (!regions_.empty() && !in_regions(regions_, bcf_seqname_safe(hdr_, rec_), rec_->pos + 1)) continue;
      bcf_unpack(rec_, BCF_UN_STR);
      return rec_;
    }
  }
  void remember(std::string_view chrom, long long pos) { last_ = where(chrom, pos); }

 private:
  /// Regions sorted and merged per chromosome (in the order chromosomes are named), so
  /// that no record is read twice.
  void merge_regions() {
    std::vector<std::string> chroms;
    for (const Region& r : regions_)
      if (std::find(chroms.begin(), chroms.end(), r.chrom) == chroms.end()) chroms.push_back(r.chrom);
    std::vector<Region> merged;
    for (const std::string& c : chroms) {
      std::vector<Region> rs;
      for (const Region& r : regions_)
        if (r.chrom == c) rs.push_back(r);
      std::sort(rs.begin(), rs.end(), [](const Region& a, const Region& b) { return a.from < b.from; });
      for (const Region& r : rs) {
        if (!merged.empty() && merged.back().chrom == c &&
            (merged.back().to < 0 || r.from <= merged.back().to + 1)) {
          Region& m = merged.back();
          m.to = m.to < 0 || r.to < 0 ? -1 : std::max(m.to, r.to);
        } else {
          merged.push_back(r);
        }
      }
    }
    queries_ = merged;
  }

  /// The next record of the index queries: 0, or -1 after the last query.
  int read_indexed() {
    for (;;) {
      if (!itr_) {
        if (next_query_ >= queries_.size()) return -1;
        const Region& q = queries_[next_query_++];
        std::string reg = q.chrom + ":" + std::to_string(q.from) + "-" + (q.to < 0 ? std::string() : std::to_string(q.to));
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

  std::string path_;
  htsFile* fp_ = nullptr;
  bcf_hdr_t* hdr_ = nullptr;
  bcf1_t* rec_ = nullptr;
  std::vector<std::string> samples_;
  std::string last_;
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

/// A kept SNP's identity for the marker table.
Marker marker_of(bcf_hdr_t* h, bcf1_t* rec) {
  return {bcf_seqname_safe(h, rec), rec->pos + 1, rec->d.id, rec->d.allele[0], rec->d.allele[1]};
}

template <class T>
struct FreeBuf {
  T* p = nullptr;
  int n = 0;
  ~FreeBuf() { std::free(p); }
};

void need_format(const VcfInput& in, const char* tag, const char* command, const char* why) {
  if (!in.has_format(tag))
    fail(in.path() + " has no FORMAT " + tag + " in its header (" + command + " needs " + why + ")");
}

void check_sample_count(const VcfInput& in, bcf1_t* rec, int n, const char* tag) {
  if (n % bcf_hdr_nsamples(in.header()) != 0 || n == 0)
    fail(in.path() + " at " + where(bcf_seqname_safe(in.header(), rec), rec->pos + 1) + ": FORMAT " + tag +
         " has " + std::to_string(n) + " values for " + std::to_string(bcf_hdr_nsamples(in.header())) + " samples");
}

[[noreturn]] void bad_value(const VcfInput& in, bcf1_t* rec, int s, const char* tag, const std::string& what) {
  fail(in.path() + " at " + where(bcf_seqname_safe(in.header(), rec), rec->pos + 1) + ", sample " +
       in.samples()[static_cast<std::size_t>(s)] + ": " + tag + " " + what);
}

/// Reads records, skips non-SNPs and counts them; calls `site(rec)` for every biallelic
/// SNP inside the regions.
template <class F>
void for_each_snp(Run& run, VcfInput& in, F&& site) {
  Progress progress(run.o.quiet);
  OrderCheck order(run.o.chunk > 0, in.path());
  bcf_hdr_t* h = in.header();
  while (bcf1_t* rec = in.next()) {
    const char* chrom = bcf_seqname_safe(h, rec);
    const long long pos = rec->pos + 1;
    ++run.tally.records;
    order.see(chrom, pos);
    progress.tick(run.tally.records, chrom, pos);
    const SiteKind kind = classify_alleles(rec->n_allele, rec->d.allele);
    if (kind != SiteKind::kSnp) {
      run.tally.count(kind);
    } else {
      site(rec);
    }
    in.remember(chrom, pos);
  }
  progress.done();
  run.notes.insert(run.notes.end(), in.notes().begin(), in.notes().end());
}

void convert_counts(Run& run) {
  const Options& o = run.o;
  VcfInput in(o);
  need_format(in, "GT", "counts", "genotypes");
  const Populations pops = assign_populations(o.popmap, in.samples(), o.pops, in.path());
  run.popnames = pops.names;
  run.notes = pops.notes;
  Output out({o.out, "geno", "", o.chunk, o.core_every, o.core_random, o.seed});

  const std::size_t J = pops.names.size();
  const int nsmpl = bcf_hdr_nsamples(in.header());
  std::vector<long long> ref(J), alt(J), missing(J);
  FreeBuf<int32_t> gt;
  std::string line;
  for_each_snp(run, in, [&](bcf1_t* rec) {
    std::fill(ref.begin(), ref.end(), 0);
    std::fill(alt.begin(), alt.end(), 0);
    std::fill(missing.begin(), missing.end(), 0);
    const int n = bcf_get_genotypes(in.header(), rec, &gt.p, &gt.n);
    if (n == -3) {
      for (std::size_t j = 0; j < J; ++j) missing[j] = pops.size[j];  // no GT in this record
    } else {
      if (n < 0) fail(in.path() + " at " + where(bcf_seqname_safe(in.header(), rec), rec->pos + 1) + ": unreadable GT");
      check_sample_count(in, rec, n, "GT");
      const int ploidy = n / nsmpl;
      for (int s = 0; s < nsmpl; ++s) {
        const int p = pops.of_sample[static_cast<std::size_t>(s)];
        if (p < 0) continue;
        const int32_t* g = gt.p + static_cast<std::ptrdiff_t>(s) * ploidy;
        bool called = false;
        for (int k = 0; k < ploidy && g[k] != bcf_int32_vector_end; ++k) {
          if (bcf_gt_is_missing(g[k])) continue;
          const int a = bcf_gt_allele(g[k]);
          if (a == 0) ++ref[static_cast<std::size_t>(p)];
          else if (a == 1) ++alt[static_cast<std::size_t>(p)];
          else bad_value(in, rec, s, "GT", "names allele " + std::to_string(a) + " of a site with one ALT allele");
          called = true;
        }
        if (!called) ++missing[static_cast<std::size_t>(p)];
      }
    }
    long long rt = 0, at = 0;
    double miss = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
      rt += ref[j];
      at += alt[j];
      miss = std::max(miss, static_cast<double>(missing[j]) / pops.size[j]);
    }
    if (judge_site(rt, at, miss, o.min_maf, o.max_missing, run.tally)) return;
    line.clear();
    for (std::size_t j = 0; j < J; ++j) {
      if (j > 0) line += ' ';
      append_int(line, ref[j]);
      line += ' ';
      append_int(line, alt[j]);
    }
    out.add(marker_of(in.header(), rec), line);
    ++run.tally.kept;
  });
  finish(run, out);
}

// ---------------------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------------------

/// Pool sizes from "N" (every pool) or a file of whole numbers.
std::vector<long long> read_poolsizes(const std::string& arg, std::size_t npool) {
  std::vector<long long> sizes;
  char* end = nullptr;
  const long long n = std::strtoll(arg.c_str(), &end, 10);
  if (!std::filesystem::exists(arg) && !arg.empty() && *end == '\0') {
    if (n < 1) fail("pool size " + arg + " is below 1 (--poolsizes wants gene copies per pool)");
    sizes.assign(npool, n);
    return sizes;
  }
  std::ifstream f(arg);
  if (!f) fail("cannot open the pool-size file " + arg + " (--poolsizes wants a whole number or a file)");
  std::string tok;
  while (f >> tok) {
    errno = 0;
    const long long v = std::strtoll(tok.c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
      fail(arg + ": pool size " + std::to_string(sizes.size() + 1) + " is not a whole number: '" + tok + "'");
    if (v < 1) fail(arg + ": pool size " + std::to_string(sizes.size() + 1) + " is below 1: " + tok);
    if (v > 1000000000) fail(arg + ": pool size " + std::to_string(sizes.size() + 1) + " is too large: " + tok);
    sizes.push_back(v);
  }
  if (sizes.size() != npool)
    fail(arg + " holds " + std::to_string(sizes.size()) + " pool sizes for " + std::to_string(npool) + " pools");
  return sizes;
}

std::string poolsize_line(const std::vector<long long>& sizes) {
  std::string s;
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    if (j > 0) s += ' ';
    append_int(s, sizes[j]);
  }
  return s;
}

/// Drops and counts a site whose depth in some pool is out of bounds.
bool depth_out_of_range(const Options& o, const std::vector<long long>& ref, const std::vector<long long>& alt,
                        Tally& t) {
  for (std::size_t j = 0; j < ref.size(); ++j) {
    const long long d = ref[j] + alt[j];
    if (d < o.min_depth || (o.max_depth >= 0 && d > o.max_depth)) {
      ++t.depth;
      return true;
    }
  }
  return false;
}

/// Judges a pool site and writes it when kept.
void keep_pool_site(Run& run, Output& out, const Marker& m, const std::vector<long long>& ref,
                    const std::vector<long long>& alt, std::string& line) {
  if (depth_out_of_range(run.o, ref, alt, run.tally)) return;
  long long rt = 0, at = 0, missing = 0;
  for (std::size_t j = 0; j < ref.size(); ++j) {
    rt += ref[j];
    at += alt[j];
    missing += ref[j] + alt[j] == 0;
  }
  // A pool is one sample of its population: its share of missing is 0 or 1.
  if (judge_site(rt, at, missing > 0 ? 1.0 : 0.0, run.o.min_maf, run.o.max_missing, run.tally)) return;
  line.clear();
  for (std::size_t j = 0; j < ref.size(); ++j) {
    if (j > 0) line += ' ';
    append_int(line, ref[j]);
    line += ' ';
    append_int(line, alt[j]);
  }
  out.add(m, line);
  ++run.tally.kept;
}

void convert_pool_vcf(Run& run) {
  const Options& o = run.o;
  VcfInput in(o);
  need_format(in, "AD", "pool", "allelic depths");
  const std::size_t J = in.samples().size();
  if (J < 2) fail(in.path() + " has " + std::to_string(J) + " sample; korvane needs at least 2 pools");
  run.popnames = in.samples();
  run.poolsize_line = poolsize_line(read_poolsizes(o.poolsizes, J));
  Output out({o.out, "geno", "", o.chunk, o.core_every, o.core_random, o.seed});
  std::vector<long long> ref(J), alt(J);
  FreeBuf<int32_t> ad;
  std::string line;
  for_each_snp(run, in, [&](bcf1_t* rec) {
    const int n = bcf_get_format_int32(in.header(), rec, "AD", &ad.p, &ad.n);
    std::fill(ref.begin(), ref.end(), 0);
    std::fill(alt.begin(), alt.end(), 0);
    if (n != -3) {
      if (n < 0) fail(in.path() + " at " + where(bcf_seqname_safe(in.header(), rec), rec->pos + 1) + ": unreadable AD");
      check_sample_count(in, rec, n, "AD");
      const int per = n / static_cast<int>(J);
      for (std::size_t s = 0; s < J; ++s) {
        const int32_t* v = ad.p + static_cast<std::ptrdiff_t>(s) * per;
        for (int k = 0; k < 2 && k < per; ++k) {
          if (v[k] == bcf_int32_missing || v[k] == bcf_int32_vector_end) continue;
          if (v[k] < 0) bad_value(in, rec, static_cast<int>(s), "AD", "is negative");
          (k == 0 ? ref : alt)[s] = v[k];
        }
      }
    }
    keep_pool_site(run, out, marker_of(in.header(), rec), ref, alt, line);
  });
  finish(run, out);
}

// sync: chromosome, position, reference base, then A:T:C:G:N:del per pool.
struct SyncLine {
  std::string_view chrom;
  long long pos = 0;
  char ref = 'N';
  std::vector<std::array<long long, 4>> counts;  // A, T, C, G per pool
};

/// Splits a sync line; returns an empty text or what is wrong with it.
std::string parse_sync(std::string_view s, SyncLine& out) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == '\t' || s[i] == ' ')) ++i;
    const std::size_t b = i;
    while (i < s.size() && s[i] != '\t' && s[i] != ' ') ++i;
    if (i > b) f.push_back(s.substr(b, i - b));
  }
  if (f.size() < 4) return "expected chromosome, position, reference base and at least one pool, found " +
                           std::to_string(f.size()) + " field(s)";
  out.chrom = f[0];
  {
    long long p = 0;
    for (char c : f[1]) {
      if (c < '0' || c > '9' || p > (1LL << 50)) return "position '" + std::string(f[1]) + "' is not a whole number";
      p = p * 10 + (c - '0');
    }
    if (p < 1) return "position '" + std::string(f[1]) + "' is not a position (1-based)";
    out.pos = p;
  }
  if (f[2].size() != 1) return "reference base '" + std::string(f[2]) + "' is not one character";
  out.ref = static_cast<char>(std::toupper(static_cast<unsigned char>(f[2][0])));
  out.counts.resize(f.size() - 3);
  for (std::size_t k = 3; k < f.size(); ++k) {
    std::array<long long, 6> v{};
    std::size_t n = 0;
    long long x = 0;
    bool digit = false;
    for (char c : f[k]) {
      if (c >= '0' && c <= '9') {
        if (x > (1LL << 40)) return "pool " + std::to_string(k - 2) + ": count too large in '" + std::string(f[k]) + "'";
        x = x * 10 + (c - '0');
        digit = true;
      } else if (c == ':' && digit && n < 5) {
        v[n++] = x;
        x = 0;
        digit = false;
      } else {
        return "pool " + std::to_string(k - 2) + ": '" + std::string(f[k]) + "' is not six counts A:T:C:G:N:del";
      }
    }
    if (!digit || n != 5) return "pool " + std::to_string(k - 2) + ": '" + std::string(f[k]) + "' is not six counts A:T:C:G:N:del";
    v[n] = x;
    out.counts[k - 3] = {v[0], v[1], v[2], v[3]};
  }
  return {};
}

void convert_sync(Run& run) {
  const Options& o = run.o;
  htsFile* fp = hts_open(o.sync.c_str(), "r");
  if (!fp) fail("cannot open " + o.sync + (std::filesystem::exists(o.sync) ? "" : ": no such file"));
  std::unique_ptr<htsFile, int (*)(htsFile*)> guard(fp, hts_close);
  if (o.threads > 0) hts_set_threads(fp, o.threads);
  const std::vector<Region> regions = o.regions.empty() ? std::vector<Region>{} : parse_regions(o.regions);

  kstring_t ks{0, 0, nullptr};
  std::unique_ptr<char, void (*)(void*)> ks_guard(nullptr, std::free);
  Progress progress(o.quiet);
  OrderCheck order(o.chunk > 0, o.sync);
  std::unique_ptr<Output> out;
  std::size_t J = 0;
  std::vector<long long> ref, alt;
  SyncLine site;
  std::string line, alt_base(1, 'N');
  long long ln = 0;
  static constexpr char kBases[4] = {'A', 'T', 'C', 'G'};
  int r;
  while ((r = hts_getline(fp, '\n', &ks)) >= 0) {
    ks_guard.release();
    ks_guard.reset(ks.s);
    ++ln;
    std::string_view text(ks.s, ks.l);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string err = parse_sync(text, site);
    if (!err.empty()) fail(o.sync + " line " + std::to_string(ln) + ": " + err);
    if (!out) {
      J = site.counts.size();
      if (J < 2) fail(o.sync + " line " + std::to_string(ln) + ": one pool; korvane needs at least 2");
      if (!o.names.empty() && o.names.size() != J)
        fail("--names gives " + std::to_string(o.names.size()) + " names for the " + std::to_string(J) + " pools of " + o.sync);
      for (std::size_t j = 0; j < J; ++j) run.popnames.push_back(o.names.empty() ? "pool" + std::to_string(j + 1) : o.names[j]);
      run.poolsize_line = poolsize_line(read_poolsizes(o.poolsizes, J));
      out = std::make_unique<Output>(OutputPlan{o.out, "geno", "", o.chunk, o.core_every, o.core_random, o.seed});
      ref.assign(J, 0);
      alt.assign(J, 0);
    } else if (site.counts.size() != J) {
      fail(o.sync + " line " + std::to_string(ln) + ": " + std::to_string(site.counts.size()) + " pools where line 1 has " +
           std::to_string(J) + " (" + where(site.chrom, site.pos) + ")");
    }
    ++run.tally.records;
    order.see(site.chrom, site.pos);
    progress.tick(run.tally.records, site.chrom, site.pos);
    if (!regions.empty() && !in_regions(regions, site.chrom, site.pos)) {
      --run.tally.records;
      continue;
    }
    const int rb = static_cast<int>(std::find(kBases, kBases + 4, site.ref) - kBases);
    if (rb == 4) {
      ++run.tally.ref_not_acgt;
      continue;
    }
    std::array<long long, 4> total{};
    for (const auto& c : site.counts)
      for (int b = 0; b < 4; ++b) total[b] += c[b];
    int ab = -1;
    for (int b = 0; b < 4; ++b)
      if (b != rb && (ab < 0 || total[b] > total[ab])) ab = b;
    for (std::size_t j = 0; j < J; ++j) {
      ref[j] = site.counts[j][rb];
      alt[j] = site.counts[j][ab];
    }
    alt_base[0] = kBases[ab];
    const std::string ref_base(1, site.ref);
    keep_pool_site(run, *out, Marker{site.chrom, site.pos, ".", ref_base, alt_base}, ref, alt, line);
  }
  progress.done();
  if (r < -1) fail("cannot read " + o.sync + " after line " + std::to_string(ln));
  if (!out) fail(o.sync + " holds no sites");
  finish(run, *out);
}

// ---------------------------------------------------------------------------------------
// Genotype likelihoods
// ---------------------------------------------------------------------------------------

void convert_likelihoods(Run& run) {
  const Options& o = run.o;
  VcfInput in(o);
  const bool pl = in.has_format("PL");
  if (!pl && !in.has_format("GL"))
    fail(in.path() + " has neither FORMAT PL nor GL in its header (likelihoods needs genotype likelihoods)");
  const Populations pops = assign_populations(o.popmap, in.samples(), o.pops, in.path());
  run.popnames = pops.names;
  run.notes = pops.notes;

  // Individuals grouped by population, each group in file order.
  std::vector<int> order;
  std::string header;
  for (std::size_t j = 0; j < pops.names.size(); ++j)
    for (std::size_t s = 0; s < pops.of_sample.size(); ++s)
      if (pops.of_sample[s] == static_cast<int>(j)) {
        order.push_back(static_cast<int>(s));
        if (!header.empty()) header += ' ';
        append_int(header, static_cast<long long>(j) + 1);
      }
  header += '\n';
  if (header.size() > kMaxLineLength) fail("too many individuals for one line of korvane's likelihood file");
  Output out({o.out, "genolike", header, o.chunk, o.core_every, o.core_random, o.seed});

  const std::size_t J = pops.names.size();
  const int nsmpl = bcf_hdr_nsamples(in.header());
  FreeBuf<int32_t> pli;
  FreeBuf<float> gl;
  std::vector<std::array<int, 3>> q(static_cast<std::size_t>(nsmpl));
  std::vector<char> miss(static_cast<std::size_t>(nsmpl));
  std::vector<long long> missing(J);
  std::string line;
  const char* tag = pl ? "PL" : "GL";
  for_each_snp(run, in, [&](bcf1_t* rec) {
    const int n = pl ? bcf_get_format_int32(in.header(), rec, "PL", &pli.p, &pli.n)
                     : bcf_get_format_float(in.header(), rec, "GL", &gl.p, &gl.n);
    std::fill(missing.begin(), missing.end(), 0);
    long long rt = 0, at = 0;
    if (n == -3) {
      std::fill(miss.begin(), miss.end(), 1);
    } else {
      if (n < 0) fail(in.path() + " at " + where(bcf_seqname_safe(in.header(), rec), rec->pos + 1) + ": unreadable " + tag);
      check_sample_count(in, rec, n, tag);
      const int per = n / nsmpl;
      for (int s : order) {
        const auto su = static_cast<std::size_t>(s);
        // Values of this sample: how many before the vector end, and whether one is missing.
        int count = 0;
        bool absent = false;
        double v[3] = {0, 0, 0};
        for (int g = 0; g < per; ++g) {
          if (pl) {
            const int32_t x = pli.p[static_cast<std::ptrdiff_t>(s) * per + g];
            if (x == bcf_int32_vector_end) break;
            if (x == bcf_int32_missing) absent = true;
            else if (g < 3) v[g] = x;
          } else {
            const float x = gl.p[static_cast<std::ptrdiff_t>(s) * per + g];
            if (bcf_float_is_vector_end(x)) break;
            if (bcf_float_is_missing(x)) absent = true;
            else if (std::isnan(x) || x > 0) bad_value(in, rec, s, "GL", "is not a log10 likelihood (at most 0)");
            else if (g < 3) v[g] = -10.0 * std::max(static_cast<double>(x), -1e7);
          }
          ++count;
        }
        if (absent || count == 0) {
          miss[su] = 1;
          ++missing[static_cast<std::size_t>(pops.of_sample[su])];
          continue;
        }
        if (count != 3) {
          ++run.tally.non_diploid;
          return;
        }
        miss[su] = 0;
        const double lo = std::min({v[0], v[1], v[2]});
        int best = 0;
        for (int g = 0; g < 3; ++g) {
          q[su][g] = static_cast<int>(std::min(99999.0, std::round(v[g] - lo)));
          if (v[g] < v[best]) best = g;
        }
        rt += 2 - best;
        at += best;
      }
    }
    double share = 0.0;
    for (std::size_t j = 0; j < J; ++j) share = std::max(share, static_cast<double>(missing[j]) / pops.size[j]);
    if (n == -3) share = 1.0;
    if (judge_site(rt, at, share, o.min_maf, o.max_missing, run.tally)) return;
    line.clear();
    for (int s : order) {
      if (!line.empty()) line += ' ';
      const auto su = static_cast<std::size_t>(s);
      if (miss[su]) {
        line += "0,0,0";
        continue;
      }
      append_int(line, q[su][0]);
      line += ',';
      append_int(line, q[su][1]);
      line += ',';
      append_int(line, q[su][2]);
    }
    out.add(marker_of(in.header(), rec), line);
    ++run.tally.kept;
  });
  finish(run, out);
}

}  // namespace

int run_prep(int argc, char** argv) {
  try {
    const Options o = parse_options(argc, argv);
    if (o.help) {
      std::cout << help_text(o.command);
      return 0;
    }
    Run run{o, {}, {}, {}, {}};
    switch (o.command) {
      case Command::kCounts: convert_counts(run); break;
      case Command::kPool:
        if (o.sync.empty()) convert_pool_vcf(run);
        else convert_sync(run);
        break;
      case Command::kLikelihoods: convert_likelihoods(run); break;
      case Command::kNone: break;
    }
  } catch (const Stop& s) {
    std::ostream& os = s.to_stderr ? std::cerr : std::cout;
    for (const auto& line : s.lines) os << line << '\n';
    return s.status;
  } catch (const std::bad_alloc&) {
    std::cerr << "korvane-prep: error: out of memory\n";
    return 1;
  }
  return 0;
}

}  // namespace korvane::prep
