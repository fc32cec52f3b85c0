/*
 * Checks who owns the memory behind a captured frame. DMA-BUF frames merely borrow their
 * descriptors, so dropping one closes nothing, while a CPU frame holds a pool slot and gives it
 * back when it is dropped. Turning frame data into FrameData hands the ownership on, and the
 * pool's last-in, first-out order shows when a slot comes back.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/video_frame.h"
#include "quorvi/fd_count.h"
#include "quorvi/unique_fd.h"

namespace lsc = linux_screen_capture;

namespace {

std::shared_ptr<lsc::LinuxFrameBufferPool> make_pool(std::size_t bytes) {
  auto pool = lsc::LinuxFrameBufferPool::create(bytes);
  EXPECT_TRUE(pool.has_value());
  return std::move(pool).value();
}

// The numbers are stored as plain ints and stay the caller's to close. The offset of 4096 is 64 x
// 64, the bytes a first plane of 64 rows takes at a stride of 64.
lsc::VideoFrameDmaBuf two_planes(int fd0, int fd1) {
  lsc::VideoFrameDmaBuf planes;
  planes.fds = {fd0, fd1, -1, -1};
  planes.plane_count = 2;
  planes.strides = {64, 64, 0, 0};
  planes.offsets = {0, 4096, 0, 0};
  planes.fourcc = lsc::DRM_FOURCC_NV12;
  return planes;
}

// F_GETFD changes nothing and fails with EBADF on a closed number.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(VideoFrame, DroppingADmaBufFrameLeavesItsDescriptorsOpen) {
  quorvi::UniqueFd a(::memfd_create("plane0", MFD_CLOEXEC));
  quorvi::UniqueFd b(::memfd_create("plane1", MFD_CLOEXEC));
  ASSERT_TRUE(a && b);
  // Taken once both files are open, so the count at the end shows a leaked duplicate as well as a
  // closed descriptor.
  const std::size_t fds_before = quorvi::count_open_fds();
  {
    lsc::VideoFrame frame;
    frame.dmabuf = two_planes(a.get(), b.get());
    frame.width = 64;
    frame.height = 64;
    EXPECT_TRUE(frame.is_dmabuf());
    // Through a frame callback, as producers hand it on.
    auto callback = lsc::make_frame_callback([](lsc::VideoFrame f) { EXPECT_TRUE(f.data.is_none()); });
    (*callback)(std::move(frame));
  }
  EXPECT_TRUE(fd_is_open(a.get()));
  EXPECT_TRUE(fd_is_open(b.get()));
  EXPECT_EQ(quorvi::count_open_fds(), fds_before);
}

TEST(VideoFrame, DroppingACpuFrameReturnsItsBuffer) {
  auto pool = make_pool(24);
  std::size_t slot;
  {
    auto buffer = *pool->try_acquire();
    slot = buffer.slot_index();
    buffer.set_len(24);
    lsc::VideoFrame frame{lsc::VideoFrameData(std::move(buffer)), std::nullopt, 7, 4, 4, 4, 4};
    EXPECT_FALSE(frame.is_dmabuf());
    EXPECT_EQ(frame.data.len(), 24u);
    // The other seven are out while the frame lives.
    std::vector<lsc::PooledFrameBuffer> others;
    while (auto b = pool->try_acquire()) others.push_back(std::move(*b));
    EXPECT_EQ(others.size(), 7u);
  }
  // others was declared after frame and so was destroyed first; the frame's slot came back last
  // and is therefore the next one handed out.
  auto next = pool->try_acquire();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->slot_index(), slot);
}

TEST(VideoFrame, ADmaBufPartMakesItADmaBufFrameWhateverItsBytes) {
  auto pool = make_pool(8);
  lsc::VideoFrame frame;
  frame.data = lsc::VideoFrameData(*pool->try_acquire());
  // The planes need no open descriptors here: is_dmabuf goes by the presence of the DMA-BUF part
  // alone.
  frame.dmabuf = two_planes(-1, -1);
  EXPECT_TRUE(frame.is_dmabuf());
  EXPECT_TRUE(frame.data.is_pooled());
}

TEST(VideoFrameData, IntoBusFrameData) {
  // None: an empty FrameData.
  EXPECT_EQ(lsc::VideoFrameData().into_bus_frame_data().len(), 0u);

  // Owned: the vector is taken over, not copied.
  std::vector<std::uint8_t> bytes{1, 2, 3};
  // Moving a vector keeps its storage, so an equal address later proves that nothing was copied.
  const std::uint8_t* storage = bytes.data();
  lsc::VideoFrameData owned(std::move(bytes));
  EXPECT_EQ(owned.len(), 3u);
  screen_frame_bus::FrameData from_owned = std::move(owned).into_bus_frame_data();
  EXPECT_EQ(from_owned.len(), 3u);
  EXPECT_EQ(from_owned.bytes().data(), storage);
  EXPECT_FALSE(from_owned.is_shared());

  // Pooled: a shared view of len bytes; the slot returns only when the
  // FrameData goes.
  auto pool = make_pool(16);
  auto buffer = *pool->try_acquire();
  const std::size_t slot = buffer.slot_index();
  buffer.buffer_mut()[2] = 9;
  buffer.set_len(12);
  lsc::VideoFrameData pooled(std::move(buffer));
  EXPECT_EQ(pooled.bytes()[2], 9);
  std::optional<screen_frame_bus::FrameData> data = std::move(pooled).into_bus_frame_data();
  EXPECT_TRUE(pooled.is_none());
  EXPECT_TRUE(data->is_shared());
  EXPECT_EQ(data->len(), 12u);
  EXPECT_EQ(data->bytes()[2], 9);
  std::vector<lsc::PooledFrameBuffer> others;
  while (auto b = pool->try_acquire()) {
    EXPECT_NE(b->slot_index(), slot);
    others.push_back(std::move(*b));
  }
  // These go back before data does; in the other order slot would not be the last one released and
  // slots.front() would differ.
  others.clear();
  data.reset();
  std::vector<std::size_t> slots;
  while (auto b = pool->try_acquire()) {
    slots.push_back(b->slot_index());
    others.push_back(std::move(*b));
  }
  EXPECT_EQ(slots.size(), 8u);
  EXPECT_EQ(slots.front(), slot);  // released last, handed out first
}

TEST(CaptureCallbacks, LifecycleKindsHaveTheirTexts) {
  EXPECT_EQ(lsc::LIFECYCLE_KIND_DIAGNOSTIC, "diagnostic");
  EXPECT_EQ(lsc::LIFECYCLE_KIND_ERROR, "error");
  EXPECT_EQ(lsc::LIFECYCLE_KIND_CLOSED, "closed");
  EXPECT_EQ(lsc::LIFECYCLE_KIND_CLOSED_CLEAN, "closed-clean");
  EXPECT_EQ(lsc::LIFECYCLE_KIND_STALLED, "stalled");
}

}  // namespace
