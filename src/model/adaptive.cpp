/*
 * Builds a table of views on the acceptance counters and proposal widths held in the model state,
 * then runs tuning and reporting as loops over it. The table is rebuilt on each call from the
 * run's options, so a block appears only when its kernel is in use. At the end of a pilot run the
 * counters become rates, widths outside the target band move one step, and the mean lines are
 * logged. Neither tuning nor reporting clears the counters, so they must be reset before each new
 * period of sweeps that is to be measured on its own.
 */
#include "model/adaptive.hpp"

#include <algorithm>
#include <numeric>

#include "base/format.hpp"

namespace korvane::model {

using base::Fmt;

// The spans, the skip pointer and the pool cap refer to storage inside s, so the blocks are valid
// only while s lives and its vectors are not reallocated. The order of the push_back calls is the
// order of the pilot report.
std::vector<AdaptiveBlock> adaptive_blocks(ModelState& s) {
  const RunConfig& c = *s.cfg;
  std::vector<AdaptiveBlock> b;
  // Integer widths of the latent counts: up to the pool size of the population, or of
  // the root pool.
  const int J = s.npop, R = c.rootpoolsize;
  const std::vector<int>& pools = s.poolsize;
  // Populations vary fastest in the count arrays, so k modulo J is the population: with J = 4,
  // entry 9 is capped by pool 1. The reference is to s.poolsize itself, not to a local, so the
  // function can outlive this call.
  auto pool_cap = [J, &pools](std::size_t k) { return pools[k % static_cast<std::size_t>(J)]; };
  auto root_cap = [R](std::size_t) { return R; };
  if (c.poolseq)
    b.push_back({.label = " y",
                 .acc = s.acc_y,
                 .count_width = s.delta_y,
                 .cap = pool_cap,
                 .pilot = {"      Mean Acceptance Rate Y  = ", " mean delta_y= ", 6, 1},
                 .final_line = {"      Mean Final Acceptance Rate Y  = ", " mean delta_y= ", 6, 1},
                 .final_rank = 10});
  if (!s.delta_pijy.empty())  // the joint move of a pool's frequency and latent count
    b.push_back({.label = " p_ij with y",
                 .acc = s.acc_pijy,
                 .width = s.delta_pijy,
                 .pilot = {"      Mean Acceptance Rate Pij,Y= ", " mean delta_pijy= "},
                 .final_line = {"      Mean Final Acceptance Rate Pij,Y= ", " mean delta_pijy= "},
                 .final_rank = 15});
  if (c.root_pool)
    b.push_back({.label = " non null Root y",
                 .acc = s.acc_rooty,
                 .count_width = s.delta_rooty,
                 .cap = root_cap,
                 .skip = s.root_missing.data()});
  // No pilot line is given, so pilot reports show this block only through its count of rates not
  // achieved.
  if (c.nich_prior)
    b.push_back({.label = " cj",
                 .acc = s.acc_nichc,
                 .width = s.delta_nichc,
                 .final_line = {"      Mean Final Acceptance Rate Cj   = ", " mean delta_cj= "},
                 .final_rank = 30});
  b.push_back({.label = c.up_alpha_coop ? " p_ij vectors" : " p_ij",
               .acc = s.acc_pij,
               .width = s.delta_pij,
               .pilot = {"      Mean Acceptance Rate Pij  = ", " mean delta_p= "},
               .final_line = {"      Mean Final Acceptance Rate Pij  = ", " mean delta_pij= "},
               .final_rank = 20});
  b.push_back({.label = " pi",
               .acc = s.acc_pi,
               .width = s.delta_pi,
               .pilot = {"      Mean Acceptance Rate Pi   = ", " mean delta_pi= "},
               .final_line = {"      Mean Final Acceptance Rate Pi   = ", " mean delta_pi= "},
               .final_rank = 40});
  // Without a final_line, write_final_rates passes over this block.
  if (c.opt_pheno && c.unif_beta_prior)
    b.push_back({.label = " betai",
                 .acc = s.acc_betai,
                 .width = s.delta_betai,
                 .pilot = {"      Mean Acceptance Rate Betai   = ", " mean delta_betai= "}});
  if (c.estim_pibeta) {
    // Scalar widths of the Metropolis update of the Pi prior. The slice sampler has no
    // width: its counters stay at zero and only the final lines report them.
    const bool mh = !c.up_pibetapar_slice;
    const RateLine none{};
    // A scalar is viewed as a span of length one, so the same loops serve it. The label stays
    // null, which drops the "not achieved" line even when the width is adapted.
    b.push_back({.acc = std::span<double>(&s.acc_b_mu, 1),
                 .width = std::span<double>(&s.delta_pi_beta_mu, 1),
                 .adapt = mh,
                 .pilot = mh ? RateLine{"      Mean Acceptance Rate b_mu = ", "      delta  = "} : none,
                 .final_line = {"      Mean Final Acceptance Rate b_mu = ", "      delta  = "},
                 .final_rank = 50});
    b.push_back({.acc = std::span<double>(&s.acc_b_phi, 1),
                 .width = std::span<double>(&s.delta_pi_beta_phi, 1),
                 .adapt = mh,
                 .pilot = mh ? RateLine{"      Mean Acceptance Rate b_phi= ", "      delta  = "} : none,
                 .final_line = {"      Mean Final Acceptance Rate b_phi= ", "      delta  = "},
                 .final_rank = 60});
  }
  return b;
}

std::vector<AdaptiveBlock> adaptive_blocks(const ModelState& s) {
  // The blocks only view the state; the const overload hands out the same views for
  // reports, which never write through them.
  return adaptive_blocks(const_cast<ModelState&>(s));
}

void reset_counters(ModelState& s) {
  // A const block still gives write access here, since the constness of a span does not extend to
  // its elements.
  for (const AdaptiveBlock& b : adaptive_blocks(s)) std::fill(b.acc.begin(), b.acc.end(), 0.0);
}

namespace {

double sum(std::span<const double> v) {
  double t = 0.0;
  for (double x : v) t += x;
  return t;
}

// Goes through width_at so that real and integer widths are averaged by the same code.
double width_sum(const AdaptiveBlock& b) {
  double t = 0.0;
  for (std::size_t k = 0; k < b.size(); ++k) t += b.width_at(k);
  return t;
}

void rate_line(std::ostream& log, const RateLine& l, double rate, double width) {
  // The rate has a fixed layout, while the width takes the one of its line, such as one decimal
  // for the integer Y widths.
  Fmt().a(l.rate).x(1).f(rate, 7, 5).x(2).a(l.width).x(1).f(width, l.w, l.d).write(log);
}

// Adjusts the widths of one block; returns how many changed and counts the entries.
int adjust(const AdaptiveBlock& b, double L, double acc_inf, double acc_sup, double ra, long long& total) {
  int changed = 0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    // Skipped entries are left out of the total as well, so the report compares like with like.
    if (!b.used(k)) continue;
    ++total;
    // Counters are sums over the pilot run: 200 acceptances in 500 sweeps give 0.4.
    const double rate = b.acc[k] / L;
    // Up when the rate is above acc_sup, then down when below acc_inf.
    if (rate > acc_sup) {
      // An empty count_width marks a block with real widths; the cap is then never called, and may
      // be unset.
      if (b.count_width.empty())
        b.width[k] = b.width[k] * ra;
      else
        b.count_width[k] = std::min(b.count_width[k] + 1, b.cap(k));
      // Counts entries outside the band, even when the bound leaves the width as it was, as for a
      // width of 10 with a cap of 10.
      ++changed;
    }
    if (rate < acc_inf) {
      // Dividing by the same factor undoes an earlier increase: with ra = 1.25, 0.08 goes up to
      // 0.1 and back. Integer widths stop at 1, as a width of 0 would propose no move.
      if (b.count_width.empty())
        b.width[k] = b.width[k] / ra;
      else
        b.count_width[k] = std::max(b.count_width[k] - 1, 1);
      ++changed;
    }
  }
  return changed;
}

}  // namespace

