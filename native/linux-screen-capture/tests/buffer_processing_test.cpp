// The buffer callback driven with pw_buffer / spa_buffer structures built
// here, for the shapes a real daemon rarely or never sends.
#include "pipewire_stream/buffer_processing.h"

#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <numeric>
#include <vector>

#include "allocation_count.h"
#include "nv12_packing.h"
#include "quorvi/clock.h"
#include "pipewire_stream/video_formats.h"
#include "staging_residency.h"

using namespace linux_screen_capture;

// Holds a store of the format listener between its halves, the way a
// writer preempted in the middle of one leaves it.
namespace linux_screen_capture {
struct NegotiatedFormatCellProbe {
  // The result is the token end() needs to finish this store; until then the cell holds new fields
  // in an unfinished store.
  static std::uint32_t begin(NegotiatedFormatCell& cell, const NegotiatedFormat& value) {
    const std::uint32_t begun = cell.begin_store();
    cell.write_fields(value);
    return begun;
  }
  static void end(NegotiatedFormatCell& cell, std::uint32_t begun) { cell.end_store(begun); }
};
}  // namespace linux_screen_capture

namespace {

constexpr std::uint32_t BGRX = SPA_VIDEO_FORMAT_ID_BGRX;
constexpr std::uint32_t BGRA = SPA_VIDEO_FORMAT_ID_BGRA;
constexpr std::uint32_t NV12 = SPA_VIDEO_FORMAT_ID_NV12;
// Nonzero, so that a delivered modifier can be told from the 0 that negotiate() stores by default.
constexpr std::uint64_t VENDOR_MODIFIER = 0x0100000000000007ULL;

// The tables fill this by position: type, fd, map_bytes, offset, size, stride. The default size of
// 1 keeps a block from being refused for an empty chunk.
struct Block {
  std::uint32_t type = SPA_DATA_MemPtr;
  std::int64_t fd = -1;
  std::uint32_t map_bytes = 0;  // 0: not mapped
  std::uint32_t offset = 0;
  std::uint32_t size = 1;
  std::int32_t stride = 0;
};

// One buffer as PipeWire would hand it to the process callback. Mapped
// blocks hold a byte pattern so copies can be checked.
struct SyntheticBuffer {
  // Takes at most 8 blocks, the room in chunks and datas; the largest case here uses 5.
  explicit SyntheticBuffer(const std::vector<Block>& blocks) {
    memory.resize(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      memory[i].resize(b.map_bytes);
      // Neighbouring bytes differ by 7 and block i starts at i, so block 0 reads 0, 7, 14 and
      // block 1 reads 1, 8, 15. A copy taken a few bytes off does not match.
      for (std::size_t k = 0; k < memory[i].size(); ++k) memory[i][k] = static_cast<std::uint8_t>(k * 7 + i);
      chunks[i] = spa_chunk{b.offset, b.size, b.stride, 0};
      datas[i] = spa_data{};
      datas[i].type = b.type;
      datas[i].fd = b.fd;
      datas[i].maxsize = b.map_bytes;
      // An unmapped block has a null data pointer and maxsize 0, while its descriptor and chunk
      // stay filled in.
      datas[i].data = b.map_bytes != 0 ? memory[i].data() : nullptr;
      datas[i].chunk = &chunks[i];
    }
    spa.n_datas = static_cast<std::uint32_t>(blocks.size());
    spa.datas = datas.data();
    pw.buffer = &spa;
  }
  // The structures point at one another inside this object, so a copy would still refer to the
  // first one's arrays. Declaring this also rules out moving.
  SyntheticBuffer(const SyntheticBuffer&) = delete;

