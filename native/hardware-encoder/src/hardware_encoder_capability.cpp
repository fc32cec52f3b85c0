#include "hardware_encoder_capability.h"

#include <array>

namespace quorvi::nvenc {
namespace {

constexpr std::array<std::string_view, 27> STATUS_NAMES{
    "NV_ENC_SUCCESS",
    "NV_ENC_ERR_NO_ENCODE_DEVICE",
    "NV_ENC_ERR_UNSUPPORTED_DEVICE",
    "NV_ENC_ERR_INVALID_ENCODERDEVICE",
    "NV_ENC_ERR_INVALID_DEVICE",
    "NV_ENC_ERR_DEVICE_NOT_EXIST",
    "NV_ENC_ERR_INVALID_PTR",
    "NV_ENC_ERR_INVALID_EVENT",
    "NV_ENC_ERR_INVALID_PARAM",
    "NV_ENC_ERR_INVALID_CALL",
    "NV_ENC_ERR_OUT_OF_MEMORY",
    "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
    "NV_ENC_ERR_UNSUPPORTED_PARAM",
    "NV_ENC_ERR_LOCK_BUSY",
    "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
    "NV_ENC_ERR_INVALID_VERSION",
    "NV_ENC_ERR_MAP_FAILED",
    "NV_ENC_ERR_NEED_MORE_INPUT",
    "NV_ENC_ERR_ENCODER_BUSY",
    "NV_ENC_ERR_EVENT_NOT_REGISTERD",
    "NV_ENC_ERR_GENERIC",
    "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
    "NV_ENC_ERR_UNIMPLEMENTED",
    "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
    "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
    "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    "NV_ENC_ERR_NEED_MORE_OUTPUT",
};

constexpr const char* CUDA_LIBRARY = "libcuda.so.1";
constexpr const char* ENCODE_LIBRARY = "libnvidia-encode.so.1";

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

bool every_step_passed(const NvencRuntimeProbe& p) {
  return p.cuda_library_loaded && p.encode_library_loaded && p.max_version_entry_found &&
         p.driver_version_supported && p.function_list_loaded && p.cuda_initialized && p.device_acquired &&
         p.context_created && p.session_opened;
}

const char* reason_for(const NvencRuntimeProbe& p) {
  if (p.max_version_entry_found && !p.driver_version_supported) return "outdated_driver";
  if (p.cuda_initialized && p.device_count == 0) return "no_devices";
  if (p.context_created && !p.session_opened && p.devices_checked != 0) return "no_supported_devices";
  if (p.session_opened && !p.h264_supported && !p.hevc_supported) return "no_supported_codecs";
  return "runtime_prerequisite_missing";
}

std::vector<std::string> missing_items(const NvencRuntimeProbe& p) {
  std::vector<std::string> missing;
  if (!p.cuda_library_loaded) missing.emplace_back(CUDA_LIBRARY);
  if (!p.encode_library_loaded) {
    missing.emplace_back(ENCODE_LIBRARY);
  } else {
    if (!p.max_version_entry_found) {
      missing.emplace_back("NvEncodeAPIGetMaxSupportedVersion");
    } else if (!p.driver_version_supported) {
      missing.emplace_back("NVENC driver support for the compiled SDK version");
    }
    if (!p.function_list_loaded) missing.emplace_back("NvEncodeAPICreateInstance");
  }
  if (p.cuda_library_loaded && !p.cuda_initialized) missing.emplace_back("cuInit");
  if (p.cuda_initialized) {
    if (p.device_count == 0) missing.emplace_back("CUDA devices");
    if (!p.device_acquired) missing.emplace_back("CUDA device");
  }
  if (p.device_acquired && !p.context_created) missing.emplace_back("CUDA context");
  if (p.context_created && !p.session_opened) {
    std::string item = "NVENC encode session (checked " + std::to_string(p.devices_checked) + " CUDA device";
    if (p.devices_checked != 1) item += "s";
    if (p.last_open_status) {
      item += "; last status ";
      item += nvenc_status_name(*p.last_open_status);
      item += " (" + std::to_string(*p.last_open_status) + ")";
    }
    item += ")";
    missing.push_back(std::move(item));
    return missing;
  }
  if (p.session_opened) {
    if (!p.guid_query_succeeded) {
      missing.emplace_back("NVENC encode GUID query");
    } else if (!p.h264_supported && !p.hevc_supported) {
      missing.emplace_back("NVENC H264/H265 encode GUID");
    }
  }
  return missing;
}

} // namespace

std::string_view nvenc_status_name(std::int32_t status) {
  const auto index = static_cast<std::uint32_t>(status);
  if (index >= STATUS_NAMES.size()) return "NV_ENC_ERR_UNKNOWN";
  return STATUS_NAMES[index];
}

HardwareEncoderCapability capability_from_probe(const NvencRuntimeProbe& probe) {
  HardwareEncoderCapability report;
  report.compiled = true;
  if (every_step_passed(probe) && (probe.h264_supported || probe.hevc_supported)) {
    if (probe.h264_supported) report.codecs.emplace_back("h264");
    if (probe.hevc_supported) report.codecs.emplace_back("h265");
    report.native_inputs.emplace_back("dmabuf");
    report.detail = std::string(CUDA_LIBRARY) + " and " + ENCODE_LIBRARY + " can open an NVENC encode session for " +
                    join(report.codecs, ", ") + "; native zero-copy inputs: " + join(report.native_inputs, ", ");
    report.backend = "nvenc";
    report.available = true;
    report.runtime = true;
    report.zero_copy = true;
    return report;
  }
  report.reason = reason_for(probe);
  report.detail = "missing " + join(missing_items(probe), ", ");
  report.backend = "none";
  return report;
}

HardwareEncoderCapability hardware_encoder_capability() { return capability_from_probe(probe_runtime()); }

} // namespace quorvi::nvenc
