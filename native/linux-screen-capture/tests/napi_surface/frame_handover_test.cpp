// The frame callback, the lifecycle callback and the two sink routines, with
// the counting TestSink as native sink and memfds standing in for DMA-BUFs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "napi_surface_linux/frame_handover.h"
#include "quorvi/fd_count.h"
#include "recording_lifecycle.h"
#include "test_sink.h"

using namespace napi_surface_linux;
using linux_screen_capture::LinuxFrameBufferPool;
using linux_screen_capture::VideoFrame;
using linux_screen_capture::VideoFrameData;
using linux_screen_capture::VideoFrameDmaBuf;
using screen_frame_bus::FrameSinkStatus;

namespace {

// Owns one memfd per plane and closes them with the struct. The frames below only borrow the
// numbers, so a Planes must outlive each frame made from it.
struct Planes {
  std::vector<quorvi::UniqueFd> fds;
  explicit Planes(int count) {
    for (int i = 0; i < count; ++i) fds.emplace_back(memfd_create("plane", MFD_CLOEXEC));
  }
};

// The claimed plane count is separate from the number of descriptors, so a test can build frames
// that contradict themselves. The frame carries no CPU bytes.
VideoFrame dmabuf_frame(const Planes& planes, std::uint32_t plane_count) {
  VideoFrame frame;
  VideoFrameDmaBuf dmabuf;
  for (std::size_t i = 0; i < planes.fds.size() && i < 4; ++i) dmabuf.fds[i] = planes.fds[i].get();
  dmabuf.plane_count = plane_count;
  dmabuf.fourcc = linux_screen_capture::DRM_FOURCC_NV12;
  dmabuf.modifier = 0x0100000000000002ULL;
  dmabuf.strides = {256, 256, 0, 0};
  dmabuf.offsets = {0, 65536, 0, 0};
  frame.dmabuf = dmabuf;
  frame.width = 256;
  frame.height = 128;
  frame.y_stride = 256;
  frame.uv_stride = 256;
  frame.timestamp_us = 123456;
  return frame;
}

// The pool must have a free buffer of at least 192 bytes: 16 * 8 for luma plus 16 * 4 for the
// interleaved chroma at half height.
VideoFrame cpu_frame(const std::shared_ptr<LinuxFrameBufferPool>& pool, std::uint8_t fill) {
  auto buffer = pool->try_acquire();
  EXPECT_TRUE(buffer);
  const std::size_t len = 16 * 8 + 16 * 4;
  std::memset(buffer->buffer_mut().data(), fill, len);
  // Without this the frame would not report the 192 bytes written as its length; the buffer itself
  // is larger.
  buffer->set_len(len);
  VideoFrame frame;
  frame.data = VideoFrameData(std::move(*buffer));
  frame.width = 16;
  frame.height = 8;
  frame.y_stride = 16;
  frame.uv_stride = 16;
  frame.timestamp_us = 99;
  return frame;
}

std::shared_ptr<LinuxFrameBufferPool> small_pool() { return *LinuxFrameBufferPool::create(4096); }

// Takes one retain on the record, given back when the last copy of the returned pointer goes. The
// sink must therefore outlive the callbacks made with the handle.
SinkHandle adopt(quorvi_test::TestSink& sink) {
  auto ref = screen_frame_bus::NativeScreenFrameSinkHandleRef::retain_ref(&sink.record());
  return std::make_shared<screen_frame_bus::NativeScreenFrameSinkHandleRef>(std::move(*ref));
}

// Holds what a start would pass to the frame callback. The size cells begin at 0 and are filled by
// the first frame.
struct Capture {
  std::shared_ptr<CaptureInner> inner = std::make_shared<CaptureInner>();
  std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
  SizeCell width = std::make_shared<std::atomic<std::uint32_t>>(0);
  SizeCell height = std::make_shared<std::atomic<std::uint32_t>>(0);
  Capture() { inner->state.lock()->lifecycle = lifecycle; }
  // Takes a native handle, an in-process sink or neither; with neither, frames are only counted.
  FrameCallback callback(SinkHandle handle, std::shared_ptr<screen_frame_bus::ScreenFrameSink> sink = nullptr) {
    return make_capture_frame_callback(width, height, inner, std::move(handle), std::move(sink));
  }
};

// Keeps each frame alive so that tests can see who owns buffers and descriptors. It answers
// Coalesced, which must show up in that counter and not in accepted.
class KeepingSink final : public screen_frame_bus::ScreenFrameSink {
 public:
  FrameSinkStatus enqueue_video_frame(screen_frame_bus::BusVideoFrame frame) override {
    frames.push_back(std::move(frame));
    return FrameSinkStatus::Coalesced;
  }
  std::vector<screen_frame_bus::BusVideoFrame> frames;
};

}  // namespace

