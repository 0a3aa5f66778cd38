#pragma once
// The proposals whose widths the pilot runs tune, as one table: every block names its
// widths, its acceptance counters, how a width moves and the lines that report it.
// Adaptation, the reset of the counters and the acceptance reports (at the end of each
// pilot run and at the end of the run) loop over this table; a new kernel with an
// adaptive width adds one entry to adaptive_blocks().

#include <cstddef>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "model/state.hpp"

namespace korvane::model {

/// A mean line of an acceptance report: `rate` followed by the mean acceptance rate,
/// `width` followed by the mean width (Fw.d). No line where `rate` is null.
struct RateLine {
  const char* rate = nullptr;
  const char* width = nullptr;
  int w = 7, d = 5;
};

struct AdaptiveBlock {
  /// Label of the block's "Acceptance Rate not achieved" line in the pilot reports; no
  /// such line where it is null.
  const char* label = nullptr;
  std::span<double> acc{};        // acceptance counters, one per width
  std::span<double> width{};      // real widths: multiplied or divided by the adjustment rate
  std::span<int> count_width{};   // or integer widths: one up or down within [1, cap(k)]
  std::function<int(std::size_t)> cap{};  // upper bound of integer width k
  const unsigned char* skip = nullptr;  // entries left out where skip[k] != 0
  bool adapt = true;              // false: counted and reported at the end only
  RateLine pilot{};               // mean line at the end of each pilot run
  RateLine final_line{};          // mean line at the end of the run
  int final_rank = 0;             // final_line comes after those of lower rank (spaced by 10)

  [[nodiscard]] std::size_t size() const { return acc.size(); }
  [[nodiscard]] bool used(std::size_t k) const { return skip == nullptr || skip[k] == 0; }
  [[nodiscard]] double width_at(std::size_t k) const {
    return count_width.empty() ? width[k] : static_cast<double>(count_width[k]);
  }
};

/// The blocks of adaptive proposals of the run's modes, in the order of the pilot
/// reports. The spans point into `s`.
[[nodiscard]] std::vector<AdaptiveBlock> adaptive_blocks(ModelState& s);
/// The same for reading only.
[[nodiscard]] std::vector<AdaptiveBlock> adaptive_blocks(const ModelState& s);

/// Zeroes every acceptance counter.
void reset_counters(ModelState& s);

/// End of a pilot run of `pilotlength` sweeps: adjusts every width from its acceptance
/// rate and writes the pilot acceptance report to `log`.
void adapt_widths(ModelState& s, std::ostream& log);

/// The mean final acceptance rates over `sweeps` sampling sweeps, for the run log.
void write_final_rates(const ModelState& s, double sweeps, std::ostream& log);

}  // namespace korvane::model
