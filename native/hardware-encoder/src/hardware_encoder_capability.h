// Whether NVENC can open an encode session for H.264 or H.265 here, and if
// not, why: the report behind getHardwareEncoderCapability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvenc_probe/nvenc_probe.h"

namespace quorvi::nvenc {

// Field names follow the JavaScript properties they become.
struct HardwareEncoderCapability {
  std::string backend;
  std::vector<std::string> codecs;
  std::vector<std::string> native_inputs;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  bool available = false;
  bool compiled = true;
  bool runtime = false;
  bool zero_copy = false;
};

// The NVENC status name of a status value; anything outside 0 to 26 (negative
// values included) is "NV_ENC_ERR_UNKNOWN".
std::string_view nvenc_status_name(std::int32_t status);

// The report for one probe record. Pure: the whole decision lives here.
HardwareEncoderCapability capability_from_probe(const NvencRuntimeProbe& probe);

// Runs a fresh probe and reduces it. Never fails; runs on the calling thread.
HardwareEncoderCapability hardware_encoder_capability();

} // namespace quorvi::nvenc