  std::vector<std::vector<std::uint8_t>> memory;
  std::array<spa_chunk, 8> chunks{};
  std::array<spa_data, 8> datas{};
  spa_buffer spa{};
  pw_buffer pw{};
};

// Keeps the values a test compares after the callback has returned; has_data records whether the
// frame also carried a data buffer.
struct Delivered {
  VideoFrameDmaBuf planes;
  std::uint32_t width, height, y_stride, uv_stride;
  std::uint64_t timestamp_us;
  bool has_data;
};

class BufferCallback : public ::testing::Test {
 protected:
  // Builds pool, staging set and UserData for one buffer size. The set must be committed before
  // its rt half is moved into UserData. Calling this again replaces all three, while the drop
  // counter and the delivered frames carry on.
  void make(std::size_t bytes_per_buffer) {
    pool_ = *LinuxFrameBufferPool::create(bytes_per_buffer);
    StagingSet set = make_staging_set(staging_size_for(bytes_per_buffer));
    commit_staging(set.rt);  // as a memory format does
    worker_ = std::move(set.worker);
    // DMA-BUF frames arrive here directly. Frames copied from memory go to the conversion queue
    // instead and stay there, since the fixture runs no worker. A failed ASSERT leaves just this
    // lambda, so that frame is missing from delivered_.
    auto callback = make_frame_callback([this](VideoFrame frame) {
      ASSERT_TRUE(frame.dmabuf.has_value());
      delivered_.push_back({*frame.dmabuf, frame.width, frame.height, frame.y_stride, frame.uv_stride,
                            frame.timestamp_us, !frame.data.is_none()});
    });
    user_ = std::make_unique<UserData>(std::move(set.rt), callback, pool_, dropped_);
  }
  void SetUp() override { make(tight_nv12_bytes(1920, 1080)); }
  // Holds after every test in the fixture: a staging buffer taken out has to be given back before
  // the test ends, or the count comes up short.
  void TearDown() override {
    if (user_) {
      EXPECT_EQ(conserved(), STAGING_FRAME_COUNT);
    }
  }

  void negotiate(std::uint32_t width, std::uint32_t height, std::uint32_t format, std::uint64_t modifier = 0) {
    // The stored order puts the modifier first, unlike the parameters above.
    user_->negotiated.store({modifier, width, height, format});
  }

  // Takes whatever the callback queued for conversion (nothing: null).
  StagingFramePtr take_staged() { return worker_.convert_rx.try_recv(); }
  void give_back(StagingFramePtr& frame) {
    // A freshly committed buffer has a copied_len of 0, so a returned one is brought to the same
    // state.
    frame->copied_len = 0;
    ASSERT_TRUE(worker_.free_queue->put(frame));
  }

  // Counts the staging buffers in both queues and puts them back free.
  std::size_t conserved() {
    // Both queues are emptied before the first put. Returning buffers inside the loop would take
    // the same ones out again without end. A buffer still held by the test is not counted.
    std::vector<StagingFramePtr> all;
    while (auto f = user_->staging.free_queue->take()) all.push_back(std::move(f));
    while (auto f = worker_.convert_rx.try_recv()) all.push_back(std::move(f));
    const std::size_t n = all.size();
    for (auto& f : all) EXPECT_TRUE(worker_.free_queue->put(f));
    return n;
  }

  std::uint64_t dropped() const { return dropped_->load(); }

