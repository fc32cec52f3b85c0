// What the machine offers for capture: the portal's ScreenCast version and
// whether a PipeWire daemon answers. Every probe failure becomes a value.
#pragma once

#include "napi_surface_linux/values.h"

namespace napi_surface_linux {

inline constexpr std::string_view BACKEND_NAME = "linux-pipewire-portal";
inline constexpr std::uint32_t REQUIRED_PORTAL_VERSION = 4;

// Blocks for the portal read and the PipeWire probe; never fails.
BackendInfo get_backend_info();

BackendInfo backend_info_from(std::optional<std::uint32_t> portal_version, bool pipewire_reachable);
Availability availability_from(const BackendInfo& info);

}  // namespace napi_surface_linux
