#include "tessra_core/barrier_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <exception>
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

constinit thread_local bool IN_BARRIER_POOL = false;

namespace {

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Set while this thread runs its own share of a dispatch it started, so that a
// dispatch from inside f there runs inline instead of waiting on the job lock
// it already holds.
constinit thread_local bool tl_dispatching = false;

// ---- Park and wake-up on a futex word ----

constexpr uint32_t kEmpty = 0;
constexpr uint32_t kNotified = 1;
constexpr uint32_t kParked = UINT32_MAX;  // kEmpty - 1

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

void futex_wait(std::atomic<uint32_t>& a, uint32_t expected) {
  // Returns at once if the word no longer holds `expected`; EINTR and spurious
  // returns are handled by the caller's loop.
  ::syscall(SYS_futex, futex_word(a), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>& a) {
  ::syscall(SYS_futex, futex_word(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void Parker::park() noexcept {
  // Notified -> empty: consume a wake-up that arrived before the park.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  // Now parked. Sleep until unpark() swaps in kNotified.
  for (;;) {
    futex_wait(state_, kParked);
    uint32_t expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
  }
}

void Parker::unpark() noexcept {
  // The system call is needed only when the owner is actually asleep.
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(state_);
}

// One worker's wake-up generation, alone in a 64-byte block so that no two
// workers share a cache line; written by the dispatcher.
struct alignas(64) BarrierWorkerSlot {
  std::atomic<uint64_t> go{0};
};
static_assert(sizeof(BarrierWorkerSlot) == 64);

// The entry word of a dispatch: the open generation's tag in the high half
// (0 while no job may be entered) and the number of workers inside the job in
// the low half. A worker enters only by raising the count while the tag is
// its generation's, so once the dispatcher has closed the word no worker can
// reach the job description any more, and the dispatcher waits only for the
// workers that did enter, never for one the scheduler has not run yet (on a
// busy machine that wait would cost a time slice per dispatch).
constexpr uint64_t kInsideMask = 0xffffffffu;
constexpr uint64_t entry_tag(uint64_t generation) { return (generation % 0xffffffffu) + 1; }

// A worker's wake-up word, the thread handle used to wake it. Kept off the line
// the worker polls while spinning, so that waking a spinning worker stays a
// cheap local operation for the dispatcher.
struct alignas(64) BarrierWorkerWaker {
  Parker parker;
};
static_assert(sizeof(BarrierWorkerWaker) == 64);

namespace {
void do_nothing_job(void*, size_t) {}
}  // namespace

// The record shared with every worker; never moved while workers run.
struct BarrierPoolInner {
  explicit BarrierPoolInner(size_t workers)
      : slots(new BarrierWorkerSlot[workers]), threads(new BarrierWorkerWaker[workers]), num_slots(workers) {}

  std::unique_ptr<BarrierWorkerSlot[]> slots;
  std::unique_ptr<BarrierWorkerWaker[]> threads;  // in worker order
  size_t num_slots;
  // Written by the dispatcher before it publishes a generation (release on the
  // go words), read by the workers after seeing it (acquire).
  BarrierJobFn job = &do_nothing_job;
  void* job_data = nullptr;
  std::atomic<uint64_t> entry{0};
  // The first failure raised by a job on a worker during the current dispatch.
  std::mutex failure_mu;
  std::exception_ptr failure;
};

struct BarrierPool::State {
  explicit State(size_t workers) : inner(workers) {}

  BarrierPoolInner inner;
  std::mutex job_lock;       // one dispatch with workers at a time, process-wide per pool
  uint64_t generation = 0;   // guarded by job_lock
  std::vector<std::jthread> workers;  // join handles in worker order

  // Requires job_lock held (or no dispatch possible). Moves every worker to the
  // next generation and wakes it.
  uint64_t signal_all() {
    const uint64_t g = ++generation;
    for (size_t r = 0; r < inner.num_slots; ++r) {
      inner.slots[r].go.store(g, std::memory_order_release);
      inner.threads[r].parker.unpark();
    }
    return g;
  }
};

namespace {

void worker_loop(const std::stop_token& stop, BarrierPoolInner& inner, size_t index, uint32_t spin_limit) {
  IN_BARRIER_POOL = true;
  const std::string name = "tessra-bp-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  set_thread_affinity();

  BarrierWorkerSlot& slot = inner.slots[index];
  Parker& parker = inner.threads[index].parker;
  uint64_t last = 0;
  for (;;) {
    uint64_t g;
    uint32_t spins = 0;
    while ((g = slot.go.load(std::memory_order_acquire)) == last) {
      if (++spins < spin_limit) {
        spin_hint();
      } else {
        spins = 0;
        parker.park();
      }
    }
    if (stop.stop_requested()) return;  // the pool is being destroyed
    last = g;
    const uint64_t tag = entry_tag(g) << 32;
    uint64_t e = inner.entry.load(std::memory_order_acquire);
    bool entered = false;
    while ((e & ~kInsideMask) == tag && !entered) {
      entered = inner.entry.compare_exchange_weak(e, e + 1, std::memory_order_acq_rel);
    }
    if (!entered) continue;  // too late: the dispatcher has finished without us
    try {
      inner.job(inner.job_data, index);
    } catch (...) {
      std::lock_guard lock(inner.failure_mu);
      if (!inner.failure) inner.failure = std::current_exception();
    }
    // Release: the dispatcher that sees the count drop sees every result of
    // this worker's chunks, and its failure if it had one.
    inner.entry.fetch_sub(1, std::memory_order_release);
  }
}

// At the end of a dispatch's scope (also while the dispatcher's own failure
// unwinds): closes the entry so that no further worker joins, waits until the
// workers that joined have finished, then takes the failure captured from a
// worker out of the shared record.
class BarrierGuard {
 public:
  BarrierGuard(BarrierPoolInner& inner, std::exception_ptr& captured)
      : inner_(inner), captured_(captured) {}
  BarrierGuard(const BarrierGuard&) = delete;
  BarrierGuard& operator=(const BarrierGuard&) = delete;
  ~BarrierGuard() {
    inner_.entry.fetch_and(kInsideMask, std::memory_order_relaxed);
    while ((inner_.entry.load(std::memory_order_acquire) & kInsideMask) != 0) spin_hint();
    std::lock_guard lock(inner_.failure_mu);
    captured_ = std::move(inner_.failure);
    inner_.failure = nullptr;
  }

 private:
  BarrierPoolInner& inner_;
  std::exception_ptr& captured_;
};

class DispatchingScope {
 public:
  DispatchingScope() { tl_dispatching = true; }
  ~DispatchingScope() { tl_dispatching = false; }
  DispatchingScope(const DispatchingScope&) = delete;
  DispatchingScope& operator=(const DispatchingScope&) = delete;
};

}  // namespace

uint32_t parse_spin_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultSpinLimit;
  auto v = parse_unsigned_decimal(*value);
  if (!v || *v > UINT32_MAX) return kDefaultSpinLimit;
  return static_cast<uint32_t>(*v);
}

BarrierPool::BarrierPool(size_t workers)
    : BarrierPool(workers, parse_spin_limit(read_env_var(kBarrierPoolSpinLimitVar))) {}

BarrierPool::BarrierPool(size_t workers, uint32_t spin_limit)
    : state_(std::make_unique<State>(workers)), num_workers_(workers), spin_limit_(spin_limit) {
  State& s = *state_;
  s.workers.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) {
      s.workers.emplace_back(
          [inner = &s.inner, i, spin_limit](std::stop_token stop) { worker_loop(stop, *inner, i, spin_limit); });
    }
  } catch (const std::system_error& e) {
    // Stop the workers that did start before giving up.
    for (auto& t : s.workers) t.request_stop();
    s.signal_all();
    s.workers.clear();
    throw Panic(std::string("failed to spawn tessra barrier pool worker: ") + e.code().message());
  }
}

BarrierPool::~BarrierPool() {
  State& s = *state_;
  for (auto& t : s.workers) t.request_stop();
  {
    std::lock_guard lock(s.job_lock);
    s.signal_all();  // each worker sees the new generation, then the stop request
  }
  s.workers.clear();
}

void BarrierPool::dispatch(BarrierJobFn fn, void* job) {
  if (tl_dispatching) {
    // A dispatch from inside f on the dispatching thread: this thread holds the
    // job lock, so the nested range runs here.
    fn(job, num_workers_);
    return;
  }
  State& s = *state_;
  std::unique_lock lock(s.job_lock);
  s.inner.job = fn;
  s.inner.job_data = job;
  // Opened before the workers are woken; the count is 0 here, as the previous
  // dispatch waited for it. Release: a worker that enters sees the job.
  s.inner.entry.store(entry_tag(s.generation + 1) << 32, std::memory_order_release);
  s.signal_all();
  std::exception_ptr captured;
  {
    BarrierGuard guard(s.inner, captured);
    DispatchingScope scope;
    fn(job, num_workers_);
  }
  lock.unlock();
  if (captured) std::rethrow_exception(captured);
}

BarrierPool& barrier_pool() {
  static BarrierPool* const BARRIER_POOL = new BarrierPool(tessra_num_threads() - 1);
  return *BARRIER_POOL;
}

}  // namespace tessra_core
