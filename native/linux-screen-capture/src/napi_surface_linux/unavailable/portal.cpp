// Stand-in for an add-on built without the portal backend: no portal answers.
#include "napi_surface_linux/backends.h"

namespace napi_surface_linux {

quorvi::Result<PickedSession, PortalFailure> open_session_and_pick() {
  return quorvi::fail(PortalFailure{"dbus-error", "DbusError"});
}

std::optional<std::uint32_t> read_portal_version() { return std::nullopt; }

}  // namespace napi_surface_linux
