#pragma once
// The parallel loop of the sweep and of the accumulation: iterations handed to the
// threads in small chunks, each iteration told the number of the thread that runs it,
// the loop returning once every iteration is done.
//
// Every thread has a home stretch of the loop, the same from one call to the next, and
// takes its chunks from there first; a thread that has finished its own takes the next
// chunks of the others' stretches. A sweep's loop therefore finds most of a thread's
// markers in that thread's own cache from the sweep before: with chunks handed out
// first come, first served, every chunk went to a thread that had not touched its
// columns since the last sweep, and the lines had to come from the other cores' caches.
// At 20 populations x 4,000 markers on 8 threads that made every block 1.7 times as slow
// as on one thread, at 20,000 markers 1.3 times (bench_sweep BM_Sweep). The taking over
// keeps what first come, first served gave: a thread that the system stops for a while
// (any other process on the machine) has its chunks done by the threads that run,
// instead of holding up the loop, as a fixed split of the loop would.
//
// Chunks are a 1/16th of a thread's share (at least one iteration). Too small a chunk
// costs more than it balances: where one chunk ends another thread works on the next at
// the same moment, and the two slow each other (at 20 populations x 20,000 markers on
// 8 threads, 1/16th ran every mode 5-30% faster than 1/64th, quiet and with other
// processes busy: bench_sweep --benchmark_filter=Scaling, bench_contention).
//
// The thread count is the run's own (the size of its streams and per-thread scratch),
// never the process-wide OpenMP setting, so a loop cannot have more threads than it has
// scratch and streams for; if the runtime gives the loop fewer, those that run do the
// stretches of the missing ones. How idle threads wait is the program's choice too
// (app/wait_policy.hpp).

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace korvane::model {

/// Iterations per chunk of a loop of n iterations on `nthreads` threads.
inline int loop_chunk(int nthreads, int n) { return std::max(1, n / (16 * std::max(nthreads, 1))); }

namespace detail {

// One thread's stretch of a loop's chunks: the next chunk to take, and the end. The
// stretches sit a cache line apart, so that taking a chunk of one's own stretch does not
// contend with the others'.
struct alignas(64) Stretch {
  std::atomic<int> next;
  int end;
};

// Takes the next chunk of stretch s: its number, or -1 when the stretch is done.
inline int take_chunk(Stretch& s) {
  if (s.next.load(std::memory_order_relaxed) >= s.end) return -1;
  const int c = s.next.fetch_add(1, std::memory_order_relaxed);
  return c < s.end ? c : -1;
}

}  // namespace detail

/// Runs body(i, t) for every i in 0..n-1 on at most `nthreads` threads, t being the
/// number (0-based, below `nthreads`) of the thread that runs iteration i. The loop is
/// cut into chunks of loop_chunk(nthreads, n) consecutive iterations; thread t takes the
/// chunks of the t-th of `nthreads` equal stretches of them in order, then the remaining
/// chunks of the other stretches. With one thread the iterations run in order on the
/// calling thread with t = 0.
template <class Body>
void parallel_loop(int nthreads, int n, Body&& body) {
  if (nthreads <= 1 || n <= 1) {
    for (int i = 0; i < n; ++i) body(i, 0);
    return;
  }
  const int chunk = loop_chunk(nthreads, n);
  const int nchunks = (n + chunk - 1) / chunk;
  const int nstretch = std::min(nthreads, nchunks);
  // Up to 64 stretches on the stack, a loop on more threads has its own (one allocation
  // per loop, not per chunk).
  constexpr int kOnStack = 64;
  detail::Stretch local[kOnStack];
  std::unique_ptr<detail::Stretch[]> heap;
  detail::Stretch* stretch = local;
  if (nstretch > kOnStack) {
    heap = std::make_unique<detail::Stretch[]>(static_cast<std::size_t>(nstretch));
    stretch = heap.get();
  }
  for (int k = 0; k < nstretch; ++k) {
    stretch[k].next.store(static_cast<int>(static_cast<long long>(nchunks) * k / nstretch), std::memory_order_relaxed);
    stretch[k].end = static_cast<int>(static_cast<long long>(nchunks) * (k + 1) / nstretch);
  }
#pragma omp parallel num_threads(nthreads)
  {
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
    const auto run_chunk = [&](int c) {
      const int last = std::min(n, (c + 1) * chunk);
      for (int i = c * chunk; i < last; ++i) body(i, t);
    };
    // Its own stretch (and those of threads the runtime did not start), then the others'.
    for (int k = t; k < nstretch; k += team)
      for (int c; (c = detail::take_chunk(stretch[k])) >= 0;) run_chunk(c);
    for (int d = 1; d < nstretch; ++d) {
      detail::Stretch& other = stretch[(t + d) % nstretch];
      for (int c; (c = detail::take_chunk(other)) >= 0;) run_chunk(c);
    }
  }
}

/// Runs fn(t) for every t in 0..nthreads-1, on thread t of a team of `nthreads` (a
/// thread the runtime did not start has its fn run by another). The threads allocate
/// their own work space this way: the runtime's allocator then keeps every thread's
/// buffers apart from the others' and from the data, in the same layout for every
/// thread. Made one after the other by one thread, some threads' buffers fell where
/// those threads ran 10-30% slower than the others in an 8-thread sweep, which threads
/// depending on the layout; made by each thread, the threads ran within 10% of one
/// another (bench_sweep BM_Sweep, 8 threads, 20 populations x 20,000 markers: 3-7% more
/// sweeps per second). The normals alone show it too (bench_variates
/// BM_normals_on_threads): in that program's layout the slowest of 8 threads takes 65 ns
/// a call against 62; in others, measured while looking for the cause, two threads took
/// 95-110 ns.
template <class Fn>
void for_each_thread(int nthreads, Fn&& fn) {
  if (nthreads <= 1) {
    if (nthreads == 1) fn(0);
    return;
  }
#pragma omp parallel num_threads(nthreads)
  {
    const int team = omp_get_num_threads();
    for (int t = omp_get_thread_num(); t < nthreads; t += team) fn(t);
  }
}

}  // namespace korvane::model
