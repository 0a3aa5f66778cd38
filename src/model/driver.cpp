#include "model/driver.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/banner.hpp"
#include "base/format.hpp"
#include "model/sweep.hpp"

namespace korvane::model {

using base::Fmt;

namespace {

const std::string kBang19(19, '!');

Fmt& time_fields(Fmt& f, const TimeSplit& t) {
  return f.i(t.days, 2).a(" d ").i(t.hours, 2).a(" h ").i(t.minutes, 2).a(" min ").i(t.seconds, 2).a(" sec");
}

struct Clock {
  ClockReading start;
  double sweeps_total = 0;
  double sweeps_done = 0;

  TimeSplit remaining() const {
    const ClockReading now = read_clock();
    const double secs = static_cast<double>(now.count - start.count) /
                        (static_cast<double>(start.rate) * sweeps_done) * (sweeps_total - sweeps_done);
    return split_time(secs);
  }
};

void progress(std::ostream& screen, const Clock& clock, int pct) {
  screen << '\r' << progress_text(pct, clock.remaining());
  screen.flush();
}

// Runs n sweeps with a progress bar of the phase when the phase has at least 101 sweeps:
// `done` counts the sweeps of the phase so far, `total` its length.
void run_sweeps(ModelState& s, std::ostream& screen, Clock& clock, std::int64_t n, std::int64_t& done,
                std::int64_t total) {
  for (std::int64_t k = 0; k < n; ++k) {
    void_mcmc_iter(s);
    clock.sweeps_done += 1.0;
    ++done;
    if (total >= 101 && done % (total / 100) == 0) progress(screen, clock, static_cast<int>(done * 100 / total));
  }
}

// Widths of one block: up when the rate is above acc_sup, then down when below acc_inf.
template <class T, class Up, class Down>
int adapt(T& width, double rate, double acc_inf, double acc_sup, Up up, Down down) {
  int changed = 0;
  if (rate > acc_sup) {
    width = up(width);
    ++changed;
  }
  if (rate < acc_inf) {
    width = down(width);
    ++changed;
  }
  return changed;
}

void report_block(std::ostream& log, int count, long long total, const char* label) {
  Fmt().a("  Acceptance Rate not achieved for ").x(1).i(count, 8).x(2).a(" out of ").x(1).i(total, 8).x(2).a(label).write(log);
}

void mean_line(std::ostream& log, const char* t1, double v1, const char* t2, double v2, int w2, int d2) {
  Fmt().a(t1).x(1).f(v1, 7, 5).x(2).a(t2).x(1).f(v2, w2, d2).write(log);
}

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

void adapt_widths(ModelState& s, std::ostream& log) {
  const RunConfig& c = *s.cfg;
  const double L = static_cast<double>(c.pilotlength);
  const double ai = c.acc_inf, as = c.acc_sup, ra = c.rate_adjust;
  auto mul = [ra](double w) { return w * ra; };
  auto divi = [ra](double w) { return w / ra; };
  const int J = s.npop, I = s.nsnp;

  if (c.poolseq) {
    int count = 0;
    for (int i = 0; i < I; ++i)
      for (int j = 0; j < J; ++j) {
        const std::size_t ji = s.ji(j, i);
        const int P = s.poolsize[static_cast<std::size_t>(j)];
        count += adapt(
            s.delta_y[ji], s.acc_y[ji] / L, ai, as, [P](int w) { return std::min(w + 1, P); },
            [](int w) { return std::max(w - 1, 1); });
      }
    report_block(log, count, static_cast<long long>(I) * J, " y");
  }
  if (c.root_pool) {
    int count = 0;
    long long total = 0;
    const int R = c.rootpoolsize;
    for (int i = 0; i < I; ++i) {
      const std::size_t ui = static_cast<std::size_t>(i);
      if (s.root_missing[ui]) continue;
      ++total;
      count += adapt(
          s.delta_rooty[ui], s.acc_rooty[ui] / L, ai, as, [R](int w) { return std::min(w + 1, R); },
          [](int w) { return std::max(w - 1, 1); });
    }
    report_block(log, count, total, " non null Root y");
  }
  if (c.nich_prior) {
    int count = 0;
    for (int j = 0; j < J; ++j)
      count += adapt(s.delta_nichc[static_cast<std::size_t>(j)], s.acc_nichc[static_cast<std::size_t>(j)] / L, ai,
                     as, mul, divi);
    report_block(log, count, J, " cj");
  }
  {
    int count = 0;
    for (std::size_t k = 0; k < s.delta_pij.size(); ++k) count += adapt(s.delta_pij[k], s.acc_pij[k] / L, ai, as, mul, divi);
    if (c.up_alpha_coop)
      report_block(log, count, I, " p_ij vectors");
    else
      report_block(log, count, static_cast<long long>(I) * J, " p_ij");
  }
  {
    int count = 0;
    for (int i = 0; i < I; ++i)
      count += adapt(s.delta_pi[static_cast<std::size_t>(i)], s.acc_pi[static_cast<std::size_t>(i)] / L, ai, as,
                     mul, divi);
    report_block(log, count, I, " pi");
  }
  const bool betai = c.opt_pheno && c.unif_beta_prior;
  if (betai) {
    int count = 0;
    for (std::size_t k = 0; k < s.delta_betai.size(); ++k)
      count += adapt(s.delta_betai[k], s.acc_betai[k] / L, ai, as, mul, divi);
    report_block(log, count, static_cast<long long>(I) * s.ncov, " betai");
  }

  if (c.poolseq) {
    double dsum = 0.0;
    for (int d : s.delta_y) dsum += static_cast<double>(d);
    const double n = static_cast<double>(I) * static_cast<double>(J);
    mean_line(log, "      Mean Acceptance Rate Y  = ", sum(s.acc_y) / n / L, " mean delta_y= ", dsum / n, 6, 1);
  }
  {
    const double n = static_cast<double>(s.delta_pij.size());
    mean_line(log, "      Mean Acceptance Rate Pij  = ", sum(s.acc_pij) / n / L, " mean delta_p= ", sum(s.delta_pij) / n,
              7, 5);
  }
  mean_line(log, "      Mean Acceptance Rate Pi   = ", sum(s.acc_pi) / I / L, " mean delta_pi= ", sum(s.delta_pi) / I, 7,
            5);
  if (betai) {
    const double n = static_cast<double>(s.delta_betai.size());
    mean_line(log, "      Mean Acceptance Rate Betai   = ", sum(s.acc_betai) / n / L, " mean delta_betai= ",
              sum(s.delta_betai) / n, 7, 5);
  }
  if (c.estim_pibeta && !c.up_pibetapar_slice) {
    const double rm = s.acc_b_mu / L;
    adapt(s.delta_pi_beta_mu, rm, ai, as, mul, divi);
    mean_line(log, "      Mean Acceptance Rate b_mu = ", rm, "      delta  = ", s.delta_pi_beta_mu, 7, 5);
    const double rp = s.acc_b_phi / L;
    adapt(s.delta_pi_beta_phi, rp, ai, as, mul, divi);
    mean_line(log, "      Mean Acceptance Rate b_phi= ", rp, "      delta  = ", s.delta_pi_beta_phi, 7, 5);
  }
}

void reset_counters(ModelState& s) {
  const RunConfig& c = *s.cfg;
  std::fill(s.acc_pij.begin(), s.acc_pij.end(), 0.0);
  std::fill(s.acc_pi.begin(), s.acc_pi.end(), 0.0);
  s.acc_b_mu = 0.0;
  s.acc_b_phi = 0.0;
  if (c.nich_prior) std::fill(s.acc_nichc.begin(), s.acc_nichc.end(), 0.0);
  if (c.opt_pheno && c.unif_beta_prior) std::fill(s.acc_betai.begin(), s.acc_betai.end(), 0.0);
  if (c.poolseq) std::fill(s.acc_y.begin(), s.acc_y.end(), 0.0);
  if (c.root_pool) std::fill(s.acc_rooty.begin(), s.acc_rooty.end(), 0.0);
}

void time_lines(std::ostream& log, const Clock& clock, const char* running, const char* remaining) {
  Fmt f;
  f.a("").nl().a(running);
  time_fields(f, elapse_time_jhms(clock.start));
  f.write(log);
  Fmt g;
  g.a(remaining);
  time_fields(g, clock.remaining());
  g.write(log);
}

}  // namespace

std::string progress_text(int pct, const TimeSplit& remaining) {
  std::string line(115, ' ');
  const std::string p = base::fmt_i(pct, 3);
  line.replace(0, 3, p);
  line[3] = '%';
  line[5] = '|';
  const int stars = std::max(0, std::min(pct, 100));
  for (int k = 0; k < stars; ++k) line[static_cast<std::size_t>(6 + k)] = '*';
  line[106] = '|';
  line.replace(108, 7, "e.t.a.:");
  Fmt f;
  time_fields(f, remaining);
  std::string t = f.str();
  t.pop_back();
  return line + t;
}

void run_driver(ModelState& s, std::ostream& screen, std::ostream& log, const ClockReading& clock_start,
                const DriverHooks& hooks) {
  const RunConfig& c = *s.cfg;
  Clock clock;
  clock.start = clock_start;
  const std::int64_t pilot_total = static_cast<std::int64_t>(c.npilot) * c.pilotlength;
  const std::int64_t sample_total = static_cast<std::int64_t>(c.nval) * c.thin;
  clock.sweeps_total = static_cast<double>(pilot_total) + static_cast<double>(sample_total) + static_cast<double>(c.burnin);
  if (c.opt_aux && c.estim_tau_beta) clock.sweeps_total += static_cast<double>(c.burnin);

  screen << "Analysis started. It will consist of:\n";
  Fmt().a("    i)").i(c.npilot, 3).x(1).a("pilot runs of").x(1).i(c.pilotlength, 4).x(1)
      .a("iterations (to adjust proposal distributions)").write(screen);
  Fmt().a("   ii) a burn-in period of").x(1).i(c.burnin, 5).x(1).a("iterations").write(screen);
  Fmt().a("  iii) final MCMC sampling of").i(c.nval, 5).x(1).a("parameter values sampled every").x(1).i(c.thin, 3)
      .x(1).a("iterations (i.e.,").x(1).i(sample_total, 7).x(1).a("iterations)").write(screen);
  screen << " Note: progress bars indicate the progression at each of the three steps\n";
  screen << "       while the given e.t.a. is the (estimated) remaining time until full completion of the analysis\n\n";
  screen << std::string(45, ' ') << "Pilot Runs (Step 1/3)\n";
  screen.flush();

  base::write_banner(log, "        PILOT RUNS");
  void_initialisation(s);
  log << "Initial Values:\n";
  hooks.printval(s, log);

  // ---- pilot runs ----
  std::int64_t done = 0;
  for (int r = 1; r <= c.npilot; ++r) {
    reset_counters(s);
    Fmt().a("").nl().a(kBang19).nl().a("## PILOT RUN: ").x(1).i(r, 3).nl().a(kBang19).write(log);
    run_sweeps(s, screen, clock, c.pilotlength, done, pilot_total);
    Fmt().a("").nl().a("i)   Node Values:").write(log);
    hooks.printval(s, log);
    Fmt().a("").nl().a("ii)  Acceptance Rates (before adjustment):").write(log);
    adapt_widths(s, log);
    void_initialisation(s);
    time_lines(log, clock, "iii) Running Time            : ", "     Estimated Remaining Time: ");
  }

  // ---- burn-in ----
  screen << "\n\n" << std::string(46, ' ') << "Burn-in (Step 2/3)\n";
  screen.flush();
  base::write_banner(log, "        BURN-IN");
  if (c.opt_aux && c.estim_tau_beta) {
    std::vector<double> tau_sum(static_cast<std::size_t>(s.ncov), 0.0);
    std::int64_t bdone = 0;
    for (int k = 0; k < c.burnin; ++k) {
      run_sweeps(s, screen, clock, 1, bdone, c.burnin);
      for (int q = 0; q < s.ncov; ++q) tau_sum[static_cast<std::size_t>(q)] += s.inits_tau_beta[static_cast<std::size_t>(q)];
    }
    screen << "\nSecond burn-in (Step 2/3):\n";
    screen.flush();
    const double p0 = c.auxPbetaprior[0] / (c.auxPbetaprior[0] + c.auxPbetaprior[1]);
    for (int q = 0; q < s.ncov; ++q) {
      // With no burn-in sweep there is no sum to average: keep the precision as it is.
      if (c.burnin > 0)
        s.inits_tau_beta[static_cast<std::size_t>(q)] = p0 * tau_sum[static_cast<std::size_t>(q)] / static_cast<double>(c.burnin);
    }
    s.aux_active = 1;
    base::write_banner(log, "     2nd BURN-IN: START");
    Fmt f;
    f.a("Estimated Precision(s): ").x(1).rep_f(s.inits_tau_beta, 100, 12, 6);
    f.write(log);
    log << '\n';
    std::int64_t bdone2 = 0;
    run_sweeps(s, screen, clock, c.burnin, bdone2, c.burnin);
  } else {
    if (c.opt_aux) s.aux_active = 1;
    std::int64_t bdone = 0;
    run_sweeps(s, screen, clock, c.burnin, bdone, c.burnin);
  }
  Fmt().a("").nl().a("Node Values:").write(log);
  hooks.printval(s, log);
  time_lines(log, clock, "Running Time            : ", "Estimated Remaining Time: ");

  // ---- sampling ----
  screen << "\n\n" << std::string(44, ' ') << "MCMC sampling (Step 3/3)\n";
  screen.flush();
  base::write_banner(log, "        MCMC CHAIN");
  hooks.start_sampling(s);
  reset_counters(s);
  std::int64_t sdone = 0;
  for (int n = 1; n <= c.nval; ++n) {
    run_sweeps(s, screen, clock, c.thin, sdone, sample_total);
    hooks.accumulate(s, n);
  }
}

}  // namespace korvane::model
