// A fixed set of worker threads that run short tasks, plus dedicated threads
// for tasks that block for a long time (I/O, locks held elsewhere), so that
// such tasks never starve the workers.
//
//   rt::TaskPool pool(4, "engine");
//   rt::Task<int> t = pool.spawn([] { return 42; });
//   auto r = t.join();          // tl::expected<int, rt::JoinError>
//
// A task function takes no argument or a `const rt::CancelToken&` that
// abort() cancels. Exceptions never leave a task: they end it with
// JoinError::Kind::Panicked. Tasks still queued when the pool is destroyed
// end with JoinError::Kind::Cancelled; running ones are waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "rt/cancel.h"

namespace rt {

struct JoinError {
  enum class Kind { Cancelled, Panicked } kind;
  std::string message;  // the exception's text for Panicked
};

namespace detail {
template <class R>
struct TaskState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<tl::expected<R, JoinError>> outcome;
  CancelToken token;

  void finish(tl::expected<R, JoinError> r) {
    {
      std::lock_guard lock(m);
      outcome.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

template <class R, class F>
void run_task(TaskState<R>& st, F& f, bool may_run) {
  if (!may_run || st.token.is_cancelled()) {
    st.finish(tl::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"}));
    return;
  }
  try {
    if constexpr (std::is_void_v<R>) {
      if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
        f(st.token);
      } else {
        f();
      }
      st.finish({});
    } else {
      if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
        st.finish(f(st.token));
      } else {
        st.finish(f());
      }
    }
  } catch (const std::exception& e) {
    st.finish(tl::unexpected(JoinError{JoinError::Kind::Panicked, e.what()}));
  } catch (...) {
    st.finish(tl::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"}));
  }
}

template <class F, bool kTakesToken = std::is_invocable_v<F&, const CancelToken&>>
struct TaskResultOf {
  using type = std::invoke_result_t<F&>;
};
template <class F>
struct TaskResultOf<F, true> {
  using type = std::invoke_result_t<F&, const CancelToken&>;
};
template <class F>
using TaskResult = typename TaskResultOf<F>::type;
}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task (it still runs).
template <class R>
class Task {
 public:
  Task() = default;

  // Blocks until the task ended; gives its value, or why there is none.
  // Moves the value out: call it once.
  tl::expected<R, JoinError> join() {
    std::unique_lock lock(st_->m);
    st_->cv.wait(lock, [&] { return st_->outcome.has_value(); });
    return std::move(*st_->outcome);
  }

  // True when the task ended before the timeout.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(st_->m);
    return st_->cv.wait_for(lock, timeout, [&] { return st_->outcome.has_value(); });
  }

  bool is_finished() const {
    std::lock_guard lock(st_->m);
    return st_->outcome.has_value();
  }

  // Cancels the task's token: a task not yet started never runs, a running
  // one sees the cancellation through its token.
  void abort() const { st_->token.cancel(); }

  bool valid() const { return st_ != nullptr; }

 private:
  friend class TaskPool;
  explicit Task(std::shared_ptr<detail::TaskState<R>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<R>> st_;
};

class TaskPool {
 public:
  // Starts `workers` threads (at least one) named "<name>-<i>". Every thread
  // the pool starts (workers and blocking threads) first runs
  // `on_thread_start` when one is given (CPU pinning, for one).
  explicit TaskPool(std::size_t workers, std::string name = "rt-worker",
                    std::function<void()> on_thread_start = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  template <class F>
  Task<detail::TaskResult<std::decay_t<F>>> spawn(F&& f) {
    using R = detail::TaskResult<std::decay_t<F>>;
    auto st = std::make_shared<detail::TaskState<R>>();
    enqueue([st, f = std::forward<F>(f)](bool may_run) mutable { detail::run_task(*st, f, may_run); });
    return Task<R>(st);
  }

  // Runs f on a thread of its own, named "<name>-blk".
  template <class F>
  Task<detail::TaskResult<std::decay_t<F>>> spawn_blocking(F&& f) {
    using R = detail::TaskResult<std::decay_t<F>>;
    auto st = std::make_shared<detail::TaskState<R>>();
    start_blocking([st, f = std::forward<F>(f)](bool may_run) mutable {
      detail::run_task(*st, f, may_run);
    });
    return Task<R>(st);
  }

  std::size_t workers() const { return workers_.size(); }

 private:
  using Job = std::move_only_function<void(bool may_run)>;
  void enqueue(Job job);
  void start_blocking(Job job);
  void worker_loop();

  std::string name_;
  std::function<void()> on_thread_start_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;

  struct BlockingThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex blocking_m_;
  std::list<BlockingThread> blocking_;
};

}  // namespace rt
