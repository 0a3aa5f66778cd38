#pragma once
// The simulator's random streams: the program's own MT19937 streams (one per part of the
// data, derived from the seed by jump-ahead) and its variates, plus the few draws the
// sampler has no use for (whole numbers in a range, Poisson counts, shuffles).

#include <cstdint>
#include <utility>
#include <vector>

#include "rng/mt_stream.hpp"

namespace korvane::sim {

/// The parts of the data, each drawn from a stream of its own, so that asking for more
/// files (pool reads, likelihoods, root counts, VCF) leaves the files of a design as
/// they are.
enum class Stream : int { kTree, kDesign, kMarkers, kPool, kInd, kRoot, kVcf, kCount };

class Rng {
 public:
  explicit Rng(rng::mt_state& st) : st_(&st) {}

  /// Uniform in the open interval (0, 1).
  double uniform() { return rng::mt_genrand_double3(*st_); }
  /// Uniform whole number in lo..hi.
  int uniform_int(int lo, int hi);
  double normal();
  double beta(double a, double b);
  /// Binomial(n, p); 0 for n <= 0, p <= 0, and n for p >= 1.
  int binomial(int n, double p);
  /// Poisson(mean) by inversion, as a sum of Poisson draws of means at most 200.
  int poisson(double mean);

  /// Fisher-Yates shuffle.
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (int k = static_cast<int>(v.size()) - 1; k > 0; --k) std::swap(v[k], v[uniform_int(0, k)]);
  }

 private:
  rng::mt_state* st_;
};

/// Every stream of a seed; released when it goes.
class Streams {
 public:
  explicit Streams(std::int32_t seed);
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  Rng operator[](Stream s) { return Rng(mts_[static_cast<std::size_t>(s)]); }

 private:
  std::vector<rng::mt_state> mts_;
};

}  // namespace korvane::sim
