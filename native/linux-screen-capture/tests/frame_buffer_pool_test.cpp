#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "frame_buffer_pool.h"
#include "quorvi/assertion.h"
#include "support/residency.h"

namespace lsc = linux_screen_capture;

namespace {

std::shared_ptr<lsc::LinuxFrameBufferPool> make_pool(std::size_t bytes) {
  auto pool = lsc::LinuxFrameBufferPool::create(bytes);
  EXPECT_TRUE(pool.has_value());
  return std::move(pool).value();
}

TEST(LinuxFrameBufferPool, SizeLimitsAreReportedErrors) {
  const auto zero = lsc::LinuxFrameBufferPool::create(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, lsc::LinuxFrameBufferPoolErrorKind::ZeroBytesPerBuffer);
  EXPECT_EQ(zero.error().display(), "bytes_per_buffer must be positive");

  const auto large = lsc::LinuxFrameBufferPool::create(lsc::LINUX_FRAME_BYTES_MAX + 1);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(display(large.error()), "bytes_per_buffer exceeds LINUX_FRAME_BYTES_MAX");

  // The largest size is accepted; its untouched pages cost nothing.
  const auto largest = lsc::LinuxFrameBufferPool::create(lsc::LINUX_FRAME_BYTES_MAX);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ((*largest)->bytes_per_buffer(), 268'435'456u);
}

TEST(LinuxFrameBufferPool, PoolInitErrorCarriesTheFrameBusText) {
  const lsc::LinuxFrameBufferPoolError error{lsc::LinuxFrameBufferPoolErrorKind::PoolInit,
                                             screen_frame_bus::FramePoolError::ZeroCapacity};
  EXPECT_EQ(error.display(), "capacity pool init failed: frame pool capacity must be greater than zero");
}

TEST(LinuxFrameBufferPool, EightBuffersThenAMissIsCounted) {
  auto pool = make_pool(64);
  EXPECT_EQ(pool->buffer_count(), 8u);
  std::vector<lsc::PooledFrameBuffer> held;
  for (int i = 0; i < 8; ++i) {
    auto buffer = pool->try_acquire();
    ASSERT_TRUE(buffer.has_value()) << i;
    EXPECT_EQ(buffer->len(), 0u);
    EXPECT_EQ(buffer->slot_index(), 7u - i);  // the frame bus order: top of the stack first
    held.push_back(std::move(*buffer));
  }
  EXPECT_EQ(pool->dropped_frames(), 0u);
  EXPECT_FALSE(pool->try_acquire().has_value());
  EXPECT_EQ(pool->dropped_frames(), 1u);
  EXPECT_FALSE(pool->try_acquire().has_value());
  EXPECT_EQ(pool->dropped_frames(), 2u);

  // Releasing one buffer makes exactly that one the next to go out.
  const std::size_t released = held[3].slot_index();
  held.erase(held.begin() + 3);
  auto again = pool->try_acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->slot_index(), released);
  EXPECT_EQ(pool->dropped_frames(), 2u);
}

// Pools made one after another, as captures make them (on threads of
// their own), each after the last had a frame written into every buffer
// and was let go: none starts with a page written, and each gives every
// page back. A pool the heap served from what it kept of the last one
// would start resident whole (zero-filling writes it) and stay so.
TEST(LinuxFrameBufferPool, EveryPoolStartsUnwrittenAndGivesItsPagesBack) {
  constexpr std::size_t BYTES = 3840 * 2160 * 3 / 2;
  std::thread([&] {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      std::vector<const std::uint8_t*> buffers;
      {
        auto pool = make_pool(BYTES);
        std::vector<lsc::PooledFrameBuffer> held;
        for (std::size_t i = 0; i < lsc::LINUX_FRAME_BUFFER_COUNT; ++i) held.push_back(*pool->try_acquire());
        for (auto& buffer : held) {
          const auto bytes = buffer.buffer_mut();
          buffers.push_back(bytes.data());
          const auto at_start = quorvi_test::residency(bytes.data(), bytes.size());
          ASSERT_GT(at_start.pages, 0u);
          EXPECT_EQ(at_start.resident, 0u) << "of " << at_start.pages << " pages";
          std::memset(bytes.data(), round + 1, bytes.size());
        }
      }
      for (const std::uint8_t* data : buffers) {
        EXPECT_EQ(quorvi_test::residency(data, BYTES).pages, 0u) << "a buffer is still mapped";
      }
    }
  }).join();
}

