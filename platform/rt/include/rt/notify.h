// A wake-up signal holding at most one pending permit: notify_one wakes one
// waiter, or, when nobody waits, leaves a permit that the next wait consumes
// at once. Several notifications before a wait collapse into one.
// Thread-safe; shared by reference (typically std::shared_ptr<Notify>).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "rt/waiter.h"

namespace rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Blocks until a permit is available and consumes it.
  void notified();
  // Consumes a pending permit if there is one.
  bool try_notified();
  // False when the timeout passed without a permit.
  bool notified_until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  bool notified_for(std::chrono::duration<Rep, Period> timeout) {
    return notified_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  void subscribe(std::shared_ptr<detail::Waiter> w);
  void unsubscribe(const detail::Waiter* w);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool permit_ = false;
  detail::WaiterList waiters_;
};

}  // namespace rt
