#include "tessra_core/barrier_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessra_core/result.h"
#include "tessra_core/thread_placement.h"

namespace tessra_core {
namespace {

using Range = std::pair<size_t, size_t>;

// Collects the (start, end) calls of a job from every thread.
class CallLog {
 public:
  void add(size_t start, size_t end) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(start, end);
  }
  std::vector<Range> in_call_order() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Range> sorted() const {
    auto calls = in_call_order();
    std::sort(calls.begin(), calls.end());
    return calls;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Range> calls_;
};

std::vector<Range> chunks(size_t n, size_t c) {
  std::vector<Range> out;
  for (size_t s = 0; s < n; s += c) out.emplace_back(s, std::min(s + c, n));
  return out;
}

void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// Per-index counters for checking that every item ran exactly once.
struct Coverage {
  explicit Coverage(size_t n) : hits(n) {}
  void mark(size_t start, size_t end) {
    for (size_t i = start; i < end; ++i) hits[i].fetch_add(1);
  }
  std::vector<int> counts() const {
    std::vector<int> out;
    for (const auto& h : hits) out.push_back(h.load());
    return out;
  }
  std::vector<std::atomic<int>> hits;
};

TEST(BarrierPoolSpinLimit, ParsesUnsigned32BitOrDefault) {
  struct Case {
    std::optional<std::string_view> value;
    uint32_t want;
  };
  const Case cases[] = {
      {std::nullopt, 25000}, {"0", 0},         {"+7", 7},      {"25000", 25000},
      {"4294967295", UINT32_MAX},              {"4294967296", 25000},
      {"abc", 25000},        {"", 25000},      {" 5", 25000},  {"-1", 25000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_spin_limit(c.value), c.want) << "value: " << c.value.value_or("<unset>");
  }
}

TEST(BarrierPoolSpinLimit, ReadFromEnvironmentAtCreation) {
  const char* name = "TESSRA_BARRIER_POOL_SPIN_LIMIT";
  std::optional<std::string> old;
  if (const char* v = std::getenv(name)) old = v;
  ::setenv(name, "0", 1);
  EXPECT_EQ(BarrierPool(1).spin_limit(), 0u);
  ::setenv(name, "4294967296", 1);
  EXPECT_EQ(BarrierPool(1).spin_limit(), 25000u);
  ::unsetenv(name);
  EXPECT_EQ(BarrierPool(1).spin_limit(), 25000u);
  if (old) ::setenv(name, old->c_str(), 1);
}

TEST(BarrierPoolChunks, CoverTheRangeExactlyOnce) {
  struct Case {
    size_t workers;
    size_t n;
    std::vector<Range> want;  // sorted
  };
  const std::vector<Case> cases = {
      {3, 0, {}},
      {3, 1, {{0, 1}}},
      {3, 100, chunks(100, 4)},   // c = ceil(100 / 32)
      {1, 7, chunks(7, 1)},       // c = ceil(7 / 16)
      {7, 1000, chunks(1000, 16)},  // c = ceil(1000 / 64), last chunk shorter
      {2, 48, chunks(48, 2)},
  };
  for (const Case& c : cases) {
    BarrierPool pool(c.workers, kDefaultSpinLimit);
    CallLog log;
    pool.execute_chunked(c.n, [&](size_t s, size_t e) { log.add(s, e); });
    EXPECT_EQ(log.sorted(), c.want) << "workers " << c.workers << ", n " << c.n;
  }
}

std::atomic<size_t> g_plain_function_items{0};
void count_items(size_t start, size_t end) { g_plain_function_items.fetch_add(end - start); }

TEST(BarrierPoolChunks, AcceptsPlainFunctionsAndConstCallables) {
  BarrierPool pool(3, kDefaultSpinLimit);
  g_plain_function_items = 0;
  pool.execute_chunked(100, count_items);
  pool.execute_chunked(50, &count_items);
  EXPECT_EQ(g_plain_function_items.load(), 150u);
  Coverage cov(64);
  const auto mark = [&cov](size_t s, size_t e) { cov.mark(s, e); };
  pool.execute_chunked(64, mark);
  EXPECT_EQ(cov.counts(), std::vector<int>(64, 1));
}

TEST(BarrierPoolChunks, WithoutWorkersTheCallerRunsChunksInOrder) {
  BarrierPool pool(0, kDefaultSpinLimit);
  CallLog log;
  const auto caller = std::this_thread::get_id();
  bool other_thread = false;
  pool.execute_chunked(10, [&](size_t s, size_t e) {
    other_thread |= std::this_thread::get_id() != caller;
    log.add(s, e);
  });
  EXPECT_EQ(log.in_call_order(), (std::vector<Range>{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}));
  EXPECT_FALSE(other_thread);
}

TEST(BarrierPoolChunks, ManySmallDispatchesWithParkingWorkers) {
  // Spin limit 0: the workers park after every job, so each dispatch races its
  // wake-ups against the workers going to sleep. A lost wake-up hangs here.
  BarrierPool pool(3, 0);
  std::atomic<size_t> sum{0};
  for (size_t round = 0; round < 5000; ++round) {
    pool.execute_chunked(4, [&](size_t s, size_t e) { sum.fetch_add(e - s); });
  }
  EXPECT_EQ(sum.load(), 5000u * 4);
}

TEST(BarrierPoolNesting, DispatchFromAJobOnAWorkerRunsInline) {
  BarrierPool pool(3, kDefaultSpinLimit);
  std::atomic<bool> nesting{false};
  std::atomic<bool> nested_done{false};
  CallLog nested;
  std::atomic<bool> nested_on_other_thread{false};
  std::atomic<bool> nested_flag_seen{false};
  const auto caller = std::this_thread::get_id();
  pool.execute_chunked(100, [&](size_t, size_t) {
    if (std::this_thread::get_id() == caller) {
      spin_until(nested_done);  // leave the chunks to the workers until one nests
      return;
    }
    if (nesting.exchange(true)) return;  // one worker nests, once
    const auto me = std::this_thread::get_id();
    nested_flag_seen = IN_BARRIER_POOL;
    pool.execute_chunked(37, [&](size_t s, size_t e) {
      if (std::this_thread::get_id() != me) nested_on_other_thread = true;
      nested.add(s, e);
    });
    nested_done = true;
  });
  EXPECT_TRUE(nested_flag_seen.load());
  EXPECT_EQ(nested.in_call_order(), (std::vector<Range>{{0, 37}}));
  EXPECT_FALSE(nested_on_other_thread.load());
  EXPECT_FALSE(IN_BARRIER_POOL);
}

TEST(BarrierPoolNesting, DispatchFromAJobOnTheDispatchingThreadRunsInline) {
  BarrierPool pool(3, kDefaultSpinLimit);
  std::atomic<bool> nested_done{false};
  Coverage outer(100);
  Coverage inner(37);
  std::atomic<bool> inner_left_caller{false};
  const auto caller = std::this_thread::get_id();
  pool.execute_chunked(100, [&](size_t s, size_t e) {
    outer.mark(s, e);
    if (std::this_thread::get_id() != caller) {
      spin_until(nested_done);  // keep chunks available for the caller
      return;
    }
    if (nested_done.load()) return;
    pool.execute_chunked(37, [&](size_t is, size_t ie) {
      if (std::this_thread::get_id() != caller) inner_left_caller = true;
      inner.mark(is, ie);
    });
    nested_done = true;
  });
  EXPECT_EQ(outer.counts(), std::vector<int>(100, 1));
  EXPECT_EQ(inner.counts(), std::vector<int>(37, 1));
  EXPECT_FALSE(inner_left_caller.load());
}

TEST(BarrierPoolFailure, WorkerFailureIsRaisedOnTheCallerAfterAllWorkersFinish) {
  BarrierPool pool(3, kDefaultSpinLimit);
  Coverage cov(100);
  std::atomic<bool> thrown{false};
  std::atomic<int> running{0};
  std::atomic<size_t> failed_start{SIZE_MAX};
  const auto caller = std::this_thread::get_id();
  try {
    pool.execute_chunked(100, [&](size_t s, size_t e) {
      if (std::this_thread::get_id() == caller) {
        spin_until(thrown);
      } else if (!thrown.exchange(true)) {
        failed_start = s;
        throw Panic("chunk failed on worker");
      }
      running.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      cov.mark(s, e);
      running.fetch_sub(1);
    });
    ADD_FAILURE() << "the worker's failure was not raised";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "chunk failed on worker");
    EXPECT_EQ(running.load(), 0) << "a chunk was still running when the failure arrived";
  }
  // Every chunk but the failed one ran exactly once.
  ASSERT_NE(failed_start.load(), SIZE_MAX);
  std::vector<int> want(100, 1);
  for (size_t i = failed_start; i < std::min<size_t>(failed_start + 4, 100); ++i) want[i] = 0;
  EXPECT_EQ(cov.counts(), want);