TEST(LinuxFrameBufferPool, BuffersAreZeroFilledAndDistinct) {
  auto pool = make_pool(4096);
  std::vector<lsc::PooledFrameBuffer> held;
  for (int i = 0; i < 8; ++i) held.push_back(*pool->try_acquire());
  for (auto& buffer : held) {
    const auto bytes = buffer.buffer_mut();
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    bytes[0] = static_cast<std::uint8_t>(buffer.slot_index() + 1);
  }
  for (auto& buffer : held) EXPECT_EQ(buffer.buffer_mut()[0], buffer.slot_index() + 1);
}

TEST(LinuxFrameBufferPool, LenAndBytes) {
  auto pool = make_pool(16);
  auto buffer = *pool->try_acquire();
  auto bytes = buffer.buffer_mut();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_TRUE(buffer.as_bytes().empty());
  buffer.set_len(5);
  ASSERT_EQ(buffer.as_bytes().size(), 5u);
  EXPECT_EQ(buffer.as_bytes()[4], 4);
  buffer.set_len(16);
  EXPECT_EQ(buffer.len(), 16u);
  EXPECT_THROW(buffer.set_len(17), quorvi::AssertionFailure);
}

TEST(LinuxFrameBufferPool, SharedFrameDataKeepsItsBufferOut) {
  auto pool = make_pool(32);
  auto buffer = *pool->try_acquire();
  const std::size_t slot = buffer.slot_index();
  buffer.buffer_mut()[0] = 0xAB;
  buffer.set_len(10);
  const std::uint8_t* storage = buffer.buffer_mut().data();

  std::optional<screen_frame_bus::FrameData> data = std::move(buffer).into_shared_frame_data();
  EXPECT_TRUE(data->is_shared());
  EXPECT_EQ(data->len(), 10u);
  EXPECT_EQ(data->bytes().data(), storage);  // a view, not a copy
  EXPECT_EQ(data->bytes()[0], 0xAB);

  // The other seven go out; the shared one is not among them.
  std::vector<lsc::PooledFrameBuffer> others;
  while (auto b = pool->try_acquire()) {
    EXPECT_NE(b->slot_index(), slot);
    others.push_back(std::move(*b));
  }
  EXPECT_EQ(others.size(), 7u);
  EXPECT_EQ(pool->dropped_frames(), 1u);

  data.reset();
  auto back = pool->try_acquire();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->slot_index(), slot);
}

TEST(LinuxFrameBufferPool, BuffersOutliveTheCreatorsReference) {
  auto pool = make_pool(8);
  auto buffer = *pool->try_acquire();
  std::weak_ptr<lsc::LinuxFrameBufferPool> weak = pool;
  pool.reset();
  EXPECT_FALSE(weak.expired());  // the buffer holds the pool
  buffer.set_len(8);
  screen_frame_bus::FrameData data = std::move(buffer).into_shared_frame_data();
  EXPECT_TRUE(weak.expired());  // the FrameData holds only its buffer and slot
  EXPECT_EQ(data.len(), 8u);
  EXPECT_EQ(data.bytes()[7], 0);
}

TEST(LinuxFrameBufferPool, UnsupportedFramesAreCounted) {
  auto pool = make_pool(8);
  EXPECT_EQ(pool->unsupported_frames(), 0u);
  pool->record_unsupported_frame();
  pool->record_unsupported_frame();
  EXPECT_EQ(pool->unsupported_frames(), 2u);
  EXPECT_EQ(pool->dropped_frames(), 0u);
}

// A producer thread takes, writes and hands buffers to a consumer thread
// that checks and drops them; run under TSan this checks that the slot
// hand-back orders the reader's last access before the next writer's first.
TEST(LinuxFrameBufferPool, ProducerAndConsumerThreads) {
  auto pool = make_pool(256);
  std::mutex m;
  std::condition_variable cv;
  std::vector<screen_frame_bus::FrameData> queue;
  bool done = false;
  std::atomic<int> checked{0};
  std::atomic<bool> corrupt{false};
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty()) return;
      screen_frame_bus::FrameData frame = std::move(queue.back());
      queue.pop_back();
      lock.unlock();
      const auto bytes = frame.bytes();
      for (std::uint8_t b : bytes) {
        if (b != bytes[0]) corrupt = true;
      }
      ++checked;
    }
  });
  int produced = 0;
  for (int i = 0; i < 2000; ++i) {
    auto buffer = pool->try_acquire();
    if (!buffer) continue;
    std::fill_n(buffer->buffer_mut().begin(), 256, static_cast<std::uint8_t>(i));
    buffer->set_len(256);
    {
      std::lock_guard lock(m);
      queue.push_back(std::move(*buffer).into_shared_frame_data());
    }
    ++produced;
    cv.notify_one();
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(checked, produced);
  EXPECT_EQ(static_cast<std::uint64_t>(produced) + pool->dropped_frames(), 2000u);
}

}  // namespace
