// The PipeWire loop thread "quorvi-linux-screen-capture-pw": connects
// through the remote descriptor, creates and connects the video stream,
// reports ready once, runs the main loop until a stop Command, then tears
// the stream down. Its control listeners (format, state) run on this
// thread; the buffer callback runs on PipeWire's data thread.
#pragma once

#include <cstdint>
#include <memory>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/stream_records.h"
#include "quorvi/unique_fd.h"

namespace linux_screen_capture {

inline constexpr const char* PW_THREAD_NAME = "quorvi-linux-screen-capture-pw";
inline constexpr const char* STREAM_NAME = "quorvi-screen-capture";

// The thread's whole body. Owns everything it is given; the remote
// descriptor is closed by the time it returns, in every case. Its one
// result is the ready report (true or false, sent once). Never throws.
void run_worker(quorvi::UniqueFd remote_fd, std::uint32_t node_id, CommandReceiver commands, ReadySender ready,
                FrameCallback frame_callback, LifecycleCallback lifecycle_callback,
                std::shared_ptr<LinuxFrameBufferPool> pool, StagingRtEndpoints staging,
                DropCounter convert_queue_dropped) noexcept;

}  // namespace linux_screen_capture
