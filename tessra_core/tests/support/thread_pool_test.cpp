#include "tessra_core/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/env.h"
#include "tessra_core/result.h"
#include "tessra_core/thread_placement.h"

namespace tessra_core {
namespace {

using Range = std::pair<size_t, size_t>;

struct Coverage {
  explicit Coverage(size_t n) : hits(n) {}
  void mark(size_t start, size_t end) {
    for (size_t i = start; i < end; ++i) hits[i].fetch_add(1);
  }
  bool exactly_once() const {
    return std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; });
  }
  std::vector<std::atomic<int>> hits;
};

void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(ThreadPoolLoops, CoverEveryIndexExactlyOnce) {
  ThreadPool pool(4);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{31}, size_t{1000}, size_t{12345}}) {
    Coverage cov(n);
    std::atomic<size_t> max_len{0};
    pool.parallel_for(n, [&](size_t s, size_t e) {
      ASSERT_LT(s, e);
      ASSERT_LE(e, n);
      size_t len = e - s;
      size_t seen = max_len.load();
      while (len > seen && !max_len.compare_exchange_weak(seen, len)) {
      }
      cov.mark(s, e);
    });
    EXPECT_TRUE(cov.exactly_once()) << "n " << n;
    // About eight chunks per thread.
    EXPECT_LE(max_len.load(), std::max<size_t>(1, (n + 31) / 32)) << "n " << n;
  }
}

std::atomic<size_t> g_plain_function_items{0};
void count_items(size_t start, size_t end) { g_plain_function_items.fetch_add(end - start); }

TEST(ThreadPoolLoops, AcceptsPlainFunctionsAndConstCallables) {
  ThreadPool pool(3);
  g_plain_function_items = 0;
  pool.parallel_for(100, count_items);
  pool.parallel_for(50, &count_items);
  EXPECT_EQ(g_plain_function_items.load(), 150u);
  Coverage cov(64);
  const auto mark = [&cov](size_t s, size_t e) { cov.mark(s, e); };
  pool.parallel_for(64, mark);
  EXPECT_TRUE(cov.exactly_once());
}

TEST(ThreadPoolLoops, FixedChunkSize) {
  ThreadPool pool(3);
  std::mutex mu;
  std::vector<Range> calls;
  pool.parallel_for(10, 3, [&](size_t s, size_t e) {
    std::lock_guard lock(mu);
    calls.emplace_back(s, e);
  });
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Range>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
}

TEST(ThreadPoolLoops, SingleThreadPoolRunsOnTheCaller) {
  for (size_t threads : {size_t{0}, size_t{1}}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.num_threads(), 1u);
    std::vector<Range> calls;
    const auto caller = std::this_thread::get_id();
    pool.parallel_for(50, [&](size_t s, size_t e) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      calls.emplace_back(s, e);
    });
    EXPECT_EQ(calls, (std::vector<Range>{{0, 50}}));
  }
}

TEST(ThreadPoolLoops, LoopsFromManyThreadsAtOnce) {
  ThreadPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        Coverage cov(257);
        pool.parallel_for(257, [&](size_t s, size_t e) { cov.mark(s, e); });
        if (cov.exactly_once()) good.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 4 * 50);
}

TEST(ThreadPoolNesting, LoopInsideAWorkerRunsInline) {
  ThreadPool pool(4);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> nesting{false};
  std::atomic<bool> nested_done{false};
  std::mutex mu;
  std::vector<Range> inner_calls;
  bool inner_moved = false;
  Coverage outer(64);
  pool.parallel_for(64, 1, [&](size_t s, size_t e) {
    outer.mark(s, e);
    if (std::this_thread::get_id() == caller) {
      spin_until(nested_done);  // leave chunks to the workers until one nests
      return;
    }
    if (nesting.exchange(true)) return;
    const auto me = std::this_thread::get_id();
    pool.parallel_for(50, [&](size_t is, size_t ie) {
      std::lock_guard lock(mu);
      inner_moved |= std::this_thread::get_id() != me;
      inner_calls.emplace_back(is, ie);
    });
    nested_done = true;
  });
  EXPECT_TRUE(outer.exactly_once());
  EXPECT_EQ(inner_calls, (std::vector<Range>{{0, 50}}));
  EXPECT_FALSE(inner_moved);
}

