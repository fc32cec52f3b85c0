// The one record in which every producer hands a frame to the capture
// surface's FrameCallback: DMA-BUF planes that stay in the producer's hands,
// tightly packed NV12 bytes, or both. Passed by value; the callee owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "frame_buffer_pool.h"
#include "lib/frame_data.h"

namespace linux_screen_capture {

inline constexpr std::uint32_t DRM_FOURCC_XR24 = 0x34325258;
inline constexpr std::uint32_t DRM_FOURCC_AR24 = 0x34325241;
inline constexpr std::uint32_t DRM_FOURCC_NV12 = 0x3231564E;

// The bytes of a frame: none (DMA-BUF frames), an owned vector, or the first
// len bytes of a pooled buffer. Move-only; dropping it frees the vector or
// returns the pooled buffer's slot.
class VideoFrameData {
 public:
  VideoFrameData() = default;  // none
  explicit VideoFrameData(std::vector<std::uint8_t> owned) : value_(std::move(owned)) {}
  explicit VideoFrameData(PooledFrameBuffer pooled) : value_(std::move(pooled)) {}

  VideoFrameData(VideoFrameData&&) noexcept = default;
  VideoFrameData& operator=(VideoFrameData&&) noexcept = default;
  VideoFrameData(const VideoFrameData&) = delete;
  VideoFrameData& operator=(const VideoFrameData&) = delete;

  bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_owned() const { return std::holds_alternative<std::vector<std::uint8_t>>(value_); }
  bool is_pooled() const { return std::holds_alternative<PooledFrameBuffer>(value_); }

  // 0, the vector's length or the pooled buffer's len.
  std::size_t len() const;
  // The frame's bytes, valid while this object lives and is not moved from.
  std::span<const std::uint8_t> bytes() const;

  // Consumes the bytes into a frame bus FrameData without copying: none
  // gives an empty one, a vector is taken over, a pooled buffer becomes a
  // shared view that keeps its slot out until the FrameData is dropped.
  screen_frame_bus::FrameData into_bus_frame_data() &&;

 private:
  std::variant<std::monostate, std::vector<std::uint8_t>, PooledFrameBuffer> value_;
};

// The DMA-BUF part of a frame. The descriptors are BORROWED from the
// producer and valid only during the FrameCallback call; dropping the frame
// never closes them. A consumer that keeps them duplicates them.
struct VideoFrameDmaBuf {
  std::array<std::int32_t, 4> fds{-1, -1, -1, -1};  // -1 from plane_count on
  std::uint64_t modifier = 0;
  std::array<std::uint32_t, 4> strides{};
  std::array<std::uint32_t, 4> offsets{};
  std::uint32_t plane_count = 0;  // 1 to 4
  std::uint32_t fourcc = 0;
  std::optional<std::array<std::uint8_t, 16>> device_uuid;
};

// A DMA-BUF frame exactly when `dmabuf` is present, whatever `data` holds;
// otherwise a CPU frame whose `data` is tight NV12 (height rows of y_stride
// bytes of Y, then height / 2 rows of uv_stride bytes of UV).
struct VideoFrame {
  VideoFrameData data;
  std::optional<VideoFrameDmaBuf> dmabuf;
  std::uint64_t timestamp_us = 0;  // monotonic clock
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;

  bool is_dmabuf() const { return dmabuf.has_value(); }
};

}  // namespace linux_screen_capture
