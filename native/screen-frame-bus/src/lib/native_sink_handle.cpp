#include "lib/native_sink_handle.h"

#include <array>
#include <cstring>

namespace screen_frame_bus {

bool NativeScreenFrameSinkHandleRef::is_valid(const NativeScreenFrameSinkHandle& record) {
  return record.magic == NATIVE_FRAME_SINK_MAGIC && record.version == NATIVE_FRAME_SINK_VERSION &&
         record.context != nullptr;
}

std::optional<NativeScreenFrameSinkHandleRef> NativeScreenFrameSinkHandleRef::retain_ref(
    const NativeScreenFrameSinkHandle* handle) {
  if (handle == nullptr) return std::nullopt;
  // Read the record once, field by field as the sink wrote it; after the
  // copy the sink's own memory is never read again.
  NativeScreenFrameSinkHandle record;
  std::memcpy(&record, handle, sizeof record);
  if (!is_valid(record)) return std::nullopt;
  // A record without retain/release is malformed; adopting it would leave a
  // release owed that can never be paid, so it is refused like the others.
  if (record.retain == nullptr || record.release == nullptr) return std::nullopt;
  record.retain(record.context);
  return NativeScreenFrameSinkHandleRef(record);
}

NativeScreenFrameSinkHandleRef::NativeScreenFrameSinkHandleRef(NativeScreenFrameSinkHandleRef&& other) noexcept
    : record_(other.record_), owns_(std::exchange(other.owns_, false)) {}

NativeScreenFrameSinkHandleRef::~NativeScreenFrameSinkHandleRef() {
  if (owns_ && is_valid(record_)) record_.release(record_.context);
}

FrameSinkStatus NativeScreenFrameSinkHandleRef::enqueue_nv12_copy(const std::uint8_t* data, std::uint64_t len,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t y_stride, std::uint32_t uv_stride,
                                                                  std::uint64_t timestamp_us) const {
  if (record_.enqueue_nv12_copy == nullptr) return FrameSinkStatus::Rejected;
  return map_native_status(
      record_.enqueue_nv12_copy(record_.context, data, len, width, height, y_stride, uv_stride, timestamp_us));
}

FrameSinkStatus NativeScreenFrameSinkHandleRef::enqueue_dmabuf_take_fds(const DmaBufFrameDescriptor& descriptor,
                                                                        PlaneFdList fds) const {
  const std::size_t count = fds.size();
  if (record_.enqueue_dmabuf == nullptr || count < 1 || count > 4 || count != descriptor.plane_count) {
    return FrameSinkStatus::Rejected;  // `fds` closes every descriptor on the way out
  }
  std::array<std::int32_t, 4> array{-1, -1, -1, -1};
  for (std::size_t i = 0; i < count; ++i) array[i] = fds[i].release();
  fds.clear();
  return map_native_status(record_.enqueue_dmabuf(record_.context, &descriptor, array.data(), count));
}

}  // namespace screen_frame_bus
