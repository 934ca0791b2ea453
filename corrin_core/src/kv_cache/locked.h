// A value behind one exclusive lock, shared by reference counting: how the
// engine keeps a model's cache, the full cache's layer lists and the
// scheduler. The value lives on the heap so that an interface type can be held
// by its implementation.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace corrin_core {

template <class T>
class Locked {
 public:
  explicit Locked(std::unique_ptr<T> value) : value_(std::move(value)) {}

  // A Locked holding a T built from the arguments.
  template <class... A>
  static std::shared_ptr<Locked> make(A&&... args) {
    return std::make_shared<Locked>(std::make_unique<T>(std::forward<A>(args)...));
  }

  // Holds the value locked; the lock is released when the guard is dropped.
  class Guard {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class Locked;
    Guard(T* v, std::unique_lock<std::mutex> l) : value_(v), lock_(std::move(l)) {}
    T* value_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits in the lock's queue until the value is free.
  Guard lock() { return Guard(value_.get(), std::unique_lock<std::mutex>(mutex_)); }

  // Takes the lock by repeated non-blocking attempts with a thread yield
  // between them: the engine's synchronous code never queues on the
  // asynchronous locks it shares with tasks.
  Guard lock_spin() {
    std::unique_lock<std::mutex> l(mutex_, std::defer_lock);
    while (!l.try_lock()) std::this_thread::yield();
    return Guard(value_.get(), std::move(l));
  }

  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(value_.get(), std::move(l));
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> value_;
};

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

}  // namespace corrin_core