TEST(FrameHandover, DmaBufPlanesReachTheNativeSinkAsDuplicates) {
  quorvi_test::TestSink sink;
  Capture capture;
  Planes planes(2);
  const std::size_t fds_before = quorvi::count_open_fds();
  auto callback = capture.callback(adopt(sink));
  (*callback)(dmabuf_frame(planes, 2));

  const auto calls = sink.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.kind, quorvi_test::SinkCall::Kind::DmaBuf);
  EXPECT_EQ(call.fd_count, 2u);
  EXPECT_TRUE(call.fds_open_at_call);
  EXPECT_TRUE(call.fds_cloexec);
  // A different number shows that the sink got its own descriptor. It may close that one without
  // affecting the producer.
  EXPECT_NE(call.fds[0], planes.fds[0].get());
  EXPECT_NE(call.fds[1], planes.fds[1].get());
  // Unused slots must hold -1, because 0 would be a valid descriptor.
  EXPECT_EQ(call.fds[2], -1);
  EXPECT_EQ(call.fds[3], -1);
  EXPECT_EQ(call.descriptor.plane_count, 2);
  EXPECT_EQ(call.descriptor.width, 256u);
  EXPECT_EQ(call.descriptor.height, 128u);
  EXPECT_EQ(call.descriptor.fourcc, linux_screen_capture::DRM_FOURCC_NV12);
  EXPECT_EQ(call.descriptor.modifier, 0x0100000000000002ULL);
  EXPECT_EQ(call.descriptor.offsets[1], 65536u);
  EXPECT_EQ(call.descriptor.timestamp_us, 123456u);
  for (auto byte : call.descriptor.device_uuid) EXPECT_EQ(byte, 0);
  // The sink closed its duplicates; the producer's planes are still open.
  EXPECT_EQ(quorvi::count_open_fds(), fds_before);
  EXPECT_GE(fcntl(planes.fds[0].get(), F_GETFD), 0);
  EXPECT_EQ(capture.inner->accepted.load(), 1u);
  EXPECT_EQ(capture.width->load(), 256u);
  EXPECT_EQ(capture.height->load(), 128u);
  EXPECT_TRUE(capture.lifecycle->events().empty());
}

TEST(FrameHandover, BadPlaneCountsAndMissingCallbackAreRejectedWithoutDuplicating) {
  quorvi_test::TestSink sink;
  // This sink has no DMA-BUF routine, so even a well-formed frame has to be refused.
  quorvi_test::TestSink no_dmabuf(quorvi_test::TestSinkOptions{.with_dmabuf = false});
  Capture capture;
  // All four slots hold open descriptors, so the counts 0 and 5 are refused for being outside 1 to
  // 4 and not for a missing plane.
  Planes planes(4);
  const std::size_t fds_before = quorvi::count_open_fds();
  auto callback = capture.callback(adopt(sink));
  (*callback)(dmabuf_frame(planes, 0));
  (*callback)(dmabuf_frame(planes, 5));
  auto refusing = capture.callback(adopt(no_dmabuf));
  (*refusing)(dmabuf_frame(planes, 1));
  (*refusing)(dmabuf_frame(planes, 2));
  EXPECT_EQ(sink.call_count(), 0u);
  EXPECT_EQ(no_dmabuf.call_count(), 0u);
  // Two frames with bad counts plus two for the sink without the routine.
  EXPECT_EQ(capture.inner->rejected.load(), 4u);
  EXPECT_EQ(quorvi::count_open_fds(), fds_before);
}

