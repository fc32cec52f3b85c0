// The PipeWire video stream against a real daemon with WirePlumber, fed by
// GStreamer's pipewiresink and by our own producer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nv12_packing.h"
#include "pipewire_stream/convert_worker.h"
#include "pipewire_stream/loop_thread.h"
#include "pipewire_stream/pipewire_video_stream.h"
#include "pipewire_stream/video_formats.h"
#include "quorvi/fd_count.h"
#include "quorvi/task_count.h"
#include "quorvi/thread_name.h"
#include "residency.h"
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
    // Nothing of ours is left: descriptors and threads are back where they were.
    EXPECT_EQ(quorvi::count_open_fds(), fds_before_);
  }

  // Starts GStreamer's producer (solid colour, BGRx, chunk stride 0) and
  // answers its node id, found by name.
  std::uint32_t start_gstreamer(std::uint32_t width, std::uint32_t height, const std::string& name) {
    const std::string caps = "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) + ",framerate=0/1,max-framerate=30/1";
    producer_ = ChildProcess::spawn(
        {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=solid-color",
         "foreground-color=0xff336699", "!", caps, "!", "pipewiresink", "mode=provide",
         "stream-properties=props,node.name=" + name + ",media.class=Video/Source"},
        stack_->env());
    if (!producer_) return 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto dump = ChildProcess::spawn({"/usr/bin/pw-cli", "ls", "Node"}, stack_->env());
      std::string all;
      while (auto line = dump->read_line(5s)) all += *line + "\n";
      dump->wait_exit(5s);
      const auto at = all.find("node.name = \"" + name + "\"");
      if (at != std::string::npos) {
        const auto id_at = all.rfind("\tid ", at);
        if (id_at != std::string::npos) return static_cast<std::uint32_t>(std::stoul(all.substr(id_at + 4)));
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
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
  std::size_t threads_before_ = quorvi::count_threads();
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
      {"NV12 odd width padded", PatternFormat::NV12, {"--format", "NV12", "--size", "81x40", "--stride-pad", "15"}, 81,
       40, false},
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

TEST_F(LiveStream, FramesFromGStreamerArriveConverted) {
  const std::uint32_t node = start_gstreamer(640, 480, "quorvi-gst-src");
  ASSERT_NE(node, 0u);
  Recorder recorder;
  {
    auto stream = open_stream(node, recorder, make_pool(640, 480));
    ASSERT_TRUE(stream.has_value()) << display(stream.error());
    ASSERT_TRUE(recorder.wait_frames(3, 10s)) << "frames: " << recorder.frame_count();
  }
  const auto f = recorder.frames().back();
  EXPECT_FALSE(f.dmabuf);
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  // A solid R 0x33, G 0x66, B 0x99 picture, converted.
  std::vector<std::uint8_t> bgrx(640 * 480 * 4);
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = 0x99;
    bgrx[i + 1] = 0x66;
    bgrx[i + 2] = 0x33;
    bgrx[i + 3] = 0xff;
  }
  std::vector<std::uint8_t> expected(tight_nv12_bytes(640, 480));
  ASSERT_TRUE(bgra_to_nv12({640, 480, 640, 640}, bgrx, 640 * 4, expected, false));
  EXPECT_EQ(f.bytes, expected);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(LiveStream, DeadRemoteIsDaemonUnreachableWithEverythingReleased) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);  // nobody on the other end
  const std::size_t fds_with_remote = quorvi::count_open_fds();
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  auto stream = PipeWireVideoStream::open(pair[0], 42, recorder.frame_callback(), recorder.lifecycle_callback(),
                                          make_pool(64, 48), nullptr);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), BridgeError::DaemonUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(quorvi::count_open_fds(), fds_with_remote - 1);  // the remote is closed
  EXPECT_EQ(quorvi::settled_count(threads_before_, quorvi::count_threads), threads_before_);  // both threads joined
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(LiveStream, DroppingAStreamingStreamJoinsPromptlyAndSendsNoEvent) {
  const std::uint32_t node = start_producer({"--format", "BGRx", "--size", "320x240", "--rate", "60"});
  ASSERT_NE(node, 0u);
  Recorder recorder;
  std::optional<PipeWireVideoStream> stream;
  {
    auto opened = open_stream(node, recorder, make_pool(320, 240));
    ASSERT_TRUE(opened.has_value());
    stream.emplace(std::move(*opened));
  }
  ASSERT_TRUE(recorder.wait_frames(5, 10s));
  // The loop thread and the conversion thread (both names share the first
  // 15 bytes the kernel keeps; PipeWire's data thread, started from the
  // loop thread, inherits the name).
  EXPECT_GE(quorvi::count_threads_named(PW_THREAD_NAME), 2u);
  EXPECT_EQ(std::string(PW_THREAD_NAME), "quorvi-linux-screen-capture-pw");
  EXPECT_EQ(std::string(CONVERT_THREAD_NAME), "quorvi-linux-screen-capture-convert");
  const auto start = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(quorvi::settled_count(threads_before_, quorvi::count_threads), threads_before_);
  EXPECT_EQ(quorvi::settled_count(0, [] { return quorvi::count_threads_named(PW_THREAD_NAME); }), 0u);
  const std::size_t frames_at_drop = recorder.frame_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.frame_count(), frames_at_drop);  // nothing after the drop
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(LiveStream, ProducerVanishingPausesTheStreamWithoutEvents) {
  // PipeWire reports streaming -> paused when the linked source goes away;
  // the table gives no event for paused.
  const std::uint32_t node = start_producer({"--format", "BGRx", "--size", "320x240", "--rate", "60",
                                             "--vanish-after", "30"});
  ASSERT_NE(node, 0u);
  Recorder recorder;
  {
    auto stream = open_stream(node, recorder, make_pool(320, 240));
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(recorder.wait_frames(5, 10s));
    ASSERT_TRUE(producer_->wait_exit(10s).has_value());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(recorder.events().empty());
  }  // a later drop still returns
  EXPECT_EQ(quorvi::settled_count(threads_before_, quorvi::count_threads), threads_before_);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(LiveStream, DaemonKilledMidStreamIsOneCleanClose) {
  // PipeWire reports streaming -> unconnected when the connection breaks;
  // the table gives one ("closed-clean", "") for it.
  const std::uint32_t node = start_producer({"--format", "BGRx", "--size", "320x240", "--rate", "60"});
  ASSERT_NE(node, 0u);
  Recorder recorder;
  {
    auto stream = open_stream(node, recorder, make_pool(320, 240));
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(recorder.wait_frames(5, 10s));
    stack_->kill_daemon();
    ASSERT_TRUE(recorder.wait_events(1, 10s));
    std::this_thread::sleep_for(500ms);
    const std::vector<std::pair<std::string, std::string>> expected{{"closed-clean", ""}};
    EXPECT_EQ(recorder.events(), expected);
  }
  EXPECT_EQ(quorvi::settled_count(threads_before_, quorvi::count_threads), threads_before_);
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(LiveStream, DaemonReachable) {
  EXPECT_TRUE(daemon_reachable());
  const std::size_t fds = quorvi::count_open_fds();
  stack_->kill_daemon();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (daemon_reachable() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(daemon_reachable());
  EXPECT_EQ(quorvi::count_open_fds(), fds);
  EXPECT_EQ(quorvi::settled_count(threads_before_, quorvi::count_threads), threads_before_);
}

TEST_F(LiveStream, DropRightAfterOpenQuitsTheLoopAtOnce) {
  const std::uint32_t node = start_producer({"--format", "BGRx", "--size", "160x120", "--rate", "60"});
  ASSERT_NE(node, 0u);
  for (int i = 0; i < 10; ++i) {
    Recorder recorder;
    const auto start = std::chrono::steady_clock::now();
    {
      auto stream = open_stream(node, recorder, make_pool(160, 120));
      ASSERT_TRUE(stream.has_value());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(quorvi::settled_count(threads_before_, quorvi::count_threads), threads_before_);
    EXPECT_TRUE(recorder.events().empty());
  }
}

TEST(BridgeError, DisplaysItsName) {
  EXPECT_EQ(display(BridgeError::DaemonUnreachable), "DaemonUnreachable");
  EXPECT_EQ(display(BridgeError::Spawn), "Spawn");
  EXPECT_EQ(display(BridgeError::Negotiate), "Negotiate");
  EXPECT_EQ(static_cast<int>(BridgeError::DaemonUnreachable), 0);
  EXPECT_EQ(static_cast<int>(BridgeError::Spawn), 1);
  EXPECT_EQ(static_cast<int>(BridgeError::Negotiate), 2);
}

// A source offering DMA-BUF and memory: the switch decides which road the
// frames take, end to end.
TEST_F(LiveStream, DmabufSwitchChoosesTheRoad) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {" Off ", false}, {"yes", true}, {"disabled", false}};
  for (const auto& [value, dmabuf] : cases) {
    SCOPED_TRACE(value != nullptr ? value : "unset");
    if (value != nullptr) {
      setenv(DMABUF_ENV_VAR, value, 1);
    } else {
      unsetenv(DMABUF_ENV_VAR);
    }
    const std::uint32_t node =
        start_producer({"--format", "BGRx", "--size", "64x48", "--rate", "60", "--dmabuf", "--also-memory"});
    ASSERT_NE(node, 0u);
    Recorder recorder;
    {
      auto stream = open_stream(node, recorder, make_pool(64, 48));
      ASSERT_TRUE(stream.has_value());
      ASSERT_TRUE(recorder.wait_frames(2, 10s));
    }
    unsetenv(DMABUF_ENV_VAR);
    const auto f = recorder.frames().back();
    EXPECT_EQ(f.dmabuf, dmabuf);
    if (dmabuf) {
      EXPECT_EQ(f.bytes, quorvi_test::tight_pattern(PatternFormat::BGRx, 64, 48));
    } else {
      EXPECT_EQ(f.bytes, expected_nv12(PatternFormat::BGRx, 64, 48));
    }
    producer_.reset();
  }
}

// A producer that negotiates as a compositor with a GPU does: its modifiers
// a choice not to be fixated by PipeWire, buffers only for the Format fixed
// to one. What the two sides have in common decides the road and modifier.
TEST_F(LiveStream, ModifierChoiceIsFixedBeforeBuffersExist) {
  struct Case {
    const char* name;
    const char* modifiers;
    std::optional<std::uint64_t> modifier;  // nothing: the memory road
  };
  const Case cases[] = {
      {"vendor modifiers with LINEAR among them", "0x0100000000000001,0x0,0x0200000000000006",
       DRM_FORMAT_MOD_LINEAR_VALUE},
      {"INVALID without LINEAR", "0x0100000000000002,0x00ffffffffffffff", DRM_FORMAT_MOD_INVALID_VALUE},
      {"nothing in common", "0x0100000000000001,0x0200000000000006", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t node = start_producer(
        {"--format", "BGRx", "--size", "64x48", "--rate", "60", "--modifiers", c.modifiers, "--also-memory"});
    ASSERT_NE(node, 0u);
    Recorder recorder;
    std::vector<std::string> road;
    {
      auto stream = open_stream(node, recorder, make_pool(64, 48));
      ASSERT_TRUE(stream.has_value()) << display(stream.error());
      ASSERT_TRUE(recorder.wait_frames(3, 10s)) << "frames: " << recorder.frame_count();
      while (road.empty() || road.back().rfind("buffers ", 0) != 0) {
        auto line = producer_->read_line(5s);
        ASSERT_TRUE(line.has_value());
        road.push_back(*line);
      }
    }
    const auto f = recorder.frames().back();
    if (c.modifier) {
      char hex[32];
      std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(*c.modifier));
      // The Format came with the choice first; buffers only for the fixed one.
      const std::vector<std::string> expected{std::string("modifier-choice fixed-to ") + hex,
                                              std::string("buffers dmabuf ") + hex};
      EXPECT_EQ(road, expected);
      EXPECT_TRUE(f.dmabuf);
      EXPECT_EQ(f.modifier, *c.modifier);
      EXPECT_EQ(f.fourcc, DRM_FOURCC_XR24);
      EXPECT_EQ(f.bytes, quorvi_test::tight_pattern(PatternFormat::BGRx, 64, 48));
    } else {
      EXPECT_EQ(road, std::vector<std::string>{"buffers memory"});
      EXPECT_FALSE(f.dmabuf);
      EXPECT_EQ(f.bytes, expected_nv12(PatternFormat::BGRx, 64, 48));
    }
    EXPECT_TRUE(recorder.events().empty());
    producer_.reset();
  }
}

// A resident-memory figure of this process from /proc/self/status, in bytes.
std::size_t resident_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1)) * 1024;  // kB
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// Anonymous memory resident in this process. The producer's buffers, which
// a consuming stream maps and keeps resident, are shared memory and count
// elsewhere; staging and pool buffers count here.
std::size_t resident_anonymous_bytes() { return resident_bytes("RssAnon"); }

