// The bytes of one CPU frame on its way to an in-process sink: an owned
// vector, or a read-only view of shared storage (typically a pooled buffer
// that goes back to its pool when the frame is dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame_pool.h"

namespace screen_frame_bus {

inline constexpr std::size_t FRAME_DATA_BYTES_CAP = 0x40000000;  // 1 GiB; equal is allowed

// Read-only frame storage in shared ownership, readable from any thread. The
// range never changes while the storage lives.
class SharedFrameBytes {
 public:
  virtual ~SharedFrameBytes() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

// Moved, never copied.
class FrameData {
 public:
  // Takes the vector; one longer than the cap is a programming error.
  explicit FrameData(std::vector<std::uint8_t> bytes);

  // Takes `source`, `len` and the optional pooled slot, which stays checked
  // out for as long as this FrameData lives. `len` above the cap or above the
  // source's range is a programming error of the caller.
  static FrameData from_shared(std::shared_ptr<const SharedFrameBytes> source, std::size_t len,
                               std::optional<PooledFrame> pooled);

  FrameData(FrameData&&) noexcept = default;
  FrameData& operator=(FrameData&& other) noexcept;
  FrameData(const FrameData&) = delete;
  FrameData& operator=(const FrameData&) = delete;
  // The shared source is let go before the pooled slot returns.
  ~FrameData();

  std::size_t len() const;
  bool is_shared() const { return source_ != nullptr; }
  // The frame's bytes: the whole vector, or the first `len` bytes of the source.
  std::span<const std::uint8_t> bytes() const;

 private:
  FrameData(std::shared_ptr<const SharedFrameBytes> source, std::size_t len, std::optional<PooledFrame> pooled)
      : source_(std::move(source)), len_(len), pooled_(std::move(pooled)) {}
  void release_shared();

  std::vector<std::uint8_t> owned_;
  std::shared_ptr<const SharedFrameBytes> source_;
  std::size_t len_ = 0;
  std::optional<PooledFrame> pooled_;
};

}  // namespace screen_frame_bus
