#include "pipewire_stream/buffer_processing.h"

#include <spa/buffer/buffer.h>

#include <cstring>
#include <limits>

#include "nv12_packing.h"
#include "pipewire_stream/video_formats.h"
#include "quorvi/assertion.h"
#include "quorvi/clock.h"

namespace linux_screen_capture {
namespace {

bool is_dmabuf_block(const spa_data& data) { return data.type == SPA_DATA_DmaBuf; }

// The descriptor of a data block: the low 32 bits of its fd.
std::int32_t block_fd(const spa_data& data) { return static_cast<std::int32_t>(static_cast<std::uint64_t>(data.fd)); }

std::uint32_t chunk_offset(const spa_data& data) { return data.chunk != nullptr ? data.chunk->offset : 0; }
std::uint32_t chunk_size(const spa_data& data) { return data.chunk != nullptr ? data.chunk->size : 0; }
std::int32_t chunk_stride(const spa_data& data) { return data.chunk != nullptr ? data.chunk->stride : 0; }

// Multiplies without overflow.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// A DMA-BUF frame of the buffer, when every condition of the road holds.
std::optional<VideoFrameDmaBuf> dmabuf_planes(const spa_buffer& buffer, const NegotiatedFormat& negotiated) {
  if (!dmabuf_road_open(negotiated)) return std::nullopt;
  const auto fourcc = drm_fourcc_for_spa_format(negotiated.format);
  const spa_data& first = buffer.datas[0];
  if (!is_dmabuf_block(first) || block_fd(first) < 0) return std::nullopt;

  VideoFrameDmaBuf planes;
  planes.fourcc = *fourcc;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < buffer.n_datas && i < 4; ++i) {
    const spa_data& block = buffer.datas[i];
    if (!is_dmabuf_block(block)) break;
    if (block_fd(block) < 0) return std::nullopt;
    std::uint32_t stride = 0;
    if (chunk_stride(block) > 0) {
      stride = static_cast<std::uint32_t>(chunk_stride(block));
    } else if (negotiated.format == SPA_VIDEO_FORMAT_ID_NV12) {
      stride = negotiated.width;
    } else if (i == 0) {
      const std::uint64_t row = 4ULL * negotiated.width;
      if (row <= std::numeric_limits<std::uint32_t>::max()) stride = static_cast<std::uint32_t>(row);
    }
    if (stride == 0) return std::nullopt;
    planes.fds[i] = block_fd(block);
    planes.strides[i] = stride;
    planes.offsets[i] = chunk_offset(block);
    ++count;
  }
  planes.plane_count = count;
  return planes;
}

// Copies the picture of the first block into `staging`; its length, or 0
// when a requirement is not met.
std::size_t copy_to_staging(const spa_data& block, const NegotiatedFormat& negotiated, StagingFrame& staging) {
  const std::uint64_t width = negotiated.width;
  const std::uint64_t height = negotiated.height;
  const auto* src = static_cast<const std::uint8_t*>(block.data);
  const std::uint64_t mapped = block.maxsize;
  const auto dst = staging.bytes();
  // A negative stride, widened with its sign, becomes huge and fails below.
  const auto stride_raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(chunk_stride(block)));

  if (negotiated.format == SPA_VIDEO_FORMAT_ID_BGRX || negotiated.format == SPA_VIDEO_FORMAT_ID_BGRA) {
    const std::uint64_t row = 4 * width;
    const std::uint64_t stride = stride_raw != 0 ? stride_raw : row;
    std::uint64_t src_needed = 0;
    std::uint64_t dst_needed = 0;
    if (stride < row || !mul_ok(stride, height, &src_needed) || src_needed > mapped) return 0;
    if (!mul_ok(row, height, &dst_needed) || dst_needed > dst.size()) return 0;
    if (stride == row) {
      std::memcpy(dst.data(), src, dst_needed);
    } else {
      for (std::uint64_t y = 0; y < height; ++y) std::memcpy(dst.data() + y * row, src + y * stride, row);
    }
    QUORVI_ASSERT(dst_needed != 0);
    return static_cast<std::size_t>(dst_needed);
  }
  if (negotiated.format == SPA_VIDEO_FORMAT_ID_NV12) {
    const std::uint64_t stride = stride_raw != 0 ? stride_raw : width;
    std::uint64_t y_bytes = 0;
    std::uint64_t uv_bytes = 0;
    if (!mul_ok(stride, height, &y_bytes) || !mul_ok(stride, height / 2, &uv_bytes)) return 0;
    if (y_bytes + uv_bytes < y_bytes || y_bytes + uv_bytes > mapped) return 0;
    const std::uint64_t nv12 = tight_nv12_bytes(negotiated.width, negotiated.height);
    if (nv12 == 0 || nv12 > dst.size()) return 0;
    if (stride > std::numeric_limits<std::uint32_t>::max()) return 0;
    const Nv12Layout layout{negotiated.width, negotiated.height, static_cast<std::uint32_t>(stride),
                            static_cast<std::uint32_t>(stride)};
    if (!pack_nv12(layout, {src, static_cast<std::size_t>(y_bytes)},
                   {src + y_bytes, static_cast<std::size_t>(uv_bytes)}, dst.first(static_cast<std::size_t>(nv12)))) {
      return 0;
    }
    return static_cast<std::size_t>(nv12);
  }
  return 0;
}

}  // namespace

