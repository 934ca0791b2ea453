// The shared wake-up behind select: one waiting thread registers a Waiter with
// every source it watches; a source that becomes ready wakes every registered
// Waiter. Sources keep their list under their own lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace rt::detail {

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(m);
      woken = true;
    }
    cv.notify_all();
  }
};

// Not thread-safe on its own: the owning source guards it with its mutex.
class WaiterList {
 public:
  void add(std::shared_ptr<Waiter> w) { list_.push_back(std::move(w)); }
  void remove(const Waiter* w) {
    std::erase_if(list_, [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
  }
  void wake_all() const {
    for (const auto& w : list_) w->wake();
  }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

}  // namespace rt::detail
