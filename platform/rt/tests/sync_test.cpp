#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "rt/thread.h"
#include "rt/timer.h"

namespace {

using namespace std::chrono_literals;

TEST(Notify, PermitIsKeptForTheNextWaitAndNotifiesCollapse) {
  rt::Notify n;
  EXPECT_FALSE(n.try_notified());
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_notified());
  EXPECT_FALSE(n.try_notified());  // one permit at most
  EXPECT_FALSE(n.notified_for(1ms));
}

TEST(Notify, WakesABlockedWaiter) {
  rt::Notify n;
  std::thread t([&] { n.notify_one(); });
  n.notified();
  t.join();
}

TEST(Semaphore, PermitsLimitConcurrentHolders) {
  rt::Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto permit = sem.acquire();
        const int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        --inside;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, TryAcquireAndTimedAcquire) {
  rt::Semaphore sem(1);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(sem.acquire_for(2ms));
  p->release();
  EXPECT_EQ(sem.available(), 1u);
  auto q = sem.acquire_for(2ms, 1);
  ASSERT_TRUE(q);
  q->forget();
  EXPECT_EQ(sem.available(), 0u);
  sem.add_permits(3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, TimedOutWaiterDoesNotBlockThoseBehind) {
  rt::Semaphore sem(0);
  std::thread big([&] { EXPECT_FALSE(sem.acquire_for(20ms, 5)); });
  std::thread small([&] { auto p = sem.acquire(1); });
  sem.add_permits(1);
  small.join();  // served once the large request leaves the line
  big.join();
}

TEST(CancelToken, CancelWakesWaitersAndChildren) {
  rt::CancelToken parent;
  auto child = parent.child_token();
  auto copy = parent;
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(parent.wait_for(1ms));
  std::thread t([&] { copy.cancel(); });
  child.wait();
  t.join();
  EXPECT_TRUE(parent.is_cancelled());
  // A child of a cancelled token starts cancelled; cancelling a child leaves
  // the parent alone.
  EXPECT_TRUE(parent.child_token().is_cancelled());
  rt::CancelToken p2;
  p2.child_token().cancel();
  EXPECT_FALSE(p2.is_cancelled());
}

TEST(Timer, SleepEndsEarlyOnCancel) {
  rt::CancelToken token;
  std::thread t([&] { token.cancel(); });
  EXPECT_FALSE(rt::sleep_for(std::chrono::hours(1), token));
  t.join();
}

TEST(Timer, SleepUntilReachesTheDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + 3ms;
  EXPECT_TRUE(rt::sleep_until(deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  rt::CancelToken token;
  const auto d2 = std::chrono::steady_clock::now() + 2ms;
  EXPECT_TRUE(rt::sleep_until(d2, token));
  EXPECT_GE(std::chrono::steady_clock::now(), d2);
}

TEST(Timer, IntervalTicksOnItsScheduleAndStopsOnCancel) {
  rt::Interval iv(1ms);
  rt::CancelToken token;
  auto due = iv.next_deadline();
  ASSERT_TRUE(iv.tick(token));
  EXPECT_GE(std::chrono::steady_clock::now(), due);
  EXPECT_GT(iv.next_deadline(), due);
  token.cancel();
  EXPECT_FALSE(iv.tick(token));
}

TEST(Thread, NamedThreadsCarryTheirName) {
  std::string seen;
  {
    auto t = rt::spawn_thread("rt-test-worker-long-name", [&] { seen = rt::current_thread_name(); });
  }
  EXPECT_EQ(seen, "rt-test-worker-");  // the kernel keeps 15 bytes
  std::atomic<bool> stopped{false};
  {
    auto t = rt::spawn_thread("stopper", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }  // the jthread asks for a stop and joins
  EXPECT_TRUE(stopped.load());
}

}  // namespace
