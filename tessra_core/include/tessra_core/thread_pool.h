// The library's work-stealing pool: data-parallel loops over rows for the
// general matrix product, sorting, convolutions and other row kernels.
//
// A loop over [0, n) is cut into chunks that the calling thread and the pool's
// idle workers claim from a shared counter until none is left (an idle worker
// takes over chunks of any open loop, so loops from several threads share the
// workers). The call returns when every chunk has finished.
//
// Environment variable:
//   TESSRA_POOL_NUM_THREADS  thread count of the process-wide pool when it is
//                            created with its defaults (first use before any
//                            installation): an unsigned decimal integer other
//                            than 0 (an optional leading "+"); otherwise the
//                            number of logical CPUs the process may run on.
//                            get_num_threads (thread_placement.h) honours it too.
//
// Unlike the barrier pool (barrier_pool.h), several loops may run at once and a
// dispatch allocates nothing but takes the pool's mutex; it suits work items of
// at least tens of microseconds.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>


namespace tessra_core {

// One parallel loop, living on the calling thread's stack while it runs. The
// pool reaches the caller's callable only through run_chunks, a plain function
// instantiated per callable type, so a loop allocates nothing.
struct ThreadPoolJob {
  // Claims chunks from `next` and runs them until none is left or a
  // participant has failed. May throw whatever the callable throws.
  void (*run_chunks)(ThreadPoolJob& job) = nullptr;
  void* callable = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Participants still inside this loop (changed under the pool's mutex, read
  // without it by the waiting caller), and the first failure raised on a worker
  // (written under the pool's mutex before that worker leaves the loop).
  std::atomic<size_t> attached{0};
  std::exception_ptr failure;
};

template <class F>
void run_thread_pool_chunks(ThreadPoolJob& job) {
  F& f = *static_cast<F*>(job.callable);
  for (;;) {
    if (job.failed.load(std::memory_order_relaxed)) return;
    const size_t start = job.next.fetch_add(job.chunk);
    if (start >= job.n) return;
    const size_t end = job.n - start > job.chunk ? start + job.chunk : job.n;
    f(start, end);
  }
}

// A pool of num_threads - 1 worker threads (std::jthread); the thread that
// starts a loop is the remaining participant. Thread-safe: any thread may run
// loops at any time, concurrently. The pool must outlive every loop started on it.
class ThreadPool {
 public:
  // Run by every worker thread once, when it starts, with the worker's index
  // (0 .. num_threads - 2).
  using StartHandler = std::function<void(size_t thread_index)>;

  // num_threads counts the calling thread: 1 (or 0) gives no workers and every
  // loop runs on its caller. Throws Panic when a worker thread cannot be started.
  explicit ThreadPool(size_t num_threads, StartHandler start_handler = {});
  // Stops and joins the workers; no loop may be running.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Worker threads + 1, at least 1.
  [[nodiscard]] size_t num_threads() const noexcept { return num_threads_; }

  // Calls f(start, end) over disjoint chunks covering [0, n) exactly once each,
  // possibly on several threads at once, and returns when all have finished.
  // The chunk size is about n / (8 * num_threads()), at least 1. Called on one of
  // this pool's own workers (nested inside another loop), on a pool without
  // workers, or when [0, n) is a single chunk, it runs f(0, n) once on the
  // calling thread. A failure raised by f
  // stops further claiming and is raised again here after every participant
  // has left the loop; the caller's own failure wins over a worker's.
  template <class F>
  void parallel_for(size_t n, F&& f) {
    const size_t per_round = 8 * num_threads_;
    const size_t chunk = n / per_round + (n % per_round != 0);
    parallel_for(n, chunk == 0 ? 1 : chunk, std::forward<F>(f));
  }

  // As above with a fixed chunk size (0 counts as 1).
  template <class F>
  void parallel_for(size_t n, size_t chunk, F&& f) {
    if (n == 0) return;
    // One chunk cannot be shared: run it here rather than wake a worker and
    // wait for it.
    if (n <= std::max<size_t>(chunk, 1) || runs_inline()) {
      f(size_t{0}, n);
      return;
    }
    using Fn = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<Fn>) {
      // A plain function: give the job an object to point at.
      parallel_for(n, chunk, [&f](size_t start, size_t end) { f(start, end); });
    } else {
      ThreadPoolJob job;
      job.run_chunks = &run_thread_pool_chunks<Fn>;
      job.callable = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
      job.n = n;
      job.chunk = chunk == 0 ? 1 : chunk;
      run(job);
    }
  }

 private:
  struct Impl;
  // True on this pool's workers and on a pool without workers.
  [[nodiscard]] bool runs_inline() const noexcept;
  void run(ThreadPoolJob& job);

  std::unique_ptr<Impl> impl_;
  size_t num_threads_;
};

// The process-wide pool. The first call creates it with the defaults
// (default_pool_num_threads(), no start routine) unless one was installed.
// Never destroyed. Thread-safe.
[[nodiscard]] ThreadPool& global_thread_pool();

// Creates the process-wide pool with the given thread count and start routine.
// Returns false, leaving everything as it was, when the pool exists already
// (installed before, or created with defaults by an earlier use) or cannot be
// built. Thread-safe; only the first installation takes effect.
[[nodiscard]] bool install_global_thread_pool(size_t num_threads, ThreadPool::StartHandler start_handler);

// The default thread count: TESSRA_POOL_NUM_THREADS when it holds a count other
// than 0, else the number of logical CPUs this process may run on (at least 1).
[[nodiscard]] size_t default_pool_num_threads();

// Pins the calling thread as set_thread_affinity does, then installs the
// process-wide work-stealing pool with get_num_threads() threads, each pinning
// itself when it starts. If that pool exists already (an earlier call, or an
// earlier use that created it with its defaults), it stays as it is.
void init_global_threadpool();

}  // namespace tessra_core
