/*
 * Takes a Markov chain through pilot runs, burn-in and thinned sampling, reporting to the screen
 * and the run log. run_driver fixes the order of the phases, and its sweeps all go through
 * run_sweeps, which advances the clock, the phase counter and the DriverPosition together before
 * it calls the after-sweep hook. The work that closes a pilot run, a burn-in or a sample comes
 * after that hook. A run resumed from the last sweep of a stretch therefore makes zero further
 * sweeps and then does the closing work.
 */
#include "model/driver.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/banner.hpp"
#include "base/format.hpp"
#include "model/adaptive.hpp"
#include "model/sweep.hpp"

namespace korvane::model {

using base::Fmt;

namespace {

const std::string kBang19(19, '!');

struct Clock {
  ClockReading start;
  double sweeps_total = 0;
  double sweeps_done = 0;

  TimeSplit remaining() const {
    const ClockReading now = read_clock();
    // Elapsed time per finished sweep times the sweeps left: 30 s for 100 of 400 sweeps gives 30 /
    // 100 * 300 = 90 s. This assumes that later sweeps cost what the earlier ones did.
    const double secs = static_cast<double>(now.count - start.count) /
                        (static_cast<double>(start.rate) * sweeps_done) * (sweeps_total - sweeps_done);
    return split_time(secs);
  }
};

void progress(std::ostream& screen, const Clock& clock, int pct) {
  screen << '\r' << progress_text(pct, clock.remaining());
  screen.flush();
}

// The sweeps of one stretch of a phase, with the progress bar of the phase when the phase
// has at least 101 sweeps: `done` counts the sweeps of the phase so far, `total` its
// length. After each sweep: the position moves on, `each` runs (what the phase adds up
// sweep by sweep), then the after-sweep hook.
template <class Each>
void run_sweeps(ModelState& s, std::ostream& screen, Clock& clock, std::int64_t n, std::int64_t& done,
                std::int64_t total, DriverPosition& pos, const DriverHooks& hooks, Each&& each) {
  for (std::int64_t k = 0; k < n; ++k) {
    void_mcmc_iter(s);
    clock.sweeps_done += 1.0;
    ++done;
    // Redraws when done reaches a multiple of total / 100: with total = 250 the step is 2, and
    // sweep 6 shows 600 / 250 = 2 percent. The length is tested first, which keeps a short phase
    // from taking a remainder by zero.
    if (total >= 101 && done % (total / 100) == 0) progress(screen, clock, static_cast<int>(done * 100 / total));
    ++pos.sweep;
    pos.sweeps_done = clock.sweeps_done;
    // Has to run before the hook, so that a sum kept in pos already includes this sweep when the
    // hook sees the position.
    each();
    if (hooks.after_sweep) hooks.after_sweep(pos);
  }
}

void run_sweeps(ModelState& s, std::ostream& screen, Clock& clock, std::int64_t n, std::int64_t& done,
                std::int64_t total, DriverPosition& pos, const DriverHooks& hooks) {
  run_sweeps(s, screen, clock, n, done, total, pos, hooks, [] {});
}

void time_lines(std::ostream& log, const Clock& clock, const char* running, const char* remaining) {
  Fmt f;
  f.a("").nl().a(running);
  f.a(time_text(elapse_time_jhms(clock.start)));
  f.write(log);
  Fmt g;
  g.a(remaining);
  g.a(time_text(clock.remaining()));
  g.write(log);
}

}  // namespace

std::string progress_text(int pct, const TimeSplit& remaining) {
  std::string line(115, ' ');
  const std::string p = base::fmt_i(pct, 3);
  line.replace(0, 3, p);
  line[3] = '%';
  line[5] = '|';
  // The clamp keeps the stars inside columns 6 to 105, between the two bars; 37 percent fills
  // columns 6 to 42.
  const int stars = std::max(0, std::min(pct, 100));
  for (int k = 0; k < stars; ++k) line[static_cast<std::size_t>(6 + k)] = '*';
  line[106] = '|';
  line.replace(108, 7, "e.t.a.:");
  return line + time_text(remaining);
}

void run_driver(ModelState& s, std::ostream& screen, std::ostream& log, const ClockReading& clock_start,
                const DriverHooks& hooks, const DriverPosition* resume) {
  using Phase = DriverPosition::Phase;
  const RunConfig& c = *s.cfg;
  DriverPosition pos;
  if (resume) pos = *resume;
  Clock clock;
  clock.start = clock_start;
  clock.sweeps_done = pos.sweeps_done;
  const std::int64_t pilot_total = static_cast<std::int64_t>(c.npilot) * c.pilotlength;
  const std::int64_t sample_total = static_cast<std::int64_t>(c.nval) * c.thin;
  clock.sweeps_total = static_cast<double>(pilot_total) + static_cast<double>(sample_total) + static_cast<double>(c.burnin);
  // With two burn-ins of the same length, burnin counts twice. Without this the remaining time
  // would turn negative before the end of the run.
  if (c.opt_aux && c.estim_tau_beta) clock.sweeps_total += static_cast<double>(c.burnin);

  screen << "Analysis started. It will consist of:\n";
  Fmt().a("    i)").i(c.npilot, 3).x(1).a("pilot runs of").x(1).i(c.pilotlength, 4).x(1)
      .a("iterations (to adjust proposal distributions)").write(screen);
  Fmt().a("   ii) a burn-in period of").x(1).i(c.burnin, 5).x(1).a("iterations").write(screen);
  Fmt().a("  iii) final MCMC sampling of").i(c.nval, 5).x(1).a("parameter values sampled every").x(1).i(c.thin, 3)
      .x(1).a("iterations (i.e.,").x(1).i(sample_total, 7).x(1).a("iterations)").write(screen);
  screen << " Note: progress bars indicate the progression at each of the three steps\n";
  screen << "       while the given e.t.a. is the (estimated) remaining time until full completion of the analysis\n\n";
  if (pos.phase == Phase::Pilot) screen << std::string(45, ' ') << "Pilot Runs (Step 1/3)\n";
  screen.flush();

  if (!resume) {
    base::write_banner(log, "        PILOT RUNS");
    void_initialisation(s);
    log << "Initial Values:\n";
    hooks.printval(s, log);
  }

  // ---- pilot runs ----
  // A resumed run enters its pilot run in the middle: the counters and the header of that
  // run are already there.
  if (pos.phase == Phase::Pilot) {
    bool entering = resume == nullptr;
    // Sweeps of the whole pilot phase, not of this run: resuming in pilot run 3 after 120 of 500
    // sweeps gives 2 * 500 + 120 = 1120, and the loop then makes the 380 that are left.
    std::int64_t done = static_cast<std::int64_t>(pos.pilot - 1) * c.pilotlength + pos.sweep;
    for (int r = pos.pilot; r <= c.npilot; ++r) {
      if (entering) {
        pos.pilot = r;
        pos.sweep = 0;
        reset_counters(s);
        Fmt().a("").nl().a(kBang19).nl().a("## PILOT RUN: ").x(1).i(r, 3).nl().a(kBang19).write(log);
      }
      entering = true;
      run_sweeps(s, screen, clock, c.pilotlength - pos.sweep, done, pilot_total, pos, hooks);
      Fmt().a("").nl().a("i)   Node Values:").write(log);
      hooks.printval(s, log);
      Fmt().a("").nl().a("ii)  Acceptance Rates (before adjustment):").write(log);
      // Must come before the next run is entered, because entering it resets the counters.
      adapt_widths(s, log);
      void_initialisation(s);
      time_lines(log, clock, "iii) Running Time            : ", "     Estimated Remaining Time: ");
    }
  }

  // ---- burn-in ----
  if (pos.phase != Phase::Sampling) {
    screen << "\n\n" << std::string(46, ' ') << "Burn-in (Step 2/3)\n";
    screen.flush();
    if (pos.phase == Phase::Pilot) {
      base::write_banner(log, "        BURN-IN");
      pos.phase = Phase::Burnin;
      pos.sweep = 0;
      pos.tau_sum.assign(static_cast<std::size_t>(c.opt_aux && c.estim_tau_beta ? s.ncov : 0), 0.0);
    }
    std::int64_t bdone = pos.sweep;
    if (c.opt_aux && c.estim_tau_beta) {
      // A run resumed in the second burn-in skips this block: its state already holds the averaged
      // precisions, and averaging again would scale them by p0 a second time.
      if (pos.phase == Phase::Burnin) {
        run_sweeps(s, screen, clock, c.burnin - pos.sweep, bdone, c.burnin, pos, hooks, [&] {
          for (int q = 0; q < s.ncov; ++q)
            pos.tau_sum[static_cast<std::size_t>(q)] += s.inits_tau_beta[static_cast<std::size_t>(q)];
        });
        // Mean of a beta prior, used to scale the averaged precision down. With parameters 1 and
        // 99, p0 is 0.01; a sum of 500 over 100 sweeps averages 5, so the precision becomes 0.05.
        const double p0 = c.auxPbetaprior[0] / (c.auxPbetaprior[0] + c.auxPbetaprior[1]);
        for (int q = 0; q < s.ncov; ++q) {
          // With no burn-in sweep there is no sum to average: keep the precision as it is.
          if (c.burnin > 0)
            s.inits_tau_beta[static_cast<std::size_t>(q)] =
                p0 * pos.tau_sum[static_cast<std::size_t>(q)] / static_cast<double>(c.burnin);
        }
        s.aux_active = 1;
        base::write_banner(log, "     2nd BURN-IN: START");
        Fmt f;
        f.a("Estimated Precision(s): ").x(1).rep_f(s.inits_tau_beta, 100, 12, 6);
        f.write(log);
        log << '\n';
        pos.phase = Phase::SecondBurnin;
        // Both counters restart with the phase. If pos.sweep kept its value, burnin - pos.sweep
        // would be 0 and the second burn-in would make no sweeps.
        pos.sweep = 0;
        bdone = 0;
      }
      screen << "\nSecond burn-in (Step 2/3):\n";
      screen.flush();
      run_sweeps(s, screen, clock, c.burnin - pos.sweep, bdone, c.burnin, pos, hooks);
    } else {
      if (c.opt_aux) s.aux_active = 1;
      run_sweeps(s, screen, clock, c.burnin - pos.sweep, bdone, c.burnin, pos, hooks);
    }
    Fmt().a("").nl().a("Node Values:").write(log);
    hooks.printval(s, log);
    time_lines(log, clock, "Running Time            : ", "Estimated Remaining Time: ");
  }

  // ---- sampling ----
  screen << "\n\n" << std::string(44, ' ') << "MCMC sampling (Step 3/3)\n";
  screen.flush();
  if (pos.phase != Phase::Sampling) {
    base::write_banner(log, "        MCMC CHAIN");
    // Skipped on a resume into sampling, where the accumulators already hold the earlier samples
    // and must not be zeroed.
    hooks.start_sampling(s);
    reset_counters(s);
    pos.phase = Phase::Sampling;
    pos.sweep = 0;
  }
  std::int64_t sdone = pos.sweep;
  // pos.sweep runs on across samples, so n * thin - pos.sweep is what sample n still needs. With
  // thin = 10 and a resume at sweep 25, n starts at 3 and 5 sweeps remain; at sweep 30, n is also
  // 3, no sweep remains and the sample is accumulated at once.
  for (int n = pos.current_sample(c.thin); n <= c.nval; ++n) {
    run_sweeps(s, screen, clock, static_cast<std::int64_t>(n) * c.thin - pos.sweep, sdone, sample_total, pos, hooks);
    hooks.accumulate(s, n);
  }
}

}  // namespace korvane::model
