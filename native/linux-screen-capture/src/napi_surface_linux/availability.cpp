/*
 * Turns two probes, the portal's ScreenCast version and whether a PipeWire daemon answers, into a
 * verdict on whether capture can run. get_backend_info does the blocking probes and hands their
 * plain values to backend_info_from, which decides; availability_from then reshapes that decision
 * without probing again.
 */
#include "napi_surface_linux/availability.h"

#include <string>

#include "napi_surface_linux/backends.h"

namespace napi_surface_linux {

BackendInfo backend_info_from(std::optional<std::uint32_t> portal_version, bool pipewire_reachable) {
  BackendInfo info;
  info.backend = std::string(BACKEND_NAME);
  info.pipewire_reachable = pipewire_reachable;
  info.portal_version = portal_version;
  info.supported = pipewire_reachable && portal_version && *portal_version >= REQUIRED_PORTAL_VERSION;
  // The first failing check names the reason, so an unreachable daemon hides whatever the portal
  // said. With the daemon up and version 3 read, the text ends in "version 3 is below required 4".
  if (!pipewire_reachable) {
    info.reason = "PipeWire daemon unreachable";
  } else if (!portal_version) {
    info.reason = "xdg-desktop-portal ScreenCast unavailable";
  } else if (*portal_version < REQUIRED_PORTAL_VERSION) {
    info.reason = "xdg-desktop-portal ScreenCast version " + std::to_string(*portal_version) + " is below required " +
                  std::to_string(REQUIRED_PORTAL_VERSION);
  }
  return info;
}

BackendInfo get_backend_info() {
  const std::optional<std::uint32_t> version = read_portal_version();
  const bool reachable = daemon_reachable();  // probed whatever the portal said
  return backend_info_from(version, reachable);
}

Availability availability_from(const BackendInfo& info) {
  Availability availability;
  availability.available = info.supported;
  availability.backend = std::string(BACKEND_NAME);
  availability.capabilities = Capabilities{false, info.supported};
  if (info.supported) {
    // backend_info_from sets supported only when a version was read, so the optional holds a value
    // here.
    availability.detail = "portal version " + std::to_string(*info.portal_version);
    availability.portal_version = info.portal_version;
  } else {
    availability.reason = info.pipewire_reachable ? "portal-too-old" : "pipewire-unreachable";
    availability.detail = info.reason;
    availability.portal_version = info.portal_version;
  }
  return availability;
}

}  // namespace napi_surface_linux
