#include "rt/select.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Select, WakesOnWhicheverSourceBecomesReady) {
  auto [tx, rx] = rt::channel<int>(4);
  rt::Notify notify;
  std::optional<int> got;
  bool notified = false;
  rt::Select sel;
  sel.recv(rx, [&](std::optional<int> v) { got = v; }).notified(notify, [&] { notified = true; });

  std::thread t([&] { notify.notify_one(); });
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_TRUE(notified);
  t.join();

  std::thread t2([tx = tx]() mutable { ASSERT_TRUE(tx.send(7)); });
  EXPECT_EQ(sel.wait(), 0u);
  EXPECT_EQ(got, 7);
  t2.join();
}

TEST(Select, ClosedChannelIsReadyWithNoValue) {
  auto [tx, rx] = rt::channel<int>(1);
  rt::Notify notify;
  bool closed = false;
  rt::Select sel;
  sel.notified(notify, {}).recv(rx, [&](std::optional<int> v) { closed = !v.has_value(); });
  std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_TRUE(closed);
  t.join();
}

TEST(Select, ReadySourcesWinEquallyOften) {
  // Two channels that always hold a value: neither may starve the other.
  auto [tx_a, rx_a] = rt::channel<int>(2);
  auto [tx_b, rx_b] = rt::channel<int>(2);
  int wins[2] = {0, 0};
  rt::Select sel;
  sel.recv(rx_a, [&](std::optional<int>) { ++wins[0]; ASSERT_TRUE(tx_a.try_send(0)); })
      .recv(rx_b, [&](std::optional<int>) { ++wins[1]; ASSERT_TRUE(tx_b.try_send(0)); });
  ASSERT_TRUE(tx_a.try_send(0));
  ASSERT_TRUE(tx_b.try_send(0));
  constexpr int kRounds = 4000;
  for (int i = 0; i < kRounds; ++i) sel.wait();
  EXPECT_EQ(wins[0] + wins[1], kRounds);
  // A fair coin lands outside [40%, 60%] over 4000 throws with probability
  // far below 1e-30.
  EXPECT_GT(wins[0], kRounds * 4 / 10);
  EXPECT_GT(wins[1], kRounds * 4 / 10);
}

TEST(Select, WaitForTimesOutWithNothingReady) {
  auto [tx, rx] = rt::channel<int>(1);
  rt::Notify notify;
  rt::Select sel;
  sel.recv(rx, [](std::optional<int>) {}).notified(notify, {});
  EXPECT_EQ(sel.wait_for(3ms), std::nullopt);
  notify.notify_one();
  EXPECT_EQ(sel.wait_for(3ms), 1u);
}

TEST(Select, OneshotAndCancelBranches) {
  auto [tx, rx] = rt::oneshot<int>();
  rt::CancelToken token;
  rt::Select sel;
  bool dropped = false;
  sel.recv(rx, [&](std::optional<int> v) { dropped = !v; }).cancelled(token, {});
  std::thread t([&] { token.cancel(); });
  EXPECT_EQ(sel.wait(), 1u);
  t.join();

  rt::Select sel2;
  sel2.recv(rx, [&](std::optional<int> v) { dropped = !v; });
  { auto gone = std::move(tx); }
  EXPECT_EQ(sel2.wait(), 0u);
  EXPECT_TRUE(dropped);
}

TEST(Select, NoWakeUpIsLostUnderRacingSenders) {
  auto [tx, rx] = rt::channel<int>(1);
  rt::Notify notify;
  constexpr int kN = 3000;
  std::thread producer([tx = tx]() mutable {
    for (int i = 0; i < kN; ++i) ASSERT_TRUE(tx.send(i));
  });
  int received = 0;
  rt::Select sel;
  sel.recv(rx, [&](std::optional<int> v) { if (v) ++received; }).notified(notify, {});
  while (received < kN) sel.wait();
  producer.join();
  EXPECT_EQ(received, kN);
}

}  // namespace
