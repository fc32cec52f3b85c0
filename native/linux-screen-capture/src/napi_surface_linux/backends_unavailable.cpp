// Stand-in for backends not built into this add-on yet: every open fails the
// way an absent service would.
#include "napi_surface_linux/backends.h"

namespace napi_surface_linux {

quorvi::Result<PickedSession, PortalFailure> open_session_and_pick() {
  return quorvi::fail(PortalFailure{"dbus-error", "DbusError"});
}

std::optional<std::uint32_t> read_portal_version() { return std::nullopt; }

bool daemon_reachable() { return false; }

quorvi::Result<std::unique_ptr<ScreenStream>, std::string> open_screen_stream(quorvi::UniqueFd, std::uint32_t,
                                                                              FrameCallback, LifecycleCallback,
                                                                              std::shared_ptr<LinuxFrameBufferPool>) {
  return quorvi::fail(std::string("DaemonUnreachable"));
}

quorvi::Result<std::unique_ptr<GameStream>, std::string> open_game_stream(std::uint32_t, FrameCallback,
                                                                          LifecycleCallback) {
  return quorvi::fail(std::string("Spawn"));
}

}  // namespace napi_surface_linux