void adapt_widths(ModelState& s, std::ostream& log) {
  const RunConfig& c = *s.cfg;
  const double L = static_cast<double>(c.pilotlength);
  const std::vector<AdaptiveBlock> blocks = adaptive_blocks(s);
  // The mean rates are those before the adjustment, the mean widths those after it.
  std::vector<double> rates;
  // Blocks that do not adapt get a rate too, which keeps rates[n] matched to blocks[n] in the last
  // loop.
  for (const AdaptiveBlock& b : blocks) rates.push_back(sum(b.acc) / static_cast<double>(b.size()) / L);
  for (const AdaptiveBlock& b : blocks) {
    if (!b.adapt) continue;
    long long total = 0;
    const int count = adjust(b, L, c.acc_inf, c.acc_sup, c.rate_adjust, total);
    if (b.label)
      Fmt().a("  Acceptance Rate not achieved for ").x(1).i(count, 8).x(2).a(" out of ").x(1).i(total, 8).x(2)
          .a(b.label).write(log);
  }
  // A separate loop, so that the mean lines follow all the "not achieved" lines.
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    const AdaptiveBlock& b = blocks[n];
    if (b.pilot.rate) rate_line(log, b.pilot, rates[n], width_sum(b) / static_cast<double>(b.size()));
  }
}

void write_final_rates(const ModelState& s, double sweeps, std::ostream& log) {
  const std::vector<AdaptiveBlock> blocks = adaptive_blocks(s);
  std::vector<std::size_t> order(blocks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices rather than blocks. The final order differs from the table: cj (rank 30) is
  // built before p_ij (rank 20) but reported after it. Equal ranks keep their table order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return blocks[x].final_rank < blocks[y].final_rank; });
  for (std::size_t n : order) {
    const AdaptiveBlock& b = blocks[n];
    if (!b.final_line.rate) continue;
    const double size = static_cast<double>(b.size());
    // The counters must cover exactly these sweeps: 100 entries with 50000 acceptances in all over
    // 2000 sweeps give 0.25.
    rate_line(log, b.final_line, sum(b.acc) / (size * sweeps), width_sum(b) / size);
  }
}

}  // namespace korvane::model
