#include "pipewire_stream/pipewire_video_stream.h"

#include <system_error>

#include "pipewire_stream/convert_worker.h"
#include "pipewire_stream/loop_thread.h"
#include "pipewire_stream/pipewire_handles.h"
#include "quorvi/assertion.h"
#include "quorvi/unique_fd.h"

namespace linux_screen_capture {
namespace {

void join_quietly(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

void join_slot(quorvi::PoisonMutex<std::optional<std::thread>>& slot) {
  auto guard = slot.lock();
  if (guard.poisoned()) {
    // Left to end on its own; a joinable std::thread must not be destroyed.
    if (*guard && (*guard)->joinable()) (*guard)->detach();
    return;
  }
  join_quietly(*guard);
}

}  // namespace

std::string_view display(BridgeError error) {
  switch (error) {
    case BridgeError::DaemonUnreachable:
      return "DaemonUnreachable";
    case BridgeError::Spawn:
      return "Spawn";
    case BridgeError::Negotiate:
      return "Negotiate";
  }
  return "DaemonUnreachable";
}

PipeWireVideoStream::PipeWireVideoStream(CommandSender command_sender, std::shared_ptr<LinuxFrameBufferPool> pool,
                                         DropCounter convert_queue_dropped, std::thread pw_thread,
                                         std::thread convert_thread)
    : command_sender_(std::move(command_sender)),
      pool_(std::move(pool)),
      convert_queue_dropped_(std::move(convert_queue_dropped)),
      pw_thread_(std::make_unique<quorvi::PoisonMutex<std::optional<std::thread>>>(std::in_place,
                                                                                   std::move(pw_thread))),
      convert_thread_(std::make_unique<quorvi::PoisonMutex<std::optional<std::thread>>>(
          std::in_place, std::move(convert_thread))) {}

PipeWireVideoStream::PipeWireVideoStream(PipeWireVideoStream&& other) noexcept
    : command_sender_(std::exchange(other.command_sender_, std::nullopt)),
      pool_(std::move(other.pool_)),
      convert_queue_dropped_(std::move(other.convert_queue_dropped_)),
      pw_thread_(std::move(other.pw_thread_)),
      convert_thread_(std::move(other.convert_thread_)) {}

PipeWireVideoStream::~PipeWireVideoStream() {
  if (!pw_thread_) return;  // moved from
  // A command that no loop handles any more is simply left queued.
  if (command_sender_) (void)command_sender_->send(Command{});
  // The loop thread first: once its main loop has quit it releases UserData
  // and with it the conversion queue's only sender, so the conversion
  // thread then ends after at most one more frame.
  join_slot(*pw_thread_);
  join_slot(*convert_thread_);
  command_sender_.reset();
}

quorvi::Result<PipeWireVideoStream, BridgeError> PipeWireVideoStream::open(
    int remote_fd, std::uint32_t node_id, FrameCallback frame_callback, LifecycleCallback lifecycle_callback,
    std::shared_ptr<LinuxFrameBufferPool> pool, DroppedFramesCallback dropped_frames_callback) {
  quorvi::UniqueFd fd(remote_fd);
  QUORVI_ASSERT(pool != nullptr && frame_callback != nullptr && lifecycle_callback != nullptr);
  const std::size_t bytes_per_buffer = pool->bytes_per_buffer();

  auto [command_tx, command_rx] = make_command_channel();
  auto [ready_tx, ready_rx] = make_ready_report();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  const std::size_t staging_size = staging_size_for(bytes_per_buffer);
  StagingSet staging = make_staging_set(staging_size);
  StagingRtEndpoints rt = std::move(staging.rt);
  StagingWorkerEndpoints worker = std::move(staging.worker);

  std::thread convert_thread;
  try {
    convert_thread = std::thread(run_convert_worker, pool, frame_callback, lifecycle_callback,
                                 std::move(dropped_frames_callback), dropped, std::move(worker));
  } catch (const std::system_error&) {
    return quorvi::fail(BridgeError::Spawn);  // fd and everything else released on return
  }

  std::thread pw_thread;
  try {
    pw_thread = std::thread(run_worker, std::move(fd), node_id, std::move(command_rx), std::move(ready_tx),
                            frame_callback, std::move(lifecycle_callback), pool, std::move(rt), dropped);
  } catch (const std::system_error&) {
    // The unstarted work went with the failed start: the descriptor and
    // the conversion queue's sender are closed, so the worker ends.
    convert_thread.join();
    return quorvi::fail(BridgeError::Spawn);
  }

  auto report = ready_rx.recv_for(READY_REPORT_TIMEOUT);
  ready_rx.close();
  if (report.status == quorvi::RecvStatus::Received && *report.value) {
    return PipeWireVideoStream(std::move(command_tx), std::move(pool), std::move(dropped), std::move(pw_thread),
                               std::move(convert_thread));
  }
  // Failed, late or silent: a late loop thread finds the command as soon as
  // its main loop runs and quits at once.
  (void)command_tx.send(Command{});
  pw_thread.join();
  convert_thread.join();
  return quorvi::fail(BridgeError::DaemonUnreachable);
}

bool daemon_reachable() {
  ensure_pipewire_initialised();
  PwMainLoopPtr loop(pw_main_loop_new(nullptr));
  if (!loop) return false;
  PwContextPtr context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) return false;
  PwCorePtr core(pw_context_connect(context.get(), nullptr, 0));
  const bool reachable = core != nullptr;
  core.reset();
  context.reset();
  loop.reset();
  return reachable;
}

}  // namespace linux_screen_capture
