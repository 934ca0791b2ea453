#include "rt/cancel.h"

namespace rt {

CancelToken::CancelToken() : st_(std::make_shared<State>()) {}

void CancelToken::cancel_state(const std::shared_ptr<State>& st) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(st->m);
    if (st->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    children.swap(st->children);
    st->waiters.wake_all();
  }
  st->cv.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) cancel_state(c);
}

void CancelToken::cancel() const { cancel_state(st_); }

void CancelToken::wait() const {
  std::unique_lock lock(st_->m);
  st_->cv.wait(lock, [&] { return st_->cancelled.load(std::memory_order_acquire); });
}

bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(st_->m);
  return st_->cv.wait_until(lock, deadline,
                            [&] { return st_->cancelled.load(std::memory_order_acquire); });
}

CancelToken CancelToken::child_token() const {
  CancelToken child;
  {
    std::lock_guard lock(st_->m);
    if (!st_->cancelled.load(std::memory_order_acquire)) {
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(child.st_);
      return child;
    }
  }
  child.cancel();
  return child;
}

void CancelToken::subscribe(std::shared_ptr<detail::Waiter> w) const {
  std::lock_guard lock(st_->m);
  st_->waiters.add(std::move(w));
}

void CancelToken::unsubscribe(const detail::Waiter* w) const {
  std::lock_guard lock(st_->m);
  st_->waiters.remove(w);
}

}  // namespace rt
