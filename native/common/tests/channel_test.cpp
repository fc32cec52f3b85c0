/*
 * Checks the channel's status results: Full at capacity, Timeout when empty with a sender alive,
 * Closed once either end is gone. One case closes from a second thread while the receiver waits.
 * The others stay on one thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quorvi/channel.h"

using namespace std::chrono_literals;
using quorvi::RecvStatus;
using quorvi::SendStatus;

namespace {

TEST(Channel, BoundedNonBlockingSend) {
  auto [tx, rx] = quorvi::make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(tx.try_send(4), SendStatus::Sent);
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(*rx.try_recv().value, 4);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(Channel, LastSenderGoneDrainsThenCloses) {
  auto [tx, rx] = quorvi::make_channel<int>(4);
  auto tx2 = tx;
  tx.try_send(5);
  tx.close();
  EXPECT_EQ(rx.recv_for(0ms).value.value(), 5);
  EXPECT_EQ(rx.recv_for(0ms).status, RecvStatus::Timeout);  // tx2 still alive
  tx2.close();
  EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::Closed);
}

TEST(Channel, BlockedReceiverWakesOnClose) {
  auto [tx, rx] = quorvi::make_channel<int>(1);
  // Moving tx leaves the closure holding the only sender, so its close is the last one.
  std::thread closer([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    t.close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30s).status, RecvStatus::Closed);
  // A missed wake-up would still report Closed, but only after the full 30 s, so the elapsed time
  // is what proves the wake.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  closer.join();
}

TEST(Channel, ReceiverGoneClosesForSenders) {
  auto [tx, rx] = quorvi::make_channel<int>(1);
  rx.close();
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(tx.try_send(1), SendStatus::Closed);
}

TEST(Channel, TimesOutWithoutValue) {
  auto [tx, rx] = quorvi::make_channel<int>(1);
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::Timeout);
}

}  // namespace
