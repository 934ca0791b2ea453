#include "rt/semaphore.h"

#include <algorithm>

namespace rt {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    count_ = o.count_;
    o.sem_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (sem_ && count_ > 0) sem_->add_permits(count_);
  sem_ = nullptr;
  count_ = 0;
}

SemaphorePermit Semaphore::acquire(std::size_t n) {
  std::unique_lock lock(m_);
  const auto ticket = next_ticket_++;
  queue_.push_back(ticket);
  cv_.wait(lock, [&] { return queue_.front() == ticket && available_ >= n; });
  available_ -= n;
  queue_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return SemaphorePermit(this, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(m_);
  if (!queue_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return SemaphorePermit(this, n);
}

std::optional<SemaphorePermit> Semaphore::acquire_until(
    std::chrono::steady_clock::time_point deadline, std::size_t n) {
  std::unique_lock lock(m_);
  const auto ticket = next_ticket_++;
  queue_.push_back(ticket);
  const bool ok =
      cv_.wait_until(lock, deadline, [&] { return queue_.front() == ticket && available_ >= n; });
  if (ok) {
    available_ -= n;
    queue_.pop_front();
  } else {
    // Leave the line so the waiters behind are not held up.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  }
  lock.unlock();
  cv_.notify_all();
  if (!ok) return std::nullopt;
  return SemaphorePermit(this, n);
}

void Semaphore::add_permits(std::size_t n) {
  {
    std::lock_guard lock(m_);
    available_ += n;
  }
  cv_.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(m_);
  return available_;
}

}  // namespace rt
