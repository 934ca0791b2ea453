// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = rt::channel<Msg>(16);   // or: rt::Channel<Msg> ch(16);
//
// Sender<T> is copyable; every copy counts as one sender. Receiver<T> is
// move-only. The channel closes for the receiver when the last sender is gone
// (recv then drains what is queued and returns nullopt), and for the senders
// when the receiver is gone (send fails and hands the value back; anything
// still queued is dropped). All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/errors.h"
#include "rt/waiter.h"

namespace rt {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaiterList waiters;  // selects watching the receiver
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now (as the destructor would).
  void reset() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->m);
      if (--st_->senders == 0) {
        st_->not_empty.notify_all();
        st_->waiters.wake_all();
      }
    }
    st_.reset();
  }

  // Blocks while the channel is full. Fails with Kind::Closed (value handed
  // back) when the receiver is gone.
  tl::expected<void, SendError<T>> send(T value) {
    if (!st_) return tl::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::unique_lock lock(st_->m);
    st_->not_full.wait(lock, [&] {
      return !st_->receiver_alive || st_->queue.size() < st_->capacity;
    });
    if (!st_->receiver_alive)
      return tl::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    push_locked(std::move(value));
    return {};
  }

  // Never blocks: Kind::Full when no slot is free, Kind::Closed when the
  // receiver is gone.
  tl::expected<void, SendError<T>> try_send(T value) {
    if (!st_) return tl::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::lock_guard lock(st_->m);
    if (!st_->receiver_alive)
      return tl::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    if (st_->queue.size() >= st_->capacity)
      return tl::unexpected(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
    push_locked(std::move(value));
    return {};
  }

  // Like send, but gives up with Kind::Full once the timeout passes.
  template <class Rep, class Period>
  tl::expected<void, SendError<T>> send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!st_) return tl::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::unique_lock lock(st_->m);
    const bool ready = st_->not_full.wait_for(lock, timeout, [&] {
      return !st_->receiver_alive || st_->queue.size() < st_->capacity;
    });
    if (!st_->receiver_alive)
      return tl::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    if (!ready) return tl::unexpected(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
    push_locked(std::move(value));
    return {};
  }

  // True once the receiver is gone (or for a default-constructed sender).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->receiver_alive;
  }

  std::size_t capacity() const { return st_ ? st_->capacity : 0; }

  // True when both handles belong to the same channel.
  bool same_channel(const Sender& o) const { return st_ && st_ == o.st_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->m);
    ++st_->senders;
  }
  void push_locked(T&& value) {
    st_->queue.push_back(std::move(value));
    st_->not_empty.notify_one();
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close_and_release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_release(); }

  // Blocks until a value arrives; nullopt once every sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->m);
    st_->not_empty.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return pop_locked();
  }

  tl::expected<T, RecvError> try_recv() {
    if (!st_) return tl::unexpected(RecvError::Closed);
    std::lock_guard lock(st_->m);
    if (auto v = pop_locked()) return std::move(*v);
    return tl::unexpected(st_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  template <class Clock, class Duration>
  tl::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!st_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(st_->m);
    st_->not_empty.wait_until(lock, deadline,
                              [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (auto v = pop_locked()) return std::move(*v);
    return tl::unexpected(st_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
  }

  template <class Rep, class Period>
  tl::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Closes the channel for the senders while this receiver can still drain
  // what is queued.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receiver_alive = false;
    st_->not_full.notify_all();
  }

  // Number of queued values.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->m);
    return st_->queue.size();
  }

  // Used by Select: register a shared wake-up for "a value or the close".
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
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  std::optional<T> pop_locked() {
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    st_->not_full.notify_one();
    return v;
  }

  void close_and_release() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      st_->not_full.notify_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A new channel holding at most `capacity` values (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// The two ends of a new channel as one value; move them out where they go.
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity) {
    auto [s, r] = channel<T>(capacity);
    tx = std::move(s);
    rx = std::move(r);
  }
  Sender<T> tx;
  Receiver<T> rx;
};

}  // namespace rt
