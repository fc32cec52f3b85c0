/*
 * Exercises the frame pool: which slot is handed out, how slots come back and how long they live.
 * try_acquire yields an optional PooledFrame whose destruction returns the slot, so the tests
 * steer the pool by resetting optionals and read the result from slot_index() and in_use(). Slots
 * come either from CpuFrameBuilder or, where a test wants to watch their lifetime from outside,
 * through from_slots.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "frame_pool.h"
#include "quorvi/assertion.h"

using screen_frame_bus::CpuFrameBuilder;
using screen_frame_bus::Frame;
using screen_frame_bus::FramePool;

namespace {

FramePool make_pool(std::size_t capacity, std::size_t bytes = 4) {
  auto pool = CpuFrameBuilder::build_pool_with_capacity(capacity, bytes);
  EXPECT_TRUE(pool.has_value());
  return std::move(pool).value();
}

TEST(FramePool, ZeroCapacityIsRefusedWithItsText) {
  const auto pool = CpuFrameBuilder::build_pool_with_capacity(0, 64);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(display(pool.error()), "frame pool capacity must be greater than zero");
  EXPECT_FALSE(FramePool::from_slots({}).has_value());
}

TEST(FramePool, HandsOutTopOfStackAndLastReleasedFirst) {
  FramePool pool = make_pool(3);
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  auto c = pool.try_acquire();
  ASSERT_TRUE(a && b && c);
  // The highest index starts on top of the free stack, so three slots go out as 2, 1, 0.
  EXPECT_EQ(a->slot_index(), 2u);
  EXPECT_EQ(b->slot_index(), 1u);
  EXPECT_EQ(c->slot_index(), 0u);
  EXPECT_FALSE(pool.try_acquire().has_value());
  EXPECT_EQ(pool.in_use(), 3u);

  b.reset();  // slot 1
  c.reset();  // slot 0
  // Slot 0 came back after slot 1 and lies on top of it, so it goes out first.
  auto d = pool.try_acquire();
  auto e = pool.try_acquire();
  EXPECT_EQ(d->slot_index(), 0u);
  EXPECT_EQ(e->slot_index(), 1u);
}

TEST(FramePool, SlotsAreZeroFilledAndSized) {
  FramePool pool = make_pool(8, 1);
  EXPECT_EQ(pool.capacity(), 8u);
  auto slot = pool.try_acquire();
  ASSERT_EQ(slot->frame()->bytes.size(), 1u);
  EXPECT_EQ(slot->frame()->bytes[0], 0);
  // Zero bytes per slot is allowed, unlike zero slots: the frame is simply empty.
  FramePool empty_slots = make_pool(2, 0);
  EXPECT_TRUE(empty_slots.try_acquire()->frame()->bytes.empty());
}

TEST(FramePool, ReleaseAfterPoolHandleIsGone) {
  // A slot still out keeps the pool's record, and so every slot, alive after
  // the last pool handle is gone; giving it back then frees them all.
  auto free_slot = std::make_shared<Frame>(Frame{std::vector<std::uint8_t>(4, 0)});
  auto held_slot = std::make_shared<Frame>(Frame{std::vector<std::uint8_t>(4, 0)});
  // Weak references watch the slots without keeping them alive.
  const std::weak_ptr<Frame> free_alive = free_slot;
  const std::weak_ptr<Frame> held_alive = held_slot;
  std::optional<screen_frame_bus::PooledFrame> held;
  {
    auto pool = FramePool::from_slots({std::move(free_slot), std::move(held_slot)});
    ASSERT_TRUE(pool.has_value());
    held = pool->try_acquire();
  }
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(free_alive.expired()) << "the record went with the last pool handle while a slot was out";
  // The second slot passed in has index 1 and was on top, so it is the one held while free_slot
  // stayed in the pool.
  EXPECT_EQ(held->slot_index(), 1u);
  held->frame()->bytes[0] = 7;
  held.reset();
  EXPECT_TRUE(free_alive.expired());
  EXPECT_TRUE(held_alive.expired());
}

TEST(FramePool, MovedFromFrameReturnsNothing) {
  FramePool pool = make_pool(1);
  auto a = pool.try_acquire();
  screen_frame_bus::PooledFrame moved = std::move(*a);
  // The optional still contains a moved-from frame; destroying it must not give back the slot that
  // now belongs to moved.
  a.reset();
  EXPECT_EQ(pool.in_use(), 1u);
  EXPECT_FALSE(pool.try_acquire().has_value());
}

TEST(FramePool, OversizedSlotIsAProgrammingError) {
  // The limit is inclusive: FRAME_BYTES_MAX itself is accepted, and one byte more throws instead
  // of coming back as an error value.
  EXPECT_THROW((void)CpuFrameBuilder::build_pool_with_capacity(1, screen_frame_bus::FRAME_BYTES_MAX + 1),
               quorvi::AssertionFailure);
  EXPECT_TRUE(CpuFrameBuilder::build_pool_with_capacity(1, screen_frame_bus::FRAME_BYTES_MAX).has_value());
}

TEST(FramePool, ConcurrentAcquireReleaseConservesSlots) {
  FramePool pool = make_pool(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Every thread captures its own copy of the pool handle, and the copies share one set of
    // slots, so in_use() on the original can judge the outcome.
    threads.emplace_back([pool]() mutable {
      for (int i = 0; i < 20000; ++i) {
        auto slot = pool.try_acquire();
        if (slot) {
          EXPECT_LT(slot->slot_index(), 4u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.in_use(), 0u);
  // Keeping the frames in the vector stops their slots from returning, so the loop ends when the
  // pool runs dry. A lost slot would give fewer than 4, a doubled one more.
  std::vector<screen_frame_bus::PooledFrame> all;
  while (auto s = pool.try_acquire()) all.push_back(std::move(*s));
  EXPECT_EQ(all.size(), 4u);
}

}  // namespace
