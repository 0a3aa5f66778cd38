#pragma once
// The parallel loop of the sweep and of the accumulation: iterations handed to the
// threads with guided scheduling in chunks of 1, each iteration told the number of the
// thread that runs it, the loop returning once every iteration is done.
//
// The thread count is the run's own (the size of its streams and per-thread scratch),
// never the process-wide OpenMP setting, so a loop cannot have more threads than it has
// scratch for.
//
// Waiting. A sweep is a handful of such loops of a few milliseconds each. The OpenMP
// runtime lets a thread that has finished its part of a loop spin for milliseconds
// before it sleeps; on a machine where anything else runs, the spinning threads take the
// cores that the threads still working need, every loop waits for its slowest thread,
// and an 8-thread run can be slower than a one-thread run. Here a thread that runs out
// of iterations waits on an atomic flag (a short spin, then the kernel puts it to sleep),
// and the last thread to finish wakes the others, so the team leaves the runtime's
// closing barrier together and nobody spins while another thread works.

#include <omp.h>

#include <atomic>

namespace korvane::model {

namespace detail {

/// One-shot meeting point of a team: the last thread to arrive wakes the others.
class LoopEnd {
 public:
  void arrive_and_wait(int team) {
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
      done_.store(1, std::memory_order_release);
      done_.notify_all();
      return;
    }
    while (done_.load(std::memory_order_acquire) == 0) done_.wait(0, std::memory_order_acquire);
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<int> done_{0};
};

}  // namespace detail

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
  detail::LoopEnd end;
#pragma omp parallel num_threads(nthreads)
  {
    const int t = omp_get_thread_num();
#pragma omp for schedule(guided, 1) nowait
    for (int i = 0; i < n; ++i) body(i, t);
    end.arrive_and_wait(omp_get_num_threads());
  }
}

}  // namespace korvane::model
