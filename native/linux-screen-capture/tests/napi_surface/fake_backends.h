// Scriptable stand-ins for the three backends, so that the surface's rules
// (ordering, lock discipline, messages) can be driven without a portal, a
// PipeWire daemon or a game hook. Each test resets them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "napi_surface_linux/backends.h"

namespace fake_backends {

struct SessionLog {
  std::atomic<int> closes{0};
  std::atomic<int> releases{0};  // destroyed, whether closed or not
  std::atomic<int> remotes{0};
};

struct Script {
  // Portal.
  std::optional<napi_surface_linux::PortalFailure> pick_failure;
  std::vector<napi_surface_linux::PickedStream> picked_streams;
  std::optional<napi_surface_linux::PortalFailure> remote_failure;
  std::optional<std::uint32_t> portal_version;
  bool daemon = true;
  // Streams.
  std::optional<std::string> screen_open_failure;
  std::optional<std::string> game_open_failure;
  // Runs in the stream's destructor, the way a stream's own thread would
  // act while it is being joined.
  std::function<void(const napi_surface_linux::LifecycleCallback&)> on_stream_drop;
  // Runs once the stream is open, with its callbacks (frames, events).
  std::function<void(const napi_surface_linux::FrameCallback&, const napi_surface_linux::LifecycleCallback&)>
      on_stream_open;
};

struct Observed {
  std::mutex mutex;
  std::vector<std::size_t> pool_bytes;
  std::vector<std::uint32_t> node_ids;
  std::vector<std::uint32_t> game_fps;
  std::atomic<int> streams_alive{0};
};

Script& script();
Observed& observed();
std::shared_ptr<SessionLog> last_session_log();
void reset();

}  // namespace fake_backends