// What a 4K capture adds to the host's resident memory once frames flow,
// its pool made for it as a capture's start makes one. On the DMA-BUF road
// nothing of ours is resident beyond the stream's own bookkeeping: the
// staging set is never committed there and no pool buffer is written, in
// the tenth capture of a process as in the first (the heap would serve the
// later pools from memory it kept, zero-filled by writing it). The memory
// road shows that the measurement sees the staging set when it is.
TEST_F(LiveStream, FourKDmabufCaptureKeepsNoStagingResident) {
  constexpr std::uint32_t WIDTH = 3840;
  constexpr std::uint32_t HEIGHT = 2160;
  constexpr std::size_t MIB = 1024 * 1024;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of all the stream's threads touch is anonymous
  // memory too; still far below the staging set's 63 MiB.
  constexpr std::size_t DMABUF_ROAD_LIMIT = 24 * MIB;
#else
  constexpr std::size_t DMABUF_ROAD_LIMIT = 8 * MIB;
#endif
  struct Case {
    const char* name;
    bool dmabuf;
    int captures;
  };
  const Case cases[] = {{"DMA-BUF", true, 10}, {"memory", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--format", "BGRx", "--size", "3840x2160", "--rate", "30"};
    if (c.dmabuf) args.push_back("--dmabuf");
    const std::uint32_t node = start_producer(args);
    ASSERT_NE(node, 0u);
    for (int capture = 1; capture <= c.captures; ++capture) {
      SCOPED_TRACE("capture " + std::to_string(capture));
      const std::size_t before = resident_anonymous_bytes();
      const std::size_t all_before = resident_bytes("VmRSS");
      auto pool = make_pool(WIDTH, HEIGHT);
      ASSERT_NE(pool, nullptr);
      // Counted, never copied: a copy of a 4K plane would be resident itself.
      std::mutex mutex;
      std::condition_variable cv;
      std::size_t frames = 0;
      std::size_t on_road = 0;
      auto callback = make_frame_callback([&](VideoFrame frame) {
        std::lock_guard lock(mutex);
        ++frames;
        if (frame.is_dmabuf() == c.dmabuf) ++on_road;
        cv.notify_all();
      });
      auto remote = stack_->connect_remote();
      ASSERT_TRUE(remote.valid());
      std::size_t added = 0;
      std::size_t all_added = 0;
      {
        auto stream = PipeWireVideoStream::open(remote.release(), node, callback,
                                                make_lifecycle_callback([](std::string_view, std::string_view) {}),
                                                pool, nullptr);
        ASSERT_TRUE(stream.has_value()) << display(stream.error());
        {
          std::unique_lock lock(mutex);
          ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return frames >= 3; })) << "frames: " << frames;
          EXPECT_EQ(on_road, frames);
        }
        added = resident_anonymous_bytes() - std::min(before, resident_anonymous_bytes());
        all_added = resident_bytes("VmRSS") - std::min(all_before, resident_bytes("VmRSS"));
      }
      std::printf("[ resident ] 4K %s road, capture %d: +%.1f MiB anonymous, +%.1f MiB in all\n", c.name, capture,
                  static_cast<double>(added) / MIB, static_cast<double>(all_added) / MIB);
      if (c.dmabuf) {
        EXPECT_LE(added, DMABUF_ROAD_LIMIT);
        // The stream is gone: every buffer is free and none was written.
        std::vector<PooledFrameBuffer> held;
        for (std::size_t i = 0; i < LINUX_FRAME_BUFFER_COUNT; ++i) {
          auto buffer = pool->try_acquire();
          ASSERT_TRUE(buffer.has_value()) << i;
          held.push_back(std::move(*buffer));
        }
        for (auto& buffer : held) {
          const auto pages = quorvi_test::residency(buffer.buffer_mut().data(), buffer.buffer_mut().size());
          ASSERT_GT(pages.pages, 0u);
          EXPECT_EQ(pages.resident, 0u) << "pool buffer " << buffer.slot_index() << ", of " << pages.pages << " pages";
        }
      } else {
        EXPECT_GE(added, STAGING_FRAME_COUNT * staging_size_for(pool->bytes_per_buffer()));
      }
    }
    producer_.reset();
  }
}

