// The loop thread's teardown step that takes the stream listener out of the
// data thread's reach, against a real PipeWire data loop; and the staging
// set following the negotiated road, on a real main loop.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "pipewire_stream/loop_thread.h"
#include "nv12_packing.h"
#include "pipewire_stream/pipewire_handles.h"
#include "quorvi/task_count.h"
#include "staging_residency.h"

using namespace linux_screen_capture;

namespace {

struct Removal {
  pw_data_loop* loop = nullptr;
  int count = 0;
  bool on_data_thread = false;
};

int forward_to_loop(pw_loop* loop, spa_invoke_func_t func, void* user_data) {
  return pw_loop_invoke(loop, func, 0, nullptr, 0, true, user_data);
}

// What a loop whose queue is full answers; nothing is run.
int refuse(pw_loop*, spa_invoke_func_t, void*) { return -EPIPE; }

// A loop whose thread has not entered it yet runs an invoked function on
// the caller's thread: waits until the thread is in.
bool wait_until_running(pw_data_loop* data_loop) {
  for (int i = 0; i < 200; ++i) {
    const int in_thread = pw_loop_invoke(
        pw_data_loop_get_loop(data_loop),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* loop) {
          return pw_data_loop_in_thread(static_cast<pw_data_loop*>(loop)) ? 1 : 0;
        },
        0, nullptr, 0, true, data_loop);
    if (in_thread == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ListenerRemoval, NeverLeavesTheHookWhereTheDataThreadCanReachIt) {
  ensure_pipewire_initialised();
  struct Case {
    const char* name;
    BlockingInvoke invoke;
    bool on_data_thread;  // else here, with the data thread joined
  };
  const Case cases[] = {{"invoke runs", forward_to_loop, true}, {"invoke refused", refuse, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t threads_before = quorvi::count_threads();
    pw_data_loop* data_loop = pw_data_loop_new(nullptr);
    ASSERT_NE(data_loop, nullptr);
    ASSERT_EQ(pw_data_loop_start(data_loop), 0);
    ASSERT_TRUE(wait_until_running(data_loop));
    ASSERT_EQ(quorvi::count_threads(), threads_before + 1);

    spa_hook_list listeners{};
    spa_hook_list_init(&listeners);
    Removal removal{data_loop};
    spa_hook hook{};
    static const int events = 0;
    spa_hook_list_append(&listeners, &hook, &events, nullptr);
    hook.priv = &removal;
    hook.removed = [](spa_hook* h) {
      auto* r = static_cast<Removal*>(h->priv);
      ++r->count;
      r->on_data_thread = pw_data_loop_in_thread(r->loop);
    };

    EXPECT_EQ(remove_hook_beyond_data_thread(hook, data_loop, c.invoke), c.on_data_thread);
    EXPECT_TRUE(spa_hook_list_is_empty(&listeners));
    EXPECT_EQ(removal.count, 1);
    EXPECT_EQ(removal.on_data_thread, c.on_data_thread);
    // The fallback returns once the thread is joined; the kernel may still
    // list a joined thread for a moment, so the count is waited for.
    const std::size_t running = c.on_data_thread ? threads_before + 1 : threads_before;
    EXPECT_EQ(quorvi::settled_count(running, quorvi::count_threads), running);
    pw_data_loop_destroy(data_loop);
    EXPECT_EQ(quorvi::settled_count(threads_before, quorvi::count_threads), threads_before);
  }
}

TEST(ListenerRemoval, WithoutADataLoopTheHookIsRemovedHere) {
  spa_hook_list listeners{};
  spa_hook_list_init(&listeners);
  spa_hook hook{};
  static const int events = 0;
  spa_hook_list_append(&listeners, &hook, &events, nullptr);
  EXPECT_FALSE(remove_hook_beyond_data_thread(hook, nullptr, refuse));
  EXPECT_TRUE(spa_hook_list_is_empty(&listeners));
}

// ---------------------------------------------------------------------------
// Staging set and negotiated road

using quorvi_test::page_size;
using quorvi_test::pages_of;
using quorvi_test::resident_pages;

// The road of a Format as PipeWire reports it, through the format
// listener's own decision: memory without a modifier, DMA-BUF with one.
BufferRoad road_of(bool with_modifier) {
  std::uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof(storage));
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_BGRx;
  info.size = SPA_RECTANGLE(3840, 2160);
  if (with_modifier) info.flags = SPA_VIDEO_FLAG_MODIFIER;  // LINEAR
  const spa_pod* pod = spa_format_video_raw_build(&b, SPA_PARAM_Format, &info);
  EXPECT_NE(pod, nullptr);
  const auto decision = decide_format(SPA_PARAM_Format, pod);
  EXPECT_TRUE(decision.road.has_value());
  return decision.road.value_or(BufferRoad::Memory);
}

class StagingRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_pipewire_initialised();
    main_loop_.reset(pw_main_loop_new(nullptr));
    ASSERT_NE(main_loop_, nullptr);
  }
  void make(std::size_t staging_size) {
    StagingSet set = make_staging_set(staging_size);
    rt_ = std::move(set.rt);
    worker_ = std::move(set.worker);
    keeper_.emplace(loop(), rt_, request_);
    ASSERT_TRUE(keeper_->valid());
  }
  void TearDown() override { keeper_.reset(); }
  pw_loop* loop() { return pw_main_loop_get_loop(main_loop_.get()); }

