// The tensor library's persistent worker pool for data-parallel CPU kernels.
//
// A kernel hands execute_chunked a count n of independent work items and a
// callable f(start, end); the range [0, n) is cut into chunks that the calling
// thread and every worker claim from a shared counter until none is left, and
// the call returns when all participants have finished. A worker that wakes
// only after the caller has run out of chunks stays out of the job, so a
// dispatch never waits for a worker the scheduler has not run yet. Workers spin for a
// while before they park, the dispatching thread never sleeps, and a dispatch
// allocates nothing: the job description lives on the caller's stack and
// reaches the workers as a plain function address plus a data address.
//
// Environment variable:
//   TESSRA_BARRIER_POOL_SPIN_LIMIT  spin-wait hints a waiting worker executes
//     before it parks: an unsigned decimal 32-bit integer (optional leading
//     "+", 0 accepted: park at once); unset or malformed gives 25000. Read when
//     a pool is created without an explicit limit.
// The process-wide pool's size comes from tessra_num_threads() (thread_placement.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tessra_core {

// A per-thread wake-up word in the manner of a futex: park() blocks the owning
// thread until some thread calls unpark(). A wake-up sent while the owner is not
// parked is remembered, so its next park() returns at once; park() may also
// return spuriously. Only the owning thread parks; any thread may unpark.
class Parker {
 public:
  void park() noexcept;
  void unpark() noexcept;

 private:
  std::atomic<uint32_t> state_{0};
};

// True on the barrier pool's worker threads (each sets it when it starts and
// never clears it); false everywhere else. Read by execute_chunked so that a
// job started from inside a job runs inline on that worker.
extern constinit thread_local bool IN_BARRIER_POOL;

// The job function shape the workers call: job description address, worker index.
using BarrierJobFn = void (*)(void* job, size_t worker);

// One dispatch's job description, on the dispatching thread's stack.
template <class F>
struct ChunkJob {
  ChunkJob(size_t chunk_size, size_t count, F& fn) : chunk(chunk_size), n(count), f(fn) {}
  std::atomic<size_t> counter{0};  // next chunk start, advanced only by fetch-and-add
  size_t chunk;
  size_t n;
  F& f;
};

// Claims chunks in increasing order of start, each exactly once, until none is left.
template <class F>
void run_claim_loop(ChunkJob<F>& job) {
  for (size_t s = job.counter.fetch_add(job.chunk); s < job.n; s = job.counter.fetch_add(job.chunk)) {
    job.f(s, job.n - s > job.chunk ? s + job.chunk : job.n);
  }
}

// The job function stored for one job type: runs the claim loop on the job
// description at `job`. The worker index is not used.
template <class F>
void call_trampoline(void* job, size_t /*worker*/) {
  run_claim_loop(*static_cast<ChunkJob<F>*>(job));
}

inline constexpr uint32_t kDefaultSpinLimit = 25000;

// The spin limit for a TESSRA_BARRIER_POOL_SPIN_LIMIT value (absent when unset):
// an unsigned decimal integer up to 4294967295, else kDefaultSpinLimit.
[[nodiscard]] uint32_t parse_spin_limit(std::optional<std::string_view> value);

class BarrierPool {
 public:
  // Starts `workers` threads named "tessra-bp-0", "tessra-bp-1", ..., each
  // pinned as set_thread_affinity() does. The first form reads the spin limit
  // from TESSRA_BARRIER_POOL_SPIN_LIMIT. Throws Panic ("failed to spawn tessra
  // barrier pool worker: ...") when a thread cannot be started.
  explicit BarrierPool(size_t workers);
  BarrierPool(size_t workers, uint32_t spin_limit);
  // Stops and joins the workers; no dispatch may be running. The process-wide
  // pool is never destroyed.
  ~BarrierPool();
  BarrierPool(const BarrierPool&) = delete;
  BarrierPool& operator=(const BarrierPool&) = delete;

  [[nodiscard]] size_t num_workers() const noexcept { return num_workers_; }
  [[nodiscard]] uint32_t spin_limit() const noexcept { return spin_limit_; }

  // Runs f(start, end) over chunks covering [0, n) exactly once each, on this
  // thread and on every worker that joins in time, and returns when all are done. f is called
  // concurrently with disjoint ranges, start < end <= n; the chunk size is
  // ceil(n / (8 * (workers + 1))). n = 0 returns at once. Called on a pool worker
  // (from inside a job), or from inside f on the dispatching thread, it runs the
  // whole range on this thread without waiting for anyone. Without workers the
  // caller runs every chunk in order and takes no lock. Dispatches with workers
  // from different threads run one after another.
  // Failures: if f throws on a worker, that worker stops claiming, the others
  // finish every remaining chunk, and the first such failure is raised again
  // here once all workers are done. If f throws on this thread, the call still
  // waits for every worker and then lets that failure continue.
  template <class F>
  void execute_chunked(size_t n, F&& f) {
    if (n == 0) return;
    if (IN_BARRIER_POOL) {
      f(size_t{0}, n);
      return;
    }
    const size_t per_round = 8 * (num_workers_ + 1);
    size_t chunk = n / per_round + (n % per_round != 0);
    if (chunk == 0) chunk = 1;
    using Fn = std::remove_reference_t<F>;
    ChunkJob<Fn> job(chunk, n, f);
    if (num_workers_ == 0) {
      run_claim_loop(job);
      return;
    }
    dispatch(&call_trampoline<Fn>, &job);
  }

 private:
  struct State;
  // Publishes the job to every worker, runs it here too and waits for them.
  void dispatch(BarrierJobFn fn, void* job);

  std::unique_ptr<State> state_;
  size_t num_workers_;
  uint32_t spin_limit_;
};

// The process-wide pool, created by the first call with tessra_num_threads() - 1
// workers (concurrent first callers wait for it) and never destroyed. Later
// changes of the environment do not affect it.
[[nodiscard]] BarrierPool& barrier_pool();

}  // namespace tessra_core
