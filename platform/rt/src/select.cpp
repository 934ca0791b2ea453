#include "rt/select.h"

#include <cstdint>
#include <functional>
#include <thread>

namespace rt {

namespace {
// Per-thread xorshift for the start branch; seeded from the thread's id so two
// threads do not draw the same sequence.
std::size_t draw_start(std::size_t n) {
  thread_local std::uint64_t s =
      (std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1) * 0x9E3779B97F4A7C15ull;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return static_cast<std::size_t>(s % n);
}
}  // namespace

Select& Select::notified(Notify& n, std::function<void()> on_notified) {
  add(Branch{[&n, f = std::move(on_notified)] {
               if (!n.try_notified()) return false;
               if (f) f();
               return true;
             },
             [&n](std::shared_ptr<detail::Waiter> w) { n.subscribe(std::move(w)); },
             [&n](const detail::Waiter* w) { n.unsubscribe(w); }});
  return *this;
}

Select& Select::cancelled(const CancelToken& token, std::function<void()> on_cancelled) {
  add(Branch{[token, f = std::move(on_cancelled)] {
               if (!token.is_cancelled()) return false;
               if (f) f();
               return true;
             },
             [token](std::shared_ptr<detail::Waiter> w) { token.subscribe(std::move(w)); },
             [token](const detail::Waiter* w) { token.unsubscribe(w); }});
  return *this;
}

std::optional<std::size_t> Select::poll_from_random_start() {
  const std::size_t n = branches_.size();
  const std::size_t start = draw_start(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = (start + i) % n;
    if (branches_[b].poll()) return b;
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::run(const std::chrono::steady_clock::time_point* deadline) {
  if (branches_.empty()) return std::nullopt;
  // Register before polling: a source that becomes ready between the poll and
  // the wait has already set `woken`, so no wake-up is lost.
  auto waiter = std::make_shared<detail::Waiter>();
  for (auto& b : branches_) b.subscribe(waiter);
  std::optional<std::size_t> won;
  for (;;) {
    won = poll_from_random_start();
    if (won) break;
    std::unique_lock lock(waiter->m);
    if (deadline) {
      if (!waiter->cv.wait_until(lock, *deadline, [&] { return waiter->woken; })) {
        lock.unlock();
        won = poll_from_random_start();  // one last look at the deadline
        break;
      }
    } else {
      waiter->cv.wait(lock, [&] { return waiter->woken; });
    }
    waiter->woken = false;
  }
  for (auto& b : branches_) b.unsubscribe(waiter.get());
  return won;
}

std::size_t Select::wait() {
  // With no branch there is nothing that could ever wake the caller; answer
  // at once rather than hang.
  return run(nullptr).value_or(0);
}

std::optional<std::size_t> Select::wait_until(std::chrono::steady_clock::time_point deadline) {
  return run(&deadline);
}

}  // namespace rt
