#include "tessra_core/thread_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tessra_core/result.h"
#include "support/env.h"
#include "tessra_core/thread_placement.h"

namespace tessra_core {
namespace {

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// How long an idle worker keeps looking for a new loop before it sleeps, in
// spin-wait hints; loops started back to back then need no wake-up.
constexpr int kIdleSpins = 1024;
// How long a caller whose own chunks are done polls for the workers' before it
// sleeps on the pool's condition variable.
constexpr int kJoinSpins = 4096;

// Runs the caller's chunks; a failure stops every participant's claiming.
std::exception_ptr participate(ThreadPoolJob& job) noexcept {
  try {
    job.run_chunks(job);
    return nullptr;
  } catch (...) {
    job.failed.store(true, std::memory_order_relaxed);
    return std::current_exception();
  }
}

}  // namespace

struct ThreadPool::Impl {
  std::mutex mu;
  std::condition_variable work_cv;  // idle workers wait here for a loop
  std::condition_variable done_cv;  // callers wait here for their workers
  std::vector<ThreadPoolJob*> open;  // loops that may have chunks left, oldest first
  std::atomic<size_t> open_count{0};  // open.size(), for lock-free idle spinning
  bool stopping = false;
  StartHandler start_handler;
  std::vector<std::jthread> workers;

  // Requires mu held.
  void close(ThreadPoolJob* job) {
    std::erase(open, job);
    open_count.store(open.size(), std::memory_order_relaxed);
  }

  void worker_main(size_t index);
};

namespace {
// The pool whose worker the current thread is; nested loops on it run inline.
thread_local const void* tl_worker_of = nullptr;
}  // namespace

void ThreadPool::Impl::worker_main(size_t index) {
  tl_worker_of = this;
  const std::string name = "tessra-ws-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  if (start_handler) start_handler(index);

  for (;;) {
    for (int i = 0; i < kIdleSpins && open_count.load(std::memory_order_relaxed) == 0; ++i) spin_hint();
    ThreadPoolJob* job;
    {
      std::unique_lock lk(mu);
      work_cv.wait(lk, [&] { return stopping || !open.empty(); });
      if (open.empty()) return;  // stopping, and no loop left to help
      job = open.front();
      job->attached.fetch_add(1, std::memory_order_relaxed);
    }
    std::exception_ptr failure = participate(*job);
    {
      std::lock_guard lk(mu);
      // Our claim loop ended, so no chunk is left to hand out: nobody else
      // needs to pick this loop up.
      close(job);
      if (failure && !job->failure) job->failure = std::move(failure);
      // The last touch of the job: its caller may return as soon as it sees 0.
      if (job->attached.fetch_sub(1, std::memory_order_acq_rel) == 1) done_cv.notify_all();
    }
  }
}

ThreadPool::ThreadPool(size_t num_threads, StartHandler start_handler)
    : impl_(std::make_unique<Impl>()), num_threads_(std::max<size_t>(num_threads, 1)) {
  impl_->start_handler = std::move(start_handler);
  const size_t workers = num_threads_ - 1;
  impl_->workers.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) {
      impl_->workers.emplace_back([impl = impl_.get(), i] { impl->worker_main(i); });
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(impl_->mu);
      impl_->stopping = true;
    }
    impl_->work_cv.notify_all();
    impl_->workers.clear();  // joins the ones already started
    throw Panic(std::string("failed to spawn tessra thread pool worker: ") + e.code().message());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->work_cv.notify_all();
  impl_->workers.clear();
}

bool ThreadPool::runs_inline() const noexcept {
  return impl_->workers.empty() || tl_worker_of == impl_.get();
}

void ThreadPool::run(ThreadPoolJob& job) {
  Impl& s = *impl_;
  job.attached.store(1, std::memory_order_relaxed);  // the caller
  {
    std::lock_guard lk(s.mu);
    s.open.push_back(&job);
    s.open_count.store(s.open.size(), std::memory_order_relaxed);
  }
  s.work_cv.notify_all();

  std::exception_ptr own = participate(job);

  {
    std::lock_guard lk(s.mu);
    s.close(&job);
    job.attached.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Workers still inside the loop are finishing chunks they claimed; poll a
  // while before sleeping, as they usually end within a chunk's time.
  bool done = false;
  for (int i = 0; i < kJoinSpins && !done; ++i) {
    done = job.attached.load(std::memory_order_acquire) == 0;
    if (!done) spin_hint();
  }
  if (!done) {
    std::unique_lock lk(s.mu);
    s.done_cv.wait(lk, [&] { return job.attached.load(std::memory_order_acquire) == 0; });
  }
  // Every worker stored its failure before it left the loop.
  if (own) std::rethrow_exception(own);
  if (job.failure) std::rethrow_exception(job.failure);
}

// ---- The process-wide pool ----

namespace {
std::mutex g_global_mu;
std::atomic<ThreadPool*> g_global{nullptr};
}  // namespace

size_t default_pool_num_threads() {
  if (auto n = parse_thread_count(read_env_var(kPoolNumThreadsVar))) return *n;
  return std::max<size_t>(logical_cpu_count(), 1);
}

ThreadPool& global_thread_pool() {
  if (ThreadPool* pool = g_global.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lk(g_global_mu);
  ThreadPool* pool = g_global.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = new ThreadPool(default_pool_num_threads());  // lives until the process exits
    g_global.store(pool, std::memory_order_release);
  }
  return *pool;
}

bool install_global_thread_pool(size_t num_threads, ThreadPool::StartHandler start_handler) {
  std::lock_guard lk(g_global_mu);
  if (g_global.load(std::memory_order_relaxed) != nullptr) return false;
  ThreadPool* pool;
  try {
    pool = new ThreadPool(num_threads, std::move(start_handler));
  } catch (const Panic&) {
    return false;
  }
  g_global.store(pool, std::memory_order_release);
  return true;
}

void init_global_threadpool() {
  set_thread_affinity();
  // Only the first installation in the process takes effect; a pool that exists
  // already goes on serving unchanged.
  (void)install_global_thread_pool(get_num_threads(), [](size_t) { set_thread_affinity(); });
}

}  // namespace tessra_core