TEST(ThreadPoolNesting, LoopInsideTheCallersChunkCompletes) {
  ThreadPool pool(4);
  const auto caller = std::this_thread::get_id();
  Coverage outer(16);
  std::vector<std::unique_ptr<Coverage>> inner;
  for (int i = 0; i < 16; ++i) inner.push_back(std::make_unique<Coverage>(100));
  pool.parallel_for(16, 1, [&](size_t s, size_t e) {
    outer.mark(s, e);
    if (std::this_thread::get_id() == caller) {
      pool.parallel_for(100, [&](size_t is, size_t ie) { inner[s]->mark(is, ie); });
    } else {
      inner[s]->mark(0, 100);
    }
  });
  EXPECT_TRUE(outer.exactly_once());
  for (const auto& c : inner) EXPECT_TRUE(c->exactly_once());
}

TEST(ThreadPoolFailure, WorkerFailureReachesTheCallerAfterEveryoneLeft) {
  ThreadPool pool(4);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  std::atomic<int> running{0};
  try {
    pool.parallel_for(1000, 1, [&](size_t, size_t) {
      if (std::this_thread::get_id() == caller) {
        spin_until(thrown);
      } else if (!thrown.exchange(true)) {
        throw Panic("row failed");
      }
      running.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      running.fetch_sub(1);
    });
    ADD_FAILURE() << "the worker's failure was not raised";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "row failed");
    EXPECT_EQ(running.load(), 0);
  }
  Coverage next(500);
  pool.parallel_for(500, [&](size_t s, size_t e) { next.mark(s, e); });
  EXPECT_TRUE(next.exactly_once());
}

TEST(ThreadPoolFailure, CallersOwnFailureWins) {
  ThreadPool pool(4);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> caller_in{false};
  std::atomic<bool> worker_threw{false};
  std::atomic<int> running{0};
  try {
    pool.parallel_for(1000, 1, [&](size_t, size_t) {
      if (std::this_thread::get_id() == caller) {
        caller_in = true;
        spin_until(worker_threw);
        throw Panic("caller failed");
      }
      // Fail only once the caller holds a chunk of its own: otherwise the
      // workers could end the loop before the caller ever takes part.
      spin_until(caller_in);
      if (!worker_threw.exchange(true)) throw Panic("worker failed");
      running.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      running.fetch_sub(1);
    });
    ADD_FAILURE() << "no failure was raised";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "caller failed");
    EXPECT_EQ(running.load(), 0);
  }
}

TEST(ThreadPoolThreads, StartRoutineRunsOnEveryWorkerWithItsIndex) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> indices;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  {
    ThreadPool pool(5, [&](size_t index) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      indices.push_back(index);
      threads.insert(std::this_thread::get_id());
      names.insert(name);
      cv.notify_all();
    });
    EXPECT_EQ(pool.num_threads(), 5u);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return indices.size() == 4; });
  }
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"tessra-ws-0", "tessra-ws-1", "tessra-ws-2", "tessra-ws-3"}));
}

TEST(ThreadPoolGlobal, DefaultThreadCountHonoursItsVariable) {
  std::optional<std::string> old;
  if (const char* v = std::getenv(kPoolNumThreadsVar)) old = v;
  ::unsetenv(kPoolNumThreadsVar);
  const size_t fallback = default_pool_num_threads();
  EXPECT_EQ(fallback, std::max<size_t>(logical_cpu_count(), 1));
  struct Case {
    const char* value;
    size_t want;
  };
  const Case cases[] = {{"3", 3}, {"+2", 2}, {"0", fallback}, {"abc", fallback}, {"", fallback}};
  for (const Case& c : cases) {
    ::setenv(kPoolNumThreadsVar, c.value, 1);
    EXPECT_EQ(default_pool_num_threads(), c.want) << "value: " << c.value;
  }
  if (old) {
    ::setenv(kPoolNumThreadsVar, old->c_str(), 1);
  } else {
    ::unsetenv(kPoolNumThreadsVar);
  }
}

TEST(ThreadPoolGlobal, FirstUseCreatesThePoolAndBlocksLaterInstallation) {
  ThreadPool& pool = global_thread_pool();
  EXPECT_EQ(&pool, &global_thread_pool());
  EXPECT_FALSE(install_global_thread_pool(3, {}));
  EXPECT_EQ(&pool, &global_thread_pool());
  Coverage cov(1000);
  pool.parallel_for(1000, [&](size_t s, size_t e) { cov.mark(s, e); });
  EXPECT_TRUE(cov.exactly_once());
}

}  // namespace
}  // namespace tessra_core
