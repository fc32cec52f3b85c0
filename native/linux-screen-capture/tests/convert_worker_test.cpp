#include "pipewire_stream/convert_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "nv12_packing.h"
#include "pipewire_stream/video_formats.h"
#include "quorvi/thread_name.h"
#include "test_pattern.h"

using namespace std::chrono_literals;
using namespace linux_screen_capture;

namespace {

struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<VideoFrame> frames;  // kept frames hold their pool buffers
  std::vector<std::string> threads;
  std::size_t delivered = 0;
  bool keep = true;
  bool hold = false;  // the callback waits while set

  FrameCallback callback() {
    return make_frame_callback([this](VideoFrame frame) {
      std::unique_lock lock(mutex);
      threads.push_back(quorvi::current_thread_name());
      ++delivered;
      if (keep) frames.push_back(std::move(frame));
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return delivered;
  }
  bool wait_delivered(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return delivered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
};

StagingFramePtr staged(std::size_t size, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                       const std::vector<std::uint8_t>& picture, std::uint64_t timestamp_us = 77) {
  auto frame = std::make_unique<StagingFrame>(std::max(size, picture.size()));
  std::copy(picture.begin(), picture.end(), frame->bytes().begin());
  frame->copied_len = picture.size();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  frame->timestamp_us = timestamp_us;
  return frame;
}

TEST(ConvertStagedFrame, Cases) {
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
    std::size_t copied;  // 0: the whole picture
    bool delivered;
    std::uint64_t unsupported;
  };
  const Case cases[] = {
      {"BGRA 1920x1080", 1920, 1080, SPA_VIDEO_FORMAT_ID_BGRA, 0, true, 0},
      {"BGRx odd width", 63, 40, SPA_VIDEO_FORMAT_ID_BGRX, 0, true, 0},
      {"NV12", 640, 480, SPA_VIDEO_FORMAT_ID_NV12, 0, true, 0},
      {"odd height", 1920, 1081, SPA_VIDEO_FORMAT_ID_BGRA, 0, false, 0},
      {"zero width", 0, 1080, SPA_VIDEO_FORMAT_ID_BGRA, 8, false, 0},
      {"larger than a pool buffer", 1922, 1080, SPA_VIDEO_FORMAT_ID_BGRX, 0, false, 1},
      {"format outside the three", 640, 480, 11, 0, false, 0},
      {"short copy", 640, 480, SPA_VIDEO_FORMAT_ID_BGRX, 640 * 480 * 4 - 1, false, 0},
      {"short NV12 copy", 640, 480, SPA_VIDEO_FORMAT_ID_NV12, 640 * 720 - 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = *LinuxFrameBufferPool::create(tight_nv12_bytes(1920, 1080));
    const auto pattern_format = c.format == SPA_VIDEO_FORMAT_ID_NV12 ? quorvi_test::PatternFormat::NV12
                                : c.format == SPA_VIDEO_FORMAT_ID_BGRA ? quorvi_test::PatternFormat::BGRA
                                                                       : quorvi_test::PatternFormat::BGRx;
    auto picture = quorvi_test::tight_pattern(pattern_format, c.width, c.height);
    if (c.copied != 0) picture.resize(c.copied);
    auto frame = staged(staging_size_for(pool->bytes_per_buffer()), c.width, c.height, c.format, picture);
    Sink sink;
    int dropped_calls = 0;
    auto on_dropped = std::make_shared<const std::function<void(std::uint64_t)>>([&](std::uint64_t) { ++dropped_calls; });
    EXPECT_EQ(convert_staged_frame(*frame, *pool, sink.callback(), on_dropped), c.delivered);
    EXPECT_EQ(pool->unsupported_frames(), c.unsupported);
    EXPECT_EQ(pool->dropped_frames(), 0u);
    EXPECT_EQ(dropped_calls, 0);
    ASSERT_EQ(sink.frames.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      const VideoFrame& f = sink.frames[0];
      EXPECT_FALSE(f.is_dmabuf());
      EXPECT_TRUE(f.data.is_pooled());
      EXPECT_EQ(f.data.len(), tight_nv12_bytes(c.width, c.height));
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      EXPECT_EQ(f.y_stride, c.width);
      EXPECT_EQ(f.uv_stride, c.width);
      EXPECT_EQ(f.timestamp_us, 77u);
      std::vector<std::uint8_t> expected(tight_nv12_bytes(c.width, c.height));
      if (c.format == SPA_VIDEO_FORMAT_ID_NV12) {
        expected = picture;
      } else {
        ASSERT_TRUE(bgra_to_nv12({c.width, c.height, c.width, c.width}, picture, 4 * c.width, expected, false));
      }
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.data.bytes().begin()));
      sink.frames.clear();
    }
    // Every pool buffer is free again once the frames are gone.
    std::vector<PooledFrameBuffer> all;
    while (auto b = pool->try_acquire()) all.push_back(std::move(*b));
    EXPECT_EQ(all.size(), LINUX_FRAME_BUFFER_COUNT);
  }
}

TEST(ConvertStagedFrame, NoFreePoolBufferCountsAndCallsTheDroppedCallback) {
  auto pool = *LinuxFrameBufferPool::create(tight_nv12_bytes(64, 32));
  std::vector<PooledFrameBuffer> held;
  while (auto b = pool->try_acquire()) held.push_back(std::move(*b));
  ASSERT_EQ(pool->dropped_frames(), 1u);
  std::vector<std::uint64_t> totals;
  auto on_dropped =
      std::make_shared<const std::function<void(std::uint64_t)>>([&](std::uint64_t total) { totals.push_back(total); });
  auto frame = staged(staging_size_for(pool->bytes_per_buffer()), 64, 32, SPA_VIDEO_FORMAT_ID_BGRX,
                      quorvi_test::tight_pattern(quorvi_test::PatternFormat::BGRx, 64, 32));
  Sink sink;
  EXPECT_FALSE(convert_staged_frame(*frame, *pool, sink.callback(), on_dropped));
  EXPECT_EQ(pool->dropped_frames(), 2u);
  EXPECT_EQ(totals, std::vector<std::uint64_t>{2});
  EXPECT_FALSE(convert_staged_frame(*frame, *pool, sink.callback(), nullptr));  // no callback given
  EXPECT_EQ(pool->dropped_frames(), 3u);
  EXPECT_TRUE(sink.frames.empty());
}

// Stages one 64 x 32 BGRx picture as the buffer callback would.
bool stage_picture(StagingRtEndpoints& rt) {
  auto frame = rt.free_queue->take();
  if (!frame) return false;
  const auto picture = quorvi_test::tight_pattern(quorvi_test::PatternFormat::BGRx, 64, 32);
  std::copy(picture.begin(), picture.end(), frame->bytes().begin());
  frame->copied_len = picture.size();
  frame->width = 64;
  frame->height = 32;
  frame->format = SPA_VIDEO_FORMAT_ID_BGRX;
  return rt.convert_tx.try_send(frame) == quorvi::SendStatus::Sent;
}

class ConvertWorker : public ::testing::Test {
 protected:
  void start() {
    pool_ = *LinuxFrameBufferPool::create(tight_nv12_bytes(64, 32));
    StagingSet set = make_staging_set(staging_size_for(pool_->bytes_per_buffer()));
    commit_staging(set.rt);
    rt_ = std::make_unique<StagingRtEndpoints>(std::move(set.rt));
    thread_ =
        std::thread(run_convert_worker, pool_, sink_.callback(), nullptr, nullptr, dropped_, std::move(set.worker));
  }
  bool stage() { return stage_picture(*rt_); }
  void TearDown() override {
    rt_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<LinuxFrameBufferPool> pool_;
  DropCounter dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Sink sink_;
  std::unique_ptr<StagingRtEndpoints> rt_;
  std::thread thread_;
};

TEST_F(ConvertWorker, DeliversOnItsThreadAndReturnsStagingBuffers) {
  sink_.keep = false;
  start();
  for (std::size_t i = 1; i <= 20; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stage()) {  // both staging buffers come back after every frame
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(sink_.wait_delivered(i));
  }
  EXPECT_EQ(sink_.threads.front(), CONVERT_THREAD_NAME);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<StagingFramePtr> back;
  while (back.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto f = rt_->free_queue->take()) back.push_back(std::move(f));
  }
  ASSERT_EQ(back.size(), 2u);
  for (auto& f : back) EXPECT_EQ(f->copied_len, 0u);
  EXPECT_EQ(pool_->dropped_frames(), 0u);
}

TEST_F(ConvertWorker, AfterThePipeWireSideGoesOnlyTheFrameInHandIsDelivered) {
  sink_.keep = false;
  sink_.hold = true;
  start();
  ASSERT_TRUE(stage());
  ASSERT_TRUE(sink_.wait_delivered(1));  // the worker is inside the callback
  ASSERT_TRUE(stage());                  // the second waits in the queue
  rt_.reset();                           // the conversion queue's sender gone
  sink_.release();
  thread_.join();
  EXPECT_EQ(sink_.size(), 1u);  // the queued one went with the queue
}

TEST_F(ConvertWorker, EndsOnAClosedEmptyQueue) {
  start();
  rt_->convert_tx.close();
  thread_.join();
  EXPECT_EQ(sink_.size(), 0u);
}

// A give-back the free queue refuses (here the sink puts a buffer beyond
// the set into it) frees that buffer and is reported once. A delivery that
// throws (as a sink's full event queue does) costs its frame alone: counted
// as dropped, reported once, its staging buffer back, and the next frame is
// delivered. A report whose own callback throws has not gone out, so the
// next failure sends it. The thread goes on through all of them.
TEST(ConvertWorkerFaults, AreReportedOnceAndTheThreadGoesOn) {
  struct Case {
    const char* name;
    bool overfill;          // the sink's first call puts a buffer beyond the set back
    int deliveries_throw;   // how many deliveries throw, from the first
    int reports_throw;      // how many lifecycle calls throw, from the first
    std::string_view detail;
  };
  const Case cases[] = {
      {"a give-back refused", true, 0, 0, STAGING_FAULT_DETAIL},
      {"a delivery throws", false, 1, 0, CONVERT_FAILED_DETAIL},
      {"three deliveries throw", false, 3, 0, CONVERT_FAILED_DETAIL},
      {"two deliveries throw, the first report too", false, 2, 1, CONVERT_FAILED_DETAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = *LinuxFrameBufferPool::create(tight_nv12_bytes(64, 32));
    StagingSet set = make_staging_set(staging_size_for(pool->bytes_per_buffer()));
    commit_staging(set.rt);
    StagingFreeQueue& free_queue = *set.rt.free_queue;
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;
    int calls = 0;  // deliveries tried
    std::size_t delivered = 0;
    int reports = 0;
    auto extra = std::make_unique<StagingFrame>(staging_size_for(pool->bytes_per_buffer()));
    auto on_frame = make_frame_callback([&](VideoFrame) {
      std::lock_guard lock(mutex);
      changed.notify_all();
      if (calls++ < c.deliveries_throw) throw std::bad_alloc();
      if (c.overfill && extra) {
        EXPECT_TRUE(free_queue.put(extra));  // the worker holds the other buffer
      }
      ++delivered;
      changed.notify_all();
    });
    auto on_event = make_lifecycle_callback([&](std::string_view kind, std::string_view detail) {
      std::lock_guard lock(mutex);
      if (reports++ < c.reports_throw) throw std::bad_alloc();
      events.emplace_back(kind, detail);
      changed.notify_all();
    });
    std::thread worker(run_convert_worker, pool, on_frame, on_event, nullptr, dropped, std::move(set.worker));
    const auto wait_for = [&](auto done) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 10s, done);
    };

    // One picture at a time, each staged once the worker has given the
    // last one's buffer back (one of the two is always free then).
    const std::size_t pictures = static_cast<std::size_t>(c.deliveries_throw) + 2;
    for (std::size_t i = 0; i < pictures; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      bool staged = stage_picture(set.rt);
      while (!staged && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        staged = stage_picture(set.rt);
      }
      const bool converted = staged && wait_for([&] { return static_cast<std::size_t>(calls) > i; });
      EXPECT_TRUE(converted) << "picture " << i;
      if (!converted) break;  // the worker still has to be joined
    }
    const std::size_t expected_delivered = pictures - static_cast<std::size_t>(c.deliveries_throw);
    EXPECT_TRUE(wait_for([&] { return delivered == expected_delivered && !events.empty(); }));
    set.rt.convert_tx.close();
    worker.join();  // only the closed queue ended it
    const decltype(events) expected = {{std::string(LIFECYCLE_KIND_ERROR), std::string(c.detail)}};
    EXPECT_EQ(events, expected);  // once
    EXPECT_EQ(dropped->load(), static_cast<std::uint64_t>(c.deliveries_throw));
    EXPECT_EQ(pool->dropped_frames(), 0u);
    // Both buffers are in the free queue, none lost; no pool buffer is out.
    StagingFramePtr a = free_queue.take();
    StagingFramePtr b = free_queue.take();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(free_queue.take(), nullptr);
    std::vector<PooledFrameBuffer> held;
    while (auto buffer = pool->try_acquire()) held.push_back(std::move(*buffer));
    EXPECT_EQ(held.size(), LINUX_FRAME_BUFFER_COUNT);
  }
}

}  // namespace