  std::shared_ptr<LinuxFrameBufferPool> pool_;
  StagingWorkerEndpoints worker_;
  // Shared with UserData, so the test reads the count the callback writes. It is not reset between
  // the cases of one test.
  DropCounter dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<UserData> user_;
  std::vector<Delivered> delivered_;
};

// One buffer in gives one frame out during the call, with nothing staged. The blocks are unmapped
// and several have chunk size 0, which this road accepts although the memory road refuses it.
// Unused plane slots hold descriptor -1, stride 0 and offset 0.
TEST_F(BufferCallback, DmabufRoad) {
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
    std::vector<Block> blocks;
    std::uint32_t plane_count, fourcc;
    std::array<std::int32_t, 4> fds;
    std::array<std::uint32_t, 4> strides, offsets;
    std::uint32_t y_stride, uv_stride;
  };
  // The derived numbers: 1920 * 1080 = 2073600 is where the chroma plane starts, and a BGRx stride
  // of 0 becomes 1920 * 4 = 7680. With a single plane, uv_stride repeats y_stride. In the last
  // case (1 << 32) | 12 is delivered as descriptor 12.
  const Case cases[] = {
      {"NV12 two planes", 1920, 1080, NV12,
       {{SPA_DATA_DmaBuf, 40, 0, 0, 1, 1920}, {SPA_DATA_DmaBuf, 41, 0, 2073600, 1, 1920}},
       2, DRM_FOURCC_NV12, {40, 41, -1, -1}, {1920, 1920, 0, 0}, {0, 2073600, 0, 0}, 1920, 1920},
      {"BGRx one plane, stride from the width", 1920, 1080, BGRX, {{SPA_DATA_DmaBuf, 40, 0, 0, 0, 0}},
       1, DRM_FOURCC_XR24, {40, -1, -1, -1}, {7680, 0, 0, 0}, {0, 0, 0, 0}, 7680, 7680},
      {"BGRA chunk stride and offset kept", 64, 32, BGRA, {{SPA_DATA_DmaBuf, 9, 0, 128, 0, 512}},
       1, DRM_FOURCC_AR24, {9, -1, -1, -1}, {512, 0, 0, 0}, {128, 0, 0, 0}, 512, 512},
      {"NV12 planes without strides default to the width", 64, 32, NV12,
       {{SPA_DATA_DmaBuf, 5, 0, 0, 0, 0}, {SPA_DATA_DmaBuf, 6, 0, 2048, 0, 0}},
       2, DRM_FOURCC_NV12, {5, 6, -1, -1}, {64, 64, 0, 0}, {0, 2048, 0, 0}, 64, 64},
      {"planes end at the first memory block", 64, 32, NV12,
       {{SPA_DATA_DmaBuf, 5, 0, 0, 0, 64}, {SPA_DATA_MemFd, 6, 0, 0, 0, 64}, {SPA_DATA_DmaBuf, 7, 0, 0, 0, 64}},
       1, DRM_FOURCC_NV12, {5, -1, -1, -1}, {64, 0, 0, 0}, {0, 0, 0, 0}, 64, 64},
      {"at most four planes", 64, 32, NV12,
       {{SPA_DATA_DmaBuf, 1, 0, 0, 0, 64}, {SPA_DATA_DmaBuf, 2, 0, 0, 0, 64}, {SPA_DATA_DmaBuf, 3, 0, 0, 0, 64},
        {SPA_DATA_DmaBuf, 4, 0, 0, 0, 64}, {SPA_DATA_DmaBuf, 5, 0, 0, 0, 64}},
       4, DRM_FOURCC_NV12, {1, 2, 3, 4}, {64, 64, 64, 64}, {0, 0, 0, 0}, 64, 64},
      {"the descriptor is the low 32 bits", 64, 32, BGRX, {{SPA_DATA_DmaBuf, (1LL << 32) | 12, 0, 0, 0, 256}},
       1, DRM_FOURCC_XR24, {12, -1, -1, -1}, {256, 0, 0, 0}, {0, 0, 0, 0}, 256, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivered_.clear();
    negotiate(c.width, c.height, c.format, VENDOR_MODIFIER);
    SyntheticBuffer buffer(c.blocks);
    // Taken before the call and again after it, these two readings bracket the time the callback
    // must stamp on the frame.
    const std::uint64_t before = quorvi::monotonic_us();
    process_pipewire_buffer(buffer.pw, *user_);
    ASSERT_EQ(delivered_.size(), 1u);
    const auto& d = delivered_[0];
    EXPECT_EQ(d.planes.plane_count, c.plane_count);
    EXPECT_EQ(d.planes.fourcc, c.fourcc);
    EXPECT_EQ(d.planes.fds, c.fds);
    EXPECT_EQ(d.planes.strides, c.strides);
    EXPECT_EQ(d.planes.offsets, c.offsets);
    EXPECT_EQ(d.planes.modifier, VENDOR_MODIFIER);
    EXPECT_FALSE(d.planes.device_uuid.has_value());
    EXPECT_FALSE(d.has_data);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.y_stride, c.y_stride);
    EXPECT_EQ(d.uv_stride, c.uv_stride);
    EXPECT_GE(d.timestamp_us, before);
    EXPECT_LE(d.timestamp_us, quorvi::monotonic_us());
    EXPECT_EQ(take_staged(), nullptr);
  }
}

