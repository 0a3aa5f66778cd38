// The records of a VCF/BCF, judged in order or by worker threads.

#include "prep/records.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::prep {

namespace {

/// The common part of a record's result: identity, regions, kind; then the kernel.
void describe(const bcf_hdr_t* h, bcf1_t* rec, std::string_view text, const std::vector<Region>& regions,
              SiteKernel& k, SiteResult& r) {
  // r is reused from record to record, so what an earlier one left must be reset. The totals and
  // the missing share are left to the kernel.
  r.stop.reset();
  r.line.clear();
  r.fate = SiteResult::Fate::kJudge;
  r.chrom = bcf_seqname_safe(h, rec);
  // htslib counts positions from 0; regions, messages and the marker table count from 1.
  r.pos = rec->pos + 1;
  if (!regions.empty() && !in_regions(regions, r.chrom, r.pos)) {
    r.fate = SiteResult::Fate::kOutside;
    return;
  }
  // ID, REF and ALT are unpacked on demand: rec->d may not be read before this call. Records
  // outside the regions have returned already and are spared the work.
  bcf_unpack(rec, BCF_UN_STR);
  r.kind = classify_alleles(rec->n_allele, rec->d.allele);
  if (r.kind != SiteKind::kSnp) {
    r.fate = SiteResult::Fate::kNotSnp;
    return;
  }
  r.id = rec->d.id;
  r.ref = rec->d.allele[0];
  r.alt = rec->d.allele[1];
  try {
    k.site(h, rec, text, r);
  } catch (const Stop& s) {
    // An exception leaving a worker thread would terminate the program. The error travels in the
    // result instead and is thrown by convert_records when this record's turn comes, after all
    // earlier records were handled.
    r.stop = s;
  }
}

constexpr std::size_t kBatch = 256;  // lines per batch handed to a worker

// Between submit() and the end of wait() a batch belongs to a worker, otherwise to the main
// thread; ready is read and written under the mutex of Workers. Strings keep their capacity from
// one use to the next.
struct Batch {
  std::vector<std::string> lines = std::vector<std::string>(kBatch);
  std::vector<SiteResult> results = std::vector<SiteResult>(kBatch);
  std::size_t n = 0;
  bool ready = false;
};

/// Workers that parse and judge batches; joined when the pool is destroyed (also when
/// the main thread leaves with an error).
class Workers {
 public:
  Workers(VcfInput& in, int threads, const KernelFactory& make) {
    // All kernels are made before the first thread starts, because threads index this vector and a
    // push_back could move its storage under them. The threads start in the constructor body, when
    // the mutex, queue and flag declared after pool_ already exist.
    for (int t = 0; t < threads; ++t) kernels_.push_back(make());
    for (int t = 0; t < threads; ++t) pool_.emplace_back([this, &in, t] { work(in, *kernels_[static_cast<std::size_t>(t)]); });
  }
  // A batch being worked on is finished, while those still queued are dropped: workers test
  // closing_ before they take from the queue.
  ~Workers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : pool_) t.join();
  }
  void submit(Batch* b) {
    {
      std::lock_guard<std::mutex> l(mu_);
      b->ready = false;
      todo_.push_back(b);
    }
    work_cv_.notify_one();
  }
  void wait(Batch* b) {
    std::unique_lock<std::mutex> l(mu_);
    done_cv_.wait(l, [b] { return b->ready; });
  }

 private:
  void work(VcfInput& in, SiteKernel& k) {
    // vcf_parse can add entries to the header it is given, for a contig or tag the header does not
    // define, so each worker parses against its own copy.
    bcf_hdr_t* h = bcf_hdr_dup(in.header());
    bcf1_t* rec = bcf_init();
    kstring_t ks{0, 0, nullptr};
    for (;;) {
      Batch* b;
      {
        std::unique_lock<std::mutex> l(mu_);
        work_cv_.wait(l, [this] { return closing_ || !todo_.empty(); });
        if (closing_) break;
        b = todo_.front();
        todo_.pop_front();
      }
      // No lock is held while parsing, so workers run side by side; the main thread leaves the
      // batch alone until ready is set.
      for (std::size_t i = 0; i < b->n; ++i) {
        SiteResult& r = b->results[i];
        ks.l = 0;
        // vcf_parse alters the text it reads. Parsing a copy keeps the line intact for
        // record_fault and for the kernel; setting ks.l to 0 reuses the memory.
        kputsn(b->lines[i].data(), b->lines[i].size(), &ks);
        if (!h || !rec || vcf_parse(&ks, h, rec) != 0) {
          r.fate = SiteResult::Fate::kUnreadable;
          continue;
        }
        r.problem = record_fault(h, rec, b->lines[i]);
        if (!r.problem.empty()) {
          r.fate = SiteResult::Fate::kMalformed;
          r.chrom = record_ident(h, rec, b->lines[i]);
          continue;
        }
        if (rec->pos < 0) {
          r.fate = SiteResult::Fate::kNoPosition;
          continue;
        }
        describe(h, rec, b->lines[i], in.regions(), k, r);
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        b->ready = true;
      }
      done_cv_.notify_all();
    }
    std::free(ks.s);
    if (rec) bcf_destroy(rec);
    if (h) bcf_hdr_destroy(h);
  }

  std::vector<std::unique_ptr<SiteKernel>> kernels_;
  std::vector<std::thread> pool_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Batch*> todo_;
  bool closing_ = false;
};

