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
#include <csignal>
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

#include "base/limits.hpp"
#include "base/stop.hpp"
#include "prep/options.hpp"
#include "prep/output.hpp"
#include "prep/records.hpp"
#include "prep/sites.hpp"
#include "prep/vcf_input.hpp"

namespace korvane::prep {

namespace {

/// A progress line on a terminal: records read and the position reached, about once a
/// second; nothing when standard error is not a terminal.
class Progress {
 public:
  explicit Progress(bool quiet) : on_(!quiet && isatty(STDERR_FILENO) == 1) {}
  void tick(long long records, std::string_view chrom, long long pos) {
    // The clock is read at every 65536th record only, which keeps the cost per record to one test.
    // last_ starts at construction, so a run of under a second shows nothing.
    if (!on_ || (records & 0xffff) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    // The carriage return rewrites the same line, and the trailing blanks cover the end of a
    // slightly longer one before it.
    std::fprintf(stderr, "\rkorvane-prep: %lld records read, at %s   ", records, where(chrom, pos).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void done() {
    // Blanks out the progress line so that the summary starts on an empty one; without a line
    // shown, nothing is printed.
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
  // Must be given records in file order. Equal positions pass. For chr1:100, chr2:5, chr1:200 the
  // third record fails, because chr1 entered done_ when chr2 began.
  void see(std::string_view chrom, long long pos) {
    if (!on_) return;
    if (chrom != chrom_) {
      // chrom_ is empty only until the first record, when there is no finished chromosome to note.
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

/// Records that repeat the site of the record before them (same chromosome, position,
/// REF and ALT): kept as they are, counted and reported.
class Repeats {
 public:
  void see(const SiteResult& r) {
    // The remembered site stays as it is on a repeat, so three equal records in a row count as 2
    // repeats. Only neighbours are compared: the same site coming back after another one is not
    // noticed. pos_ starts at -1, which no 1-based position equals.
    if (r.pos == pos_ && r.chrom == chrom_ && r.ref == ref_ && r.alt == alt_) {
      // The first five places are kept for the message; with 7 repeats the note names five and
      // adds "and 2 more".
      if (count_++ < 5) first_.push_back(where(r.chrom, r.pos));
      return;
    }
    chrom_ = r.chrom;
    pos_ = r.pos;
    ref_ = r.ref;
    alt_ = r.alt;
  }
  void report(std::vector<std::string>& notes) const {
    if (count_ == 0) return;
    notes.push_back(std::to_string(count_) + " record(s) repeat the site of the record before them (same chromosome, "
                    "position, REF and ALT), kept as they are: " + few_names(first_) +
                    (count_ > 5 ? " and " + std::to_string(count_ - 5) + " more" : ""));
  }

 private:
  std::string chrom_, ref_, alt_;
  long long pos_ = -1;
  long long count_ = 0;
  std::vector<std::string> first_;
};

// What one conversion gathers and finish() reports. The options are held by reference and must
// outlive it. run_prep fills it by position, so a new or moved member must be matched there.
struct Run {
  const Options& o;
  Tally tally;
  std::vector<std::string> notes;
  std::vector<std::string> popnames;
  std::string poolsize_line;
  Repeats repeats;
};

/// Writes the small files and the log, renames everything and prints the summary.
void finish(Run& run, Output& out) {
  // The repeats and the core note must be in run.notes before summary_text is called, since the
  // summary is built from them.
  run.repeats.report(run.notes);
  if (run.o.core_random > run.tally.kept && run.tally.kept > 0)
    run.notes.push_back("--core-random " + std::to_string(run.o.core_random) + " asks for more markers than the " +
                        std::to_string(run.tally.kept) + " kept: the core holds all of them");
  // Fails before commit(), so a run without markers leaves no output files; the message carries
  // the summary, which shows what the filters dropped.
  if (run.tally.kept == 0)
    fail("no marker is left after filtering " + (run.o.vcf.empty() ? run.o.sync : run.o.vcf) + "\n" +
         summary_text(run.tally, run.notes));
  std::string names;
  for (const std::string& n : run.popnames) names += n + "\n";
  out.add_small_file("popnames", names);
  // Only the pool conversions set this line, so the other commands write no poolsize file.
  if (!run.poolsize_line.empty()) out.add_small_file("poolsize", run.poolsize_line + "\n");
  const std::string summary = summary_text(run.tally, run.notes);
  out.add_small_file("log", "korvane-prep " + std::string(KORVANE_PREP_VERSION) + "\ncommand: " +
                                run.o.command_line + "\npopulations " + std::to_string(run.popnames.size()) + ": " +
                                few_names(run.popnames, 1000) + "\n" + summary);
  // The log is added before this call so that it is renamed with the rest. The list of files
  // written is known only afterwards and so goes to standard error alone.
  const std::vector<std::string> files = out.commit();
  std::string s = summary;
  s += "wrote";
  for (const std::string& f : files) s += " " + f;
  std::cerr << s << "\n";
}

// A buffer that the bcf_get_* functions of htslib allocate and enlarge, with n its size in
// elements. It is kept between records so that memory is reused. It must not be copied, since both
// copies would free the same memory.
template <class T>
struct FreeBuf {
  T* p = nullptr;
  int n = 0;
  ~FreeBuf() { std::free(p); }
};

// Looks at the header alone and is called before any output file is opened. A single record may
// still lack the tag; the kernels handle that case themselves.
void need_format(const VcfInput& in, const char* tag, const char* command, const char* why) {
  if (!in.has_format(tag))
    fail(in.path() + " has no FORMAT " + tag + " in its header (" + command + " needs " + why + ")");
}

/// Messages about one record's FORMAT values, naming the file, the record and the sample.
class RecordFaults {
 public:
  // Keeps references, so the path and the sample names must outlive it; in the convert functions
  // both belong to the VcfInput declared earlier.
  RecordFaults(const std::string& path, const std::vector<std::string>& samples) : path_(path), samples_(samples) {}
  // Callers deal with -3 (tag absent from the record) first, so a negative n here means that the
  // values could not be read.
  void check_count(const bcf_hdr_t* h, bcf1_t* rec, int n, const char* tag) const {
    if (n < 0) fail(path_ + " at " + where(bcf_seqname_safe(h, rec), rec->pos + 1) + ": unreadable " + tag);
    // htslib pads every sample to the same number of values, and the kernels find sample s at s *
    // (n / samples). That holds only for an exact multiple: 7 values for 3 samples end the run.
    if (n == 0 || n % static_cast<int>(samples_.size()) != 0)
      fail(path_ + " at " + where(bcf_seqname_safe(h, rec), rec->pos + 1) + ": FORMAT " + tag + " has " +
           std::to_string(n) + " values for " + std::to_string(samples_.size()) + " samples");
  }
  [[noreturn]] void bad_value(const bcf_hdr_t* h, bcf1_t* rec, int s, const char* tag, const std::string& what) const {
    fail(path_ + " at " + where(bcf_seqname_safe(h, rec), rec->pos + 1) + ", sample " +
         samples_[static_cast<std::size_t>(s)] + ": " + tag + " " + what);
  }

 private:
  const std::string& path_;
  const std::vector<std::string>& samples_;
};

/// Counts per population as a data line: "ref alt" for each, blank-separated.
void pairs_line(std::string& line, const std::vector<long long>& ref, const std::vector<long long>& alt) {
  // For example, ref {3, 5} and alt {7, 0} give "3 7 5 0".
  line.clear();
  for (std::size_t j = 0; j < ref.size(); ++j) {
    if (j > 0) line += ' ';
    append_int(line, ref[j]);
    line += ' ';
    append_int(line, alt[j]);
  }
}

/// Writes a site that passes the filters, or counts why it is dropped.
void keep_or_count(Run& run, Output& out, const SiteResult& r) {
  using Fate = SiteResult::Fate;
  // describe() returns before it sets REF and ALT of a record that is no SNP, so r would still
  // hold the alleles of an earlier record and compare wrongly.
  if (r.fate != Fate::kNotSnp) run.repeats.see(r);
  switch (r.fate) {
    case Fate::kNotSnp: run.tally.count(r.kind); break;
    case Fate::kNonDiploid: ++run.tally.non_diploid; break;
    case Fate::kDepth: ++run.tally.depth; break;
    default:
      // A true result means that the site is dropped; the tally is passed along for the reason to
      // be counted.
      if (!judge_site(r.ref_total, r.alt_total, r.missing_share, run.o.min_maf, run.o.max_missing, run.tally)) {
        // Marker holds views into r, which stay valid for the length of the call.
        out.add(Marker{r.chrom, r.pos, r.id, r.ref, r.alt}, r.line);
        ++run.tally.kept;
      }
  }
}

/// Reads every record of the VCF, counts what is dropped and writes what is kept.
void convert_records(Run& run, VcfInput& in, Output& out, const KernelFactory& make) {
  Progress progress(run.o.quiet);
  OrderCheck order(run.o.chunk > 0, in.path());
  using Fate = SiteResult::Fate;
  // Both ways of for_each_record call this on the main thread and in file order, so the tally, the
  // order check and the output need no lock.
  for_each_record(in, run.o.threads, make, [&](SiteResult& r) {
    switch (r.fate) {
      // Records outside the regions leave before anything is counted, so the summary speaks of the
      // chosen regions only.
      case Fate::kOutside: return;
      case Fate::kUnreadable: fail(in.path() + ": unreadable record " + in.after());
      case Fate::kMalformed: in.malformed(r.chrom, r.problem);
      case Fate::kNoPosition: fail(in.path() + ": the record " + in.after() + " has no valid position");
      default: break;
    }
    ++run.tally.records;
    // Comes before the filters, so records that are later dropped must be in order too.
    order.see(r.chrom, r.pos);
    progress.tick(run.tally.records, r.chrom, r.pos);
    // The error that a kernel met, perhaps on a worker thread, is raised here. All earlier records
    // have been handled by then, so the run stops at the same record for any number of threads.
    if (r.stop) throw *r.stop;
    keep_or_count(run, out, r);
    // Done last, so that a message built with in.after() refers to a record that was fully
    // handled.
    in.remember(r.chrom, r.pos);
  });
  progress.done();
  run.notes.insert(run.notes.end(), in.notes().begin(), in.notes().end());
}

/// Allele copies per population from GT: any ploidy, every called allele counts once.
class CountsKernel : public SiteKernel {
 public:
  // tally_ has four cells for each population and four more for samples outside all populations;
  // the fourth cell of each group stays 0. J_ is declared before the vectors that are sized by it.
  CountsKernel(const Populations& pops, const RecordFaults& faults)
      : pops_(pops), faults_(faults), J_(pops.names.size()), ref_(J_), alt_(J_), tally_(4 * (J_ + 1)) {}

  void site(const bcf_hdr_t* h, bcf1_t* rec, std::string_view /*text*/, SiteResult& r) override {
    std::fill(tally_.begin(), tally_.end(), 0);
    const int nsmpl = static_cast<int>(pops_.of_sample.size());
    const int n = bcf_get_genotypes(h, rec, &gt_.p, &gt_.n);
    if (n == -3) {
      // Every sample counts as missing: the allele counts stay 0 and the share becomes size / size
      // = 1.
      for (std::size_t j = 0; j < J_; ++j) tally_[4 * j + 2] = pops_.size[j];  // no GT in this record
    } else {
      faults_.check_count(h, rec, n, "GT");
      // The largest ploidy in the record; samples with fewer alleles are padded with vector-end
      // values, where the inner loop stops.
      const int ploidy = n / nsmpl;
      // Tallies per population: [0] REF copies, [1] ALT copies, [2] missing samples; slot
      // J takes the samples left out. Genotypes are random, so the loop avoids branches
      // on them, and counts a run of samples of one population in registers (samples of
      // a population usually come together).
      int bad = 0;
      // Starts on the extra slot with zero counters, so the first change of slot adds zeros and
      // needs no special case.
      std::size_t cur = J_;
      long long r0 = 0, a1 = 0, m = 0;
      for (int s = 0; s < nsmpl; ++s) {
        const int p = pops_.of_sample[static_cast<std::size_t>(s)];
        const std::size_t slot = p < 0 ? J_ : static_cast<std::size_t>(p);
        // The running counters belong to cur and are stored when the slot changes. For samples of
        // populations 0, 0, 1 the third one stores the sums of the first two in slot 0 and starts
        // afresh.
        if (slot != cur) {
          tally_[4 * cur] += r0;
          tally_[4 * cur + 1] += a1;
          tally_[4 * cur + 2] += m;
          r0 = a1 = m = 0;
          cur = slot;
        }
        const int32_t* g = gt_.p + static_cast<std::ptrdiff_t>(s) * ploidy;
        int called = 0;
        for (int k = 0; k < ploidy && g[k] != bcf_int32_vector_end; ++k) {
          // BCF stores an allele as (index + 1) * 2 plus a phase bit. 0/1 is 2 and 4, giving 0 and
          // 1; a phased 1 is 5, which also gives 1; a missing allele is 0 and gives -1.
          const int a = (g[k] >> 1) - 1;  // -1: missing allele
          // One called allele is enough: 0/. adds one REF copy and the sample is not missing.
          called |= a >= 0;
          // An allele index above 1 matters only in samples that belong to a population; those
          // left out may carry anything.
          bad |= (a > 1) & (p >= 0);
          r0 += a == 0;
          a1 += a == 1;
        }
        m += !called;
      }
      // The last run of samples has no change of slot after it, so it is stored here.
      tally_[4 * cur] += r0;
      tally_[4 * cur + 1] += a1;
      tally_[4 * cur + 2] += m;
      // The loop only notes that something is wrong; the sample is searched for afterwards, when
      // speed no longer matters.
      if (bad) name_bad_allele(h, rec, ploidy);
    }
    r.ref_total = r.alt_total = 0;
    r.missing_share = 0.0;
    // Stops before slot J_, so samples left out add nothing to the line, the totals or the missing
    // share.
    for (std::size_t j = 0; j < J_; ++j) {
      ref_[j] = tally_[4 * j];
      alt_[j] = tally_[4 * j + 1];
      r.ref_total += ref_[j];
      r.alt_total += alt_[j];
      // The worst population decides: 2 missing of 10 and 3 of 5 give 0.6.
      r.missing_share = std::max(r.missing_share, static_cast<double>(tally_[4 * j + 2]) / pops_.size[j]);
    }
    pairs_line(r.line, ref_, alt_);
  }

 private:
  // Finds the first sample behind the bad flag. Its condition must stay the same as the one in
  // site(); otherwise the search could come up empty and end in the general message below.
  [[noreturn]] void name_bad_allele(const bcf_hdr_t* h, bcf1_t* rec, int ploidy) const {
    for (std::size_t s = 0; s < pops_.of_sample.size(); ++s)
      for (int k = 0; k < ploidy; ++k) {
        const int32_t v = gt_.p[static_cast<std::ptrdiff_t>(s) * ploidy + k];
        if (v != bcf_int32_vector_end && bcf_gt_allele(v) > 1 && pops_.of_sample[s] >= 0)
          faults_.bad_value(h, rec, static_cast<int>(s), "GT",
                            "names allele " + std::to_string(bcf_gt_allele(v)) + " of a site with one ALT allele");
      }
    fail("unexpected allele index");  // not reached
  }

  const Populations& pops_;
  const RecordFaults& faults_;
  std::size_t J_;
  std::vector<long long> ref_, alt_, tally_;
  FreeBuf<int32_t> gt_;
};

// The tag and the population map are checked before Output creates its temporary files. The
// kernels keep references to pops and faults, so both must live until convert_records returns.
void convert_counts(Run& run) {
  const Options& o = run.o;
  VcfInput in(o);
  need_format(in, "GT", "counts", "genotypes");
  const Populations pops = assign_populations(o.popmap, in.samples(), o.pops, in.path());
  run.popnames = pops.names;
  // Assigned before the conversion, because convert_records appends the notes of the reader to
  // this list.
  run.notes = pops.notes;
  Output out({o.out, "geno", "", o.chunk, o.core_every, o.core_random, o.seed});
  const RecordFaults faults(in.path(), in.samples());
  convert_records(run, in, out, [&] { return std::make_unique<CountsKernel>(pops, faults); });
  finish(run, out);
}

// ---------------------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------------------

/// Pool sizes from "N" (every pool) or a file of whole numbers.
std::vector<long long> read_poolsizes(const std::string& arg, std::size_t npool) {
  std::vector<long long> sizes;
  const std::string too_large = " is too large: korvane takes pool sizes up to " + std::to_string(base::kMaxPoolSize);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(arg.c_str(), &end, 10);
  // An existing file wins over a number: if a file called 20 is present, "20" is read as that
  // file. Otherwise a text that is a number throughout gives every pool the same size.
  if (!std::filesystem::exists(arg) && !arg.empty() && *end == '\0') {
    if (n < 1) fail("pool size " + arg + " is below 1 (--poolsizes wants gene copies per pool)");
    if (errno == ERANGE || n > base::kMaxPoolSize) fail("pool size " + arg + too_large);
    sizes.assign(npool, n);
    return sizes;
  }
  std::ifstream f(arg);
  if (!f) fail("cannot open the pool-size file " + arg + " (--poolsizes wants a whole number or a file)");
  std::string tok;
  // Sizes are separated by any white space, so one per line and all on one line read alike.
  while (f >> tok) {
    errno = 0;
    const long long v = std::strtoll(tok.c_str(), &end, 10);
    // A number too large for 64 bits sets errno and is reported here as no whole number; one that
    // fits but exceeds the limit gets its own message below.
    if (*end != '\0' || errno != 0)
      fail(arg + ": pool size " + std::to_string(sizes.size() + 1) + " is not a whole number: '" + tok + "'");
    if (v < 1) fail(arg + ": pool size " + std::to_string(sizes.size() + 1) + " is below 1: " + tok);
    if (v > base::kMaxPoolSize) fail(arg + ": pool size " + std::to_string(sizes.size() + 1) + " (" + tok + ")" + too_large);
    sizes.push_back(v);
  }
  // The file must hold one size for each pool; a single size in a file is not spread over all
  // pools.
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

/// True when the depth of some pool is out of the bounds of the options.
bool depth_out_of_range(const Options& o, const std::vector<long long>& ref, const std::vector<long long>& alt) {
  for (std::size_t j = 0; j < ref.size(); ++j) {
    const long long d = ref[j] + alt[j];
    // One pool out of bounds is enough to drop the site for all pools. A negative max_depth means
    // no upper bound, and both bounds themselves are allowed.
    if (d < o.min_depth || (o.max_depth >= 0 && d > o.max_depth)) return true;
  }
  return false;
}

/// The largest count korvane reads (a population's two counts sum to at most this).
constexpr long long kMaxCount = 2147483647;

/// Totals and data line of a pool site (each pool is one sample of its population: its
/// share of missing is 0 or 1). Returns the first pool whose depth (REF + ALT) is beyond
/// what korvane reads, or -1.
int pool_result(const Options& o, const std::vector<long long>& ref, const std::vector<long long>& alt,
                SiteResult& r) {
  // Comes before the depth filter, so a sum too large for korvane ends the run even when
  // --max-depth would have dropped the site. The sum is taken in 64 bits: 2147483647 + 1 is seen
  // as too large and does not wrap.
  for (std::size_t j = 0; j < ref.size(); ++j)
    if (ref[j] + alt[j] > kMaxCount) return static_cast<int>(j);
  if (depth_out_of_range(o, ref, alt)) {
    r.fate = SiteResult::Fate::kDepth;
    return -1;
  }
  r.ref_total = r.alt_total = 0;
  bool missing = false;
  for (std::size_t j = 0; j < ref.size(); ++j) {
    r.ref_total += ref[j];
    r.alt_total += alt[j];
    // A pool without REF or ALT reads counts as missing, and one such pool sets the share of the
    // site to 1.
    missing = missing || ref[j] + alt[j] == 0;
  }
  r.missing_share = missing ? 1.0 : 0.0;
  pairs_line(r.line, ref, alt);
  return -1;
}

/// The message for a FORMAT value htslib read as missing although the file gives one: a
/// number it cannot hold.
std::string beyond_32_bits(std::string_view field) {
  return "'" + std::string(field) + "' holds a number beyond 2147483647 (the largest 32-bit value)";
}

/// REF and ALT read depths of every pool from AD.
class PoolKernel : public SiteKernel {
 public:
  PoolKernel(const Options& o, std::size_t npool, const RecordFaults& faults)
      : o_(o), faults_(faults), ref_(npool), alt_(npool) {}

  void site(const bcf_hdr_t* h, bcf1_t* rec, std::string_view text, SiteResult& r) override {
    const int n = bcf_get_format_int32(h, rec, "AD", &ad_.p, &ad_.n);
    // The vectors still hold the previous record. Zeros also serve as the result for a record
    // without AD and for pools whose value is missing.
    std::fill(ref_.begin(), ref_.end(), 0);
    std::fill(alt_.begin(), alt_.end(), 0);
    if (n != -3) {
      faults_.check_count(h, rec, n, "AD");
      const int per = n / static_cast<int>(ref_.size());
      text_.reset(text);
      for (std::size_t s = 0; s < ref_.size(); ++s) {
        const int si = static_cast<int>(s);
        const int32_t* v = ad_.p + static_cast<std::ptrdiff_t>(s) * per;
        int count = 0;
        bool absent = false;
        // Counts the values this pool really has, up to the padding, and notes whether one of them
        // is missing.
        for (; count < per && v[count] != bcf_int32_vector_end; ++count) absent |= v[count] == bcf_int32_missing;
        // htslib turns a number too large for it into a missing value. For a text VCF the field as
        // written tells the two apart, so that a huge depth is reported and not taken for 0; for
        // BCF there is no text to consult.
        if (absent && !text.empty()) {
          const std::string_view f = text_.value(si, "AD");
          for (int k = 0; k < count; ++k)
            if (v[k] == bcf_int32_missing && !written_missing(f, k)) faults_.bad_value(h, rec, si, "AD", beyond_32_bits(f));
        }
        // A lone "." leaves both depths at 0, so the pool counts as missing.
        if (count == 0 || (count == 1 && absent)) continue;  // "."
        // Tested after the lone "." so that a missing pool is not an error. "12,3,0" has 3 values
        // and ends the run.
        if (count != 2)
          faults_.bad_value(h, rec, si, "AD", "has " + std::to_string(count) + (count == 1 ? " value" : " values") +
                                                  "; a site with one ALT allele has 2 (REF and ALT read depths)");
        for (int k = 0; k < 2; ++k) {
          // One missing depth counts as 0: "7,." gives 7 REF reads and 0 ALT reads.
          if (v[k] == bcf_int32_missing) continue;
          if (v[k] < 0) faults_.bad_value(h, rec, si, "AD", "is negative");
          (k == 0 ? ref_ : alt_)[s] = v[k];
        }
      }
    }
    // Every sample is a pool, so the pool index returned is also the index of the sample named in
    // the message.
    if (const int j = pool_result(o_, ref_, alt_, r); j >= 0)
      faults_.bad_value(h, rec, j, "AD", "depths sum to " + std::to_string(ref_[static_cast<std::size_t>(j)] + alt_[static_cast<std::size_t>(j)]) +
                                             ", beyond 2147483647 (the largest count korvane reads)");
  }

 private:
  const Options& o_;
  const RecordFaults& faults_;
  std::vector<long long> ref_, alt_;
  FreeBuf<int32_t> ad_;
  FormatText text_;
};

void convert_pool_vcf(Run& run) {
  const Options& o = run.o;
  VcfInput in(o);
  need_format(in, "AD", "pool", "allelic depths");
  // Each sample is a pool of its own: the sample names become the population names, and their
  // order is that of the pool sizes and of the columns. All checks come before Output opens its
  // files.
  const std::size_t J = in.samples().size();
  if (J < 2) fail(in.path() + " has " + std::to_string(J) + " sample; korvane needs at least 2 pools");
  run.popnames = in.samples();
  run.poolsize_line = poolsize_line(read_poolsizes(o.poolsizes, J));
  Output out({o.out, "geno", "", o.chunk, o.core_every, o.core_random, o.seed});
  const RecordFaults faults(in.path(), in.samples());
  convert_records(run, in, out, [&] { return std::make_unique<PoolKernel>(o, J, faults); });
  finish(run, out);
}

// sync: chromosome, position, reference base, then A:T:C:G:N:del per pool.
struct SyncLine {
  // Points into the line that was parsed, so it holds only until the reader moves on; whatever is
  // kept longer must be copied.
  std::string_view chrom;
  long long pos = 0;
  char ref = 'N';
  std::vector<std::array<long long, 4>> counts;  // A, T, C, G per pool
};

/// Splits a sync line; returns an empty text or what is wrong with it.
std::string parse_sync(std::string_view s, SyncLine& out) {
  // Fields are separated by runs of tabs and blanks, so separators in a row or at either end of
  // the line give no empty field.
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
      // Testing p before it grows keeps the product in range: at most 2^50 * 10 + 9, well within
      // 64 bits.
      if (c < '0' || c > '9' || p > (1LL << 50)) return "position '" + std::string(f[1]) + "' is not a whole number";
      p = p * 10 + (c - '0');
    }
    if (p < 1) return "position '" + std::string(f[1]) + "' is not a position (1-based)";
    out.pos = p;
  }
  if (f[2].size() != 1) return "reference base '" + std::string(f[2]) + "' is not one character";
  // Lower-case bases are accepted. The cast matters because toupper is undefined for a negative
  // char.
  out.ref = static_cast<char>(std::toupper(static_cast<unsigned char>(f[2][0])));
  // One entry per pool field. out is reused between lines, and each entry is overwritten below.
  out.counts.resize(f.size() - 3);
  for (std::size_t k = 3; k < f.size(); ++k) {
    std::array<long long, 6> v{};
    std::size_t n = 0;
    long long x = 0;
    bool digit = false;
    for (char c : f[k]) {
      if (c >= '0' && c <= '9') {
        // Bounds x before it is multiplied, so counts stay far below the 64-bit limit when they
        // are summed later.
        if (x > (1LL << 40)) return "pool " + std::to_string(k - 2) + ": count too large in '" + std::string(f[k]) + "'";
        x = x * 10 + (c - '0');
        digit = true;
      } else if (c == ':' && digit && n < 5) {
        // A colon closes a number and the sixth is closed by the end of the field. In
        // "3:0:7:0:0:0" the five colons fill v[0] to v[4], n becomes 5 and the last 0 is still in
        // x.
        v[n++] = x;
        x = 0;
        digit = false;
      } else {
        return "pool " + std::to_string(k - 2) + ": '" + std::string(f[k]) + "' is not six counts A:T:C:G:N:del";
      }
    }
    // digit makes sure that the last number is there: "3:0:7:0:0:" has n = 5 but nothing after the
    // final colon. Fewer than five colons fail on n.
    if (!digit || n != 5) return "pool " + std::to_string(k - 2) + ": '" + std::string(f[k]) + "' is not six counts A:T:C:G:N:del";
    v[n] = x;
    // The N and deletion counts are checked for form and then dropped, so they add nothing to the
    // depth.
    out.counts[k - 3] = {v[0], v[1], v[2], v[3]};
  }
  return {};
}

void convert_sync(Run& run) {
  const Options& o = run.o;
  htsFile* fp = hts_open(o.sync.c_str(), "r");
  if (!fp) fail("cannot open " + o.sync + (std::filesystem::exists(o.sync) ? "" : ": no such file"));
  // Closes the file on every way out, errors included. The reader uses fp and is declared after
  // the guard, so it is destroyed before the file is closed.
  std::unique_ptr<htsFile, int (*)(htsFile*)> guard(fp, hts_close);
  LineReader reader(fp, o.sync);
  reader.set_threads(o.threads);
  const std::vector<Region> regions = o.regions.empty() ? std::vector<Region>{} : parse_regions(o.regions);

  Progress progress(o.quiet);
  OrderCheck order(o.chunk > 0, o.sync);
  // Opened at the first site, because only that line tells how many pools there are, and the names
  // and pool sizes must be checked against that number first.
  std::unique_ptr<Output> out;
  std::size_t J = 0;
  std::vector<long long> ref, alt;
  SyncLine site;
  SiteResult res;
  long long ln = 0;
  static constexpr char kBases[4] = {'A', 'T', 'C', 'G'};
  std::string last;  // chrom:pos of the last site handled
  while (reader.next()) {
    ++ln;
    std::string_view text(reader.line().s, reader.line().l);
    // Drops the carriage return of files with Windows line ends, which would otherwise become part
    // of the last pool's counts.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Blank lines are skipped but still counted in ln, so messages give the true line of the file.
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string err = parse_sync(text, site);
    if (!err.empty()) fail(o.sync + " line " + std::to_string(ln) + ": " + err);
    if (!out) {
      J = site.counts.size();
      if (J < 2) fail(o.sync + " line " + std::to_string(ln) + ": one pool; korvane needs at least 2");
      if (!o.names.empty() && o.names.size() != J)
        fail("--names gives " + std::to_string(o.names.size()) + " names for the " + std::to_string(J) + " pools of " + o.sync);
      // Without --names the pools are called pool1, pool2 and so on.
      for (std::size_t j = 0; j < J; ++j) run.popnames.push_back(o.names.empty() ? "pool" + std::to_string(j + 1) : o.names[j]);
      run.poolsize_line = poolsize_line(read_poolsizes(o.poolsizes, J));
      out = std::make_unique<Output>(OutputPlan{o.out, "geno", "", o.chunk, o.core_every, o.core_random, o.seed});
      ref.assign(J, 0);
      alt.assign(J, 0);
    } else if (site.counts.size() != J) {
      fail(o.sync + " line " + std::to_string(ln) + ": " + std::to_string(site.counts.size()) + " pools where line 1 has " +
           std::to_string(J) + " (" + where(site.chrom, site.pos) + ")");
    }
    last = where(site.chrom, site.pos);
    ++run.tally.records;
    order.see(site.chrom, site.pos);
    progress.tick(run.tally.records, site.chrom, site.pos);
    // The order check above covers the whole file, also outside the regions. Such a site is then
    // taken back out of the count, so that records means the same as for a VCF.
    if (!regions.empty() && !in_regions(regions, site.chrom, site.pos)) {
      --run.tally.records;
      continue;
    }
    // find returns the end for a base other than A, T, C or G, such as N, which gives 4; every
    // other result indexes both kBases and the counts.
    const int rb = static_cast<int>(std::find(kBases, kBases + 4, site.ref) - kBases);
    if (rb == 4) {
      ++run.tally.ref_not_acgt;
      continue;
    }
    std::array<long long, 4> total{};
    for (const auto& c : site.counts)
      for (int b = 0; b < 4; ++b) total[b] += c[b];
    // ALT is the base other than REF with the most reads over all pools, and a tie keeps the first
    // in the order A, T, C, G. With REF A and totals 50, 3, 9, 9 it is C. The first candidate is
    // taken even with 0 reads, so ab is a valid index also when only REF was seen.
    int ab = -1;
    for (int b = 0; b < 4; ++b)
      if (b != rb && (ab < 0 || total[b] > total[ab])) ab = b;
    for (std::size_t j = 0; j < J; ++j) {
      // Reads of the two remaining bases are ignored, so the depth tested against the bounds is
      // REF plus ALT.
      ref[j] = site.counts[j][rb];
      alt[j] = site.counts[j][ab];
    }
    // res is reused, and pool_result may have set kDepth at an earlier site.
    res.fate = SiteResult::Fate::kJudge;
    res.chrom.assign(site.chrom);
    res.pos = site.pos;
    // A sync line has no identifier, so the marker table gets a dot.
    res.id = ".";
    res.ref.assign(1, site.ref);
    res.alt.assign(1, kBases[ab]);
    if (const int j = pool_result(o, ref, alt, res); j >= 0)
      fail(o.sync + " line " + std::to_string(ln) + " (" + where(site.chrom, site.pos) + "): pool " + std::to_string(j + 1) +
           ": depths sum to " + std::to_string(ref[static_cast<std::size_t>(j)] + alt[static_cast<std::size_t>(j)]) +
           ", beyond 2147483647 (the largest count korvane reads)");
    keep_or_count(run, *out, res);
  }
  progress.done();
  reader.check_end(last);
  // Reached when the file has no line other than blank ones: out is still null and must not be
  // passed to finish().
  if (!out) fail(o.sync + " holds no sites");
  finish(run, *out);
}

// ---------------------------------------------------------------------------------------
// Genotype likelihoods
// ---------------------------------------------------------------------------------------

/// Phred triplets (0/0, 0/1, 1/1) of the individuals, grouped by population, from PL or
/// from GL converted to Phred; diploid sites only.
class LikelihoodsKernel : public SiteKernel {
 public:
  // q_ and miss_ are indexed by the sample's place in the file, while order_ gives the order of
  // the columns. Samples in no population are not in order_, so their entries are not used.
  LikelihoodsKernel(const Populations& pops, const std::vector<int>& order, bool pl, const RecordFaults& faults)
      : pops_(pops), order_(order), pl_(pl), faults_(faults), q_(pops.of_sample.size()),
        miss_(pops.of_sample.size()), missing_(pops.names.size()) {}

  void site(const bcf_hdr_t* h, bcf1_t* rec, std::string_view text, SiteResult& r) override {
    const char* tag = pl_ ? "PL" : "GL";
    const int nsmpl = static_cast<int>(pops_.of_sample.size());
    const int n = pl_ ? bcf_get_format_int32(h, rec, "PL", &pli_.p, &pli_.n)
                      : bcf_get_format_float(h, rec, "GL", &gl_.p, &gl_.n);
    std::fill(missing_.begin(), missing_.end(), 0);
    r.ref_total = r.alt_total = 0;
    text_.reset(text);
    if (n == -3) {
      // Marks every individual and every population as fully missing, so the line below consists
      // of 0,0,0 and the share is 1.
      std::fill(miss_.begin(), miss_.end(), 1);  // no likelihoods in this record
      std::copy(pops_.size.begin(), pops_.size.end(), missing_.begin());
    } else {
      faults_.check_count(h, rec, n, tag);
      const int per = n / nsmpl;
      // Only samples of a population are visited, so a bad value or another ploidy in one left out
      // does not affect the site.
      for (int s : order_) {
        const auto su = static_cast<std::size_t>(s);
        // Values of this sample: how many before the vector end, and whether one is missing.
        int count = 0;
        bool absent = false;
        double v[3] = {0, 0, 0};
        for (int g = 0; g < per; ++g) {
          if (pl_) {
            const int32_t x = pli_.p[static_cast<std::ptrdiff_t>(s) * per + g];
            if (x == bcf_int32_vector_end) break;
            if (x == bcf_int32_missing) {
              // As for AD, a missing value may stand for a number too large for htslib; the text
              // of the line decides, if there is one.
              if (!text.empty()) {
                const std::string_view f = text_.value(s, "PL");
                if (!written_missing(f, g)) faults_.bad_value(h, rec, s, "PL", beyond_32_bits(f));
              }
              absent = true;
            } else if (x < 0) {
              faults_.bad_value(h, rec, s, "PL", "is negative (Phred-scaled likelihoods are 0 or more)");
            } else if (g < 3) {
              v[g] = x;
            }
          } else {
            // Missing is tested before isnan, because the missing mark is itself a NaN. A valid
            // log10 value becomes Phred through -10 * x, so -0.5 gives 5; the floor of -1e7 keeps
            // minus infinity finite for the subtraction that follows.
            const float x = gl_.p[static_cast<std::ptrdiff_t>(s) * per + g];
            if (bcf_float_is_vector_end(x)) break;
            if (bcf_float_is_missing(x)) absent = true;
            else if (std::isnan(x) || x > 0) faults_.bad_value(h, rec, s, "GL", "is not a log10 likelihood (at most 0)");
            else if (g < 3) v[g] = -10.0 * std::max(static_cast<double>(x), -1e7);
          }
          // Values beyond the third are counted though not stored, so that the test below can
          // recognise another ploidy.
          ++count;
        }
        // One missing value discards the whole triplet. This comes before the ploidy test, so a
        // lone "." is a missing sample and not a sample of another ploidy.
        if (absent || count == 0) {
          miss_[su] = 1;
          ++missing_[static_cast<std::size_t>(pops_.of_sample[su])];
          continue;
        }
        // One individual without exactly three values, such as a haploid with two, drops the site
        // for all. Returning here is harmless to the output, since keep_or_count does not use the
        // line of this fate.
        if (count != 3) {
          r.fate = SiteResult::Fate::kNonDiploid;
          return;
        }
        // miss_ keeps its value from the previous record, so it has to be cleared as well as set.
        miss_[su] = 0;
        // Shifts the triplet so that the most likely genotype gets 0. GL -0.5, -0.1, -3 become 5,
        // 1, 30 and then 4, 0, 29; best is 1, which adds one REF and one ALT copy.
        const double lo = std::min({v[0], v[1], v[2]});
        int best = 0;
        for (int g = 0; g < 3; ++g) {
          q_[su][static_cast<std::size_t>(g)] = static_cast<int>(std::min(99999.0, std::round(v[g] - lo)));
          // The strict comparison gives ties to the genotype with fewer ALT copies: 0,0,0 counts
          // as two REF copies.
          if (v[g] < v[best]) best = g;
        }
        // Monomorphic sites and the minor-allele frequency go by the most likely genotype.
        r.ref_total += 2 - best;
        r.alt_total += best;
      }
    }
    r.missing_share = 0.0;
    for (std::size_t j = 0; j < missing_.size(); ++j)
      r.missing_share = std::max(r.missing_share, static_cast<double>(missing_[j]) / pops_.size[j]);
    std::string& line = r.line;
    line.clear();
    for (int s : order_) {
      if (!line.empty()) line += ' ';
      const auto su = static_cast<std::size_t>(s);
      // A missing individual keeps its column, so the line still matches the header. Three equal
      // values favour no genotype.
      if (miss_[su]) {
        line += "0,0,0";
        continue;
      }
      append_int(line, q_[su][0]);
      line += ',';
      append_int(line, q_[su][1]);
      line += ',';
      append_int(line, q_[su][2]);
    }
  }

 private:
  const Populations& pops_;
  const std::vector<int>& order_;
  bool pl_;
  const RecordFaults& faults_;
  std::vector<std::array<int, 3>> q_;
  std::vector<char> miss_;
  std::vector<long long> missing_;
  FreeBuf<int32_t> pli_;
  FreeBuf<float> gl_;
  FormatText text_;
};

void convert_likelihoods(Run& run) {
  const Options& o = run.o;
  VcfInput in(o);
  // Decided once from the header, and PL wins when both are declared. In such a file a record that
  // has only GL counts as having no likelihoods.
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
  // Output::add checks data lines only, so the header needs its own test before it is written to
  // each file.
  if (header.size() > kMaxLineLength) fail("too many individuals for one line of korvane's likelihood file");
  Output out({o.out, "genolike", header, o.chunk, o.core_every, o.core_random, o.seed});
  const RecordFaults faults(in.path(), in.samples());
  convert_records(run, in, out, [&] { return std::make_unique<LikelihoodsKernel>(pops, order, pl, faults); });
  finish(run, out);
}

}  // namespace

// Turns every outcome into an exit status: 0 after help or a finished conversion, the status of a
// Stop, or 1 when memory runs out.
int run_prep(int argc, char** argv) {
  // Beyond a file-size limit a write fails (EFBIG) and is reported like a full disk,
  // rather than the signal ending the program without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    const Options o = parse_options(argc, argv);
    if (o.help) {
      std::cout << help_text(o.command);
      return 0;
    }
    // Holds a reference to o, which lives in the same block and so outlasts it.
    Run run{o, {}, {}, {}, {}, {}};
    switch (o.command) {
      case Command::kCounts: convert_counts(run); break;
      case Command::kPool:
        if (o.sync.empty()) convert_pool_vcf(run);
        else convert_sync(run);
        break;
      case Command::kLikelihoods: convert_likelihoods(run); break;
      // Not reached in practice: parse_options leaves the command unset only together with help,
      // which returned above.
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
