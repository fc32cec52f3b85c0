// How far the NVIDIA stack on this machine gets towards an NVENC encode
// session that offers H.264 or HEVC, step by step.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvi::nvenc {

// Every field starts absent, zero or false; the flags only ever go from false
// to true during one walk.
struct NvencRuntimeProbe {
  std::optional<std::int32_t> device_count;
  std::optional<std::int32_t> last_open_status;
  std::uint32_t devices_checked = 0;
  std::uint32_t sessions_opened = 0;
  bool cuda_library_loaded = false;
  bool encode_library_loaded = false;
  bool max_version_entry_found = false;
  bool driver_version_supported = false;
  bool function_list_loaded = false;
  bool cuda_initialized = false;
  bool device_acquired = false;
  bool context_created = false;
  bool session_opened = false;
  bool guid_query_succeeded = false;
  bool h264_supported = false;
  bool hevc_supported = false;
};

// Opens libcuda.so.1 and libnvidia-encode.so.1, walks the CUDA devices and
// closes everything again before returning: every context and encoder it
// created is destroyed and both libraries are closed. Runs on the calling
// thread, takes no lock, keeps no state and never fails; what went wrong is
// visible only in the record.
NvencRuntimeProbe probe_runtime();

} // namespace quorvi::nvenc