// The main thread fills free batches, hands them out, and takes results back from the oldest batch
// first, so take() runs on this thread in file order. With 4 threads there are 12 batches, thus at
// most 3072 lines in memory.
void parallel(VcfInput& in, int threads, const KernelFactory& make, const std::function<void(SiteResult&)>& take) {
  std::vector<Batch> batches(static_cast<std::size_t>(3 * threads));  // bounded memory
  std::vector<Batch*> free;
  // The queues hold pointers into batches, so that vector must not change size from here on.
  for (auto& b : batches) free.push_back(&b);
  std::deque<Batch*> inflight;
  Workers workers(in, threads, make);  // declared last: joined first when leaving
  bool eof = false;
  for (;;) {
    while (!eof && !free.empty()) {
      Batch* b = free.back();
      b->n = 0;
      while (b->n < kBatch) {
        if (!in.next_line()) {
          eof = true;
          break;
        }
        b->lines[b->n++].assign(in.line().s, in.line().l);
      }
      // When the file ends exactly at a batch boundary the new batch is empty; it stays in free
      // and is not submitted.
      if (b->n == 0) break;
      free.pop_back();
      workers.submit(b);
      inflight.push_back(b);
    }
    if (inflight.empty()) break;
    Batch* b = inflight.front();
    inflight.pop_front();
    // Waits for the oldest batch even when a later one is ready, which is what keeps the file
    // order.
    workers.wait(b);
    for (std::size_t i = 0; i < b->n; ++i) take(b->results[i]);
    free.push_back(b);
  }
  in.check_end();  // after every record read whole was handled: the same message for any threads
}

}  // namespace

void for_each_record(VcfInput& in, int threads, const KernelFactory& make,
                     const std::function<void(SiteResult&)>& take) {
  // The kernels see the same records either way; in the serial path below one kernel and one
  // result serve the whole file.
  if (threads > 1 && in.lines_readable()) {
    parallel(in, threads, make, take);
    return;
  }
  in.set_threads(threads);
  const std::unique_ptr<SiteKernel> k = make();
  SiteResult r;
  const std::vector<Region> none;  // next() keeps the records inside the regions
  while (bcf1_t* rec = in.next()) {
    describe(in.header(), rec, in.text(), none, *k, r);
    take(r);
  }
}

}  // namespace korvane::prep