// DMA-BUF buffers that fail a condition go down the memory road on their
// first block: mapped, it is copied; unmapped, it is given back.
// The callback never waits for a store in progress: that buffer goes by the
// set read before, the next one by the new set.
TEST_F(BufferCallback, StoreInProgressIsTakenOnTheNextBuffer) {
  negotiate(64, 32, BGRX);
  SyntheticBuffer buffer({{SPA_DATA_DmaBuf, 7, 0, 0, 0, 0}});
  // Gives the callback a complete set to fall back on; without this first buffer there would be no
  // earlier format for the second to use.
  process_pipewire_buffer(buffer.pw, *user_);
  const std::uint32_t begun = NegotiatedFormatCellProbe::begin(user_->negotiated, {VENDOR_MODIFIER, 128, 64, BGRA});
  // Runs on another thread so that a callback that waits shows up as a timeout after 5 seconds
  // instead of hanging the test.
  auto held = std::async(std::launch::async, [&] { process_pipewire_buffer(buffer.pw, *user_); });
  const bool returned = held.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  NegotiatedFormatCellProbe::end(user_->negotiated, begun);  // lets a waiting reader go, to fail below
  // The other thread uses the same buffer, user data and delivered_, so it has to finish before
  // this thread touches them again.
  held.wait();
  EXPECT_TRUE(returned) << "the callback waited for the writer";
  process_pipewire_buffer(buffer.pw, *user_);
  ASSERT_EQ(delivered_.size(), 3u);
  // The first two frames carry the old 64x32 set, the second although the new fields were already
  // written. The third follows the finished store.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(delivered_[i].width, 64u);
    EXPECT_EQ(delivered_[i].height, 32u);
    EXPECT_EQ(delivered_[i].planes.fourcc, DRM_FOURCC_XR24);
    EXPECT_EQ(delivered_[i].planes.modifier, 0u);
  }
  EXPECT_EQ(delivered_[2].width, 128u);
  EXPECT_EQ(delivered_[2].height, 64u);
  EXPECT_EQ(delivered_[2].planes.fourcc, DRM_FOURCC_AR24);
  EXPECT_EQ(delivered_[2].planes.modifier, VENDOR_MODIFIER);
}

