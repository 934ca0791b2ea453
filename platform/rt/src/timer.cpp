#include "rt/timer.h"

#include <condition_variable>
#include <mutex>

namespace rt {

bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancelToken& token) {
  return !token.wait_until(deadline);
}

bool sleep_until(std::chrono::steady_clock::time_point deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  while (std::chrono::steady_clock::now() < deadline) cv.wait_until(lock, deadline);
  return true;
}

Interval::Interval(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool Interval::tick(const CancelToken& token) {
  if (!sleep_until(next_, token)) return false;
  const auto now = std::chrono::steady_clock::now();
  next_ += period_;
  if (next_ <= now && period_.count() > 0) {
    const auto missed = (now - next_) / period_ + 1;
    next_ += missed * period_;
  }
  return true;
}

}  // namespace rt
