#include "pipewire_stream/convert_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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

class ConvertWorker : public ::testing::Test {
 protected:
  void start() {
    pool_ = *LinuxFrameBufferPool::create(tight_nv12_bytes(64, 32));
    StagingSet set = make_staging_set(staging_size_for(pool_->bytes_per_buffer()));
    commit_staging(set.rt);
    rt_ = std::make_unique<StagingRtEndpoints>(std::move(set.rt));
    thread_ = std::thread(run_convert_worker, pool_, sink_.callback(), nullptr, std::move(set.worker));
  }
  // Stages one BGRx picture as the buffer callback would.
  bool stage() {
    auto frame = rt_->free_rx.try_recv();
    if (!frame) return false;
    const auto picture = quorvi_test::tight_pattern(quorvi_test::PatternFormat::BGRx, 64, 32);
    std::copy(picture.begin(), picture.end(), frame->bytes().begin());
    frame->copied_len = picture.size();
    frame->width = 64;
    frame->height = 32;
    frame->format = SPA_VIDEO_FORMAT_ID_BGRX;
    return rt_->convert_tx.try_send(frame) == quorvi::SendStatus::Sent;
  }
  void TearDown() override {
    rt_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<LinuxFrameBufferPool> pool_;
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
    if (auto f = rt_->free_rx.try_recv()) back.push_back(std::move(f));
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
  rt_.reset();                           // conversion sender and free receiver gone
  sink_.release();
  thread_.join();
  EXPECT_EQ(sink_.size(), 1u);  // the queued one went with the queue
}

TEST_F(ConvertWorker, EndsWhenTheFreeQueueIsClosedOnGiveBack) {
  sink_.hold = true;
  start();
  ASSERT_TRUE(stage());
  ASSERT_TRUE(sink_.wait_delivered(1));  // the worker holds the staging buffer
  rt_->free_rx.close();                  // the conversion queue's sender stays
  sink_.release();
  thread_.join();
  EXPECT_EQ(sink_.size(), 1u);
}

TEST_F(ConvertWorker, EndsOnAClosedEmptyQueue) {
  start();
  rt_->convert_tx.close();
  thread_.join();
  EXPECT_EQ(sink_.size(), 0u);
}

}  // namespace