// In none of these cases may a frame be delivered or a counter move. The staged column tells
// whether the first block could be copied instead.
TEST_F(BufferCallback, DmabufThatFailsTakesTheMemoryRoad) {
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
    std::vector<Block> blocks;
    bool staged;
  };
  // The first block's mapping decides the outcome: 64 * 32 * 4 = 8192 bytes for the 32-bit
  // formats, 64 * 48 = 3072 for NV12. An odd width is still copied, an odd height is not, and with
  // no mapping both roads refuse.
  const Case cases[] = {
      {"BGRA second plane without a stride", 64, 32, BGRA,
       {{SPA_DATA_DmaBuf, 3, 64 * 32 * 4, 0, 64 * 32 * 4, 256}, {SPA_DATA_DmaBuf, 4, 16, 0, 16, 0}}, true},
      {"odd width", 1365, 768, BGRX, {{SPA_DATA_DmaBuf, 3, 1365 * 768 * 4, 0, 1, 0}}, true},
      {"height below 2", 64, 1, BGRX, {{SPA_DATA_DmaBuf, 3, 256, 0, 1, 0}}, false},  // odd height: memory road refuses
      {"negative descriptor", 64, 32, BGRX, {{SPA_DATA_DmaBuf, -1, 64 * 32 * 4, 0, 1, 0}}, true},
      {"second plane with a negative descriptor", 64, 32, NV12,
       {{SPA_DATA_DmaBuf, 3, 64 * 48, 0, 1, 64}, {SPA_DATA_DmaBuf, -1, 0, 0, 1, 64}}, true},
      {"format outside the three", 64, 32, 11, {{SPA_DATA_DmaBuf, 3, 64 * 32 * 4, 0, 1, 0}}, false},
      {"unmapped odd width", 63, 32, BGRX, {{SPA_DATA_DmaBuf, 3, 0, 0, 1, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivered_.clear();
    negotiate(c.width, c.height, c.format);
    SyntheticBuffer buffer(c.blocks);
    process_pipewire_buffer(buffer.pw, *user_);
    EXPECT_TRUE(delivered_.empty());
    auto staged = take_staged();
    EXPECT_EQ(staged != nullptr, c.staged);
    if (staged) {
      EXPECT_EQ(staged->width, c.width);
      EXPECT_EQ(staged->format, c.format);
      // Four of the cases stage a frame and the set holds two buffers, so without this the third
      // of them would be dropped.
      give_back(staged);
    }
    EXPECT_EQ(dropped(), 0u);
    EXPECT_EQ(pool_->unsupported_frames(), 0u);
  }
}

// On the DMA-BUF road the set is out of circulation. A buffer that needs a
// copy all the same (here a DMA-BUF whose second plane has no stride) is
// dropped and asks the loop thread for the set; once the set is back, the
// next such buffer is staged.
TEST_F(BufferCallback, ACopyOnTheDmabufRoadAsksForTheSet) {
  // From here both buffers sit in the reserve and the free queue is empty.
  ASSERT_TRUE(release_staging(user_->staging));  // as a DMA-BUF format does
  // Armed by hand in place of the loop thread; the callback clears the flag when it finds no
  // staging buffer, which is how it asks.
  user_->staging_request.open = true;
  negotiate(64, 32, BGRA, 0);
  SyntheticBuffer buffer({{SPA_DATA_DmaBuf, 3, 64 * 32 * 4, 0, 64 * 32 * 4, 256}, {SPA_DATA_DmaBuf, 4, 16, 0, 16, 0}});
  process_pipewire_buffer(buffer.pw, *user_);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_FALSE(user_->staging_request.open.load()) << "the miss did not ask";

  commit_staging(user_->staging);  // the loop thread's answer
  // The same buffer again: the set being back is the one thing that changed, so staging now
  // succeeds and the drop count stays at 1.
  process_pipewire_buffer(buffer.pw, *user_);
  auto staged = take_staged();
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->copied_len, 64u * 32 * 4);
  give_back(staged);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_TRUE(delivered_.empty());
}

// Whatever the source stride, the staged bytes must be tightly packed rows. The expected bytes are
// rebuilt here row by row from the mapped pattern.
TEST_F(BufferCallback, MemoryRoadCopies) {
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
    std::int32_t stride;
    std::uint32_t map_bytes;
  };
  // An NV12 mapping covers height * 3 / 2 rows, so 720 lines take 1080 rows of the stride. Padded
  // BGRx has 7936 - 7680 = 256 spare bytes per row that must not reach the copy.
  const Case cases[] = {
      {"BGRx tight, one copy", 1920, 1080, BGRX, 7680, 7680 * 1080},
      {"BGRx padded rows", 1920, 1080, BGRX, 7936, 7936 * 1080},
      {"BGRA stride 0 means tight", 640, 480, BGRA, 0, 640 * 480 * 4},
      {"NV12 tight", 1280, 720, NV12, 1280, 1280 * 720 * 3 / 2},
      {"NV12 padded", 1282, 720, NV12, 1300, 1300 * 1080},
      {"NV12 odd width", 1281, 720, NV12, 0, 1281 * 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    negotiate(c.width, c.height, c.format);
    SyntheticBuffer buffer({{SPA_DATA_MemFd, 3, c.map_bytes, 0, c.map_bytes, c.stride}});
    const std::uint64_t before = quorvi::monotonic_us();
    process_pipewire_buffer(buffer.pw, *user_);
    auto staged = take_staged();
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->width, c.width);
    EXPECT_EQ(staged->height, c.height);
    EXPECT_EQ(staged->format, c.format);
    EXPECT_GE(staged->timestamp_us, before);
    const auto& src = buffer.memory[0];
    const std::size_t w = c.width;
    std::vector<std::uint8_t> expected;
    if (c.format == NV12) {
      const std::size_t s = c.stride != 0 ? static_cast<std::size_t>(c.stride) : w;
      for (std::size_t y = 0; y < c.height; ++y) expected.insert(expected.end(), &src[y * s], &src[y * s] + w);
      // Chroma starts after height full strides, padding included. For 1282x720 with stride 1300
      // that is byte 936000, and the packed result is 1282 * 1080 = 1384560 bytes.
      const std::size_t uv = s * c.height;
      for (std::size_t y = 0; y < c.height / 2; ++y) {
        expected.insert(expected.end(), &src[uv + y * s], &src[uv + y * s] + w);
      }
    } else {
      const std::size_t s = c.stride != 0 ? static_cast<std::size_t>(c.stride) : 4 * w;
      for (std::size_t y = 0; y < c.height; ++y) expected.insert(expected.end(), &src[y * s], &src[y * s] + 4 * w);
    }
    // The length is compared first because bytes() spans the whole staging buffer, so std::equal
    // alone would not notice a copy that ran too long.
    ASSERT_EQ(staged->copied_len, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), staged->bytes().begin()));
    give_back(staged);
  }
}

