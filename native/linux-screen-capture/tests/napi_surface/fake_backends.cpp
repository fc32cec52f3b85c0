/*
 * Replaces the portal, the PipeWire stream and the game stream with fakes that obey one
 * process-wide Script and record what they were asked in one Observed. Opening a session hands out
 * a FakeSession tied to a shared log. Opening a stream first records its arguments, then applies a
 * scripted failure, then runs the open hook, and only then builds the stream object. Stream
 * destructors run the drop hook on a joined thread. The script has no lock, so a test must set it
 * before the call that reads it.
 */
#include "fake_backends.h"

#include <thread>

namespace fake_backends {
namespace {

using namespace napi_surface_linux;

// Guards only the pointer below; the counters inside a log are atomic.
std::mutex session_mutex;
std::shared_ptr<SessionLog> session_log;

class FakeSession final : public PortalSession {
 public:
  explicit FakeSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
  ~FakeSession() override { log_->releases.fetch_add(1); }
  quorvi::Result<quorvi::UniqueFd, PortalFailure> open_pipewire_remote() override {
    log_->remotes.fetch_add(1);
    if (script().remote_failure) return quorvi::fail(*script().remote_failure);
    // A duplicate of standard input gives the caller a real descriptor to own and close.
    return quorvi::UniqueFd(::dup(0));
  }
  // Callable only on an rvalue. It merely counts, and the destructor still runs later, so a closed
  // session shows one close and one release.
  void close() && override { log_->closes.fetch_add(1); }

 private:
  std::shared_ptr<SessionLog> log_;
};

// The drop hook runs on a thread of its own that the destructor joins, as a
// stream's threads are joined: a caller that held the state lock while
// dropping would deadlock here.
void run_drop_hook(const LifecycleCallback& lifecycle) {
  if (!script().on_stream_drop) return;
  // Capturing by reference is sound because the join below ends the thread before this function
  // returns.
  std::thread thread([&] { script().on_stream_drop(lifecycle); });
  thread.join();
}

class FakeScreenStream final : public ScreenStream {
 public:
  FakeScreenStream(quorvi::UniqueFd fd, FrameCallback frames, LifecycleCallback lifecycle,
                   std::shared_ptr<LinuxFrameBufferPool> pool)
      : fd_(std::move(fd)), frames_(std::move(frames)), lifecycle_(std::move(lifecycle)), pool_(std::move(pool)) {
    observed().streams_alive.fetch_add(1);
  }
  // The body runs before the members are destroyed, so the hook still gets a live callback. The
  // frame callback, and any sink handle it holds, goes only after the count has dropped.
  ~FakeScreenStream() override {
    run_drop_hook(lifecycle_);
    observed().streams_alive.fetch_sub(1);
  }
  std::uint64_t dropped_frames() const override { return pool_->dropped_frames(); }
  std::uint64_t convert_queue_dropped() const override { return 0; }
  std::uint64_t unsupported_frames() const override { return pool_->unsupported_frames(); }

 private:
  quorvi::UniqueFd fd_;
  FrameCallback frames_;
  LifecycleCallback lifecycle_;
  std::shared_ptr<LinuxFrameBufferPool> pool_;
};

class FakeGameStream final : public GameStream {
 public:
  FakeGameStream(FrameCallback frames, LifecycleCallback lifecycle)
      : frames_(std::move(frames)), lifecycle_(std::move(lifecycle)) {
    observed().streams_alive.fetch_add(1);
  }
  ~FakeGameStream() override {
    run_drop_hook(lifecycle_);
    observed().streams_alive.fetch_sub(1);
  }
  ScreenCaptureDiagnostics diagnostics() const override {
    ScreenCaptureDiagnostics d;
    d.backend = "obs-vkcapture";
    // Sets the optional counter to 0, so it is present, unlike in the portal capture's
    // diagnostics.
    d.frame_counter = 0;
    return d;
  }

 private:
  FrameCallback frames_;
  LifecycleCallback lifecycle_;
};

}  // namespace

Script& script() {
  static Script instance;
  return instance;
}

Observed& observed() {
  static Observed instance;
  return instance;
}

std::shared_ptr<SessionLog> last_session_log() {
  std::lock_guard lock(session_mutex);
  return session_log;
}

// Does not touch streams_alive: it follows objects that may still exist, and their destructors
// would take a zeroed count below zero.
void reset() {
  script() = Script{};
  std::lock_guard lock(observed().mutex);
  observed().pool_bytes.clear();
  observed().node_ids.clear();
  observed().game_fps.clear();
}

}  // namespace fake_backends

namespace napi_surface_linux {

quorvi::Result<PickedSession, PortalFailure> open_session_and_pick() {
  using namespace fake_backends;
  // A scripted failure returns before a new log is stored, so last_session_log() still names the
  // previous session.
  if (script().pick_failure) return quorvi::fail(*script().pick_failure);
  auto log = std::make_shared<SessionLog>();
  {
    std::lock_guard lock(session_mutex);
    session_log = log;
  }
  return PickedSession{std::make_unique<FakeSession>(log), script().picked_streams};
}

std::optional<std::uint32_t> read_portal_version() { return fake_backends::script().portal_version; }

bool daemon_reachable() { return fake_backends::script().daemon; }

quorvi::Result<std::unique_ptr<ScreenStream>, std::string> open_screen_stream(
    quorvi::UniqueFd remote_fd, std::uint32_t node_id, FrameCallback frame_callback, LifecycleCallback lifecycle,
    std::shared_ptr<LinuxFrameBufferPool> pool) {
  using namespace fake_backends;
  {
    // Recorded before the scripted failure, so a failed attempt is visible too. The block ends the
    // lock before the hook runs, which leaves the hook free to use observed() itself.
    std::lock_guard lock(observed().mutex);
    observed().pool_bytes.push_back(pool->bytes_per_buffer());
    observed().node_ids.push_back(node_id);
  }
  if (script().screen_open_failure) return quorvi::fail(*script().screen_open_failure);
  // At this point the caller has no stream yet, and streams_alive does not count it. The callbacks
  // are lent to the hook before they are moved into the stream.
  if (script().on_stream_open) script().on_stream_open(frame_callback, lifecycle);
  return std::unique_ptr<ScreenStream>(
      std::make_unique<FakeScreenStream>(std::move(remote_fd), std::move(frame_callback), std::move(lifecycle), std::move(pool)));
}

quorvi::Result<std::unique_ptr<GameStream>, std::string> open_game_stream(std::uint32_t fps,
                                                                          FrameCallback frame_callback,
                                                                          LifecycleCallback lifecycle) {
  using namespace fake_backends;
  {
    std::lock_guard lock(observed().mutex);
    observed().game_fps.push_back(fps);
  }
  if (script().game_open_failure) return quorvi::fail(*script().game_open_failure);
  // Same order as for the screen stream: the hook sees the callbacks before the stream takes them
  // over.
  if (script().on_stream_open) script().on_stream_open(frame_callback, lifecycle);
  return std::unique_ptr<GameStream>(std::make_unique<FakeGameStream>(std::move(frame_callback), std::move(lifecycle)));
}

}  // namespace napi_surface_linux
