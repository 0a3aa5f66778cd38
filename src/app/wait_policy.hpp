#pragma once
// How idle worker threads wait. A sweep is a handful of parallel loops of a few
// milliseconds each. By default the OpenMP runtime lets a thread that has run out of
// work spin on its core for milliseconds before it sleeps: on a machine where anything
// else runs, the spinning threads take the cores that the threads still working need,
// every loop waits for its slowest thread, and an 8-thread run was measured slower than
// a one-thread run. Threads that sleep as soon as they are idle cost one wake-up per loop
// on a quiet machine and keep the run's speed in proportion to the cores it gets on a
// busy one, so that is the program's default.
//
// The runtime reads its settings from the environment once, before main runs, so the
// program puts its choice there and starts itself again (one exec, before anything
// else happens). A user's own OMP_WAIT_POLICY, GOMP_SPINCOUNT or KMP_BLOCKTIME is kept.

namespace korvane::app {

/// The wait policy the program gives the OpenMP runtime when the user sets none.
inline constexpr const char* kDefaultWaitPolicy = "passive";

/// Called first thing in main with main's argv: when none of the variables above is
/// set, sets OMP_WAIT_POLICY to kDefaultWaitPolicy and re-executes the program with the
/// same arguments. Returns only when nothing was to be done or the program could not be
/// started again (it then runs with the runtime's own defaults).
void use_default_wait_policy(char** argv);

}  // namespace korvane::app
