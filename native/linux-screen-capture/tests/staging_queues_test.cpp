// The free queue and the conversion queue of the staging buffers.
#include "pipewire_stream/staging_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "pipewire_stream/stream_records.h"

using namespace std::chrono_literals;
using namespace linux_screen_capture;

// Holds a take of the free queue between claiming its buffer and handing it
// over, the way a taker preempted there leaves it.
namespace linux_screen_capture {
struct StagingFreeQueueProbe {
  static StagingFrame* claim(StagingFreeQueue& queue) { return queue.claim(); }
  static StagingFramePtr hand_over(StagingFreeQueue& /*queue*/, StagingFrame* claimed) {
    return StagingFramePtr(claimed);
  }
};
}  // namespace linux_screen_capture

namespace {

StagingFramePtr frame() { return std::make_unique<StagingFrame>(8); }

TEST(StagingFreeQueue, HoldsTwoBuffersAndRefusesOnlyAThird) {
  StagingFreeQueue queue;
  EXPECT_EQ(queue.take(), nullptr);
  StagingFramePtr frames[3] = {frame(), frame(), frame()};
  const StagingFrame* third = frames[2].get();
  EXPECT_TRUE(queue.put(frames[0]));
  EXPECT_EQ(frames[0], nullptr);
  EXPECT_TRUE(queue.put(frames[1]));
  EXPECT_FALSE(queue.put(frames[2]));
  EXPECT_EQ(frames[2].get(), third);  // handed back
  std::set<StagingFrame*> taken;
  for (int i = 0; i < 2; ++i) {
    StagingFramePtr f = queue.take();
    ASSERT_NE(f, nullptr);
    taken.insert(f.get());
    frames[i] = std::move(f);
  }
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(queue.take(), nullptr);
  // One slot free again, whichever: the third goes in; what is left in the
  // queue goes with it.
  EXPECT_TRUE(queue.put(frames[2]));
  EXPECT_TRUE(queue.put(frames[0]));
}

// A take stopped after it claimed its buffer must not keep the other
// buffer's give-backs out: a ring that claims its cell first and marks it
// empty only afterwards answers those puts Full, with nothing in it.
TEST(StagingFreeQueue, AHalfDoneTakeNeverRefusesTheOtherBuffersGiveBacks) {
  StagingFreeQueue queue;
  StagingFramePtr a = frame();
  StagingFramePtr b = frame();
  ASSERT_TRUE(queue.put(a));
  ASSERT_TRUE(queue.put(b));
  StagingFrame* claimed = StagingFreeQueueProbe::claim(queue);
  ASSERT_NE(claimed, nullptr);

  constexpr int CYCLES = 10000;
  int cycled = 0;
  int refused = 0;
  std::thread other([&] {
    for (; cycled < CYCLES; ++cycled) {
      StagingFramePtr f = queue.take();
      if (!f) break;  // the other buffer is gone
      if (!queue.put(f)) {
        ++refused;
        (void)queue.put(f);  // lets it go with the queue if that fails too
        break;
      }
    }
  });
  other.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(cycled, CYCLES);

  StagingFramePtr first = StagingFreeQueueProbe::hand_over(queue, claimed);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(queue.put(first));
  StagingFramePtr x = queue.take();
  StagingFramePtr y = queue.take();
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_NE(x.get(), y.get());
  EXPECT_EQ(queue.take(), nullptr);
}

TEST(ConversionQueue, FirstInFirstOutBoundedToTwoAndClosesBothWays) {
  auto [tx, rx] = make_conversion_queue();
  StagingFramePtr frames[3] = {frame(), frame(), frame()};
  const StagingFrame* order[2] = {frames[0].get(), frames[1].get()};
  EXPECT_EQ(tx.try_send(frames[0]), quorvi::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(frames[1]), quorvi::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(frames[2]), quorvi::SendStatus::Full);
  EXPECT_NE(frames[2], nullptr);  // handed back
  EXPECT_EQ(rx.try_recv().get(), order[0]);
  EXPECT_EQ(tx.try_send(frames[2]), quorvi::SendStatus::Sent);  // the freed cell is used again
  EXPECT_FALSE(rx.sender_gone());
  tx.close();
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_EQ(rx.recv_blocking().get(), order[1]);  // still delivered after the close
  EXPECT_NE(rx.recv_blocking(), nullptr);
  EXPECT_EQ(rx.recv_blocking(), nullptr);  // closed and empty

  auto [tx2, rx2] = make_conversion_queue();
  StagingFramePtr kept = frame();
  rx2.close();
  EXPECT_EQ(tx2.try_send(kept), quorvi::SendStatus::Closed);
  EXPECT_NE(kept, nullptr);
  // Buffers still queued when both ends go are freed with the queue.
  auto [tx3, rx3] = make_conversion_queue();
  EXPECT_EQ(tx3.try_send(kept), quorvi::SendStatus::Sent);
}

TEST(ConversionQueue, ABlockedReceiverWakesForASendAndWhenTheSenderGoes) {
  auto [tx, rx] = make_conversion_queue();
  std::thread sender([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    StagingFramePtr f = frame();
    EXPECT_EQ(t.try_send(f), quorvi::SendStatus::Sent);
    std::this_thread::sleep_for(20ms);
    t.close();
  });
  EXPECT_NE(rx.recv_blocking(), nullptr);
  EXPECT_EQ(rx.recv_blocking(), nullptr);
  sender.join();
}

}  // namespace
