// The conversion thread "quorvi-linux-screen-capture-convert": staged
// memory pictures become pooled NV12 frames, delivered to the FrameCallback
// on this thread, and each staging buffer goes back to the free queue.
#pragma once

#include <memory>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/stream_records.h"

namespace linux_screen_capture {

inline constexpr const char* CONVERT_THREAD_NAME = "quorvi-linux-screen-capture-convert";

// The thread's whole body; owns what it is given. Ends when the conversion
// queue is closed and empty, or the free queue is closed when a staging
// buffer is given back. Frames still queued then are discarded with the
// queue. Never throws.
void run_convert_worker(std::shared_ptr<LinuxFrameBufferPool> pool, FrameCallback frame_callback,
                        DroppedFramesCallback dropped_frames_callback, StagingWorkerEndpoints endpoints) noexcept;

// One staged picture into a pool buffer and the FrameCallback; false when
// nothing was delivered. Exposed for tests.
bool convert_staged_frame(const StagingFrame& staged, LinuxFrameBufferPool& pool, const FrameCallback& frame_callback,
                          const DroppedFramesCallback& dropped_frames_callback);

}  // namespace linux_screen_capture
