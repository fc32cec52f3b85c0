#include "pipewire_stream/stream_records.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipewire_stream/pipewire_handles.h"

using namespace std::chrono_literals;
using namespace linux_screen_capture;

namespace {

class CommandChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_pipewire_initialised();
    loop_.reset(pw_main_loop_new(nullptr));
    ASSERT_NE(loop_, nullptr);
  }
  PwMainLoopPtr loop_;
};

TEST_F(CommandChannel, CommandsQueuedBeforeAttachQuitTheLoopInOnePass) {
  auto [tx, rx] = make_command_channel();
  EXPECT_EQ(tx.send(Command{}), quorvi::SendStatus::Sent);
  EXPECT_EQ(tx.send(Command{}), quorvi::SendStatus::Sent);
  int handled = 0;
  pw_main_loop* loop = loop_.get();
  ASSERT_TRUE(rx.attach(pw_main_loop_get_loop(loop), [&] {
    ++handled;
    pw_main_loop_quit(loop);
  }));
  pw_main_loop_run(loop);  // returns: the queued commands quit it
  EXPECT_EQ(handled, 2);
  rx.detach();
  EXPECT_EQ(tx.send(Command{}), quorvi::SendStatus::Closed);
}

TEST_F(CommandChannel, SendFromAnotherThreadWakesTheRunningLoop) {
  auto [tx, rx] = make_command_channel();
  pw_main_loop* loop = loop_.get();
  ASSERT_TRUE(rx.attach(pw_main_loop_get_loop(loop), [loop] { pw_main_loop_quit(loop); }));
  std::thread sender([t = tx]() mutable {
    std::this_thread::sleep_for(50ms);
    (void)t.send(Command{});
  });
  pw_main_loop_run(loop);
  sender.join();
}

TEST_F(CommandChannel, SendAfterTheReceiverIsGoneIsIgnored) {
  auto [tx, rx] = make_command_channel();
  { CommandReceiver gone = std::move(rx); }
  EXPECT_EQ(tx.send(Command{}), quorvi::SendStatus::Closed);
}

TEST(StagingQueue, BoundedToTwoAndClosesBothWays) {
  auto [tx, rx] = make_staging_queue();
  StagingFramePtr frames[3] = {std::make_unique<StagingFrame>(8), std::make_unique<StagingFrame>(8),
                               std::make_unique<StagingFrame>(8)};
  EXPECT_EQ(tx.try_send(frames[0]), quorvi::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(frames[1]), quorvi::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(frames[2]), quorvi::SendStatus::Full);
  EXPECT_NE(frames[2], nullptr);  // handed back
  EXPECT_NE(rx.try_recv(), nullptr);
  tx.close();
  EXPECT_NE(rx.recv_blocking(), nullptr);  // still delivered after the close
  EXPECT_EQ(rx.recv_blocking(), nullptr);  // closed and empty
  auto [tx2, rx2] = make_staging_queue();
  rx2.close();
  EXPECT_EQ(tx2.try_send(frames[2]), quorvi::SendStatus::Closed);
  EXPECT_NE(frames[2], nullptr);
}

TEST(StagingQueue, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_staging_queue();
  StagingSender second = tx;
  std::thread closer([a = std::move(tx), b = std::move(second)]() mutable {
    std::this_thread::sleep_for(20ms);
    a.close();
    std::this_thread::sleep_for(20ms);
    b.close();
  });
  EXPECT_EQ(rx.recv_blocking(), nullptr);
  closer.join();
}

// Two buffers circulating between a real-time side and a worker as in a
// stream, with drops when none is free: never lost, never duplicated.
TEST(StagingQueue, BuffersAreConservedUnderConcurrency) {
  StagingSet set = make_staging_set(64);
  commit_staging(set.rt);
  std::atomic<std::uint64_t> converted{0};
  std::thread worker([w = std::move(set.worker), &converted]() mutable {
    while (auto frame = w.convert_rx.recv_blocking()) {
      EXPECT_EQ(frame->copied_len, frame->timestamp_us % 64);
      frame->copied_len = 0;
      ++converted;
      if (w.free_tx.try_send(frame) != quorvi::SendStatus::Sent) return;
    }
  });
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  for (std::uint64_t i = 0; i < 50000; ++i) {
    auto frame = set.rt.free_rx.try_recv();
    if (!frame) {
      ++dropped;
      continue;
    }
    EXPECT_EQ(frame->copied_len, 0u);
    frame->timestamp_us = i;
    frame->copied_len = i % 64;
    if (set.rt.convert_tx.try_send(frame) == quorvi::SendStatus::Sent) {
      ++sent;
    } else {
      ASSERT_EQ(set.rt.free_tx.try_send(frame), quorvi::SendStatus::Sent);
      ++dropped;
    }
  }
  // Wait until both are back, then end the worker.
  std::vector<StagingFramePtr> back;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (back.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto f = set.rt.free_rx.try_recv()) back.push_back(std::move(f));
  }
  set.rt.convert_tx.close();
  worker.join();
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(converted.load(), sent);
  EXPECT_EQ(sent + dropped, 50000u);
}

TEST(NegotiatedFormatCell, ReaderAlwaysSeesOneConsistentSet) {
  NegotiatedFormatCell cell;
  const NegotiatedFormat a{0, 1920, 1080, 8};
  const NegotiatedFormat b{0x00ffffffffffffffULL, 640, 480, 23};
  cell.store(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) cell.store(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    const auto seen = cell.try_load();
    if (!seen) continue;  // met a store: given up, never waited for
    ASSERT_TRUE(*seen == a || *seen == b);
  }
  stop = true;
  writer.join();
  // With no store in progress a read always succeeds.
  EXPECT_EQ(cell.try_load(), std::optional<NegotiatedFormat>(cell.load_on_writer()));
}

}  // namespace