// Plane 0 can be duplicated and plane 1 cannot. The copy already made must be closed again, which
// the unchanged descriptor count shows, and the sink must not see half a frame.
TEST(FrameHandover, DuplicationFailureRejectsAndClosesWhatWasMade) {
  quorvi_test::TestSink sink;
  Capture capture;
  Planes planes(1);
  VideoFrame frame = dmabuf_frame(planes, 2);
  frame.dmabuf->fds[1] = 1000000;  // not an open descriptor
  const std::size_t fds_before = quorvi::count_open_fds();
  (*capture.callback(adopt(sink)))(std::move(frame));
  EXPECT_EQ(sink.call_count(), 0u);
  EXPECT_EQ(capture.inner->rejected.load(), 1u);
  EXPECT_EQ(quorvi::count_open_fds(), fds_before);
}

TEST(FrameHandover, SinkAnswersSelectTheCounters) {
  quorvi_test::TestSink sink;
  Capture capture;
  Planes planes(1);
  auto callback = capture.callback(adopt(sink));
  // 1 counts as accepted and 2 as coalesced. All other answers, here 0, 3 and -1, count as
  // rejected, so an unknown status is never taken for success.
  for (std::int32_t status : {1, 2, 2, 0, 3, -1}) {
    sink.set_statuses(status, status);
    (*callback)(dmabuf_frame(planes, 1));
  }
  EXPECT_EQ(capture.inner->accepted.load(), 1u);
  EXPECT_EQ(capture.inner->coalesced.load(), 2u);
  EXPECT_EQ(capture.inner->rejected.load(), 3u);
  EXPECT_EQ(capture.inner->dropped_without_sink.load(), 0u);
}

// The frame still goes to the sink's NV12 routine, and its answer is counted; the refusal is only
// an error event. That event is remembered per CaptureInner and not per callback, so a second
// callback on the same object stays silent.
TEST(FrameHandover, CpuFrameToNativeSinkIsOfferedAndRefusedOncePerObject) {
  quorvi_test::TestSink sink;
  Capture capture;
  auto pool = small_pool();
  auto first_capture = capture.callback(adopt(sink));
  (*first_capture)(cpu_frame(pool, 0x10));
  (*first_capture)(cpu_frame(pool, 0x20));
  auto later_capture = capture.callback(adopt(sink));  // a later start of the same object
  (*later_capture)(cpu_frame(pool, 0x30));

  const auto calls = sink.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, quorvi_test::SinkCall::Kind::Nv12);
  EXPECT_EQ(calls[0].len, 16u * 8 + 16 * 4);
  EXPECT_EQ(calls[0].width, 16u);
  EXPECT_EQ(calls[0].y_stride, 16u);
  EXPECT_EQ(calls[0].timestamp_us, 99u);
  // The fill bytes 0x10 and 0x20 must give different checksums, which shows that the sink read
  // each frame's own bytes.
  EXPECT_NE(calls[0].checksum, calls[1].checksum);
  EXPECT_EQ(capture.inner->accepted.load(), 3u);
  const auto events = capture.lifecycle->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "error");
  EXPECT_EQ(events[0].second, "Linux native frame sink requires DMA-BUF frames; refusing CPU-copy fallback");
  // Every pooled buffer went back: eight can be taken again.
  std::vector<linux_screen_capture::PooledFrameBuffer> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(*pool->try_acquire());
  EXPECT_EQ(pool->dropped_frames(), 0u);
}

