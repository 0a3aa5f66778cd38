// VCF and sync files, the inputs of korvane-prep: the markers laid out on chromosomes,
// genotypes of individuals (with PL from reads when asked) and, with pools, the pools'
// reads (the same reads as geno_reads.txt).

#include <string>
#include <utility>
#include <vector>

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {
namespace {

constexpr char kBase[4] = {'A', 'C', 'G', 'T'};

/// Chromosome and position of marker i (0-based): chromosomes of equally many markers,
/// 100 bp apart.
std::pair<int, long long> locus(const Options& o, int i) {
  // Rounded up, so the last chromosomes may hold fewer markers or none: 10 markers on 3
  // chromosomes give per = 4, and marker 9 lands on chr3 at position 200.
  const int per = (o.nsnp + o.nchrom - 1) / o.nchrom;
  return {i / per + 1, 100LL * (i % per + 1)};
}

std::string vcf_header(const Options& o, const std::vector<std::string>& samples, bool pool) {
  std::string h = "##fileformat=VCFv4.2\n##source=korvane_simulate\n";
  const int per = (o.nsnp + o.nchrom - 1) / o.nchrom;
  // A contig is declared even when no marker falls on it; its length lies 100 bp past the last
  // possible position, 100 * per.
  for (int c = 1; c <= o.nchrom; ++c) h += "##contig=<ID=chr" + std::to_string(c) + ",length=" + std::to_string(100LL * per + 100) + ">\n";
  if (pool) {
    h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Read depth of each allele\">\n";
  } else {
    h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    if (o.vcf_pl) h += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n";
  }
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& n : samples) h += "\t" + n;
  h += "\n";
  return h;
}

/// The fixed columns of a record; bases are A, C, G, T by index.
void vcf_site(std::string& s, const Options& o, int i, int ref, int alt, const char* format) {
  const auto [c, pos] = locus(o, i);
  s += "chr";
  append_num(s, c);
  s += '\t';
  append_num(s, pos);
  s += "\tsnp";
  append_num(s, i + 1);
  s += '\t';
  s += kBase[ref];
  s += '\t';
  s += kBase[alt];
  s += "\t.\tPASS\t.\t";
  s += format;
}

class Vcf final : public Sink {
 public:
  Vcf(const Options& o, const Dir& dir, Rng rng) : o_(o), rng_(rng) {
    const int J = o.npop;
    std::vector<std::string> names;
    Out map(dir, "popmap.txt");
    // Populations outside, individuals inside: marker() writes its genotype columns in this same
    // order, so the two loops must change together.
    for (int j = 0; j < J; ++j)
      for (int t = 0; t < o.nind; ++t) {
        names.push_back("pop" + std::to_string(j + 1) + "_" + std::to_string(t + 1));
        map.v(names.back()).v("pop" + std::to_string(j + 1));
        map.end_line();
      }
    map.close();
    ind_ = std::make_unique<GzOut>(dir, "individuals.vcf.gz");
    // The header waits in the buffer and goes out ahead of the first records, so it has to be set
    // before any marker is added.
    ind_->buf() = vcf_header(o, names, false);
    if (o.pool) {
      names.clear();
      for (int j = 0; j < J; ++j) names.push_back("pop" + std::to_string(j + 1));
      pool_ = std::make_unique<GzOut>(dir, "pools.vcf.gz");
      pool_->buf() = vcf_header(o, names, true);
      sync_ = std::make_unique<Out>(dir, "pools.sync");
    }
  }

  /// Bases of the two alleles, then genotypes in Hardy-Weinberg proportions (allele 0,
  /// the REF, has the frequency p), with PL from reads when asked.
  void marker(Marker& m) override {
    const int ref = rng_.uniform_int(0, 3);
    // Drawn among three and moved past ref, so alt differs from ref and the other three bases are
    // equally likely: with ref = 1, the draws 0, 1, 2 become 0, 2, 3.
    int alt = rng_.uniform_int(0, 2);
    if (alt >= ref) ++alt;
    std::string& b = ind_->buf();
    vcf_site(b, o_, m.index, ref, alt, o_.vcf_pl ? "GT:PL" : "GT");
    for (int j = 0; j < o_.npop; ++j) {
      for (int t = 0; t < o_.nind; ++t) {
        // Called before the missing test, so a missing population still goes through its genotype
        // draws, though with PL it draws no reads.
        const int copies = hw_genotype(rng_, m.p[j]);
        if (m.missing[j]) {
          b += o_.vcf_pl ? "\t./.:." : "\t./.";
          continue;
        }
        // REF is allele 0, so 2, 1 and 0 copies read 0/0, 0/1 and 1/1. VCF orders PL the same way,
        // which lets the triplet be written as it comes.
        b += copies == 2 ? "\t0/0" : (copies == 1 ? "\t0/1" : "\t1/1");
        if (o_.vcf_pl) {
          const int depth = rng_.poisson(o_.depth);
          const int r = ref_reads(rng_, copies, depth, o_.error);
          const std::array<int, 3> q = phred_triplet(r, depth - r, o_.error);
          b += ':';
          append_num(b, q[0]);
          b += ',';
          append_num(b, q[1]);
          b += ',';
          append_num(b, q[2]);
        }
      }
    }
    b += '\n';
    ind_->flush();
    // Needs pool_ref and pool_depth of this same marker, which the pool sink fills, so that sink
    // must stand before this one in simulate's list.
    if (pool_) pools(m, ref, alt);
  }

  void close() override {
    ind_->close();
    if (pool_) pool_->close();
    if (sync_) sync_->close();
  }

 private:
  void pools(const Marker& m, int ref, int alt) {
    std::string& pb = pool_->buf();
    vcf_site(pb, o_, m.index, ref, alt, "AD");
    const auto [c, pos] = locus(o_, m.index);
    // sync columns are A:T:C:G:N:del
    static constexpr int kSyncColumn[4] = {0, 2, 3, 1};
    std::string sl = "chr" + std::to_string(c) + "\t" + std::to_string(pos) + "\t" + kBase[ref];
    for (int j = 0; j < o_.npop; ++j) {
      // Starts at zero, so a missing population reads 0:0:0:0:0:0 in the sync file where the VCF
      // has a single dot.
      std::array<int, 6> col{};
      if (m.missing[j]) {
        pb += "\t.";
      } else {
        pb += '\t';
        append_num(pb, m.pool_ref[j]);
        pb += ',';
        append_num(pb, m.pool_depth[j] - m.pool_ref[j]);
        // With ref C (1), alt T (3), depth 40 and 12 reference reads, columns 2 and 1 get 12 and
        // 28: 0:28:12:0:0:0.
        col[kSyncColumn[ref]] = m.pool_ref[j];
        col[kSyncColumn[alt]] = m.pool_depth[j] - m.pool_ref[j];
      }
      for (int k = 0; k < 6; ++k) {
        sl += k > 0 ? ':' : '\t';
        append_num(sl, col[k]);
      }
    }
    pb += '\n';
    pool_->flush();
    // Passed as one value, since v() would put blanks between values and the sync columns are
    // parted by tabs.
    sync_->v(sl).end_line();
  }

  const Options& o_;
  Rng rng_;
  std::unique_ptr<GzOut> ind_, pool_;
  std::unique_ptr<Out> sync_;
};

}  // namespace

std::unique_ptr<Sink> vcf_sink(const Options& o, const Dir& dir, Rng rng) { return std::make_unique<Vcf>(o, dir, rng); }

}  // namespace korvane::sim
