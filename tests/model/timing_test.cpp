// The split of a number of seconds into the days, hours, minutes and seconds of the time
// lines, including the values that cannot be shown.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "model/timing.hpp"

using korvane::model::split_time;
using korvane::base::fmt_i;

TEST(Timing, SplitOfSeconds) {
  struct Case {
    double x;
    int d, h, m, s;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, 0, 0, 0, 0},          {59.99, 0, 0, 0, 59},
      {90061.5, 1, 1, 1, 1},      {std::nan(""), 0, 0, 0, 0},
      {inf, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto t = split_time(c.x);
    EXPECT_EQ(t.days, c.d) << c.x;
    EXPECT_EQ(t.hours, c.h) << c.x;
    EXPECT_EQ(t.minutes, c.m) << c.x;
    EXPECT_EQ(t.seconds, c.s) << c.x;
  }
}

TEST(Timing, DaysBeyondTheIntegerRangePrintAsAsterisks) {
  // 1e15 s is about 1.2e10 days: too many for a two-digit field, and for an int.
  EXPECT_EQ(fmt_i(split_time(1e15).days, 2), "**");
  EXPECT_EQ(fmt_i(split_time(150.0 * 86400.0).days, 2), "**");
}
