// One running capture of one PipeWire video node, reached through the
// remote descriptor the desktop portal hands out. open starts the
// conversion thread and the loop thread and returns once the loop thread
// has reported; dropping the stream stops the loop thread and joins both.
//
// open and the drop block: never run them while holding a lock that the
// FrameCallback may take.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/stream_records.h"
#include "quorvi/poison_mutex.h"
#include "quorvi/result.h"

namespace linux_screen_capture {

enum class BridgeError : std::uint8_t { DaemonUnreachable = 0, Spawn = 1, Negotiate = 2 };
std::string_view display(BridgeError error);

inline constexpr auto READY_REPORT_TIMEOUT = std::chrono::seconds(2);

class PipeWireVideoStream {
 public:
  // Takes ownership of `remote_fd` in every case: on success the loop
  // thread's connection owns it; on failure it is closed before returning.
  // Blocks up to 2 s for the ready report (longer only while joining the
  // threads after a failure).
  static quorvi::Result<PipeWireVideoStream, BridgeError> open(int remote_fd, std::uint32_t node_id,
                                                               FrameCallback frame_callback,
                                                               LifecycleCallback lifecycle_callback,
                                                               std::shared_ptr<LinuxFrameBufferPool> pool,
                                                               DroppedFramesCallback dropped_frames_callback);

  PipeWireVideoStream(PipeWireVideoStream&& other) noexcept;
  PipeWireVideoStream& operator=(PipeWireVideoStream&&) = delete;
  PipeWireVideoStream(const PipeWireVideoStream&) = delete;
  PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;
  // Stops the loop thread and joins it, then the conversion thread.
  ~PipeWireVideoStream();

  const std::shared_ptr<LinuxFrameBufferPool>& pool() const { return pool_; }
  // Memory frames given up for want of a staging buffer or queue room.
  std::uint64_t convert_queue_dropped() const { return convert_queue_dropped_->load(std::memory_order_relaxed); }

 private:
  PipeWireVideoStream(CommandSender command_sender, std::shared_ptr<LinuxFrameBufferPool> pool,
                      DropCounter convert_queue_dropped, std::thread pw_thread, std::thread convert_thread);

  std::optional<CommandSender> command_sender_;
  std::shared_ptr<LinuxFrameBufferPool> pool_;
  DropCounter convert_queue_dropped_;
  std::unique_ptr<quorvi::PoisonMutex<std::optional<std::thread>>> pw_thread_;
  std::unique_ptr<quorvi::PoisonMutex<std::optional<std::thread>>> convert_thread_;
};

// Whether a PipeWire daemon accepts a connection right now (the default
// remote of this environment). Blocks only for the connection attempt.
bool daemon_reachable();

}  // namespace linux_screen_capture
