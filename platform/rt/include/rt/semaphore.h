// Counting semaphore with RAII permits. Thread-safe; share it by reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace rt {

class Semaphore;

// Holds `count` permits of a semaphore and returns them when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_), count_(o.count_) {
    o.sem_ = nullptr;
    o.count_ = 0;
  }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permits back now.
  void release();
  // Keeps the permits taken for good (they are never returned).
  void forget() {
    sem_ = nullptr;
    count_ = 0;
  }
  std::size_t count() const { return count_; }

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until n permits are free. Waiters are served in arrival order, so
  // a large request is not starved by a stream of small ones.
  SemaphorePermit acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> acquire_until(std::chrono::steady_clock::time_point deadline,
                                               std::size_t n = 1);
  template <class Rep, class Period>
  std::optional<SemaphorePermit> acquire_for(std::chrono::duration<Rep, Period> timeout,
                                             std::size_t n = 1) {
    return acquire_until(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                         n);
  }

  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t available_;
  unsigned long long next_ticket_ = 0;
  std::deque<unsigned long long> queue_;  // tickets of blocked acquirers, in arrival order
};

}  // namespace rt
