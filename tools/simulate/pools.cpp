// Pool sequencing: each population's sample is a pool of gene copies, of which reads
// are drawn. Writes the pool sizes and the read counts.

#include <cmath>

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {
namespace {

class Pools final : public Sink {
 public:
  Pools(const Options& o, const Dir& dir, const Given& given, Rng rng) : o_(o), rng_(rng) {
    Out ps(dir, "poolsizes.txt");
    for (int j = 0; j < o.npop; ++j) {
      size_.push_back(given.poolsize.empty() ? rng_.uniform_int(o.poolsize_min, o.poolsize) : given.poolsize[j]);
      ps.v(size_.back());
    }
    ps.end_line();
    ps.close();
    reads_ = std::make_unique<Out>(dir, "geno_reads.txt");
  }

  /// A latent count of the reference allele in the pool, then reads of the pool; the
  /// depth is copied from a real data set, fixed or Poisson.
  void marker(Marker& m) override {
    const int J = o_.npop;
    m.pool_ref.resize(J);
    m.pool_depth.resize(J);
    for (int j = 0; j < J; ++j) {
      const int latent = rng_.binomial(size_[j], m.p[j]);
      const int depth = m.copied           ? (*m.copied)[j]
                        : o_.fixed_coverage ? static_cast<int>(std::lround(o_.coverage))
                                            : rng_.poisson(o_.coverage);
      const int r = rng_.binomial(depth, static_cast<double>(latent) / size_[j]);
      m.pool_ref[j] = r;
      m.pool_depth[j] = depth;
      if (m.missing[j])
        reads_->v(0).v(0);
      else
        reads_->v(r).v(depth - r);
    }
    reads_->end_line();
  }
  void close() override { reads_->close(); }

 private:
  const Options& o_;
  Rng rng_;
  std::vector<int> size_;
  std::unique_ptr<Out> reads_;
};

}  // namespace

std::unique_ptr<Sink> pools_sink(const Options& o, const Dir& dir, const Given& given, Rng rng) {
  return std::make_unique<Pools>(o, dir, given, rng);
}

}  // namespace korvane::sim