  // The pool serves the next dispatch as usual.
  Coverage next(100);
  pool.execute_chunked(100, [&](size_t s, size_t e) { next.mark(s, e); });
  EXPECT_EQ(next.counts(), std::vector<int>(100, 1));
}

TEST(BarrierPoolFailure, CallersOwnFailureWinsAndLeavesAfterTheWorkers) {
  BarrierPool pool(3, kDefaultSpinLimit);
  std::atomic<bool> worker_threw{false};
  std::atomic<int> running{0};
  std::atomic<int> done_chunks{0};
  const auto caller = std::this_thread::get_id();
  try {
    pool.execute_chunked(100, [&](size_t, size_t) {
      if (std::this_thread::get_id() == caller) {
        spin_until(worker_threw);
        throw Panic("caller failed");
      }
      if (!worker_threw.exchange(true)) throw Panic("worker failed");
      running.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      done_chunks.fetch_add(1);
      running.fetch_sub(1);
    });
    ADD_FAILURE() << "no failure was raised";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "caller failed");
    EXPECT_EQ(running.load(), 0) << "a worker was still running when the failure arrived";
  }
  // The two failed chunks are never counted as done; how many of the others
  // ran depends on which workers joined before the failure closed the
  // dispatch, and a failed dispatch owes nobody the rest.
  EXPECT_LE(done_chunks.load(), 25 - 2);

