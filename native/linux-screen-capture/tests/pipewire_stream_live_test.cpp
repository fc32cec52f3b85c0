// The PipeWire video stream against a real daemon with WirePlumber, fed by
// GStreamer's pipewiresink and by our own producer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nv12_packing.h"
#include "pipewire_stream/convert_worker.h"
#include "pipewire_stream/pipewire_video_stream.h"
#include "quorvi/fd_count.h"
#include "quorvi/thread_name.h"
#include "test_pattern.h"
#include "test_stack.h"

using namespace std::chrono_literals;
using namespace linux_screen_capture;
using quorvi_test::ChildProcess;
using quorvi_test::PatternFormat;
using quorvi_test::TestStack;

namespace {

struct ReceivedFrame {
  bool dmabuf = false;
  std::uint32_t width = 0, height = 0, y_stride = 0, uv_stride = 0;
  std::uint32_t fourcc = 0, plane_count = 0;
  std::uint64_t modifier = 0;
  std::vector<std::uint8_t> bytes;  // CPU frame bytes, or DMA-BUF plane 0 (+1) read through the descriptor
  std::string thread;
};

// Collects frames and lifecycle events from any thread.
class Recorder {
 public:
  FrameCallback frame_callback() {
    return make_frame_callback([this](VideoFrame frame) { on_frame(std::move(frame)); });
  }
  LifecycleCallback lifecycle_callback() {
    return make_lifecycle_callback([this](std::string_view kind, std::string_view detail) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(kind), std::string(detail));
      cv_.notify_all();
    });
  }
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  bool wait_events(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  void on_frame(VideoFrame frame) {
    ReceivedFrame r;
    r.dmabuf = frame.is_dmabuf();
    r.width = frame.width;
    r.height = frame.height;
    r.y_stride = frame.y_stride;
    r.uv_stride = frame.uv_stride;
    r.thread = quorvi::current_thread_name();
    if (frame.dmabuf) {
      r.fourcc = frame.dmabuf->fourcc;
      r.plane_count = frame.dmabuf->plane_count;
      r.modifier = frame.dmabuf->modifier;
      // The descriptors are borrowed for this call: read the planes now.
      for (std::uint32_t i = 0; i < frame.dmabuf->plane_count; ++i) {
        const int fd = frame.dmabuf->fds[i];
        const off_t size = lseek(fd, 0, SEEK_END);
        if (size <= 0) continue;
        void* mem = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) continue;
        const auto* p = static_cast<const std::uint8_t*>(mem) + frame.dmabuf->offsets[i];
        r.bytes.insert(r.bytes.end(), p, p + (static_cast<std::size_t>(size) - frame.dmabuf->offsets[i]));
        munmap(mem, static_cast<std::size_t>(size));
      }
    } else {
      const auto bytes = frame.data.bytes();
      r.bytes.assign(bytes.begin(), bytes.end());
    }
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(r));
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedFrame> frames_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::shared_ptr<LinuxFrameBufferPool> make_pool(std::uint32_t width, std::uint32_t height) {
  auto pool = LinuxFrameBufferPool::create(tight_nv12_bytes(width, height));
  return pool ? *pool : nullptr;
}

// The NV12 picture the conversion must produce from the producer's pattern.
std::vector<std::uint8_t> expected_nv12(PatternFormat format, std::uint32_t width, std::uint32_t height) {
  auto tight = quorvi_test::tight_pattern(format, width, height);
  if (format == PatternFormat::NV12) return tight;
  std::vector<std::uint8_t> out(tight_nv12_bytes(width, height));
  EXPECT_TRUE(bgra_to_nv12({width, height, width, width}, tight, 4 * width, out, false));
  return out;
}

class LiveStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = quorvi::count_open_fds();
    stack_ = TestStack::start();
    ASSERT_NE(stack_, nullptr);
    stack_->export_to_process();
  }
  void TearDown() override {
    producer_.reset();
    stack_.reset();
  }

  // Starts our producer and answers its node id.
  std::uint32_t start_producer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{quorvi_test::test_producer_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    producer_ = ChildProcess::spawn(argv, stack_->env());
    EXPECT_NE(producer_, nullptr);
    if (!producer_) return 0;
    auto line = producer_->read_line(10s);
    EXPECT_TRUE(line.has_value());
    if (!line || line->rfind("node-id ", 0) != 0) return 0;
    return static_cast<std::uint32_t>(std::stoul(line->substr(8)));
  }

  quorvi::Result<PipeWireVideoStream, BridgeError> open_stream(std::uint32_t node, Recorder& recorder,
                                                               std::shared_ptr<LinuxFrameBufferPool> pool) {
    auto remote = stack_->connect_remote();
    EXPECT_TRUE(remote.valid());
    return PipeWireVideoStream::open(remote.release(), node, recorder.frame_callback(), recorder.lifecycle_callback(),
                                     std::move(pool), nullptr);
  }

  std::size_t fds_before_ = 0;
  std::unique_ptr<TestStack> stack_;
  std::unique_ptr<ChildProcess> producer_;
};

struct ProducerCase {
  const char* name;
  PatternFormat format;
  std::vector<std::string> args;
  std::uint32_t width, height;
  bool dmabuf;
};

TEST_F(LiveStream, FramesFromOurProducerArriveConverted) {
  const std::vector<ProducerCase> cases = {
      {"BGRx tight", PatternFormat::BGRx, {"--format", "BGRx", "--size", "64x48"}, 64, 48, false},
      {"BGRA padded", PatternFormat::BGRA, {"--format", "BGRA", "--size", "62x34", "--stride-pad", "40"}, 62, 34, false},
      {"NV12 padded", PatternFormat::NV12, {"--format", "NV12", "--size", "80x60", "--stride-pad", "48"}, 80, 60, false},
      {"BGRx odd width", PatternFormat::BGRx, {"--format", "BGRx", "--size", "63x40"}, 63, 40, false},
      {"BGRx DMA-BUF", PatternFormat::BGRx, {"--format", "BGRx", "--size", "64x48", "--dmabuf"}, 64, 48, true},
      {"NV12 DMA-BUF two planes", PatternFormat::NV12, {"--format", "NV12", "--size", "64x48", "--dmabuf"}, 64, 48,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--rate", "60"});
    const std::uint32_t node = start_producer(args);
    ASSERT_NE(node, 0u);
    Recorder recorder;
    {
      auto stream = open_stream(node, recorder, make_pool(c.width, c.height));
      ASSERT_TRUE(stream.has_value()) << display(stream.error());
      ASSERT_TRUE(recorder.wait_frames(3, 10s)) << "frames: " << recorder.frame_count();
    }
    const auto frames = recorder.frames();
    const auto& f = frames.back();
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.dmabuf, c.dmabuf);
    if (c.dmabuf) {
      EXPECT_EQ(f.modifier, 0u);
      if (c.format == PatternFormat::NV12) {
        EXPECT_EQ(f.fourcc, DRM_FOURCC_NV12);
        EXPECT_EQ(f.plane_count, 2u);
        EXPECT_EQ(f.bytes, expected_nv12(PatternFormat::NV12, c.width, c.height));
      } else {
        EXPECT_EQ(f.fourcc, DRM_FOURCC_XR24);
        EXPECT_EQ(f.plane_count, 1u);
        EXPECT_EQ(f.y_stride, 4 * c.width);
        EXPECT_EQ(f.bytes, quorvi_test::tight_pattern(c.format, c.width, c.height));
      }
      EXPECT_NE(f.thread, CONVERT_THREAD_NAME);
    } else {
      EXPECT_EQ(f.y_stride, c.width);
      EXPECT_EQ(f.uv_stride, c.width);
      EXPECT_EQ(f.bytes, expected_nv12(c.format, c.width, c.height));
      EXPECT_EQ(f.thread, CONVERT_THREAD_NAME);
    }
    producer_.reset();
  }
}

}  // namespace
