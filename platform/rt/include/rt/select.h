// Waits on several sources at once and runs the handler of the first that is
// ready. Each source wakes one shared Waiter; the waiting thread then polls
// every branch once, starting from a randomly drawn branch, so that sources
// that are ready together win equally often.
//
//   rt::Select sel;
//   sel.recv(requests, [&](std::optional<Request> r) { ... })   // nullopt: closed
//      .notified(work_notify, [&] { ... });
//   std::size_t which = sel.wait();
//
// A Select borrows its sources; they must outlive its waits. One Select is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/waiter.h"

namespace rt {

class Select {
 public:
  // Ready when a value is queued or the channel is closed (handler gets nullopt).
  template <class T, class F>
  Select& recv(Receiver<T>& rx, F&& on_value) {
    add(Branch{
        [&rx, f = std::forward<F>(on_value)]() mutable {
          auto r = rx.try_recv();
          if (r) {
            f(std::optional<T>(std::move(*r)));
            return true;
          }
          if (r.error() == RecvError::Closed) {
            f(std::optional<T>());
            return true;
          }
          return false;
        },
        [&rx](std::shared_ptr<detail::Waiter> w) { rx.subscribe(std::move(w)); },
        [&rx](const detail::Waiter* w) { rx.unsubscribe(w); }});
    return *this;
  }

  // Ready when the value arrives or the sender is dropped (handler gets nullopt).
  template <class T, class F>
  Select& recv(OneshotReceiver<T>& rx, F&& on_value) {
    add(Branch{
        [&rx, f = std::forward<F>(on_value)]() mutable {
          auto r = rx.try_recv();
          if (r) {
            f(std::optional<T>(std::move(*r)));
            return true;
          }
          if (r.error() == RecvError::Closed) {
            f(std::optional<T>());
            return true;
          }
          return false;
        },
        [&rx](std::shared_ptr<detail::Waiter> w) { rx.subscribe(std::move(w)); },
        [&rx](const detail::Waiter* w) { rx.unsubscribe(w); }});
    return *this;
  }

  // Ready when a permit is pending; the permit is consumed.
  Select& notified(Notify& n, std::function<void()> on_notified);

  // Ready once the token is cancelled.
  Select& cancelled(const CancelToken& token, std::function<void()> on_cancelled);

  // Blocks until one branch ran; returns its index (order of adding).
  std::size_t wait();
  // nullopt when the deadline passed with no branch ready.
  std::optional<std::size_t> wait_until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  std::optional<std::size_t> wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  std::size_t size() const { return branches_.size(); }

 private:
  struct Branch {
    std::function<bool()> poll;  // runs the handler and answers true when ready
    std::function<void(std::shared_ptr<detail::Waiter>)> subscribe;
    std::function<void(const detail::Waiter*)> unsubscribe;
  };
  void add(Branch b) { branches_.push_back(std::move(b)); }
  std::optional<std::size_t> poll_from_random_start();
  std::optional<std::size_t> run(const std::chrono::steady_clock::time_point* deadline);

  std::vector<Branch> branches_;
};

}  // namespace rt
