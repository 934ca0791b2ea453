#include "rt/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheValueAcrossThreads) {
  auto [tx, rx] = rt::oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("done")); });
  EXPECT_EQ(rx.recv(), "done");
  t.join();
}

TEST(Oneshot, ReceiverLearnsWhenSenderIsDroppedUnsent) {
  auto [tx, rx] = rt::oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
}

TEST(Oneshot, PendingThenTimeoutThenValue) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
  EXPECT_EQ(rx.recv_for(2ms).error(), rt::RecvError::Timeout);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.recv_for(2ms).value(), 5);
  // Taken once only.
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
}

TEST(Oneshot, SendFailsWhenReceiverIsGone) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 3);
}

TEST(Oneshot, SenderIsSpentAfterOneSend) {
  auto [tx, rx] = rt::oneshot<int>();
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.recv(), 1);
}

}  // namespace
