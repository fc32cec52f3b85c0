/*
 * Checks the length and bytes FrameData reports for an owned vector and for a view over a shared
 * source, and how such a view holds a pool slot. The slot tests use a pool of one, so a second
 * try_acquire shows at once whether the frame still has the slot. FixedBytes supplies sixteen
 * known bytes as the source.
 */
#include <gtest/gtest.h>

#include <array>

#include "lib/frame_data.h"
#include "quorvi/assertion.h"

using screen_frame_bus::CpuFrameBuilder;
using screen_frame_bus::FrameData;
using screen_frame_bus::SharedFrameBytes;

namespace {

struct FixedBytes : SharedFrameBytes {
  std::array<std::uint8_t, 16> storage{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::span<const std::uint8_t> bytes() const override { return storage; }
};

TEST(FrameData, OwnedVector) {
  EXPECT_EQ(FrameData(std::vector<std::uint8_t>{}).len(), 0u);
  FrameData data(std::vector<std::uint8_t>{9, 8, 7});
  EXPECT_EQ(data.len(), 3u);
  EXPECT_FALSE(data.is_shared());
  EXPECT_EQ(data.bytes()[2], 7);
}

TEST(FrameData, SharedBoundsAreCheckedAgainstTheSource) {
  auto source = std::make_shared<FixedBytes>();
  EXPECT_EQ(FrameData::from_shared(source, 16, std::nullopt).len(), 16u);
  EXPECT_EQ(FrameData::from_shared(source, 0, std::nullopt).len(), 0u);
  // The limit is the source's own size: 16 of its 16 bytes pass above, 17 throws.
  EXPECT_THROW(FrameData::from_shared(source, 17, std::nullopt), quorvi::AssertionFailure);
  EXPECT_THROW(FrameData::from_shared(source, screen_frame_bus::FRAME_DATA_BYTES_CAP + 1, std::nullopt),
               quorvi::AssertionFailure);
  const auto view = FrameData::from_shared(source, 4, std::nullopt);
  ASSERT_EQ(view.bytes().size(), 4u);
  EXPECT_EQ(view.bytes()[3], 4);
}

TEST(FrameData, SharedFrameKeepsItsSlotUntilDropped) {
  auto pool = CpuFrameBuilder::build_pool_with_capacity(1, 1).value();
  auto source = std::make_shared<FixedBytes>();
  std::optional<FrameData> frame = FrameData::from_shared(source, 8, pool.try_acquire());
  EXPECT_FALSE(pool.try_acquire().has_value());
  FrameData moved = std::move(*frame);
  // Destroys the moved-from frame; if that gave the slot back, the next try_acquire would succeed.
  frame.reset();
  EXPECT_FALSE(pool.try_acquire().has_value());  // the move carried the slot along
  { FrameData gone = std::move(moved); }
  EXPECT_TRUE(pool.try_acquire().has_value());
}

TEST(FrameData, SourceIsLetGoBeforeTheSlotReturns) {
  auto pool = CpuFrameBuilder::build_pool_with_capacity(1, 1).value();
  struct Watch : FixedBytes {
    screen_frame_bus::FramePool* pool;
    bool* slot_was_free_at_source_drop;
    // Runs when the last reference to the source goes; in_use() still reads 1 here if the frame
    // drops its source before its slot.
    ~Watch() override { *slot_was_free_at_source_drop = pool->in_use() == 0; }
  };
  // Starts as true so that the final check also fails if the destructor never runs.
  bool slot_was_free = true;
  auto source = std::make_shared<Watch>();
  source->pool = &pool;
  source->slot_was_free_at_source_drop = &slot_was_free;
  {
    // Moving source in leaves the frame as its only owner, so the end of this block destroys the
    // Watch.
    auto frame = FrameData::from_shared(std::move(source), 1, pool.try_acquire());
  }
  EXPECT_FALSE(slot_was_free);
  EXPECT_EQ(pool.in_use(), 0u);
}

}  // namespace
