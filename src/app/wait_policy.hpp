#pragma once
// How idle worker threads wait. A sweep is a parallel loop of a few milliseconds and a
// short serial step (the Omega and Pi prior updates, tens of microseconds), sweep after
// sweep. By default the OpenMP runtime lets a thread that has run out of work spin on
// its core for milliseconds before it sleeps: on a machine where anything else runs, the
// spinning threads take the cores that the threads still working need, every loop waits
// for its slowest thread, and an 8-thread run was measured slower than a one-thread run.
// Threads that sleep at once cost a wake-up per loop instead, about 100 microseconds on
// a virtual machine (a tenth of a sweep of 20,000 markers x 20 populations on 8
// threads). So an idle thread spins for a few thousand rounds (tens of microseconds:
// long enough to wait through the serial step and start the next loop at once, short
// enough to give the core back soon on a busy machine), then sleeps. Measured on 8
// threads (bench_sweep BM_Sweep and BM_Scaling, bench_contention), against threads that
// sleep at once: 5-10% more sweeps per second on a quiet machine, the same within the
// noise with 2 or 4 other busy processes.
//
// The runtime reads its settings from the environment once, before main runs, so the
// program puts its choice there and starts itself again (one exec, before anything
// else happens). A user's own OMP_WAIT_POLICY, GOMP_SPINCOUNT or KMP_BLOCKTIME is kept.

namespace korvane::app {

/// The rounds an idle thread spins before it sleeps (GOMP_SPINCOUNT) when the user sets
/// none of the variables above.
inline constexpr const char* kDefaultSpinCount = "3000";

/// Called first thing in main with main's argv: when none of the variables above is
/// set, sets GOMP_SPINCOUNT to kDefaultSpinCount and re-executes the program with the
/// same arguments. Returns only when nothing was to be done or the program could not be
/// started again (it then runs with the runtime's own defaults).
void use_default_wait_policy(char** argv);

}  // namespace korvane::app
