// The server thread's loop: wait for socket activity no longer than the time
// left to the next frame, serve the socket and the client, and at every
// frame interval hand the current texture to the FrameCallback. Frames are
// paced by the interval, not by the game: the same texture is delivered
// again until a newer one replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <variant>

#include "game_capture/diagnostics.h"
#include "game_capture/socket_server.h"
#include "game_capture/texture_import.h"
#include "napi_surface_linux/capture_callbacks.h"
#include "pipewire_stream/video_frame.h"
#include "quorvi/channel.h"
#include "quorvi/result.h"

namespace linux_screen_capture::game_capture {

inline constexpr const char* GAME_CAPTURE_THREAD_NAME = "quorvi-linux-game-capture-vkcapture";
inline constexpr std::uint64_t MISSED_INTERVALS_CAP = 0xFFFFF;

// Pacing arithmetic, pure.
// 1 / fps (fps clamped to 1..240, 0 counting as 1) rounded to the nearest
// nanosecond.
std::uint64_t frame_interval_ns(std::uint32_t fps);
// 0 when due; otherwise the time left rounded up to milliseconds, held to
// 1..10.
int poll_wait_ms(std::uint64_t now_ns, std::uint64_t deadline_ns);
struct PacingStep {
  std::uint64_t deadline_ns;
  std::uint64_t missed;  // whole intervals skipped, at most MISSED_INTERVALS_CAP
};
// The next deadline after a tick at `now_ns` (not before `deadline_ns`).
PacingStep advance_deadline(std::uint64_t deadline_ns, std::uint64_t now_ns, std::uint64_t interval_ns);
// seconds * 1,000,000 + nanoseconds / 1000, saturating.
std::uint64_t timestamp_us(const timespec& ts);

// The frame of a zero-copy texture; its descriptors are borrowed from it.
VideoFrame build_zero_copy_frame(const MappedTexture& texture, std::uint64_t timestamp_us);

// Counts the frame and records its timestamp (under the diagnostics lock),
// then hands it to `callback` with no lock held.
void deliver_frame(VideoFrame frame, const SharedGameCaptureDiagnostics& diagnostics, const FrameCallback& callback);

// Success, or the reason the socket could not be set up.
using StartupReport = quorvi::Result<std::monostate, GameCaptureError>;

// The server thread's body: sets up the socket, sends exactly one startup
// report, then loops until `running` is cleared, polling fails or something
// escapes the loop; every end after a successful startup clears `running`
// and sends ("closed", "").
void run_server(std::uint32_t fps, GameCaptureImportState import_state, std::shared_ptr<std::atomic<bool>> running,
                SharedGameCaptureDiagnostics diagnostics, quorvi::Sender<StartupReport> startup,
                FrameCallback frame_callback, LifecycleCallback lifecycle_callback);

}  // namespace linux_screen_capture::game_capture
