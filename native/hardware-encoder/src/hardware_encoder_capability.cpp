/*
 * Reduces one record of the runtime walk to the capability report. A complete walk that found a
 * codec yields the codec list and a success sentence; any other record yields a short reason code
 * and a sentence listing what is missing. Reason and detail are derived separately from the same
 * flags, so a new probe step has to be reflected in both. The walk returns at its first failed
 * prerequisite, so an unset flag can also mean that the step was never reached.
 */
#include "hardware_encoder_capability.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quorvi::nvenc {
namespace {

// Indexed by the status value itself, so the order is part of the meaning: status 10 must stay
// NV_ENC_ERR_OUT_OF_MEMORY.
constexpr std::array<const char*, 27> STATUS_NAMES{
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

// Used here only for report text; the probe has its own copies for loading, and the two must
// agree.
constexpr const char* CUDA_LIBRARY = "libcuda.so.1";
constexpr const char* ENCODE_LIBRARY = "libnvidia-encode.so.1";

// Appends the items joined by `separator`.
template <typename Items>
void append_joined(ReportText& text, const Items& items, std::string_view separator) {
  bool first = true;
  for (const char* item : items) {
    if (!first) text.append(separator);
    text.append(item);
    first = false;
  }
}

// The GUID query is not tested here: the codec flags, which the caller also requires, are set only
// while reading that query's results.
bool every_step_passed(const NvencRuntimeProbe& p) {
  return p.cuda_library_loaded && p.encode_library_loaded && p.max_version_entry_found &&
         p.driver_version_supported && p.function_list_loaded && p.cuda_initialized && p.device_acquired &&
         p.context_created && p.session_opened;
}

const char* reason_for(const NvencRuntimeProbe& p) {
  if (p.max_version_entry_found && !p.driver_version_supported) return "outdated_driver";
  if (p.cuda_initialized && p.device_count == 0) return "no_devices";
  if (p.context_created && !p.session_opened && p.devices_checked != 0) return "no_supported_devices";
  // A failed GUID query lands here too, since it leaves both codec flags unset; only the detail
  // text tells the two cases apart.
  if (p.session_opened && !p.h264_supported && !p.hevc_supported) return "no_supported_codecs";
  return "runtime_prerequisite_missing";
}

// "missing " followed by what the walk did not get, in step order.
ReportText missing_detail(const NvencRuntimeProbe& p) {
  ReportText text;
  text.append("missing ");
  bool first = true;
  // Puts a comma before every item but the first, and returns the text so that a caller can extend
  // the item it just began.
  auto item = [&](std::string_view name) -> ReportText& {
    if (!first) text.append(", ");
    first = false;
    return text.append(name);
  };

  if (!p.cuda_library_loaded) item(CUDA_LIBRARY);
  if (!p.encode_library_loaded) {
    item(ENCODE_LIBRARY);
  } else {
    // Entry points are named only when their library loaded; otherwise the library's own name
    // already covers them.
    if (!p.max_version_entry_found) {
      item("NvEncodeAPIGetMaxSupportedVersion");
    } else if (!p.driver_version_supported) {
      item("NVENC driver support for the compiled SDK version");
    }
    if (!p.function_list_loaded) item("NvEncodeAPICreateInstance");
  }
  // From here on an item is listed only if the step before it passed, so one early failure does
  // not drag in all that depend on it.
  if (p.cuda_library_loaded && !p.cuda_initialized) item("cuInit");
  if (p.cuda_initialized) {
    if (p.device_count == 0) item("CUDA devices");
    if (!p.device_acquired) item("CUDA device");
  }
  if (p.device_acquired && !p.context_created) item("CUDA context");
  if (p.context_created && !p.session_opened) {
    // The parenthesis opened here is closed after the optional status. Two devices whose last
    // status was 2 give "NVENC encode session (checked 2 CUDA devices; last status
    // NV_ENC_ERR_UNSUPPORTED_DEVICE (2))".
    item("NVENC encode session (checked ").append_number(p.devices_checked).append(" CUDA device");
    if (p.devices_checked != 1) text.append("s");
    if (p.last_open_status) {
      text.append("; last status ")
          .append(nvenc_status_name(*p.last_open_status))
          .append(" (")
          .append_number(*p.last_open_status)
          .append(")");
    }
    text.append(")");
    return text;
  }
  if (p.session_opened) {
    if (!p.guid_query_succeeded) {
      item("NVENC encode GUID query");
    } else if (!p.h264_supported && !p.hevc_supported) {
      item("NVENC H264/H265 encode GUID");
    }
  }
  return text;
}

} // namespace

ReportText& ReportText::append(std::string_view text) {
  // size_ never exceeds CAPACITY, so the subtraction cannot wrap. With 510 bytes used, a five-byte
  // piece keeps its first two.
  const std::size_t n = std::min(text.size(), CAPACITY - size_);
  std::memcpy(data_.data() + size_, text.data(), n);
  size_ += n;
  return *this;
}

ReportText& ReportText::append_number(std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

const char* nvenc_status_name(std::int32_t status) {
  // Looked up unsigned, so every negative status falls outside the table.
  const auto index = static_cast<std::uint32_t>(status);
  // For example, -1 becomes 4294967295 and fails this bound.
  if (index >= STATUS_NAMES.size()) return "NV_ENC_ERR_UNKNOWN";
  return STATUS_NAMES[index];
}

HardwareEncoderCapability capability_from_probe(const NvencRuntimeProbe& probe) {
  HardwareEncoderCapability report;
  report.compiled = true;
  if (every_step_passed(probe) && (probe.h264_supported || probe.hevc_supported)) {
    if (probe.h264_supported) report.codecs.push("h264");
    if (probe.hevc_supported) report.codecs.push("h265");
    // A fixed part of every success report, not something the probe measured.
    report.native_inputs.push("dmabuf");
    ReportText& detail = report.detail.emplace();
    detail.append(CUDA_LIBRARY).append(" and ").append(ENCODE_LIBRARY).append(" can open an NVENC encode session for ");
    append_joined(detail, report.codecs, ", ");
    detail.append("; native zero-copy inputs: ");
    append_joined(detail, report.native_inputs, ", ");
    report.backend = "nvenc";
    report.available = true;
    report.runtime = true;
    report.zero_copy = true;
    return report;
  }
  // The flags available, runtime and zero_copy keep their false defaults and both lists stay
  // empty.
  report.reason = reason_for(probe);
  report.detail = missing_detail(probe);
  report.backend = "none";
  return report;
}

HardwareEncoderCapability hardware_encoder_capability() { return capability_from_probe(probe_runtime()); }

} // namespace quorvi::nvenc
