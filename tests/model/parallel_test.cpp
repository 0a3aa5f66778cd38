// The parallel loop: every iteration runs once, on a thread numbered below the run's
// thread count, whatever number of threads the runtime actually gives the loop.

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <vector>

#include "model/parallel.hpp"

using korvane::model::parallel_loop;

namespace {

struct Tally {
  std::vector<std::atomic<int>> runs;
  std::atomic<int> bad_thread{0};
  explicit Tally(int n) : runs(static_cast<std::size_t>(n)) {}
};

void check_each_once(const Tally& tally) {
  for (std::size_t i = 0; i < tally.runs.size(); ++i) ASSERT_EQ(tally.runs[i].load(), 1) << "iteration " << i;
  EXPECT_EQ(tally.bad_thread.load(), 0);
}

void run(int nthreads, int n, Tally& tally) {
  parallel_loop(nthreads, n, [&](int i, int t) {
    tally.runs[static_cast<std::size_t>(i)].fetch_add(1);
    if (t < 0 || t >= nthreads) tally.bad_thread.fetch_add(1);
  });
}

}  // namespace

TEST(ParallelLoop, EveryIterationRunsOnceOnAThreadOfTheRun) {
  // thread count, iterations: fewer iterations than threads, chunks that do not divide
  // the loop, more threads than stretches kept on the stack.
  const int cases[][2] = {{1, 7}, {2, 0}, {2, 1}, {4, 3}, {8, 5}, {3, 1000}, {8, 20001}, {70, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << " threads, " << c[1] << " iterations");
    Tally tally(c[1]);
    run(c[0], c[1], tally);
    check_each_once(tally);
  }
}

TEST(ParallelLoop, ThreadsTheRuntimeDoesNotStartLeaveNoWorkUndone) {
  // Inside a parallel region without nesting the loop gets a team of one: its single
  // thread does every stretch.
  const int saved = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  Tally tally(997);
  std::atomic<int> other_thread{0};
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    parallel_loop(6, 997, [&](int i, int t) {
      tally.runs[static_cast<std::size_t>(i)].fetch_add(1);
      if (t != 0) other_thread.fetch_add(1);
    });
  }
  omp_set_max_active_levels(saved);
  check_each_once(tally);
  EXPECT_EQ(other_thread.load(), 0);
}