  Coverage next(10);
  pool.execute_chunked(10, [&](size_t s, size_t e) { next.mark(s, e); });
  EXPECT_EQ(next.counts(), std::vector<int>(10, 1));
}

TEST(BarrierPoolFailure, FailureWithoutWorkersReachesTheCaller) {
  BarrierPool pool(0, kDefaultSpinLimit);
  EXPECT_THROW(pool.execute_chunked(5, [](size_t s, size_t) {
    if (s == 2) throw Panic("boom");
  }),
               Panic);
  int calls = 0;
  pool.execute_chunked(5, [&](size_t, size_t) { ++calls; });
  EXPECT_EQ(calls, 5);  // chunk size ceil(5 / 8) = 1
}

TEST(BarrierPoolThreads, WorkersAreNamedByIndex) {
  BarrierPool pool(3, kDefaultSpinLimit);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::set<std::string> names;
  std::latch all_workers(3);
  const auto caller = std::this_thread::get_id();
  pool.execute_chunked(100, [&](size_t, size_t) {
    if (std::this_thread::get_id() == caller) {
      all_workers.wait();  // keep chunks for the workers until each has one
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!seen.insert(std::this_thread::get_id()).second) return;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      names.insert(name);
    }
    all_workers.count_down();
    all_workers.wait();
  });
  EXPECT_EQ(names, (std::set<std::string>{"tessra-bp-0", "tessra-bp-1", "tessra-bp-2"}));
}

TEST(BarrierPoolThreads, ConcurrentDispatchesAreSerialised) {
  BarrierPool pool(3, kDefaultSpinLimit);
  std::mutex mu;
  std::vector<int> log;  // dispatch id of every call, in call order
  std::latch start(2);
  auto dispatcher = [&](int thread_id) {
    start.arrive_and_wait();
    for (int round = 0; round < 20; ++round) {
      const int id = thread_id * 100 + round;
      pool.execute_chunked(16, [&](size_t, size_t) {
        {
          std::lock_guard lock(mu);
          log.push_back(id);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      });
    }
  };
  std::thread a(dispatcher, 1);
  std::thread b(dispatcher, 2);
  a.join();
  b.join();
  // Each dispatch's calls form one contiguous run: no dispatch started before
  // the previous one returned.
  std::set<int> finished;
  for (size_t i = 0; i < log.size(); ++i) {
    if (i > 0 && log[i] != log[i - 1]) {
      EXPECT_TRUE(finished.insert(log[i - 1]).second) << "dispatch " << log[i - 1] << " interleaved";
    }
    EXPECT_EQ(finished.count(log[i]), 0u) << "dispatch " << log[i] << " resumed after another ran";
  }
  EXPECT_EQ(log.size(), 40u * 16);
}

TEST(BarrierPoolThreads, ProcessWidePoolHasOneWorkerFewerThanTheThreadCount) {
  BarrierPool& pool = barrier_pool();
  EXPECT_EQ(&pool, &barrier_pool());
  EXPECT_EQ(pool.num_workers(), tessra_num_threads() - 1);
  Coverage cov(1000);
  pool.execute_chunked(1000, [&](size_t s, size_t e) { cov.mark(s, e); });
  EXPECT_EQ(cov.counts(), std::vector<int>(1000, 1));
}

TEST(BarrierPoolParker, WakeUpSentBeforeParkIsRemembered) {
  Parker parker;
  parker.unpark();
  parker.park();  // hangs if the wake-up was lost
  parker.unpark();
  parker.unpark();  // wake-ups do not accumulate beyond one
  parker.park();
  SUCCEED();
}

TEST(BarrierPoolParker, PingPongBetweenThreadsLosesNoWakeUp) {
  Parker main_parker;
  Parker other_parker;
  std::atomic<int> turn{0};
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load() != 2 * i + 1) other_parker.park();
      turn.store(2 * i + 2);
      main_parker.unpark();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1);
    other_parker.unpark();
    while (turn.load() != 2 * i + 2) main_parker.park();
  }
  other.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

}  // namespace
}  // namespace tessra_core