// Refused buffers leave no trace: nothing queued, neither counter moved and the staging set
// complete.
TEST_F(BufferCallback, MemoryBuffersGivenBackSilently) {
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
    Block block;
  };
  // The short mappings miss by a single byte, 8191 of 8192 and 3071 of 3072, to pin the bounds
  // check exactly. A stride of 7000 is below the 7680 bytes of a row, and 60 is below the NV12
  // width of 64.
  const Case cases[] = {
      {"before any format", 0, 0, 0, {SPA_DATA_MemFd, 3, 4096, 0, 4096, 0}},
      {"odd height", 64, 33, BGRX, {SPA_DATA_MemFd, 3, 64 * 33 * 4, 0, 1, 0}},
      {"zero chunk size", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 64 * 32 * 4, 0, 0, 0}},
      {"not mapped", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 0, 0, 1, 0}},
      {"stride below the row", 1920, 1080, BGRX, {SPA_DATA_MemFd, 3, 7680 * 1080, 0, 1, 7000}},
      {"negative stride", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 64 * 32 * 4, 0, 1, -256}},
      {"mapping too short", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 64 * 32 * 4 - 1, 0, 1, 0}},
      {"NV12 mapping too short", 64, 32, NV12, {SPA_DATA_MemFd, 3, 64 * 48 - 1, 0, 1, 0}},
      {"NV12 stride below the width", 64, 32, NV12, {SPA_DATA_MemFd, 3, 64 * 48, 0, 1, 60}},
      {"unknown format", 64, 32, 11, {SPA_DATA_MemFd, 3, 64 * 32 * 4, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    negotiate(c.width, c.height, c.format);
    SyntheticBuffer buffer({c.block});
    process_pipewire_buffer(buffer.pw, *user_);
    EXPECT_EQ(take_staged(), nullptr);
    EXPECT_EQ(dropped(), 0u);
    EXPECT_EQ(pool_->unsupported_frames(), 0u);
    EXPECT_EQ(conserved(), STAGING_FRAME_COUNT);
  }
  // With no blocks there is no first block to look at. The format is a valid one, so the missing
  // block is the sole reason to refuse.
  SyntheticBuffer empty({});
  negotiate(64, 32, BGRX);
  process_pipewire_buffer(empty.pw, *user_);
  EXPECT_EQ(take_staged(), nullptr);
}

TEST_F(BufferCallback, FrameLargerThanAPoolBufferCountsUnsupported) {
  // The frame is just over the limit: 642x480 needs 462240 bytes as NV12 and the pool buffers hold
  // 460800. The mapping is full size, so the pool alone causes the refusal, which goes to the
  // pool's counter and not to the drops.
  make(tight_nv12_bytes(640, 480));
  negotiate(642, 480, BGRX);
  SyntheticBuffer buffer({{SPA_DATA_MemFd, 3, 642 * 480 * 4, 0, 1, 0}});
  process_pipewire_buffer(buffer.pw, *user_);
  EXPECT_EQ(pool_->unsupported_frames(), 1u);
  EXPECT_EQ(take_staged(), nullptr);
  EXPECT_EQ(dropped(), 0u);
}

