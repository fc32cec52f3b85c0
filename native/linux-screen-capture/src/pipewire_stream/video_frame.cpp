/*
 * Gives one view of a frame's bytes whichever alternative the variant holds, and moves them into a
 * frame bus FrameData. Reading leaves the storage in place; into_bus_frame_data empties the
 * object.
 */
#include "pipewire_stream/video_frame.h"

#include "quorvi/assertion.h"

namespace linux_screen_capture {

std::size_t VideoFrameData::len() const {
  if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&value_)) return owned->size();
  if (const auto* pooled = std::get_if<PooledFrameBuffer>(&value_)) return pooled->len();
  return 0;
}

std::span<const std::uint8_t> VideoFrameData::bytes() const {
  if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&value_)) return {owned->data(), owned->size()};
  if (const auto* pooled = std::get_if<PooledFrameBuffer>(&value_)) return pooled->as_bytes();
  return {};
}

screen_frame_bus::FrameData VideoFrameData::into_bus_frame_data() && {
  const std::size_t expected = len();
  QUORVI_ASSERT(expected <= LINUX_FRAME_BYTES_MAX);
  auto taken = std::move(value_);
  // A moved-from variant still holds its old alternative, so without this reset is_owned or
  // is_pooled would stay true. The length was read before the move so the result can be checked
  // against it.
  value_ = std::monostate{};
  screen_frame_bus::FrameData out = [&] {
    if (auto* owned = std::get_if<std::vector<std::uint8_t>>(&taken)) {
      return screen_frame_bus::FrameData(std::move(*owned));
    }
    if (auto* pooled = std::get_if<PooledFrameBuffer>(&taken)) return std::move(*pooled).into_shared_frame_data();
    return screen_frame_bus::FrameData(std::vector<std::uint8_t>{});
  }();
  QUORVI_ASSERT_EQ(out.len(), expected);
  return out;
}

}  // namespace linux_screen_capture
