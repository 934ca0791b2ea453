// Timers that sleep on a condition variable until a deadline or a
// cancellation, never in a polling loop.
#pragma once

#include <chrono>

#include "rt/cancel.h"

namespace rt {

// Sleeps until the deadline. True when the deadline was reached, false when
// the token was cancelled first.
bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancelToken& token);
bool sleep_until(std::chrono::steady_clock::time_point deadline);

template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> d, const CancelToken& token) {
  return sleep_until(
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
      token);
}

// Fixed-rate ticks: the first tick is due one period after construction, each
// later one a period after the one before it. A tick that is late fires at
// once and the schedule skips the ticks missed meanwhile.
class Interval {
 public:
  explicit Interval(std::chrono::steady_clock::duration period);
  // Waits for the next tick. False when the token was cancelled first.
  bool tick(const CancelToken& token);
  std::chrono::steady_clock::time_point next_deadline() const { return next_; }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace rt