TEST_F(BufferCallback, ThirdFrameWithoutFreeStagingIsDroppedAndCounted) {
  negotiate(64, 32, BGRX);
  SyntheticBuffer buffer({{SPA_DATA_MemFd, 3, 64 * 32 * 4, 0, 1, 0}});
  // Nothing takes frames out in between, so the first two use up the set and the third finds no
  // free buffer.
  for (int i = 0; i < 3; ++i) process_pipewire_buffer(buffer.pw, *user_);
  EXPECT_EQ(dropped(), 1u);
  auto a = take_staged();
  auto b = take_staged();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(take_staged(), nullptr);
  give_back(a);
  give_back(b);
}

TEST_F(BufferCallback, ClosedConversionQueuePutsStagingBackAndCounts) {
  negotiate(64, 32, BGRX);
  // Queueing now fails after the copy has been made, and the callback has to put the buffer back
  // itself. A lost buffer would show in the conserved() count below.
  worker_.convert_rx.close();
  SyntheticBuffer buffer({{SPA_DATA_MemFd, 3, 64 * 32 * 4, 0, 1, 0}});
  process_pipewire_buffer(buffer.pw, *user_);
  process_pipewire_buffer(buffer.pw, *user_);
  EXPECT_EQ(dropped(), 2u);
  EXPECT_EQ(conserved(), STAGING_FRAME_COUNT);
}

// The ratio is 8/3, from 1.5 bytes per pixel in NV12 to 4 in BGRx: 3110400 / 3 * 8 = 8294400. An
// input of 1 gives 8, as a third rounded up to 1 and then multiplied by 8 does.
TEST(StagingSize, FromPoolBufferSize) {
  EXPECT_EQ(staging_size_for(3110400), 8294400u);
  EXPECT_EQ(staging_size_for(100663296), 268435456u);
  EXPECT_EQ(staging_size_for(LINUX_FRAME_BYTES_MAX), 268435456u);
  EXPECT_EQ(staging_size_for(1), 8u);
}

using quorvi_test::pages_of;
using quorvi_test::resident_pages;

