#pragma once
// The parallel loop of the sweep and of the accumulation: iterations handed to the
// threads in small chunks as the threads ask for them, each iteration told the number of
// the thread that runs it, the loop returning once every iteration is done.
//
// Chunks are of equal size, a 1/16th of a thread's share (at least one iteration),
// handed out first come, first served. Guided scheduling would hand the first threads an
// eighth of the loop each: a thread that the system then stops for a while (any other
// process on the machine) holds the whole loop up for as long, while the others wait at
// the end. Small chunks let the threads that run take over the work of the ones that
// don't, and a chunk of consecutive iterations keeps a thread on one stretch of the
// arrays. Too small a chunk costs more than it balances: where one chunk ends another
// thread works on the next at the same moment, and the two slow each other (most likely
// the processors' own read-ahead past the end of a stretch, pulling in lines that the
// other thread is writing: padding the scratch and the streams apart, aligning the arrays
// and dropping the software prefetch changed nothing). At 20 populations
// x 20,000 markers on 8 threads (a sweep's block loop), 1/16th ran every mode 5-30%
// faster than 1/64th (chunks of 4 blocks), quiet and with other processes busy
// (bench_sweep --benchmark_filter=Scaling, bench_contention).
//
// The thread count is the run's own (the size of its streams and per-thread scratch),
// never the process-wide OpenMP setting, so a loop cannot have more threads than it has
// scratch and streams for. How idle threads wait is the program's choice too
// (app/wait_policy.hpp).

#include <omp.h>

#include <algorithm>

namespace korvane::model {

/// Iterations per chunk of a loop of n iterations on `nthreads` threads.
inline int loop_chunk(int nthreads, int n) { return std::max(1, n / (16 * std::max(nthreads, 1))); }

/// Runs body(i, t) for every i in 0..n-1 on at most `nthreads` threads, t being the
/// number (0-based, below `nthreads`) of the thread that runs iteration i; the threads
/// take chunks of loop_chunk(nthreads, n) consecutive iterations as they become free.
/// With one thread the iterations run in order on the calling thread with t = 0.
template <class Body>
void parallel_loop(int nthreads, int n, Body&& body) {
  if (nthreads <= 1) {
    for (int i = 0; i < n; ++i) body(i, 0);
    return;
  }
  const int chunk = loop_chunk(nthreads, n);
#pragma omp parallel for schedule(dynamic, chunk) num_threads(nthreads)
  for (int i = 0; i < n; ++i) body(i, omp_get_thread_num());
}

}  // namespace korvane::model
