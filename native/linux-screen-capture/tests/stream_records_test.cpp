#include "pipewire_stream/stream_records.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "pipewire_stream/pipewire_handles.h"
#include "staging_residency.h"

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

// How long the three-party stress below runs: QUORVI_STAGING_STRESS_SECONDS,
// 2 when unset.
std::chrono::seconds stress_duration() {
  const char* value = std::getenv("QUORVI_STAGING_STRESS_SECONDS");
  const long seconds = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// The staging set's three parties as fast as they go: a real-time taker
// that stages for conversion (and now and then gives a buffer straight
// back, as after a failed copy), a conversion side that gives buffers back,
// and the loop thread turning release_staging and commit_staging. Every
// give-back finds room, every buffer keeps its stamp while it is out, and
// the set is whole at the end.
TEST(StagingSet, ThreePartiesNeverHaveAGiveBackRefused) {
  StagingSet set = make_staging_set(quorvi_test::page_size());
  commit_staging(set.rt);
  StagingFreeQueue& free_queue = *set.rt.free_queue;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> overwritten{0};
  std::atomic<std::uint64_t> staged{0};
  std::atomic<std::uint64_t> converted{0};
  std::atomic<std::uint64_t> put_back{0};

  std::thread conversion([&, w = std::move(set.worker)]() mutable {
    while (auto frame = w.convert_rx.recv_blocking()) {
      if (!quorvi_test::holds_stamp(*frame)) overwritten.fetch_add(1, std::memory_order_relaxed);
      frame->copied_len = 0;
      if (!w.free_queue->put(frame)) refused.fetch_add(1, std::memory_order_relaxed);  // and it goes
      converted.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread realtime([&] {
    StagingFramePtr set_aside;
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      StagingFramePtr frame = free_queue.take();
      if (!frame) continue;
      quorvi_test::stamp(*frame, i);
      if (i % 7 != 0 && set.rt.convert_tx.try_send(frame) == quorvi::SendStatus::Sent) {
        staged.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!quorvi_test::holds_stamp(*frame)) overwritten.fetch_add(1, std::memory_order_relaxed);
      if (!free_queue.put(frame)) {
        refused.fetch_add(1, std::memory_order_relaxed);
        if (!set_aside) set_aside = std::move(frame);
      }
      put_back.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // Runs for the duration and at least until every party has done its part
  // a thousand times.
  const auto end = std::chrono::steady_clock::now() + stress_duration();
  std::uint64_t turns = 0;
  while (std::chrono::steady_clock::now() < end || turns < 1000 || staged.load() < 1000 || converted.load() < 1000) {
    (void)release_staging(set.rt);
    commit_staging(set.rt);
    ++turns;
  }
  stop = true;
  realtime.join();
  set.rt.convert_tx.close();
  conversion.join();
  EXPECT_TRUE(release_staging(set.rt));
  std::cout << "staging stress: " << turns << " turns, " << staged.load() << " staged, " << converted.load()
            << " given back by the conversion side, " << put_back.load() << " by the real-time side, "
            << refused.load() << " give-backs refused\n";
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_FALSE(set.rt.fault->raised()) << "commit_staging had a buffer refused";
  EXPECT_EQ(overwritten.load(), 0u);
  ASSERT_EQ(set.rt.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_NE(set.rt.reserve[0].get(), set.rt.reserve[1].get());
  EXPECT_EQ(converted.load(), staged.load());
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
