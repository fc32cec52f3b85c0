/*
 * Hands out slots from a fixed set by keeping the free indices on a stack. try_acquire pops an
 * index and raises in_use; PooledFrame::give_back pushes it back and lowers the count. Both do so
 * under free_mutex, so free.size() plus in_use equals capacity whenever the mutex is not held. A
 * PooledFrame shares ownership of PoolInner, which therefore outlives the FramePool handles while
 * a slot is out.
 */
#include "frame_pool.h"

#include "quorvi/assertion.h"

namespace screen_frame_bus {

struct PoolInner {
  std::vector<std::shared_ptr<Frame>> slots;
  std::mutex free_mutex;
  std::vector<std::size_t> free;  // stack; capacity reserved up front, never grows
  std::size_t capacity = 0;
  std::atomic<std::uint64_t> in_use{0};
};

std::string_view display(FramePoolError error) {
  switch (error) {
    case FramePoolError::ZeroCapacity:
      return "frame pool capacity must be greater than zero";
  }
  return "frame pool error";
}

quorvi::Result<FramePool, FramePoolError> FramePool::from_slots(std::vector<std::shared_ptr<Frame>> slots) {
  if (slots.empty()) return quorvi::fail(FramePoolError::ZeroCapacity);
  auto inner = std::make_shared<PoolInner>();
  inner->capacity = slots.size();
  inner->free.reserve(slots.size());
  // Indices go in ascending, so the last slot is handed out first: with 3 slots, free is {0, 1, 2}
  // and the first try_acquire gets 2.
  for (std::size_t i = 0; i < slots.size(); ++i) inner->free.push_back(i);
  inner->slots = std::move(slots);
  return FramePool(std::move(inner));
}

std::optional<PooledFrame> FramePool::try_acquire() const {
  PoolInner& pool = *inner_;
  QUORVI_ASSERT(pool.capacity > 0);
  std::size_t index;
  {
    std::lock_guard lock(pool.free_mutex);
    QUORVI_ASSERT(pool.free.size() <= pool.capacity);
    if (pool.free.empty()) return std::nullopt;
    index = pool.free.back();
    pool.free.pop_back();
    QUORVI_ASSERT(index < pool.capacity);
    const std::uint64_t now = pool.in_use.fetch_add(1, std::memory_order_acq_rel) + 1;
    QUORVI_ASSERT(now <= pool.capacity);
  }
  // Needs no lock, since slots is not modified after from_slots. The bytes still hold what the
  // previous user wrote; give_back does not clear them.
  return PooledFrame(pool.slots[index], inner_, index);
}

std::size_t FramePool::capacity() const {
  QUORVI_ASSERT(inner_->capacity > 0 && inner_->capacity == inner_->slots.size());
  return inner_->capacity;
}

// Read without the mutex, so the count may be out of date once the caller uses it.
std::uint64_t FramePool::in_use() const { return inner_->in_use.load(std::memory_order_acquire); }

std::size_t PooledFrame::slot_index() const {
  QUORVI_ASSERT(slot_index_ < pool_->capacity && slot_index_ < pool_->slots.size());
  return slot_index_;
}

void PooledFrame::give_back() {
  if (!pool_) return;  // moved from
  PoolInner& pool = *pool_;
  QUORVI_ASSERT(slot_index_ < pool.capacity);
  {
    std::lock_guard lock(pool.free_mutex);
    QUORVI_ASSERT(pool.free.size() < pool.capacity);
    const std::uint64_t before = pool.in_use.load(std::memory_order_acquire);
    QUORVI_ASSERT(before >= 1 && before <= pool.capacity);
    pool.free.push_back(slot_index_);
    const std::uint64_t now = pool.in_use.fetch_sub(1, std::memory_order_acq_rel) - 1;
    QUORVI_ASSERT(now <= pool.capacity);
  }
  frame_.reset();
  // Dropping the last reference destroys PoolInner and its mutex, so this must come after the lock
  // scope has ended.
  pool_.reset();
}

PooledFrame& PooledFrame::operator=(PooledFrame&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten; otherwise the old index is lost and that slot
    // stays out for good.
    give_back();
    frame_ = std::move(other.frame_);
    pool_ = std::move(other.pool_);
    slot_index_ = other.slot_index_;
  }
  return *this;
}

PooledFrame::~PooledFrame() { give_back(); }

quorvi::Result<FramePool, FramePoolError> CpuFrameBuilder::build_pool_with_capacity(std::size_t capacity,
                                                                                   std::size_t bytes_per_slot) {
  QUORVI_ASSERT(bytes_per_slot <= FRAME_BYTES_MAX);
  if (capacity == 0) return quorvi::fail(FramePoolError::ZeroCapacity);
  std::vector<std::shared_ptr<Frame>> slots;
  slots.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    auto frame = std::make_shared<Frame>();
    // With 0 bytes per slot the vectors stay empty, yet the pool still counts its slots.
    if (bytes_per_slot > 0) frame->bytes.assign(bytes_per_slot, 0);
    slots.push_back(std::move(frame));
  }
  QUORVI_ASSERT_EQ(slots.size(), capacity);
  return FramePool::from_slots(std::move(slots));
}

}  // namespace screen_frame_bus
