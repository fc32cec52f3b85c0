// Fixed-capacity pool of equally sized, zero-filled byte slots. Producers
// check a slot out without allocating; dropping the PooledFrame gives it back.
// The pool never grows or shrinks after it is built.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvi/result.h"

namespace screen_frame_bus {

inline constexpr std::size_t FRAME_BYTES_MAX = 8'294'400;

// The storage of one slot, shared by the pool and the PooledFrame holding it.
struct Frame {
  std::vector<std::uint8_t> bytes;
};

enum class FramePoolError : std::uint8_t { ZeroCapacity };
std::string_view display(FramePoolError error);

struct PoolInner;

// One checked-out slot. Move-only; the slot returns to its pool on drop,
// even when the FramePool handle is already gone.
class PooledFrame {
 public:
  PooledFrame(PooledFrame&&) noexcept = default;
  PooledFrame& operator=(PooledFrame&& other) noexcept;
  PooledFrame(const PooledFrame&) = delete;
  PooledFrame& operator=(const PooledFrame&) = delete;
  ~PooledFrame();

  std::size_t slot_index() const;
  const std::shared_ptr<Frame>& frame() const { return frame_; }

 private:
  friend class FramePool;
  PooledFrame(std::shared_ptr<Frame> frame, std::shared_ptr<PoolInner> pool, std::size_t index)
      : frame_(std::move(frame)), pool_(std::move(pool)), slot_index_(index) {}
  void give_back();

  std::shared_ptr<Frame> frame_;
  std::shared_ptr<PoolInner> pool_;
  std::size_t slot_index_ = 0;
};

// A handle to the shared pool record; copies share the same slots.
class FramePool {
 public:
  // Builds a pool over existing slots; the capacity is their number.
  static quorvi::Result<FramePool, FramePoolError> from_slots(std::vector<std::shared_ptr<Frame>> slots);

  // A free slot (the one released last comes first), or nothing when every
  // slot is out. Never blocks on anything but the free-list mutex.
  std::optional<PooledFrame> try_acquire() const;

  std::size_t capacity() const;

  // Slots currently checked out.
  std::uint64_t in_use() const;

 private:
  explicit FramePool(std::shared_ptr<PoolInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<PoolInner> inner_;
};

struct CpuFrameBuilder {
  static quorvi::Result<FramePool, FramePoolError> build_pool_with_capacity(std::size_t capacity,
                                                                           std::size_t bytes_per_slot);
};

}  // namespace screen_frame_bus
