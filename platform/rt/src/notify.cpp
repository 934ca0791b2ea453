#include "rt/notify.h"

namespace rt {

void Notify::notify_one() {
  {
    std::lock_guard lock(m_);
    permit_ = true;
    waiters_.wake_all();
  }
  cv_.notify_one();
}

void Notify::notified() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return permit_; });
  permit_ = false;
}

bool Notify::try_notified() {
  std::lock_guard lock(m_);
  const bool had = permit_;
  permit_ = false;
  return had;
}

bool Notify::notified_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  if (!cv_.wait_until(lock, deadline, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

void Notify::subscribe(std::shared_ptr<detail::Waiter> w) {
  std::lock_guard lock(m_);
  waiters_.add(std::move(w));
}

void Notify::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(m_);
  waiters_.remove(w);
}

}  // namespace rt
