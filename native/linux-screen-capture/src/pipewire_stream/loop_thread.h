// The PipeWire loop thread "quorvi-linux-screen-capture-pw": connects
// through the remote descriptor, creates and connects the video stream,
// reports ready once, runs the main loop until a stop Command, then tears
// the stream down. Its control listeners (format, state) run on this
// thread; the buffer callback runs on PipeWire's data thread.
#pragma once

#include <pipewire/data-loop.h>
#include <spa/utils/hook.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/stream_records.h"
#include "pipewire_stream/video_formats.h"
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

// While the road is DMA-BUF, how often the loop looks for staging buffers
// that were out when it turned; only until the whole set is back.
inline constexpr auto STAGING_RECLAIM_INTERVAL = std::chrono::milliseconds(20);

// Sets `timer` on `loop` to expire after `value`, then every `interval`
// (zero: disarmed); negative when it could not. pw_loop_update_timer in the
// stream; tests stand in for it.
using TimerUpdate = int (*)(pw_loop* loop, spa_source* timer, timespec* value, timespec* interval, bool absolute);
int update_timer_on_loop(pw_loop* loop, spa_source* timer, timespec* value, timespec* interval, bool absolute);

// Keeps the staging set committed while the negotiated format's buffers
// take the memory road, and its pages given back while they take the
// DMA-BUF road. Buffers held by the buffer callback or the conversion
// thread when the road turns to DMA-BUF come back to the free queue later:
// a timer on the loop takes them out of circulation then, and stops once the
// whole set is out; when the timer cannot be armed, the set circulates as
// on the memory road until the next DMA-BUF format. A buffer that needs a
// copy on the DMA-BUF road asks through `request`; the set then circulates
// again, committed, until the next DMA-BUF format. A staging fault, met here
// or told by the data thread through `request`, goes to `lifecycle` (absent:
// nowhere). Everything here runs on `loop`'s thread; `loop`, `staging` and
// `request` are borrowed and outlive the keeper. Exposed for tests.
class StagingKeeper {
 public:
  StagingKeeper(pw_loop* loop, StagingRtEndpoints& staging, StagingRequest& request, LifecycleCallback lifecycle,
                TimerUpdate update_timer = update_timer_on_loop);
  StagingKeeper(const StagingKeeper&) = delete;
  StagingKeeper& operator=(const StagingKeeper&) = delete;
  ~StagingKeeper();

  // False when the loop refused a source; then nothing else may be called.
  bool valid() const { return timer_ != nullptr && event_ != nullptr; }
  // Memory: every buffer committed and on the free queue when this returns.
  // DmaBuf: the free buffers' pages given back now, the others' later.
  void follow(BufferRoad road);
  // Whether buffers are still awaited back to give their pages back.
  bool reclaiming() const { return reclaiming_; }

 private:
  static void on_timer(void* data, std::uint64_t expirations);
  static void on_request(void* data, std::uint64_t count);
  // False when the timer could not be set; then nothing is awaited.
  bool arm(bool armed);

  pw_loop* loop_;
  StagingRtEndpoints& staging_;
  StagingRequest& request_;
  LifecycleCallback lifecycle_;
  TimerUpdate update_timer_;
  spa_source* timer_;
  spa_source* event_;
  BufferRoad road_ = BufferRoad::Memory;
  bool reclaiming_ = false;
};

// The thread's whole body. Owns everything it is given; the remote
// descriptor is closed by the time it returns, in every case. Its one
// result is the ready report (true or false, sent once). Never throws.
void run_worker(quorvi::UniqueFd remote_fd, std::uint32_t node_id, CommandReceiver commands, ReadySender ready,
                FrameCallback frame_callback, LifecycleCallback lifecycle_callback,
                std::shared_ptr<LinuxFrameBufferPool> pool, StagingRtEndpoints staging,
                DropCounter convert_queue_dropped) noexcept;

}  // namespace linux_screen_capture