// open reserves the set but commits nothing: a capture that negotiates
// DMA-BUF never pays for it. A memory format commits it, zero-filled.
TEST(StagingSet, ReservedAtOpenCommittedForTheMemoryRoad) {
  StagingSet set = make_staging_set(staging_size_for(3110400));
  // Before the commit the buffers are in reserve, so the callback's queue has none to offer. They
  // already report their full size although no page is resident.
  EXPECT_EQ(set.rt.free_queue->take(), nullptr);
  ASSERT_EQ(set.rt.reserve.size(), STAGING_FRAME_COUNT);
  for (const auto& f : set.rt.reserve) {
    EXPECT_EQ(f->bytes().size(), 8294400u);
    EXPECT_EQ(resident_pages(*f), 0u);
  }
  commit_staging(set.rt);
  // Committing moves the buffers from the reserve to the free queue; none may stay behind.
  EXPECT_TRUE(set.rt.reserve.empty());
  std::vector<StagingFramePtr> frames;
  while (auto f = set.rt.free_queue->take()) frames.push_back(std::move(f));
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f->bytes().size(), 8294400u);
    EXPECT_EQ(f->copied_len, 0u);
    EXPECT_TRUE(std::all_of(f->bytes().begin(), f->bytes().end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// Committed, every page of both buffers is resident: the buffer callback's
// first copy into them must not fault page by page. Given back, none is;
// committed again, all are, and what was written before reads zero.
TEST(StagingSet, CommitMakesEveryPageResidentAndReleaseGivesThemBack) {
  StagingSet set = make_staging_set(staging_size_for(tight_nv12_bytes(3840, 2160)));
  // Empties the free queue, so the frames must go through put_back before the set is released.
  const auto take_all = [&] {
    std::vector<StagingFramePtr> frames;
    while (auto f = set.rt.free_queue->take()) frames.push_back(std::move(f));
    EXPECT_EQ(frames.size(), STAGING_FRAME_COUNT);
    return frames;
  };
  const auto put_back = [&](std::vector<StagingFramePtr>& frames) {
    for (auto& f : frames) ASSERT_TRUE(set.rt.free_queue->put(f));
  };
  commit_staging(set.rt);
  auto frames = take_all();
  for (auto& f : frames) {
    // Residency is measured before the fill, because writing to the pages would itself bring them
    // in.
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    // A nonzero pattern, so that zeros after the second commit show the old contents are gone.
    std::fill(f->bytes().begin(), f->bytes().end(), std::uint8_t{0xa5});
  }
  put_back(frames);

  // True is expected because both buffers are back in the free queue at this point.
  EXPECT_TRUE(release_staging(set.rt));
  for (const auto& f : set.rt.reserve) EXPECT_EQ(resident_pages(*f), 0u);
  commit_staging(set.rt);
  frames = take_all();
  for (const auto& f : frames) {
    // Again measured before the contents are read, since reading can also fault pages in.
    EXPECT_EQ(resident_pages(*f), pages_of(*f));
    EXPECT_TRUE(std::all_of(f->bytes().begin(), f->bytes().end(), [](std::uint8_t b) { return b == 0; }));
  }
  put_back(frames);
}

// The buffer callback runs on PipeWire's real-time thread: no way through
// the memory road may call into the heap, a drop or a give-back included.
TEST_F(BufferCallback, MemoryRoadMakesNoHeapCall) {
  // Skips where calls cannot be counted, as a count of 0 would then prove nothing.
  if (const char* why = quorvi_test::allocation_count_unavailable(); *why != '\0') GTEST_SKIP() << why;
  // The count sees what another shared library allocates.
  EXPECT_GE(quorvi_test::counted_calls_of_a_library_allocation(), 1u);
  // frames buffers are processed in a row; staged and dropped are the totals expected from them,
  // so a case cannot pass by taking a different way through the callback.
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
    Block block;
    int frames;  // in a row, from a free set
    std::size_t staged;
    std::uint64_t dropped;
  };
  // The strides exceed the rows, 320 against 256 and 80 against 64, which forces copying row by
  // row. Three frames against two staging buffers give 2 staged and 1 dropped.
  const Case cases[] = {
      {"BGRx copied row by row and queued", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 320 * 32, 0, 1, 320}, 1, 1, 0},
      {"NV12 strided packed and queued", 64, 32, NV12, {SPA_DATA_MemFd, 3, 80 * 48, 0, 1, 80}, 1, 1, 0},
      {"third frame without a free staging buffer dropped", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 64 * 32 * 4, 0, 1, 0},
       3, 2, 1},
      {"mapping too short given back", 64, 32, BGRX, {SPA_DATA_MemFd, 3, 64 * 32 * 4 - 1, 0, 1, 0}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    negotiate(c.width, c.height, c.format);
    SyntheticBuffer buffer({c.block});
    // The first pass lets one-time allocations happen and its count is ignored; the second must
    // make no heap call.
    for (bool warm : {true, false}) {
      // The counter runs on across cases and passes, so the difference is compared.
      const std::uint64_t dropped_before = dropped();
      std::uint64_t calls = 0;
      {
        // Lives around the callback calls alone. The checks and the draining below may allocate
        // and must stay outside this scope.
        const quorvi_test::AllocationCount count;
        for (int i = 0; i < c.frames; ++i) process_pipewire_buffer(buffer.pw, *user_);
        calls = count.calls();
      }
      if (!warm) {
        EXPECT_EQ(calls, 0u);
      }
      // Each case went the way its name says.
      std::size_t staged = 0;
      // Also restores the full set for the next pass, which counts on two free buffers.
      while (auto frame = take_staged()) {
        ++staged;
        give_back(frame);
      }
      EXPECT_EQ(staged, c.staged);
      EXPECT_EQ(dropped() - dropped_before, c.dropped);
      EXPECT_EQ(conserved(), STAGING_FRAME_COUNT);
    }
  }
}

}  // namespace
