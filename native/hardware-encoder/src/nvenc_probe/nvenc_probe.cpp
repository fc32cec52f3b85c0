#include "nvenc_probe/nvenc_probe.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstdlib>

#include "nvenc_probe/nvenc_abi.h"

namespace quorvi::nvenc {
namespace {

constexpr const char* CUDA_LIBRARY = "libcuda.so.1";
constexpr const char* ENCODE_LIBRARY = "libnvidia-encode.so.1";

// One dlopen handle, closed when it goes away.
class DynamicLibrary {
public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { close(); }

  // Lazy binding and local symbols: the driver's names must not leak into the
  // host's global scope. The loader's error text is not kept.
  bool open(const char* name) {
    handle_ = ::dlopen(name, RTLD_LAZY);
    return handle_ != nullptr;
  }

  void close() {
    if (handle_ != nullptr) {
      ::dlclose(handle_);
      handle_ = nullptr;
    }
  }

  // A name the loader cannot find comes back null, which the caller treats as
  // that step failing.
  template <typename Fn>
  Fn symbol(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }

private:
  void* handle_ = nullptr;
};

// The encode library may hold on to state of the CUDA library, so it goes
// first; both close on every exit of the walk.
struct DriverLibraries {
  DynamicLibrary cuda;
  DynamicLibrary encode;

  ~DriverLibraries() {
    encode.close();
    cuda.close();
  }
};

// Reads the encode GUIDs of one open session into the record.
void query_codecs(const NvencFunctionList& functions, EncoderHandle encoder, NvencRuntimeProbe& probe) {
  std::uint32_t count = 0;
  if (functions.get_encode_guid_count(encoder, &count) != 0 || count == 0) return;

  // calloc rather than new: no C++ runtime in the add-on, and a failed
  // allocation is just a failed query.
  const std::unique_ptr<NvencGuid, decltype(&std::free)> guids(
      static_cast<NvencGuid*>(std::calloc(count, sizeof(NvencGuid))), &std::free);
  if (!guids) return;

  std::uint32_t written = 0;
  if (functions.get_encode_guids(encoder, guids.get(), count, &written) != 0) return;

  // A driver that reports more entries than the array holds is read only as
  // far as the array goes.
  const std::uint32_t usable = std::min(written, count);
  for (std::uint32_t i = 0; i < usable; ++i) {
    const NvencGuid& guid = guids.get()[i];
    if (same_guid(guid, H264_CODEC_GUID)) probe.h264_supported = true;
    if (same_guid(guid, HEVC_CODEC_GUID)) probe.hevc_supported = true;
  }
  probe.guid_query_succeeded = true;
}

} // namespace

NvencRuntimeProbe probe_runtime() {
  NvencRuntimeProbe probe;
  DriverLibraries libraries;

  if (!libraries.cuda.open(CUDA_LIBRARY)) return probe;
  probe.cuda_library_loaded = true;

  if (!libraries.encode.open(ENCODE_LIBRARY)) return probe;
  probe.encode_library_loaded = true;

  const auto get_max_version =
      libraries.encode.symbol<NvEncodeApiGetMaxSupportedVersionFn>("NvEncodeAPIGetMaxSupportedVersion");
  if (get_max_version == nullptr) return probe;
  probe.max_version_entry_found = true;

  std::uint32_t max_version = 0;
  if (get_max_version(&max_version) != 0 || max_version < NVENC_MIN_SUPPORTED_VERSION) return probe;
  probe.driver_version_supported = true;

  const auto create_instance = libraries.encode.symbol<NvEncodeApiCreateInstanceFn>("NvEncodeAPICreateInstance");
  if (create_instance == nullptr) return probe;
  NvencFunctionList functions;
  std::memset(&functions, 0, sizeof functions);
  functions.version = NVENC_FUNCTION_LIST_VERSION;
  if (create_instance(&functions) != 0) return probe;
  probe.function_list_loaded = true;

  const auto cu_init = libraries.cuda.symbol<CuInitFn>("cuInit");
  if (cu_init == nullptr || cu_init(0) != 0) return probe;
  probe.cuda_initialized = true;

  const auto device_get = libraries.cuda.symbol<CuDeviceGetFn>("cuDeviceGet");
  if (device_get == nullptr) return probe;
  const auto device_get_count = libraries.cuda.symbol<CuDeviceGetCountFn>("cuDeviceGetCount");
  if (device_get_count == nullptr) return probe;
  std::int32_t count = 0;
  if (device_get_count(&count) != 0) return probe;
  probe.device_count = count;
  if (count <= 0) return probe;

  auto context_create = libraries.cuda.symbol<CuCtxCreateFn>("cuCtxCreate_v2");
  if (context_create == nullptr) context_create = libraries.cuda.symbol<CuCtxCreateFn>("cuCtxCreate");
  if (context_create == nullptr) return probe;
  auto context_destroy = libraries.cuda.symbol<CuCtxDestroyFn>("cuCtxDestroy_v2");
  if (context_destroy == nullptr) context_destroy = libraries.cuda.symbol<CuCtxDestroyFn>("cuCtxDestroy");
  if (context_destroy == nullptr) return probe;

  if (functions.open_encode_session_ex == nullptr || functions.destroy_encoder == nullptr) return probe;
  const bool guid_query_possible = functions.get_encode_guid_count != nullptr && functions.get_encode_guids != nullptr;

  for (std::int32_t ordinal = 0; ordinal < count; ++ordinal) {
    CudaDevice device = 0;
    if (device_get(&device, ordinal) != 0) continue;
    probe.device_acquired = true;

    CudaContext context = nullptr;
    if (context_create(&context, 0, device) != 0 || context == nullptr) continue;

    NvencOpenSessionParams params;
    std::memset(&params, 0, sizeof params);
    params.version = NVENC_OPEN_SESSION_PARAMS_VERSION;
    params.device_type = NVENC_DEVICE_TYPE_CUDA;
    params.device = context;
    params.reserved = nullptr;
    params.api_version = NVENC_API_MAJOR;
    EncoderHandle encoder = nullptr;
    const NvencStatus status = functions.open_encode_session_ex(&params, &encoder);

    if (status == 0 && encoder != nullptr) {
      if (guid_query_possible) query_codecs(functions, encoder, probe);
      // The encoder lives on the context, so it goes before it.
      functions.destroy_encoder(encoder);
      probe.sessions_opened += 1;
      probe.session_opened = true;
    }

    probe.devices_checked += 1;
    context_destroy(context);
    probe.context_created = true;
    probe.last_open_status = status;

    if (probe.session_opened && (probe.h264_supported || probe.hevc_supported)) break;
  }
  return probe;
}

} // namespace quorvi::nvenc
