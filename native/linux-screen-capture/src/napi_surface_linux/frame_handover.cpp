/*
 * Builds the callables a stream runs for its frames and lifecycle events, and offers a frame to a
 * sink. A frame goes to the native handle if there is one, otherwise to the in-process sink, and
 * with neither it is only counted as dropped. CPU frames travel as bytes, DMA-BUF frames as
 * duplicated descriptors with a plain description beside them. The callables hold shared pointers
 * to what they use, so the sinks and counters outlive the stream's last call.
 */
#include "napi_surface_linux/frame_handover.h"

#include <cstring>
#include <vector>

namespace napi_surface_linux {
namespace {

using linux_screen_capture::VideoFrame;
using screen_frame_bus::FrameSinkStatus;

// Duplicates planes 0 to count - 1 in order, or gives nothing (after closing
// what was made) when one duplication fails. The duplicates carry
// close-on-exec so that processes the application spawns never inherit a
// frame's buffers.
std::optional<screen_frame_bus::PlaneFdList> duplicate_planes(const linux_screen_capture::VideoFrameDmaBuf& dmabuf,
                                                             std::size_t count) {
  screen_frame_bus::PlaneFdList fds;
  for (std::size_t i = 0; i < count; ++i) {
    quorvi::UniqueFd fd = quorvi::UniqueFd::duplicate(dmabuf.fds[i]);
    // Returning here destroys the list, which closes the duplicates made for earlier planes.
    if (!fd) return std::nullopt;
    fds.push_back(std::move(fd));
  }
  return fds;
}

// Copies plain values only; the descriptors themselves travel separately. The stride and offset
// slots are copied all four at a time, whatever the plane count is.
DmaBufFrameDescriptor describe(const VideoFrame& frame, const linux_screen_capture::VideoFrameDmaBuf& dmabuf) {
  DmaBufFrameDescriptor d{};
  d.plane_count = static_cast<std::uint8_t>(dmabuf.plane_count);
  d.width = frame.width;
  d.height = frame.height;
  d.fourcc = dmabuf.fourcc;
  d.modifier = dmabuf.modifier;
  for (int i = 0; i < 4; ++i) {
    d.strides[i] = dmabuf.strides[static_cast<std::size_t>(i)];
    d.offsets[i] = dmabuf.offsets[static_cast<std::size_t>(i)];
  }
  // Without a device UUID the field keeps the zeros from the value initialisation above.
  if (dmabuf.device_uuid) std::memcpy(d.device_uuid, dmabuf.device_uuid->data(), sizeof d.device_uuid);
  d.timestamp_us = frame.timestamp_us;
  return d;
}

}  // namespace

FrameSinkStatus enqueue_native_bus_video_frame(const screen_frame_bus::NativeScreenFrameSinkHandleRef& handle,
                                               const VideoFrame& frame) {
  if (!frame.dmabuf) {
    const auto bytes = frame.data.bytes();
    return handle.enqueue_nv12_copy(bytes.data(), bytes.size(), frame.width, frame.height, frame.y_stride,
                                    frame.uv_stride, frame.timestamp_us);
  }
  const auto& dmabuf = *frame.dmabuf;
  // Asked before duplicating, so a sink that takes no DMA-BUF frames costs no descriptors.
  if (!handle.accepts_dmabuf_frames()) return FrameSinkStatus::Rejected;
  // The descriptor has room for four strides and offsets, so 0 or 5 planes are refused; this also
  // keeps the index into the frame's descriptors and the narrowing to eight bits within range.
  if (dmabuf.plane_count < 1 || dmabuf.plane_count > 4) return FrameSinkStatus::Rejected;
  auto fds = duplicate_planes(dmabuf, dmabuf.plane_count);
  if (!fds) return FrameSinkStatus::Rejected;
  return handle.enqueue_dmabuf_take_fds(describe(frame, dmabuf), std::move(*fds));
}

FrameSinkStatus enqueue_bus_video_frame(screen_frame_bus::ScreenFrameSink& sink, VideoFrame frame) {
  if (!frame.dmabuf) {
    // Only the pixel data is moved out; the timestamp, sizes and strides are plain members of the
    // frame and still valid when read after it.
    screen_frame_bus::BusCpuFrame cpu{std::move(frame.data).into_bus_frame_data(), frame.timestamp_us, frame.width,
                                      frame.height, frame.y_stride, frame.uv_stride};
    return sink.enqueue_video_frame(screen_frame_bus::BusVideoFrame(std::move(cpu)));
  }
  const auto& dmabuf = *frame.dmabuf;
  const std::size_t count = std::min<std::size_t>(dmabuf.plane_count, 4);
  auto fds = duplicate_planes(dmabuf, count);
  if (!fds) return FrameSinkStatus::Rejected;
  // The description is read from the frame, which this function owns until it returns. The sink
  // gets the duplicates, and the frame's own descriptors are untouched.
  screen_frame_bus::BusDmaBufFrame bus{std::move(*fds), describe(frame, dmabuf)};
  const FrameSinkStatus status = sink.enqueue_video_frame(screen_frame_bus::BusVideoFrame(std::move(bus)));
  // Host-mapped game frames also carry a pooled NV12 copy; it only goes back
  // to its pool, with the frame.
  return status;
}

FrameCallback make_capture_frame_callback(SizeCell width, SizeCell height, std::shared_ptr<CaptureInner> inner,
                                          SinkHandle native_handle,
                                          std::shared_ptr<screen_frame_bus::ScreenFrameSink> in_process_sink) {
  return linux_screen_capture::make_frame_callback(
      [width = std::move(width), height = std::move(height), inner = std::move(inner),
       native_handle = std::move(native_handle), in_process_sink = std::move(in_process_sink)](VideoFrame frame) {
        // Stored before a sink is chosen, so the size is current even for frames that are dropped
        // or rejected. The two stores are separate: a reader may briefly pair a new width with the
        // old height.
        width->store(frame.width, std::memory_order_release);
        height->store(frame.height, std::memory_order_release);
        if (native_handle) {
          const bool cpu_frame = !frame.dmabuf.has_value();
          inner->count(enqueue_native_bus_video_frame(*native_handle, frame));
          // The exchange returns the old value, so just the first CPU frame sees false and emits
          // the event, even when two threads deliver frames at once. DMA-BUF frames stop at the
          // first condition and leave the flag alone.
          if (cpu_frame && !inner->cpu_refusal_reported.exchange(true, std::memory_order_acq_rel)) {
            emit_lifecycle_tsfn(*inner, linux_screen_capture::LIFECYCLE_KIND_ERROR, CPU_REFUSAL_DETAIL);
          }
          return;  // `frame` is released here; a pooled buffer returns to its pool
        }
        if (in_process_sink) {
          inner->count(enqueue_bus_video_frame(*in_process_sink, std::move(frame)));
          return;
        }
        inner->dropped_without_sink.fetch_add(1, std::memory_order_acq_rel);
      });
}

LifecycleCallback make_capture_lifecycle_callback(std::shared_ptr<std::atomic<bool>> running,
                                                  std::shared_ptr<LifecycleFunction> lifecycle) {
  return linux_screen_capture::make_lifecycle_callback(
      [running = std::move(running), lifecycle = std::move(lifecycle)](std::string_view kind,
                                                                       std::string_view detail) {
        // Both closing kinds clear the running flag, other kinds leave it as it is. It is cleared
        // before the event is queued, so JavaScript reacting to the event already finds the
        // capture marked as not running.
        if (kind == linux_screen_capture::LIFECYCLE_KIND_CLOSED_CLEAN ||
            kind == linux_screen_capture::LIFECYCLE_KIND_CLOSED) {
          running->store(false, std::memory_order_release);
        }
        if (lifecycle) lifecycle->queue(kind, detail);
      });
}

}  // namespace napi_surface_linux
