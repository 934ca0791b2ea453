#include "rt/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/thread.h"

namespace {

TEST(TaskPool, RunsTasksAndReturnsTheirValues) {
  rt::TaskPool pool(3, "tp");
  std::vector<rt::Task<int>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(pool.spawn([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(tasks[i].join().value(), i * i);
  auto v = pool.spawn([] {});
  EXPECT_TRUE(v.join().has_value());
}

TEST(TaskPool, ExceptionEndsTheTaskAsPanicked) {
  rt::TaskPool pool(1);
  auto t = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto r = t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::JoinError::Kind::Panicked);
  EXPECT_EQ(r.error().message, "boom");
  // The worker survives.
  EXPECT_EQ(pool.spawn([] { return 1; }).join().value(), 1);
}

TEST(TaskPool, BlockingTasksDoNotStarveWorkers) {
  rt::TaskPool pool(1, "starve");
  rt::Notify release;
  // Occupies a dedicated thread, not the pool's only worker.
  auto blocked = pool.spawn_blocking([&] {
    release.notified();
    return rt::current_thread_name();
  });
  EXPECT_EQ(pool.spawn([] { return 5; }).join().value(), 5);
  release.notify_one();
  EXPECT_EQ(blocked.join().value(), "starve-blk");
}

TEST(TaskPool, AbortedQueuedTaskNeverRuns) {
  rt::TaskPool pool(1);
  rt::Notify gate;
  auto first = pool.spawn([&] { gate.notified(); });
  std::atomic<bool> ran{false};
  auto second = pool.spawn([&] { ran = true; });
  second.abort();
  gate.notify_one();
  EXPECT_TRUE(first.join());
  auto r = second.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::JoinError::Kind::Cancelled);
  EXPECT_FALSE(ran.load());
}

TEST(TaskPool, RunningTaskSeesAbortThroughItsToken) {
  rt::TaskPool pool(1);
  auto [tx, rx] = rt::channel<int>(1);
  auto t = pool.spawn([tx = tx](const rt::CancelToken& token) mutable {
    EXPECT_TRUE(tx.send(1).has_value());  // started
    token.wait();
    return 7;
  });
  ASSERT_EQ(rx.recv(), 1);
  t.abort();
  EXPECT_EQ(t.join().value(), 7);
}

TEST(TaskPool, DestructionCancelsQueuedTasks) {
  rt::Task<void> queued;
  rt::Notify gate;
  rt::Task<void> running;
  {
    rt::TaskPool pool(1);
    auto [tx, rx] = rt::channel<int>(1);
    running = pool.spawn([&, tx = tx]() mutable {
      EXPECT_TRUE(tx.send(1).has_value());
      gate.notified();
    });
    ASSERT_EQ(rx.recv(), 1);  // the worker holds it
    queued = pool.spawn([] {});
    gate.notify_one();
  }
  EXPECT_TRUE(running.join());  // a started task is waited for
  // Either it ran before the pool stopped or it was cancelled: never lost.
  EXPECT_TRUE(queued.is_finished());
}

TEST(TaskPool, EveryStartedThreadRunsTheStartHook) {
  std::atomic<int> started{0};
  {
    rt::TaskPool pool(3, "hook", [&] { ++started; });
    EXPECT_TRUE(pool.spawn_blocking([] {}).join());
    EXPECT_TRUE(pool.spawn([] {}).join());
  }  // joins every thread
  EXPECT_EQ(started.load(), 4);
}

}  // namespace
