// The capture surface's view of the three backends: the portal session with
// its picked streams, the PipeWire video stream and the game capture stream.
// Each wrapper owns the backend object; dropping a stream wrapper drops the
// stream, which stops and joins its threads, so a wrapper must never be
// destroyed while a ScreenCapture's state lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_buffer_pool.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "napi_surface_linux/values.h"
#include "quorvi/result.h"
#include "quorvi/unique_fd.h"

namespace napi_surface_linux {

using linux_screen_capture::FrameCallback;
using linux_screen_capture::LifecycleCallback;
using linux_screen_capture::LinuxFrameBufferPool;

// A portal failure as the surface shows it: the status word and the display text.
struct PortalFailure {
  std::string_view status_word;
  std::string display;
};

// One stream the user picked, as the portal described it.
struct PickedStream {
  std::uint32_t node_id = 0;
  std::optional<std::string> mapping_id;
  std::uint32_t source_type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An open ScreenCast session. One owner at a time. close() ends it at the
// portal; destroying it without close() only lets go of its connection.
class PortalSession {
 public:
  virtual ~PortalSession() = default;
  // Blocks for the portal's reply. The caller owns the descriptor.
  virtual quorvi::Result<quorvi::UniqueFd, PortalFailure> open_pipewire_remote() = 0;
  // Sends Close (errors ignored) and releases the connection.
  virtual void close() && = 0;
};

struct PickedSession {
  std::unique_ptr<PortalSession> session;
  std::vector<PickedStream> streams;
};

// The handshake: session, picker, start. Blocks for the user's choice.
quorvi::Result<PickedSession, PortalFailure> open_session_and_pick();

// The portal's ScreenCast version, or nothing when it could not be read.
std::optional<std::uint32_t> read_portal_version();
// Whether a PipeWire daemon accepts a connection right now.
bool daemon_reachable();

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;  // stops and joins the stream's threads
  virtual std::uint64_t dropped_frames() const = 0;
  virtual std::uint64_t convert_queue_dropped() const = 0;
  virtual std::uint64_t unsupported_frames() const = 0;
};

// Takes `remote_fd` in every case. The error is the display text of the
// stream's failure.
quorvi::Result<std::unique_ptr<ScreenStream>, std::string> open_screen_stream(
    quorvi::UniqueFd remote_fd, std::uint32_t node_id, FrameCallback frame_callback,
    LifecycleCallback lifecycle_callback, std::shared_ptr<LinuxFrameBufferPool> pool);

class GameStream {
 public:
  virtual ~GameStream() = default;  // stops and joins the server thread
  // Takes the game diagnostics lock (alone, or inside the caller's state lock).
  virtual ScreenCaptureDiagnostics diagnostics() const = 0;
};

quorvi::Result<std::unique_ptr<GameStream>, std::string> open_game_stream(std::uint32_t fps,
                                                                          FrameCallback frame_callback,
                                                                          LifecycleCallback lifecycle_callback);

}  // namespace napi_surface_linux
