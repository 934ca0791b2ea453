#include "rt/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenLastSenderGoes) {
  auto [tx, rx] = rt::channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  // One sender still alive: nothing queued means Empty, not Closed.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
  ASSERT_TRUE(tx2.send(3));
  tx2.reset();
  // Values queued before the close still arrive, then the end.
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
  EXPECT_EQ(rx.recv_for(1ms).error(), rt::RecvError::Closed);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderDrops) {
  auto [tx, rx] = rt::channel<int>(1);
  std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, RecvForTimesOutWhileSendersLive) {
  auto [tx, rx] = rt::channel<int>(1);
  EXPECT_EQ(rx.recv_for(5ms).error(), rt::RecvError::Timeout);
  ASSERT_TRUE(tx.try_send(9));
  EXPECT_EQ(rx.recv_for(5ms).value(), 9);
}

TEST(Channel, TrySendReportsFullAndHandsValueBack) {
  auto [tx, rx] = rt::channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto r = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::SendError<std::unique_ptr<int>>::Kind::Full);
  EXPECT_EQ(*r.error().value, 3);
  EXPECT_EQ(rx.size(), 2u);
}

TEST(Channel, SendBlocksWhenFullUntilReceiverMakesRoom) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx]() mutable {
    ASSERT_TRUE(tx.send(2));
    sent = true;
  });
  // The sender cannot finish before a slot frees: the queue stays at capacity.
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndWakesBlockedSender) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread t([tx = tx]() mutable {
    auto r = tx.send(2);  // blocks: full
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, rt::SendError<int>::Kind::Closed);
    EXPECT_EQ(r.error().value, 2);
  });
  { auto gone = std::move(rx); }
  t.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error().kind, rt::SendError<int>::Kind::Closed);
}

TEST(Channel, ManyProducersDeliverEverythingExactlyOnce) {
  constexpr int kProducers = 6, kEach = 2000;
  rt::Channel<int> ch(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx = ch.tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  ch.tx.reset();
  std::vector<int> seen(kProducers * kEach, 0);
  std::vector<int> last(kProducers, -1);
  while (auto v = ch.rx.recv()) {
    ++seen[*v];
    // Values of one producer keep their order.
    const int p = *v / kEach;
    EXPECT_GT(*v, last[p]);
    last[p] = *v;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), 0), kProducers * kEach);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
}

TEST(Channel, CloseLetsReceiverDrainButRefusesNewValues) {
  auto [tx, rx] = rt::channel<int>(4);
  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Channel, ZeroCapacityHoldsOneValue) {
  auto [tx, rx] = rt::channel<int>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
}

TEST(Channel, SendForGivesUpWhenFull) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto r = tx.send_for(2, 2ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::SendError<int>::Kind::Full);
}

TEST(Channel, CopiedSendersShareTheChannel) {
  auto [tx, rx] = rt::channel<int>(1);
  auto copy = tx;
  EXPECT_TRUE(copy.same_channel(tx));
  auto [other, orx] = rt::channel<int>(1);
  EXPECT_FALSE(other.same_channel(tx));
}

}  // namespace