TEST(FrameHandover, WithoutSinkFramesAreCountedAndReleased) {
  Capture capture;
  auto pool = small_pool();
  auto callback = capture.callback(nullptr);
  // Twenty frames are more than the eight buffers of the pool, so one buffer kept per frame would
  // make the ninth acquire fail.
  for (int i = 0; i < 20; ++i) (*callback)(cpu_frame(pool, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(capture.inner->dropped_without_sink.load(), 20u);
  EXPECT_EQ(pool->dropped_frames(), 0u);  // each buffer came back before the next frame
}

TEST(FrameHandover, InProcessSinkSharesPooledBytesAndOwnsDuplicates) {
  Capture capture;
  auto pool = small_pool();
  auto keeping = std::make_shared<KeepingSink>();
  Planes planes(2);
  const std::size_t fds_before = quorvi::count_open_fds();
  auto callback = capture.callback(nullptr, keeping);
  // Takes every buffer of the pool, each held by a frame in the sink.
  for (int i = 0; i < 8; ++i) (*callback)(cpu_frame(pool, 7));
  EXPECT_FALSE(pool->try_acquire());  // all eight are held by the sink's frames
  (*callback)(dmabuf_frame(planes, 2));
  // The sink's frame owns two duplicates; the producer's own two were counted before.
  EXPECT_EQ(quorvi::count_open_fds(), fds_before + 2);
  ASSERT_EQ(keeping->frames.size(), 9u);
  const auto& cpu = std::get<screen_frame_bus::BusCpuFrame>(keeping->frames[0]);
  // Shared bytes mean the frame refers to the pooled buffer and not to a copy, which is why the
  // pool ran dry above.
  EXPECT_TRUE(cpu.data.is_shared());
  EXPECT_EQ(cpu.data.len(), 16u * 8 + 16 * 4);
  EXPECT_EQ(cpu.data.bytes()[0], 7);
  const auto& dma = std::get<screen_frame_bus::BusDmaBufFrame>(keeping->frames[8]);
  EXPECT_EQ(dma.fds.size(), 2u);
  EXPECT_EQ(dma.descriptor.plane_count, 2);
  EXPECT_EQ(capture.inner->coalesced.load(), 9u);
  // Destroying the frames must give back both kinds of resource: the duplicates are closed and the
  // buffers return to the pool.
  keeping->frames.clear();
  EXPECT_EQ(quorvi::count_open_fds(), fds_before);
  EXPECT_TRUE(pool->try_acquire());
  EXPECT_TRUE(capture.lifecycle->events().empty());  // no refusal for in-process sinks
}

// A frame with both CPU bytes and a DMA-BUF must take the DMA-BUF path, without the refusal event.
// Its pooled buffer is not needed there but must still go back, so eight can be taken at the end.
TEST(FrameHandover, HostMappedGameFramesGoAsDmaBuf) {
  quorvi_test::TestSink sink;
  Capture capture;
  auto pool = small_pool();
  Planes planes(1);
  VideoFrame frame = dmabuf_frame(planes, 1);
  frame.data = cpu_frame(pool, 1).data;
  (*capture.callback(adopt(sink)))(std::move(frame));
  ASSERT_EQ(sink.call_count(), 1u);
  EXPECT_EQ(sink.calls()[0].kind, quorvi_test::SinkCall::Kind::DmaBuf);
  EXPECT_TRUE(capture.lifecycle->events().empty());
  std::vector<linux_screen_capture::PooledFrameBuffer> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(*pool->try_acquire());
}

// The flag is cleared only by the exact kinds "closed" and "closed-clean". It is set again between
// cases because the callback itself never sets it in this sequence.
TEST(LifecycleCallback, ClosingKindsClearRunningAndEveryEventIsForwarded) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  auto callback = make_capture_lifecycle_callback(running, lifecycle);
  (*callback)("diagnostic", "note");
  (*callback)("error", "boom");
  EXPECT_TRUE(running->load());
  (*callback)("closed", "");
  EXPECT_FALSE(running->load());
  running->store(true);
  (*callback)("closed-clean", "");
  EXPECT_FALSE(running->load());
  running->store(true);
  (*callback)("Closed", "");  // compared exactly
  EXPECT_TRUE(running->load());
  // All five events arrive, including the unknown kind "Closed": forwarding does not depend on
  // whether the flag changes.
  EXPECT_EQ(lifecycle->events().size(), 5u);
  // Without a lifecycle function the flag still follows the events.
  auto silent = make_capture_lifecycle_callback(running, nullptr);
  (*silent)("closed", "");
  EXPECT_FALSE(running->load());
}