  // Runs the loop until the keeper has every buffer back, within `limit`.
  bool reclaim_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pw_loop_enter(loop());
    while (keeper_->reclaiming() && std::chrono::steady_clock::now() < deadline) pw_loop_iterate(loop(), 10);
    pw_loop_leave(loop());
    return !keeper_->reclaiming();
  }
  std::vector<StagingFramePtr> take_free() {
    std::vector<StagingFramePtr> frames;
    while (auto f = rt_.free_rx.try_recv()) frames.push_back(std::move(f));
    return frames;
  }

  // Runs what the loop has ready, as the loop thread would.
  void iterate() {
    pw_loop_enter(loop());
    for (int i = 0; i < 3; ++i) pw_loop_iterate(loop(), 0);
    pw_loop_leave(loop());
  }

  PwMainLoopPtr main_loop_;
  StagingRtEndpoints rt_;
  StagingRequest request_;
  StagingWorkerEndpoints worker_;
  std::optional<StagingKeeper> keeper_;
};

// The memory road's staging pages are all resident when the format
// listener returns, before PipeWire adds any buffer of that format; the
// DMA-BUF road's are not, neither before nor after a memory format.
TEST_F(StagingRoad, MemoryFormatCommitsTheSetBeforeItsBuffers) {
  make(staging_size_for(tight_nv12_bytes(3840, 2160)));
  for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
  keeper_->follow(road_of(false));
  auto frames = take_free();
  ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
  for (auto& f : frames) {
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    ASSERT_EQ(rt_.free_tx.try_send(f), quorvi::SendStatus::Sent);
  }
  keeper_->follow(road_of(true));
  EXPECT_FALSE(keeper_->reclaiming());
  EXPECT_TRUE(take_free().empty());
  ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
}

// A buffer out with the buffer callback or the conversion thread when the
// road turns to DMA-BUF keeps its pages until it comes back, then gives them
// back too; turning to memory before it comes back loses nothing.
TEST_F(StagingRoad, BuffersOutAtTheTurnAreTakenBackLater) {
  make(16 * page_size());
  for (bool back_to_memory_first : {false, true}) {
    SCOPED_TRACE(back_to_memory_first ? "memory again while out" : "back while DMA-BUF");
    keeper_->follow(BufferRoad::Memory);
    StagingFramePtr out = rt_.free_rx.try_recv();  // held elsewhere, being written
    ASSERT_NE(out, nullptr);
    keeper_->follow(BufferRoad::DmaBuf);
    EXPECT_TRUE(keeper_->reclaiming());
    ASSERT_EQ(rt_.reserve.size(), 1u);
    EXPECT_EQ(resident_pages(*rt_.reserve.front()), 0u);
    EXPECT_EQ(resident_pages(*out), pages_of(*out));  // left alone
    if (back_to_memory_first) {
      keeper_->follow(BufferRoad::Memory);
      EXPECT_FALSE(keeper_->reclaiming());
    }
    ASSERT_EQ(worker_.free_tx.try_send(out), quorvi::SendStatus::Sent);
    if (back_to_memory_first) {
      auto frames = take_free();
      ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
      for (auto& f : frames) {
        EXPECT_EQ(resident_pages(*f), pages_of(*f));
        ASSERT_EQ(rt_.free_tx.try_send(f), quorvi::SendStatus::Sent);
      }
      keeper_->follow(BufferRoad::DmaBuf);
      EXPECT_FALSE(keeper_->reclaiming());
    } else {
      ASSERT_TRUE(reclaim_within(std::chrono::seconds(2)));
    }
    ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
    for (const auto& f : rt_.reserve) EXPECT_EQ(resident_pages(*f), 0u);
  }
}