void HeldStaging::give_back() noexcept {
  if (!frame_) return;
  if (user_data_.staging.free_queue->put(frame_)) return;
  // Only a buffer beyond the set finds no slot. It waits aside for the end
  // of the stream; a second one, two broken invariants deep, is freed here.
  if (!user_data_.refused_staging) user_data_.refused_staging = std::move(frame_);
  if (user_data_.staging.fault->raise()) user_data_.staging_request.signal();
  frame_.reset();
}

std::optional<std::uint32_t> drm_fourcc_for_spa_format(std::uint32_t spa_format) {
  switch (spa_format) {
    case SPA_VIDEO_FORMAT_ID_BGRX:
      return DRM_FOURCC_XR24;
    case SPA_VIDEO_FORMAT_ID_BGRA:
      return DRM_FOURCC_AR24;
    case SPA_VIDEO_FORMAT_ID_NV12:
      return DRM_FOURCC_NV12;
    default:
      return std::nullopt;
  }
}

bool dmabuf_road_open(const NegotiatedFormat& negotiated) {
  return negotiated.width >= 2 && negotiated.height >= 2 && negotiated.width % 2 == 0 &&
         negotiated.height % 2 == 0 && drm_fourcc_for_spa_format(negotiated.format).has_value();
}

// REAL-TIME (PipeWire data thread).
void process_pipewire_buffer(const pw_buffer& buffer, UserData& user_data) {
  const std::size_t bytes_per_buffer = user_data.pool->bytes_per_buffer();  // checks the pool's invariants
  const spa_buffer* spa = buffer.buffer;
  if (spa == nullptr || spa->n_datas == 0 || spa->datas == nullptr) return;

  // Never waits for the format listener: while it is storing a new set,
  // this buffer goes by the last one and the next buffer takes the new one.
  if (const auto fresh = user_data.negotiated.try_load()) user_data.last_read = *fresh;
  const NegotiatedFormat negotiated = user_data.last_read;
  const std::uint64_t t1 = quorvi::monotonic_ns();

  if (auto planes = dmabuf_planes(*spa, negotiated)) {
    VideoFrame frame;
    frame.timestamp_us = t1 / 1000;
    frame.width = negotiated.width;
    frame.height = negotiated.height;
    frame.y_stride = planes->strides[0];
    frame.uv_stride = planes->plane_count >= 2 ? planes->strides[1] : planes->strides[0];
    planes->modifier = negotiated.modifier;
    frame.dmabuf = *planes;
    (*user_data.frame_callback)(std::move(frame));
    return;
  }

  // Memory road, on the first block.
  const spa_data& block = spa->datas[0];
  if (negotiated.height == 0 || negotiated.height % 2 != 0 || negotiated.width == 0) return;
  if (chunk_size(block) == 0) return;
  if (block.data == nullptr) return;
  if (tight_nv12_bytes(negotiated.width, negotiated.height) > bytes_per_buffer) {
    user_data.pool->record_unsupported_frame();
    return;
  }

  const std::uint64_t t2 = quorvi::monotonic_ns();
  // Whatever the free queue holds is committed. While a DMA-BUF format is
  // negotiated the set is out of circulation: a buffer that still comes this
  // way is dropped like one that finds both staging buffers busy, and asks
  // the loop thread to put the set back for the ones after it.
  HeldStaging staging(user_data, user_data.staging.free_queue->take());
  if (!staging) {
    count_convert_queue_drop(*user_data.convert_queue_dropped);
    user_data.staging_request.ask();
    return;
  }
  const std::size_t copied = copy_to_staging(block, negotiated, *staging);
  if (copied == 0) return;  // given back as it goes
  QUORVI_ASSERT(copied <= staging->bytes().size());
  staging->copied_len = copied;
  staging->timestamp_us = t2 / 1000;
  staging->width = negotiated.width;
  staging->height = negotiated.height;
  staging->format = negotiated.format;
  if (user_data.staging.convert_tx.try_send(staging.frame()) != quorvi::SendStatus::Sent) {
    staging.give_back();
    count_convert_queue_drop(*user_data.convert_queue_dropped);
  }
}

// REAL-TIME (PipeWire data thread).
void run_buffer_callback(pw_stream* stream, UserData& user_data) noexcept {
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
  if (buffer == nullptr) return;
  try {
    process_pipewire_buffer(*buffer, user_data);
  } catch (...) {
    // Only a broken invariant throws; PipeWire's C frames must not unwind.
  }
  pw_stream_queue_buffer(stream, buffer);
}

}  // namespace linux_screen_capture
