#include "model/timing.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/format.hpp"

namespace korvane::model {

ClockReading read_clock() {
  using namespace std::chrono;
  ClockReading r;
  r.count = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  r.rate = 1000000000;
  r.max = std::numeric_limits<std::int64_t>::max();
  return r;
}

TimeSplit split_time(double x) {
  // Negative or not finite: 0. Beyond the integer range the value still has to print as
  // asterisks in its two-digit field, so it is held at the largest integer.
  auto part = [](double v) {
    if (!std::isfinite(v) || v < 0) return 0;
    if (v > 2147483647.0) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
  };
  TimeSplit t;
  double days = std::floor(x / 86400.0);
  double r = x - 86400.0 * days;
  double hours = std::floor(r / 3600.0);
  r = r - 3600.0 * hours;
  double minutes = std::floor(r / 60.0);
  double seconds = std::floor(r - 60.0 * minutes);
  t.days = part(days);
  t.hours = part(hours);
  t.minutes = part(minutes);
  t.seconds = part(seconds);
  return t;
}

TimeSplit elapse_time_jhms(const ClockReading& start) {
  ClockReading now = read_clock();
  double secs = static_cast<double>(now.count - start.count) / static_cast<double>(start.rate);
  return split_time(secs);
}

std::string time_text(const TimeSplit& t) {
  using base::fmt_i;
  return fmt_i(t.days, 2) + " d " + fmt_i(t.hours, 2) + " h " + fmt_i(t.minutes, 2) + " min " + fmt_i(t.seconds, 2) +
         " sec";
}

}  // namespace korvane::model
