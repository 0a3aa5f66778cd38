#pragma once
// The run's clock: a monotonic tick count with its rate, and the split of a number of
// seconds into days, hours, minutes and seconds.

#include <cstdint>
#include <string>

namespace korvane::model {

struct ClockReading {
  std::int64_t count = 0;  // ticks
  std::int64_t rate = 1;   // ticks per second
  std::int64_t max = 0;    // largest tick count
};

/// Reads the monotonic system clock.
ClockReading read_clock();

struct TimeSplit {
  int days = 0, hours = 0, minutes = 0, seconds = 0;
};

/// Splits x seconds: days = floor(x/86400), then hours, minutes, seconds of the rest.
/// A part that comes out negative or not finite is 0.
TimeSplit split_time(double x);

/// Time elapsed since `start`, split.
TimeSplit elapse_time_jhms(const ClockReading& start);

/// The split time as written on the screen and in the run log: "dd d hh h mm min ss sec",
/// each number in two columns.
[[nodiscard]] std::string time_text(const TimeSplit& t);

}  // namespace korvane::model
