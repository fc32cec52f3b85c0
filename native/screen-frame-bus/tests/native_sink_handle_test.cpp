/*
 * Tests the owning reference around a NativeScreenFrameSinkHandle: adoption through retain_ref,
 * the matching release and the two enqueue calls. TestSink supplies the record and counts its
 * callbacks, so a test adopts the record, sends frames through the reference and reads what
 * reached the sink. Descriptor ownership is judged mainly by comparing the process's open
 * descriptor count before and after, with memfds in place of real planes.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/native_sink_handle.h"
#include "quorvi/fd_count.h"
#include "test_sink.h"

using screen_frame_bus::FrameSinkStatus;
using screen_frame_bus::NativeScreenFrameSinkHandleRef;
using quorvi::UniqueFd;

namespace {

// An anonymous memory file is a real descriptor that can be counted and closed without a graphics
// device.
UniqueFd memfd() { return UniqueFd(memfd_create("plane", MFD_CLOEXEC)); }

screen_frame_bus::PlaneFdList memfds(int n) {
  screen_frame_bus::PlaneFdList fds;
  for (int i = 0; i < n; ++i) fds.push_back(memfd());
  return fds;
}

// The plane count is set independently of any descriptor list, so a test can make the two
// disagree.
DmaBufFrameDescriptor descriptor_with_planes(std::uint8_t planes) {
  DmaBufFrameDescriptor d{};
  d.plane_count = planes;
  d.width = 64;
  d.height = 32;
  d.fourcc = 0x34325258;  // XR24
  return d;
}

// Each case breaks one field of an otherwise valid record, so a refusal can be traced to that
// field. Zero counts on both sides show that the refusal came before the retain callback, which
// leaves nothing to release.
TEST(NativeSinkHandle, InvalidRecordsAreRefusedWithoutRetain) {
  struct Case {
    const char* name;
    void (*breakit)(NativeScreenFrameSinkHandle&);
  } cases[] = {
      {"wrong magic", [](NativeScreenFrameSinkHandle& r) { r.magic = 0x48535846; }},
      {"version 1", [](NativeScreenFrameSinkHandle& r) { r.version = 1; }},
      {"version 3", [](NativeScreenFrameSinkHandle& r) { r.version = 3; }},
      {"null context", [](NativeScreenFrameSinkHandle& r) { r.context = nullptr; }},
      {"null retain", [](NativeScreenFrameSinkHandle& r) { r.retain = nullptr; }},
      {"null release", [](NativeScreenFrameSinkHandle& r) { r.release = nullptr; }},
  };
  for (const auto& c : cases) {
    quorvi_test::TestSink sink;
    // A copy whose context still points at sink, so a stray retain or release would show in its
    // counters.
    NativeScreenFrameSinkHandle record = sink.record();
    c.breakit(record);
    EXPECT_FALSE(NativeScreenFrameSinkHandleRef::retain_ref(&record).has_value()) << c.name;
    EXPECT_EQ(sink.retains(), 0) << c.name;
    EXPECT_EQ(sink.releases(), 0) << c.name;
  }
  EXPECT_FALSE(NativeScreenFrameSinkHandleRef::retain_ref(nullptr).has_value());
}

TEST(NativeSinkHandle, OneReleasePerAdoptionAfterTheLastOwner) {
  quorvi_test::TestSink sink;
  {
    auto adopted = NativeScreenFrameSinkHandleRef::retain_ref(&sink.record());
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(sink.retains(), 1);
    // The single retain travels with the move, so its release waits until second_owner, the last
    // shared_ptr, goes at the end of the block.
    auto shared = std::make_shared<NativeScreenFrameSinkHandleRef>(std::move(*adopted));
    adopted.reset();  // the moved-from copy owes nothing
    EXPECT_EQ(sink.releases(), 0);
    auto second_owner = shared;
    shared.reset();
    EXPECT_EQ(sink.releases(), 0);
  }
  EXPECT_EQ(sink.releases(), 1);
}

TEST(NativeSinkHandle, RecordIsCopiedAtAdoption) {
  quorvi_test::TestSink sink;
  NativeScreenFrameSinkHandle record = sink.record();
  auto adopted = NativeScreenFrameSinkHandleRef::retain_ref(&record);
  record.enqueue_nv12_copy = nullptr;  // the sink's own record is never read again
  record.magic = 0;
  const std::uint8_t byte = 0;
  // Accepted can only come through the callback copied at adoption, since the pointer in record is
  // null by now.
  EXPECT_EQ(adopted->enqueue_nv12_copy(&byte, 1, 1, 1, 1, 1, 0), FrameSinkStatus::Accepted);
  adopted.reset();
  EXPECT_EQ(sink.releases(), 1);
}

TEST(NativeSinkHandle, StatusMapping) {
  // 1 and 2 have statuses of their own; the other answers tried, 0, -1 and 3, all come back as
  // Rejected.
  const struct {
    std::int32_t native;
    FrameSinkStatus status;
  } cases[] = {{1, FrameSinkStatus::Accepted}, {2, FrameSinkStatus::Coalesced}, {0, FrameSinkStatus::Rejected},
               {-1, FrameSinkStatus::Rejected}, {3, FrameSinkStatus::Rejected}};
  quorvi_test::TestSink sink;
  auto ref = NativeScreenFrameSinkHandleRef::retain_ref(&sink.record());
  // A 2x2 NV12 image takes 6 bytes: two Y rows of 2 plus one interleaved UV row of 2.
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  for (const auto& c : cases) {
    sink.set_statuses(c.native, c.native);
    EXPECT_EQ(ref->enqueue_nv12_copy(bytes, 6, 2, 2, 2, 2, 99), c.status) << c.native;
    EXPECT_EQ(ref->enqueue_dmabuf_take_fds(descriptor_with_planes(1), memfds(1)), c.status) << c.native;
  }
  const auto calls = sink.calls();
  // Five cases with one NV12 and one DMA-BUF call each make 10 entries; calls[0] is the NV12 call
  // of the first case.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0].len, 6u);
  EXPECT_EQ(calls[0].timestamp_us, 99u);
}

TEST(NativeSinkHandle, MissingCallbacksRejectWithoutCallAndCloseDescriptors) {
  // Taken before any memfd exists, so an equal count at the end means the refused call closed both
  // descriptors.
  const std::size_t before = quorvi::count_open_fds();
  quorvi_test::TestSink sink({.with_nv12 = false, .with_dmabuf = false});
  auto ref = NativeScreenFrameSinkHandleRef::retain_ref(&sink.record());
  const std::uint8_t byte = 0;
  EXPECT_EQ(ref->enqueue_nv12_copy(&byte, 1, 1, 1, 1, 1, 0), FrameSinkStatus::Rejected);
  EXPECT_EQ(ref->enqueue_dmabuf_take_fds(descriptor_with_planes(2), memfds(2)), FrameSinkStatus::Rejected);
  EXPECT_EQ(sink.call_count(), 0u);
  EXPECT_EQ(quorvi::count_open_fds(), before);
}

TEST(NativeSinkHandle, DescriptorCountRulesCloseEverythingOnRefusal) {
  // A call goes through only with 1 to 4 descriptors and a plane_count equal to their number. 5
  // and 5 agree but exceed four, 2 and 1 disagree, and 0 and 0 agree but carry no plane.
  const struct {
    int fds;
    std::uint8_t plane_count;
    bool called;
  } cases[] = {{0, 0, false}, {0, 1, false}, {5, 5, false}, {2, 1, false}, {1, 2, false},
               {1, 1, true},  {4, 4, true}};
  for (const auto& c : cases) {
    const std::size_t before = quorvi::count_open_fds();
    quorvi_test::TestSink sink;
    auto ref = NativeScreenFrameSinkHandleRef::retain_ref(&sink.record());
    const auto status = ref->enqueue_dmabuf_take_fds(descriptor_with_planes(c.plane_count), memfds(c.fds));
    // The unary plus makes plane_count print as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(sink.call_count(), c.called ? 1u : 0u) << c.fds << "/" << +c.plane_count;
    EXPECT_EQ(status, c.called ? FrameSinkStatus::Accepted : FrameSinkStatus::Rejected);
    ref.reset();
    // TestSink closes the descriptors it accepts and the refusing call closes the rest, so the
    // count must return to its start either way.
    EXPECT_EQ(quorvi::count_open_fds(), before) << c.fds << "/" << +c.plane_count;
  }
}

TEST(NativeSinkHandle, TwoPlanesArriveInOrderAndStayOpenAfterAZeroAnswer) {
  // Status 0 makes the sink refuse, and close_fds off leaves the descriptors open for inspection
  // afterwards.
  quorvi_test::TestSink sink({.dmabuf_status = 0, .close_fds = false});
  auto ref = NativeScreenFrameSinkHandleRef::retain_ref(&sink.record());
  UniqueFd first = memfd(), second = memfd();
  // The raw numbers are noted before the moves below, which empty both UniqueFds.
  const int a = first.get(), b = second.get();
  screen_frame_bus::PlaneFdList fds;
  fds.push_back(std::move(first));
  fds.push_back(std::move(second));
  EXPECT_EQ(ref->enqueue_dmabuf_take_fds(descriptor_with_planes(2), std::move(fds)), FrameSinkStatus::Rejected);
  const auto calls = sink.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fd_count, 2u);
  EXPECT_EQ(calls[0].descriptor.plane_count, 2);
  EXPECT_EQ(calls[0].fds[0], a);
  EXPECT_EQ(calls[0].fds[1], b);
  // Entries past the descriptor count arrive as -1.
  EXPECT_EQ(calls[0].fds[2], -1);
  EXPECT_EQ(calls[0].fds[3], -1);
  EXPECT_TRUE(calls[0].fds_open_at_call);
  // Ownership passed to the sink: they are still open after the call.
  EXPECT_GE(fcntl(a, F_GETFD), 0);
  EXPECT_GE(fcntl(b, F_GETFD), 0);
  // Neither the reference nor this sink closes them, so the test has to.
  close(a);
  close(b);
}

}  // namespace
