/*
 * Starts the server thread, waits for its startup report and stops the thread on destruction. The
 * running flag and the diagnostics record are shared with the thread through shared pointers,
 * while the callbacks and the report's sender move into it. A stream object exists only after a
 * successful report; every other result ends in an error. Both failed startup and destruction
 * clear the flag first and then join.
 */
#include "game_capture/stream.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "game_capture/server_loop.h"
#include "quorvi/channel.h"
#include "quorvi/thread_name.h"

namespace linux_screen_capture::game_capture {

GameCaptureVideoStream::GameCaptureVideoStream(std::shared_ptr<std::atomic<bool>> running,
                                               SharedGameCaptureDiagnostics diagnostics, std::thread thread)
    : running_(std::move(running)), diagnostics_(std::move(diagnostics)), thread_(std::move(thread)) {}

quorvi::Result<std::unique_ptr<GameCaptureVideoStream>, GameCaptureError> GameCaptureVideoStream::open(
    std::uint32_t fps, FrameCallback frame_callback, LifecycleCallback lifecycle_callback) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  const ImportModeChoice choice = choose_import_mode_from_env();
  const GameCaptureImportState import_state = GameCaptureImportState::for_requested(choice.requested);
  SharedGameCaptureDiagnostics diagnostics = make_shared_diagnostics(initial_game_capture_diagnostics(choice));
  auto [sender, receiver] = quorvi::make_channel<StartupReport>(1);

  std::thread thread;
  try {
    // running and diagnostics are copied in because open still needs its own. The lambda is
    // mutable so that its captures can be moved on into run_server.
    thread = std::thread([fps, import_state, running, diagnostics, sender = std::move(sender),
                          frame_callback = std::move(frame_callback),
                          lifecycle_callback = std::move(lifecycle_callback)]() mutable {
      quorvi::set_current_thread_name(GAME_CAPTURE_THREAD_NAME);
      // Nothing may escape a std::thread; an invariant break ends the
      // server, its owners release what it held, and the joiner ignores it.
      try {
        run_server(fps, import_state, std::move(running), std::move(diagnostics), std::move(sender),
                   std::move(frame_callback), std::move(lifecycle_callback));
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // No thread came into being, so there is nothing to stop or join.
    return quorvi::fail(GameCaptureError::Spawn);
  }

  auto report = receiver.recv_for(std::chrono::seconds(2));
  receiver.close();
  if (report.status == quorvi::RecvStatus::Received && report.value->has_value()) {
    return std::unique_ptr<GameCaptureVideoStream>(
        new GameCaptureVideoStream(std::move(running), std::move(diagnostics), std::move(thread)));
  }
  // Reached on a reported failure, a timeout or a channel that ended without a report. The join is
  // required, since destroying a joinable std::thread terminates the process.
  running->store(false, std::memory_order_release);
  thread.join();
  if (report.status == quorvi::RecvStatus::Received) return quorvi::fail(report.value->error());
  // With no report there is no reason to pass on, so the failure counts as Bind.
  return quorvi::fail(GameCaptureError::Bind);
}

GameCaptureVideoStream::~GameCaptureVideoStream() {
  // Must precede the join: the loop runs until this flag is cleared, so joining first could wait
  // forever.
  running_->store(false, std::memory_order_release);
  std::lock_guard lock(thread_mutex_);
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

GameCaptureDiagnostics GameCaptureVideoStream::diagnostics() const {
  auto guard = diagnostics_->lock();
  // The returned copy is complete before the guard is destroyed, so the server thread cannot
  // change the record halfway through.
  return *guard;
}

}  // namespace linux_screen_capture::game_capture
