/*
 * Hands out a fixed set of reusable memory buffers for frames and counts the frames that found
 * none free. The creation step checks the size, builds a slot allocator and one memory cell per
 * slot, and ties them by index. Taking a buffer pairs a slot with a reference to the pool; the
 * holder writes the bytes, records the valid length and either drops the buffer or turns it into
 * shared frame data. In both cases the slot, not the memory, decides when a buffer can be taken
 * again.
 */
#include "frame_buffer_pool.h"

#include "quorvi/assertion.h"

namespace linux_screen_capture {

namespace {

// The largest value that still fits a signed 64-bit integer, 2^63 - 1.
constexpr std::uint64_t COUNTER_MAX = (std::uint64_t{1} << 63) - 1;

std::uint64_t read_counter(const std::atomic<std::uint64_t>& counter) {
  const std::uint64_t value = counter.load(std::memory_order_relaxed);
  QUORVI_ASSERT(value <= COUNTER_MAX);
  return value;
}

// The add comes first and the check looks at the value before it, so a counter may reach
// COUNTER_MAX but a bump from there trips the assertion. Relaxed order is enough because no other
// data is published through these counters.
void bump_counter(std::atomic<std::uint64_t>& counter) {
  const std::uint64_t before = counter.fetch_add(1, std::memory_order_relaxed);
  QUORVI_ASSERT(before < COUNTER_MAX);
}

}  // namespace

std::string LinuxFrameBufferPoolError::display() const {
  switch (kind) {
    case LinuxFrameBufferPoolErrorKind::PoolInit:
      return "capacity pool init failed: " + std::string(screen_frame_bus::display(pool_error));
    case LinuxFrameBufferPoolErrorKind::ZeroBytesPerBuffer:
      return "bytes_per_buffer must be positive";
    case LinuxFrameBufferPoolErrorKind::BytesPerBufferTooLarge:
      return "bytes_per_buffer exceeds LINUX_FRAME_BYTES_MAX";
  }
  // Reached only if kind holds a value outside the enumeration, since each named case returns.
  return "frame buffer pool error";
}

std::string display(const LinuxFrameBufferPoolError& error) { return error.display(); }

// A mapping of its own rather than the heap: its pages come zeroed from the
// kernel and are only touched when a frame is written, so a 4K pool costs no
// start-up time and no memory for unused buffers (a capture whose frames are
// DMA-BUFs writes none), and they all go back when the pool is gone.
SlotCell::SlotCell(std::size_t size) : mapping_(size) {}

LinuxFrameBufferPool::LinuxFrameBufferPool(screen_frame_bus::FramePool pool,
                                           std::vector<std::shared_ptr<SlotCell>> slot_buffers,
                                           std::size_t bytes_per_buffer)
    : pool_(std::move(pool)), slot_buffers_(std::move(slot_buffers)), bytes_per_buffer_(bytes_per_buffer) {}

quorvi::Result<std::shared_ptr<LinuxFrameBufferPool>, LinuxFrameBufferPoolError> LinuxFrameBufferPool::create(
    std::size_t bytes_per_buffer) {
  // Both size checks run before anything is allocated. The upper limit itself is accepted: at
  // 268,435,456 bytes the 8 buffers map 2 GiB of address space.
  if (bytes_per_buffer == 0) return quorvi::fail(LinuxFrameBufferPoolError{LinuxFrameBufferPoolErrorKind::ZeroBytesPerBuffer});
  if (bytes_per_buffer > LINUX_FRAME_BYTES_MAX) {
    return quorvi::fail(LinuxFrameBufferPoolError{LinuxFrameBufferPoolErrorKind::BytesPerBufferTooLarge});
  }
  auto pool = screen_frame_bus::CpuFrameBuilder::build_pool_with_capacity(LINUX_FRAME_BUFFER_COUNT, 1);
  if (!pool) return quorvi::fail(LinuxFrameBufferPoolError{LinuxFrameBufferPoolErrorKind::PoolInit, pool.error()});
  // Slot i is used to index the cells, so the allocator must have exactly as many slots as there
  // are cells.
  QUORVI_ASSERT_EQ(pool->capacity(), LINUX_FRAME_BUFFER_COUNT);

  std::vector<std::shared_ptr<SlotCell>> cells;
  cells.reserve(LINUX_FRAME_BUFFER_COUNT);
  for (std::size_t i = 0; i < LINUX_FRAME_BUFFER_COUNT; ++i) cells.push_back(std::make_shared<SlotCell>(bytes_per_buffer));
  QUORVI_ASSERT_EQ(cells.size(), LINUX_FRAME_BUFFER_COUNT);

  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<LinuxFrameBufferPool>(
      new LinuxFrameBufferPool(std::move(pool).value(), std::move(cells), bytes_per_buffer));
}

// Needs the pool to be owned by a shared_ptr, which create ensures. The reference moves into the
// returned buffer, so the pool outlives its creator while a buffer is out.
std::optional<PooledFrameBuffer> LinuxFrameBufferPool::try_acquire() {
  std::shared_ptr<LinuxFrameBufferPool> self = shared_from_this();
  std::optional<screen_frame_bus::PooledFrame> slot = pool_.try_acquire();
  if (!slot) {
    bump_counter(dropped_);
    return std::nullopt;
  }
  const std::size_t index = slot->slot_index();
  QUORVI_ASSERT(index < LINUX_FRAME_BUFFER_COUNT);
  return PooledFrameBuffer(std::move(self), std::move(*slot), index);
}

std::size_t LinuxFrameBufferPool::buffer_count() const {
  QUORVI_ASSERT_EQ(slot_buffers_.size(), pool_.capacity());
  QUORVI_ASSERT_EQ(slot_buffers_.size(), LINUX_FRAME_BUFFER_COUNT);
  return slot_buffers_.size();
}

std::size_t LinuxFrameBufferPool::bytes_per_buffer() const {
  QUORVI_ASSERT(bytes_per_buffer_ > 0 && bytes_per_buffer_ <= LINUX_FRAME_BYTES_MAX);
  return bytes_per_buffer_;
}

std::uint64_t LinuxFrameBufferPool::dropped_frames() const { return read_counter(dropped_); }
std::uint64_t LinuxFrameBufferPool::unsupported_frames() const { return read_counter(unsupported_); }
void LinuxFrameBufferPool::record_unsupported_frame() { bump_counter(unsupported_); }

PooledFrameBuffer::PooledFrameBuffer(std::shared_ptr<LinuxFrameBufferPool> pool, screen_frame_bus::PooledFrame slot,
                                     std::size_t slot_index)
    : pool_(std::move(pool)), slot_(std::move(slot)), slot_index_(slot_index) {}

PooledFrameBuffer::~PooledFrameBuffer() {
  // The slot goes back before the pool reference: the pool (and the frame
  // bus record the slot returns into) may die with this object.
  slot_.reset();
  pool_.reset();
}

// Common way to the memory for reading and writing. It trips the assertion once the buffer has
// been moved into shared frame data, because slot_ and pool_ are empty from then on.
SlotCell& PooledFrameBuffer::cell() const {
  QUORVI_ASSERT(pool_ != nullptr && slot_.has_value());
  QUORVI_ASSERT(slot_index_ < LINUX_FRAME_BUFFER_COUNT);
  SlotCell& cell = *pool_->slot_buffers_[slot_index_];
  QUORVI_ASSERT_EQ(cell.size(), pool_->bytes_per_buffer());
  return cell;
}

std::span<std::uint8_t> PooledFrameBuffer::buffer_mut() { return cell().bytes_mut(); }

// Only the number is stored; nothing is cleared, so bytes past len can still belong to an earlier
// frame. A 1920 by 1080 NV12 frame sets 3,110,400.
void PooledFrameBuffer::set_len(std::size_t len) {
  QUORVI_ASSERT(pool_ != nullptr);
  QUORVI_ASSERT(len <= pool_->bytes_per_buffer() && len <= LINUX_FRAME_BYTES_MAX);
  len_ = len;
}

std::size_t PooledFrameBuffer::len() const { return len_; }

// Empty until set_len has been called, even if the buffer was already written.
std::span<const std::uint8_t> PooledFrameBuffer::as_bytes() const {
  return cell().bytes().first(len_);
}

std::size_t PooledFrameBuffer::slot_index() const {
  QUORVI_ASSERT(slot_index_ < LINUX_FRAME_BUFFER_COUNT);
  return slot_index_;
}

screen_frame_bus::FrameData PooledFrameBuffer::into_shared_frame_data() && {
  QUORVI_ASSERT(pool_ != nullptr && slot_.has_value());
  QUORVI_ASSERT(slot_index_ < LINUX_FRAME_BUFFER_COUNT && len_ <= pool_->bytes_per_buffer());
  // The cell must be fetched while pool_ is still set. This shared reference keeps the memory
  // alive after the pool reference below is let go.
  std::shared_ptr<const screen_frame_bus::SharedFrameBytes> source = pool_->slot_buffers_[slot_index_];
  std::optional<screen_frame_bus::PooledFrame> slot = std::move(slot_);
  // A moved-from optional still reports a value, so it is emptied by hand; the destructor then has
  // no slot to return and cell() can detect later use.
  slot_.reset();
  pool_.reset();
  return screen_frame_bus::FrameData::from_shared(std::move(source), len_, std::move(slot));
}

}  // namespace linux_screen_capture
