// The PipeWire loop thread "quorvi-linux-screen-capture-pw": connects
// through the remote descriptor, creates and connects the video stream,
// reports ready once, runs the main loop until a stop Command, then tears
// the stream down. Its control listeners (format, state) run on this
// thread; the buffer callback runs on PipeWire's data thread.
#pragma once

#include <pipewire/data-loop.h>
#include <spa/utils/hook.h>

#include <cstdint>
#include <memory>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/stream_records.h"
#include "quorvi/unique_fd.h"

namespace linux_screen_capture {

inline constexpr const char* PW_THREAD_NAME = "quorvi-linux-screen-capture-pw";
inline constexpr const char* STREAM_NAME = "quorvi-screen-capture";

// Runs `func` with `user_data` on `loop`'s thread and waits for it: its
// answer, negative when it could not be run. pw_loop_invoke in the stream;
// tests stand in for it.
using BlockingInvoke = int (*)(pw_loop* loop, spa_invoke_func_t func, void* user_data);

// Unlinks `hook` where no callback on `data_loop`'s thread (absent: none
// runs) can be in it or enter it: on that loop, waiting for it; when that
// cannot be run, here, after stopping and joining the loop's thread. True
// when it ran on the loop. Loop thread only; exposed for tests.
bool remove_hook_beyond_data_thread(spa_hook& hook, pw_data_loop* data_loop, BlockingInvoke invoke);

// The thread's whole body. Owns everything it is given; the remote
// descriptor is closed by the time it returns, in every case. Its one
// result is the ready report (true or false, sent once). Never throws.
void run_worker(quorvi::UniqueFd remote_fd, std::uint32_t node_id, CommandReceiver commands, ReadySender ready,
                FrameCallback frame_callback, LifecycleCallback lifecycle_callback,
                std::shared_ptr<LinuxFrameBufferPool> pool, StagingRtEndpoints staging,
                DropCounter convert_queue_dropped) noexcept;

}  // namespace linux_screen_capture
