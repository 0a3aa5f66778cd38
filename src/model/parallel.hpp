#pragma once
// The parallel loop of the sweep and of the accumulation: iterations handed to the
// threads with guided scheduling in chunks of 1, each iteration told the number of the
// thread that runs it, the loop returning once every iteration is done.
//
// The thread count is the run's own (the size of its streams and per-thread scratch),
// never the process-wide OpenMP setting, so a loop cannot have more threads than it has
// scratch and streams for. How idle threads wait is the program's choice too
// (app/wait_policy.hpp).

#include <omp.h>

namespace korvane::model {

/// Runs body(i, t) for every i in 0..n-1 on at most `nthreads` threads, t being the
/// number (0-based, below `nthreads`) of the thread that runs iteration i; guided
/// scheduling in chunks of 1. With one thread the iterations run in order on the
/// calling thread with t = 0.
template <class Body>
void parallel_loop(int nthreads, int n, Body&& body) {
  if (nthreads <= 1) {
    for (int i = 0; i < n; ++i) body(i, 0);
    return;
  }
#pragma omp parallel for schedule(guided, 1) num_threads(nthreads)
  for (int i = 0; i < n; ++i) body(i, omp_get_thread_num());
}

}  // namespace korvane::model
