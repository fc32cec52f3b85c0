#include "pipewire_stream/convert_worker.h"

#include "nv12_packing.h"
#include "pipewire_stream/video_formats.h"
#include "quorvi/assertion.h"
#include "quorvi/thread_name.h"

namespace linux_screen_capture {

bool convert_staged_frame(const StagingFrame& staged, LinuxFrameBufferPool& pool, const FrameCallback& frame_callback,
                          const DroppedFramesCallback& dropped_frames_callback) {
  const std::uint64_t width = staged.width;
  const std::uint64_t height = staged.height;
  if (width == 0 || height == 0 || height % 2 != 0) return false;
  const std::uint64_t y_bytes = width * height;  // both below 2^32: no overflow
  const std::uint64_t total = y_bytes + width * (height / 2);
  if (total < y_bytes) return false;
  if (total > pool.bytes_per_buffer()) {
    pool.record_unsupported_frame();
    return false;
  }
  auto buffer = pool.try_acquire();
  if (!buffer) {
    if (dropped_frames_callback) (*dropped_frames_callback)(pool.dropped_frames());
    return false;
  }
  const auto out = buffer->buffer_mut();
  QUORVI_ASSERT(out.size() >= total);
  const auto dst = out.first(static_cast<std::size_t>(total));
  const auto src = staged.bytes().first(staged.copied_len);
  const Nv12Layout layout{staged.width, staged.height, staged.width, staged.width};
  bool converted = false;
  if (staged.format == SPA_VIDEO_FORMAT_ID_BGRX || staged.format == SPA_VIDEO_FORMAT_ID_BGRA) {
    const std::uint64_t bgra = 4 * y_bytes;
    if (staged.copied_len >= bgra) {
      converted = bgra_to_nv12(layout, src.first(static_cast<std::size_t>(bgra)), staged.width * 4, dst, false);
    }
  } else if (staged.format == SPA_VIDEO_FORMAT_ID_NV12) {
    if (staged.copied_len >= total) {
      converted = pack_nv12(layout, src.first(static_cast<std::size_t>(y_bytes)),
                            src.subspan(static_cast<std::size_t>(y_bytes), static_cast<std::size_t>(total - y_bytes)),
                            dst);
    }
  }
  if (!converted) return false;  // the buffer's slot returns to the pool
  buffer->set_len(static_cast<std::size_t>(total));
  VideoFrame frame;
  frame.data = VideoFrameData(std::move(*buffer));
  frame.timestamp_us = staged.timestamp_us;
  frame.width = staged.width;
  frame.height = staged.height;
  frame.y_stride = staged.width;
  frame.uv_stride = staged.width;
  (*frame_callback)(std::move(frame));
  return true;
}

void run_convert_worker(std::shared_ptr<LinuxFrameBufferPool> pool, FrameCallback frame_callback,
                        LifecycleCallback lifecycle_callback, DroppedFramesCallback dropped_frames_callback,
                        DropCounter dropped, StagingWorkerEndpoints endpoints) noexcept {
  LifecycleErrorOnce failure;
  try {
    quorvi::set_current_thread_name(CONVERT_THREAD_NAME);
    for (;;) {
      StagingFramePtr staged = endpoints.convert_rx.recv_blocking();
      if (!staged) return;  // closed and empty
      bool failed = false;
      try {
        // Delivered before the staging buffer goes back, so while the
        // callback runs the data thread has at most the other one to fill.
        convert_staged_frame(*staged, *pool, frame_callback, dropped_frames_callback);
      } catch (...) {
        // A sink's event queue without room, say: the pool buffer went back
        // with the unwinding, and so does the staging buffer below.
        failed = true;
      }
      staged->copied_len = 0;
      if (!endpoints.free_queue->put(staged)) {
        // Only a buffer beyond the set finds no slot; it goes here.
        (void)endpoints.fault->raise();
        staged.reset();
        endpoints.fault->report(lifecycle_callback);
      }
      if (failed) {
        if (dropped) count_convert_queue_drop(*dropped);
        failure.send(lifecycle_callback, CONVERT_FAILED_DETAIL);
      }
      if (endpoints.convert_rx.sender_gone()) break;
    }
  } catch (...) {
    // Only a broken invariant outside any one frame ends the thread; its
    // owners release what it held, and from now on the data thread counts
    // every memory frame as a conversion-queue drop.
    failure.send(lifecycle_callback, CONVERT_FAILED_DETAIL);
  }
}

}  // namespace linux_screen_capture
