// The CPU buffers NV12 frames are written into before they go to a sink:
// exactly 8 zero-filled buffers of one size, made once per capture and
// reused for every frame, so a frame never allocates. Which buffer is free is
// kept by a frame bus FramePool of 8 one-byte slots used only as allocator:
// buffer i belongs to whoever holds slot i.
//
// Ownership rule (instead of a lock): buffer i is written only by the holder
// of the PooledFrameBuffer for slot i, and only before the frame is handed
// on; after that it is only read until the last reader lets go. The frame
// bus pool's mutex orders a release before the next acquisition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame_pool.h"
#include "lib/frame_data.h"
#include "quorvi/anonymous_mapping.h"
#include "quorvi/result.h"

namespace linux_screen_capture {

inline constexpr std::size_t LINUX_FRAME_BYTES_MAX = 0x10000000;  // 268,435,456
inline constexpr std::size_t LINUX_FRAME_BUFFER_COUNT = 8;

enum class LinuxFrameBufferPoolErrorKind : std::uint8_t { PoolInit, ZeroBytesPerBuffer, BytesPerBufferTooLarge };

struct LinuxFrameBufferPoolError {
  LinuxFrameBufferPoolErrorKind kind;
  // Meaningful for PoolInit only.
  screen_frame_bus::FramePoolError pool_error = screen_frame_bus::FramePoolError::ZeroCapacity;

  // "capacity pool init failed: {}", "bytes_per_buffer must be positive" or
  // "bytes_per_buffer exceeds LINUX_FRAME_BYTES_MAX".
  std::string display() const;
};
std::string display(const LinuxFrameBufferPoolError& error);

// One buffer: a fixed, zero-filled array, shared by the pool and every
// FrameData made from it. Readable from any thread.
class SlotCell final : public screen_frame_bus::SharedFrameBytes {
 public:
  // Zero-filled; pages are not touched until written. Throws std::bad_alloc.
  explicit SlotCell(std::size_t size);
  SlotCell(const SlotCell&) = delete;
  SlotCell& operator=(const SlotCell&) = delete;

  std::span<const std::uint8_t> bytes() const override { return mapping_.bytes(); }
  // Only for the holder of this buffer's slot (see the ownership rule).
  std::span<std::uint8_t> bytes_mut() { return mapping_.bytes(); }
  std::size_t size() const { return mapping_.size(); }

 private:
  quorvi::AnonymousMapping mapping_;
};

class LinuxFrameBufferPool;

// One buffer taken from the pool, len 0 when taken. Move-only; dropping it
// returns the slot.
class PooledFrameBuffer {
 public:
  PooledFrameBuffer(PooledFrameBuffer&&) noexcept = default;
  PooledFrameBuffer& operator=(PooledFrameBuffer&&) noexcept = default;
  PooledFrameBuffer(const PooledFrameBuffer&) = delete;
  PooledFrameBuffer& operator=(const PooledFrameBuffer&) = delete;
  ~PooledFrameBuffer();

  // The whole buffer (bytes_per_buffer bytes), writable by this holder only.
  std::span<std::uint8_t> buffer_mut();
  // Records how many bytes are valid; above bytes_per_buffer is a
  // programming error.
  void set_len(std::size_t len);
  std::size_t len() const;
  // The first len bytes.
  std::span<const std::uint8_t> as_bytes() const;
  std::size_t slot_index() const;

  // A shared FrameData over the first len bytes of this buffer that keeps
  // the slot checked out until it is dropped. Nothing is copied; this
  // object's reference to the pool is let go.
  screen_frame_bus::FrameData into_shared_frame_data() &&;

 private:
  friend class LinuxFrameBufferPool;
  PooledFrameBuffer(std::shared_ptr<LinuxFrameBufferPool> pool, screen_frame_bus::PooledFrame slot,
                    std::size_t slot_index);
  SlotCell& cell() const;

  std::shared_ptr<LinuxFrameBufferPool> pool_;
  std::optional<screen_frame_bus::PooledFrame> slot_;
  std::size_t slot_index_ = 0;
  std::size_t len_ = 0;
};

// Shared by its creator, its stream and every outstanding buffer. Thread-safe:
// no lock of its own; counters are relaxed atomics.
class LinuxFrameBufferPool : public std::enable_shared_from_this<LinuxFrameBufferPool> {
 public:
  // All memory is allocated here. bytes_per_buffer 1 to LINUX_FRAME_BYTES_MAX.
  static quorvi::Result<std::shared_ptr<LinuxFrameBufferPool>, LinuxFrameBufferPoolError> create(
      std::size_t bytes_per_buffer);

  LinuxFrameBufferPool(const LinuxFrameBufferPool&) = delete;
  LinuxFrameBufferPool& operator=(const LinuxFrameBufferPool&) = delete;

  // A free buffer (the one released last comes first), or nothing when all 8
  // are out, which counts one dropped frame. Allocates nothing.
  std::optional<PooledFrameBuffer> try_acquire();

  std::size_t buffer_count() const;
  std::size_t bytes_per_buffer() const;
  std::uint64_t dropped_frames() const;
  std::uint64_t unsupported_frames() const;
  // For a producer that received a frame larger than bytes_per_buffer.
  void record_unsupported_frame();

 private:
  friend class PooledFrameBuffer;
  LinuxFrameBufferPool(screen_frame_bus::FramePool pool, std::vector<std::shared_ptr<SlotCell>> slot_buffers,
                       std::size_t bytes_per_buffer);

  screen_frame_bus::FramePool pool_;
  std::vector<std::shared_ptr<SlotCell>> slot_buffers_;
  std::size_t bytes_per_buffer_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> unsupported_{0};
};

}  // namespace linux_screen_capture
