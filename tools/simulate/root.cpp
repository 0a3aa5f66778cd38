// A root population: a sample drawn from the ancestral frequencies.

#include "simulate.hpp"
#include "write.hpp"

namespace korvane::sim {
namespace {

class Root final : public Sink {
 public:
  Root(const Options& o, const Dir& dir, Rng rng) : n_(o.root_n), rng_(rng), f_(dir, "root_counts.txt") {}
  void marker(Marker& m) override {
    const int y = rng_.binomial(n_, m.pi);
    f_.v(y).v(n_ - y);
    f_.end_line();
  }
  void close() override { f_.close(); }

 private:
  int n_;
  Rng rng_;
  Out f_;
};

}  // namespace

std::unique_ptr<Sink> root_sink(const Options& o, const Dir& dir, Rng rng) {
  return std::make_unique<Root>(o, dir, rng);
}

}  // namespace korvane::sim