std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled.fetch_add(1, std::memory_order_relaxed); }

// Sends `sig` to every thread named `name`; how many were sent one.
std::size_t signal_threads_named(std::string_view name, int sig) {
  std::size_t n = 0;
  quorvi::for_each_thread_named(name, [&](int tid) {
    if (syscall(SYS_tgkill, getpid(), tid, sig) == 0) ++n;
  });
  return n;
}

// A host that spawns children takes SIGCHLD on whichever thread does not
// block it. One that lands on the loop thread while it waits for the
// daemon's first answer interrupts the wait; the daemon is still healthy.
TEST_F(LiveStream, SignalsDuringTheReadyRoundTripAreNoDeadDaemon) {
  const std::uint32_t node = start_producer({"--format", "BGRx", "--size", "64x48", "--rate", "60"});
  ASSERT_NE(node, 0u);
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signals_handled = 0;
  Recorder recorder;
  auto remote = stack_->connect_remote();
  ASSERT_TRUE(remote.valid());
  {
    // While the daemon is held the round trip cannot end; the signals come
    // well inside its limit.
    stack_->signal_daemon(SIGSTOP);
    std::optional<quorvi::Result<PipeWireVideoStream, BridgeError>> opened;
    std::thread opener([&] {
      opened.emplace(PipeWireVideoStream::open(remote.release(), node, recorder.frame_callback(),
                                               recorder.lifecycle_callback(), make_pool(64, 48), nullptr));
    });
    std::size_t sent = 0;
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(20ms);
      sent += signal_threads_named(PW_THREAD_NAME, SIGUSR1);
    }
    stack_->signal_daemon(SIGCONT);
    opener.join();
    EXPECT_GT(sent, 0u);
    EXPECT_GT(signals_handled.load(), 0);
    ASSERT_TRUE(opened->has_value()) << display(opened->error());
    EXPECT_TRUE(recorder.wait_frames(2, 10s));
  }
  EXPECT_TRUE(recorder.events().empty());
  ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
}

}  // namespace
