// One running game capture: the server thread and what it shares with the
// capture surface (the running flag and the diagnostics record).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "game_capture/diagnostics.h"
#include "game_capture/socket_server.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "quorvi/result.h"

namespace linux_screen_capture::game_capture {

class GameCaptureVideoStream {
 public:
  // Chooses the import mode from the environment, starts the server thread
  // and returns once its socket listens (at most about 2 seconds). Takes
  // both callables; the server thread calls them.
  static quorvi::Result<std::unique_ptr<GameCaptureVideoStream>, GameCaptureError> open(
      std::uint32_t fps, FrameCallback frame_callback, LifecycleCallback lifecycle_callback);

  GameCaptureVideoStream(const GameCaptureVideoStream&) = delete;
  GameCaptureVideoStream& operator=(const GameCaptureVideoStream&) = delete;
  // Stops and joins the server thread, which sends ("closed", "") first.
  // The caller must hold no lock that the callables may need.
  ~GameCaptureVideoStream();

  // A deep copy, taken under the diagnostics mutex (poisoning ignored).
  GameCaptureDiagnostics diagnostics() const;

 private:
  GameCaptureVideoStream(std::shared_ptr<std::atomic<bool>> running, SharedGameCaptureDiagnostics diagnostics,
                         std::thread thread);

  std::shared_ptr<std::atomic<bool>> running_;
  SharedGameCaptureDiagnostics diagnostics_;
  std::mutex thread_mutex_;  // used only by the destructor
  std::optional<std::thread> thread_;
};

}  // namespace linux_screen_capture::game_capture
