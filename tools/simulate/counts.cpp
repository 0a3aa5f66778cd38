// Allele counts of the populations' samples and the true ancestral frequencies.

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {
namespace {

// For each marker writes pi to one file and the pairs y, n - y in population order to the other,
// so line i of both files describes the same marker, and a missing population becomes 0 0 to keep
// the columns aligned.
class Counts final : public Sink {
 public:
  explicit Counts(const Dir& dir) : counts_(dir, "geno_counts.txt"), pis_(dir, "pi_true.txt") {}
  void marker(Marker& m) override {
    pis_.v(fixed(m.pi, 8));
    pis_.end_line();
    for (std::size_t j = 0; j < m.p.size(); ++j) {
      if (m.missing[j])
        counts_.v(0).v(0);
      else
        counts_.v(m.y[j]).v(m.n[j] - m.y[j]);
    }
    counts_.end_line();
  }
  void close() override {
    counts_.close();
    pis_.close();
  }

 private:
  Out counts_, pis_;
};

}  // namespace

std::unique_ptr<Sink> counts_sink(const Options&, const Dir& dir) { return std::make_unique<Counts>(dir); }

}  // namespace korvane::sim
