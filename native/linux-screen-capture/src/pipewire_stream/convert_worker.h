// The conversion thread "quorvi-linux-screen-capture-convert": staged
// memory pictures become pooled NV12 frames, delivered to the FrameCallback
// on this thread, and each staging buffer goes back to the free queue.
#pragma once

#include <memory>
#include <string_view>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/stream_records.h"

namespace linux_screen_capture {

inline constexpr const char* CONVERT_THREAD_NAME = "quorvi-linux-screen-capture-convert";

// What the lifecycle error says when a conversion or a delivery failed.
inline constexpr std::string_view CONVERT_FAILED_DETAIL = "frame conversion failed";

// The thread's whole body; owns what it is given. Ends when the conversion
// queue's sender is gone, after the frame in hand (frames still queued are
// discarded with the queue), or when it is closed and empty. A conversion
// or delivery that throws costs its frame alone: the staging buffer goes
// back, the frame counts in `dropped`, the capture hears the lifecycle
// error CONVERT_FAILED_DETAIL once, and the next frame is converted as any
// other. A broken invariant of the staging set is reported through
// `lifecycle_callback` and the thread goes on. Never throws.
void run_convert_worker(std::shared_ptr<LinuxFrameBufferPool> pool, FrameCallback frame_callback,
                        LifecycleCallback lifecycle_callback, DroppedFramesCallback dropped_frames_callback,
                        DropCounter dropped, StagingWorkerEndpoints endpoints) noexcept;

// One staged picture into a pool buffer and the FrameCallback; false when
// nothing was delivered. Exposed for tests.
bool convert_staged_frame(const StagingFrame& staged, LinuxFrameBufferPool& pool, const FrameCallback& frame_callback,
                          const DroppedFramesCallback& dropped_frames_callback);

}  // namespace linux_screen_capture
