// Runs one probe in a fresh process (the dynamic loader reads LD_LIBRARY_PATH
// only at start-up) and prints the record and the report, one "key=value" per
// line, for nvenc_probe_test to read. Between the stand-ins' events it prints
// how the probe asked the loader for each library and, once the probe has
// returned, "probe_returned": whatever the stand-ins report after that line
// happened only when the process ended.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hardware_encoder_capability.h"

namespace {

void emit(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::string optional_number(const std::optional<std::int32_t>& value) {
  return value ? std::to_string(*value) : "absent";
}

template <typename Items>
std::string join(const Items& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + std::string(item);
  return out;
}

} // namespace

// Stands in front of the loader's dlopen for the probe linked into this
// program. It also looks, from this program's own global scope, for a name
// that each stand-in exports: a library opened RTLD_GLOBAL would show it.
extern "C" void* dlopen(const char* file, int mode) {
  using DlopenFn = void* (*)(const char*, int);
  static const auto next = reinterpret_cast<DlopenFn>(::dlsym(RTLD_NEXT, "dlopen"));
  void* const handle = next(file, mode);
  std::string line = "dlopen " + std::string(file != nullptr ? file : "(null)");
  char flags[32];
  std::snprintf(flags, sizeof flags, " mode=0x%x", static_cast<unsigned>(mode));
  line += flags;
  if (handle == nullptr) {
    line += " failed";
  } else {
    for (const char* name : {"quorvi_fake_cuda_library", "quorvi_fake_nvenc_library"}) {
      if (::dlsym(RTLD_DEFAULT, name) != nullptr) line += std::string(" global=") + name;
    }
  }
  emit(line);
  return handle;
}

int main() {
  using namespace quorvi::nvenc;
  const NvencRuntimeProbe p = probe_runtime();
  emit("probe_returned");
  const HardwareEncoderCapability report = capability_from_probe(p);

  std::vector<std::string> flags;
  const std::pair<const char*, bool> named[] = {
      {"cuda_library_loaded", p.cuda_library_loaded},
      {"encode_library_loaded", p.encode_library_loaded},
      {"max_version_entry_found", p.max_version_entry_found},
      {"driver_version_supported", p.driver_version_supported},
      {"function_list_loaded", p.function_list_loaded},
      {"cuda_initialized", p.cuda_initialized},
      {"device_acquired", p.device_acquired},
      {"context_created", p.context_created},
      {"session_opened", p.session_opened},
      {"guid_query_succeeded", p.guid_query_succeeded},
      {"h264_supported", p.h264_supported},
      {"hevc_supported", p.hevc_supported},
  };
  for (const auto& [name, set] : named) {
    if (set) flags.emplace_back(name);
  }
  emit("record.flags=" + join(flags));
  emit("record.device_count=" + optional_number(p.device_count));
  emit("record.last_open_status=" + optional_number(p.last_open_status));
  emit("record.devices_checked=" + std::to_string(p.devices_checked));
  emit("record.sessions_opened=" + std::to_string(p.sessions_opened));
  emit(std::string("report.available=") + (report.available ? "true" : "false"));
  emit(std::string("report.runtime=") + (report.runtime ? "true" : "false"));
  emit(std::string("report.zero_copy=") + (report.zero_copy ? "true" : "false"));
  emit(std::string("report.compiled=") + (report.compiled ? "true" : "false"));
  emit(std::string("report.backend=") + report.backend);
  emit("report.codecs=" + join(report.codecs));
  emit("report.native_inputs=" + join(report.native_inputs));
  emit(std::string("report.reason=") + report.reason.value_or("absent"));
  emit("report.detail=" + (report.detail ? std::string(report.detail->view()) : std::string("absent")));
  return 0;
}
