// One value, sent once. The receiver learns when the sender is dropped
// without sending (recv gives nullopt / RecvError::Closed), the sender learns
// when the receiver is gone (send hands the value back).
//
//   auto [tx, rx] = rt::oneshot<Reply>();
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/errors.h"
#include "rt/waiter.h"

namespace rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Consumes the sender. Fails, handing the value back, when the receiver is
  // gone or the sender was already used.
  tl::expected<void, T> send(T value) {
    if (!st_) return tl::unexpected(std::move(value));
    std::shared_ptr<detail::OneshotState<T>> st = std::move(st_);
    std::lock_guard lock(st->m);
    st->sender_alive = false;
    if (!st->receiver_alive) return tl::unexpected(std::move(value));
    st->value.emplace(std::move(value));
    st->cv.notify_all();
    st->waiters.wake_all();
    return {};
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->sender_alive = false;
    st_->cv.notify_all();
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Blocks until the value arrives; nullopt when the sender was dropped
  // unsent (or the value was already taken).
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->m);
    st_->cv.wait(lock, [&] { return st_->value.has_value() || !st_->sender_alive; });
    return take_locked();
  }

  tl::expected<T, RecvError> try_recv() {
    if (!st_) return tl::unexpected(RecvError::Closed);
    std::lock_guard lock(st_->m);
    if (auto v = take_locked()) return std::move(*v);
    return tl::unexpected(st_->sender_alive ? RecvError::Empty : RecvError::Closed);
  }

  template <class Rep, class Period>
  tl::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!st_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(st_->m);
    st_->cv.wait_for(lock, timeout, [&] { return st_->value.has_value() || !st_->sender_alive; });
    if (auto v = take_locked()) return std::move(*v);
    return tl::unexpected(st_->sender_alive ? RecvError::Timeout : RecvError::Closed);
  }

  void subscribe(std::shared_ptr<detail::Waiter> w) {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->waiters.add(std::move(w));
  }
  void unsubscribe(const detail::Waiter* w) {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->waiters.remove(w);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  std::optional<T> take_locked() {
    if (!st_->value) return std::nullopt;
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    st_->sender_alive = false;  // nothing more can come
    return v;
  }
  void drop() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace rt