// A buffer that needs a copy on the DMA-BUF road asks (as the buffer
// callback does on a miss): the loop thread puts the set back, committed,
// and keeps it circulating until the next DMA-BUF format takes it out
// again. A request that crosses a turn to the memory road changes nothing.
TEST_F(StagingRoad, ARequestOnTheDmabufRoadPutsTheSetBackUntilTheNextDmabufFormat) {
  make(16 * page_size());
  EXPECT_EQ(request_.loop, loop());
  keeper_->follow(BufferRoad::DmaBuf);
  ASSERT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(request_.open.load());
  request_.ask();
  EXPECT_FALSE(request_.open.load());
  iterate();
  EXPECT_TRUE(rt_.reserve.empty());
  EXPECT_FALSE(keeper_->reclaiming());
  auto frames = take_free();
  ASSERT_EQ(frames.size(), STAGING_FRAME_COUNT);
  for (auto& f : frames) {
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    ASSERT_EQ(rt_.free_tx.try_send(f), quorvi::SendStatus::Sent);
  }

  keeper_->follow(BufferRoad::DmaBuf);  // the next DMA-BUF format
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(request_.open.load());
  request_.ask();
  keeper_->follow(BufferRoad::Memory);
  EXPECT_FALSE(request_.open.load());
  iterate();
  frames = take_free();
  EXPECT_EQ(frames.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(rt_.reserve.empty());
  for (auto& f : frames) ASSERT_EQ(rt_.free_tx.try_send(f), quorvi::SendStatus::Sent);

  // Asked under one DMA-BUF format, heard only after the next one: that
  // format's buffers have not asked, so the set stays out.
  keeper_->follow(BufferRoad::DmaBuf);
  request_.ask();
  keeper_->follow(BufferRoad::DmaBuf);
  iterate();
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_TRUE(request_.open.load());
}

// The buffer callback and the conversion thread pass the set around as a
// stream does while the loop thread turns the road back and forth: every
// buffer the real-time side takes is committed, and none is ever lost.
TEST_F(StagingRoad, TurningWhileFramesAreInFlightKeepsTheSetCommittedWhereItCirculates) {
  make(4 * page_size());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> uncommitted{0};
  std::thread converter([w = std::move(worker_)]() mutable {
    while (auto frame = w.convert_rx.recv_blocking()) {
      frame->copied_len = 0;
      if (w.free_tx.try_send(frame) != quorvi::SendStatus::Sent) return;
    }
  });
  std::thread realtime([&] {
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      StagingFramePtr frame = rt_.free_rx.try_recv();
      if (!frame) {
        request_.ask();  // as a miss does, on either road
        continue;
      }
      taken.fetch_add(1, std::memory_order_relaxed);
      if (!frame->committed() || resident_pages(*frame) != pages_of(*frame)) {
        uncommitted.fetch_add(1, std::memory_order_relaxed);
      }
      std::fill(frame->bytes().begin(), frame->bytes().end(), static_cast<std::uint8_t>(i));
      frame->copied_len = frame->bytes().size();
      // As the buffer callback does when a copy fails, now and then.
      StagingSender& to = i % 5 == 0 ? rt_.free_tx : rt_.convert_tx;
      if (to.try_send(frame) != quorvi::SendStatus::Sent) {
        EXPECT_EQ(rt_.free_tx.try_send(frame), quorvi::SendStatus::Sent);
      }
    }
  });
  pw_loop_enter(loop());
  for (int turn = 0; turn < 400; ++turn) {
    keeper_->follow(turn % 2 == 0 ? BufferRoad::Memory : BufferRoad::DmaBuf);
    for (int i = 0; i < 3; ++i) pw_loop_iterate(loop(), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pw_loop_leave(loop());
  stop = true;
  realtime.join();
  // Once nothing moves them any more, the DMA-BUF road takes the whole set
  // back: both buffers still exist and were never duplicated.
  keeper_->follow(BufferRoad::DmaBuf);
  ASSERT_TRUE(reclaim_within(std::chrono::seconds(5)));
  EXPECT_EQ(rt_.reserve.size(), STAGING_FRAME_COUNT);
  EXPECT_NE(rt_.reserve[0].get(), rt_.reserve[1].get());
  rt_.convert_tx.close();
  converter.join();
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(uncommitted.load(), 0u);
}

}  // namespace
