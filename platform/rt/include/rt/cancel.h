// Cancellation flag shared by copies of one token. A child token is cancelled
// with its parent (never the other way round). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/waiter.h"

namespace rt {

class CancelToken {
 public:
  // A fresh, uncancelled token.
  CancelToken();

  void cancel() const;
  bool is_cancelled() const { return st_->cancelled.load(std::memory_order_acquire); }

  // Blocks until cancelled.
  void wait() const;
  // True when cancelled, false when the deadline passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // A token cancelled when this one is (at once if it already is).
  CancelToken child_token() const;

  void subscribe(std::shared_ptr<detail::Waiter> w) const;
  void unsubscribe(const detail::Waiter* w) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex m;
    std::condition_variable cv;
    detail::WaiterList waiters;
    std::vector<std::weak_ptr<State>> children;
  };
  static void cancel_state(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

}  // namespace rt
