// Individual sequencing: diploid individuals in Hardy-Weinberg proportions, read at a
// Poisson depth with errors; writes the Phred-scaled genotype likelihoods.

#include <algorithm>
#include <cmath>

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {

// Turns population frequencies into reads and reads into genotype likelihoods. For each individual
// of a marker the sink draws a genotype from p, a Poisson depth and the number of reference reads,
// then writes one triplet. The header line of population numbers, written on construction, fixes
// the column order.
int ref_reads(Rng& rng, int copies, int depth, double err) {
  int r = 0;
  for (int k = 0; k < depth; ++k) {
    const bool ref = rng.uniform() < copies / 2.0;
    const bool flip = rng.uniform() < err;
    // An error swaps the allele, so exactly one of ref and flip must hold.
    r += ref != flip;
  }
  return r;
}

// Entries run from 2 to 0 reference copies, relative to the best: r = 10, a = 0, err = 0.01 gives
// 0, 30, 200. Depth 0 gives 0, 0, 0.
std::array<int, 3> phred_triplet(int r, int a, double err) {
  const double lc = std::log10(1.0 - err), le = std::log10(err), lh = std::log10(0.5);
  const std::array<double, 3> ll = {r * lc + a * le, (r + a) * lh, r * le + a * lc};
  const double best = std::max({ll[0], ll[1], ll[2]});
  std::array<int, 3> pl{};
  for (int g = 0; g < 3; ++g) pl[g] = static_cast<int>(std::min(255.0, std::round(-10.0 * (ll[g] - best))));
  return pl;
}

int hw_genotype(Rng& rng, double p) {
  const double p2 = p * p, het = 2.0 * p * (1.0 - p);
  const double u = rng.uniform();
  return u < p2 ? 2 : (u < p2 + het ? 1 : 0);
}

namespace {

class Likelihoods final : public Sink {
 public:
  Likelihoods(const Options& o, const Dir& dir, Rng rng) : o_(o), rng_(rng), f_(dir, "geno_pl.txt") {
    for (int j = 0; j < o.npop; ++j)
      for (int t = 0; t < o.nind; ++t) f_.v(j + 1);
    f_.end_line();
  }
  void marker(Marker& m) override {
    for (int j = 0; j < o_.npop; ++j) {
      for (int t = 0; t < o_.nind; ++t) {
        const int copies = hw_genotype(rng_, m.p[j]);
        const int depth = rng_.poisson(o_.depth);
        const int r = ref_reads(rng_, copies, depth, o_.error);
        // Genotype and reads are drawn for missing populations too, so missingness does not shift
        // later draws of rng_.
        const std::array<int, 3> q = m.missing[j] ? std::array<int, 3>{0, 0, 0} : phred_triplet(r, depth - r, o_.error);
        triplet_.clear();
        append_num(triplet_, q[0]);
        triplet_ += ',';
        append_num(triplet_, q[1]);
        triplet_ += ',';
        append_num(triplet_, q[2]);
        f_.v(triplet_);
      }
    }
    f_.end_line();
  }
  void close() override { f_.close(); }

 private:
  // A reference: the options must outlive the sink.
  const Options& o_;
  Rng rng_;
  Out f_;
  std::string triplet_;
};

}  // namespace

std::unique_ptr<Sink> likelihoods_sink(const Options& o, const Dir& dir, Rng rng) {
  return std::make_unique<Likelihoods>(o, dir, rng);
}

}  // namespace korvane::sim
