// The records that cross between the add-on and JavaScript, and their
// conversions. Output records become plain objects whose required properties
// are defined in one call, in field order, followed by each optional property
// that has a value; input records are read property by property, in field
// order, and the first failure ends the read.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "napi_surface_linux/napi_util.h"

namespace napi_surface_linux {

struct BackendInfo {
  std::string backend;
  bool supported = false;
  std::string reason;
  bool pipewire_reachable = false;
  std::optional<std::uint32_t> portal_version;
};

struct Capabilities {
  bool process = false;
  bool system = false;
};

struct Availability {
  bool available = false;
  std::string backend;
  Capabilities capabilities;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> portal_version;
};

struct FrameSinkDiagnostics {
  double accepted = 0;
  double coalesced = 0;
  double rejected = 0;
  double media_frames_dropped_without_sink = 0;
};

struct LinuxScreenCaptureSource {
  std::string kind;
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::uint32_t> target_pid;
};

struct ScreenCaptureStartResult {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::string pixel_format;
};

struct ScreenCaptureDiagnostics {
  std::optional<std::string> backend;
  std::optional<std::string> active_strategy;
  std::optional<std::string> requested_injection_method;
  std::optional<std::string> injection_method;
  std::optional<std::string> last_fallback_reason;
  std::optional<std::string> frame_transport;
  std::optional<bool> host_mapped_cpu_fallback;
  std::optional<bool> source_dmabuf_metadata_available;
  std::optional<std::string> requested_import_mode;
  std::optional<std::string> import_mode;
  std::optional<bool> map_host;
  std::optional<bool> no_modifiers;
  std::optional<bool> linear;
  std::optional<bool> zero_copy;
  std::optional<bool> gpu_import_available;
  std::optional<bool> device_uuid_advertised;
  std::optional<std::vector<std::string>> supported_import_modes;
  std::optional<bool> client_connected;
  std::optional<std::string> connected_client;
  std::optional<std::int32_t> connected_pid;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> texture_format;
  std::optional<std::string> texture_modifier;
  std::optional<double> frame_counter;
  std::optional<double> dropped_frame_counter;
  std::optional<double> lagged_frame_counter;
  std::optional<double> convert_queue_dropped_frame_counter;
  std::optional<double> unsupported_frame_counter;
  std::optional<std::int64_t> last_present_timestamp_us;
  std::optional<std::string> last_diagnostic;
  std::optional<std::string> last_addon_error;
};

struct ScreenCaptureRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ScreenCaptureStartOptions {
  std::optional<bool> show_cursor_clicks;
  std::optional<ScreenCaptureRect> capture_rect;
  std::optional<std::string> color_range;
  std::optional<std::string> color_space;
};

// Output conversions (JavaScript thread).
JsResult<napi_value> to_js(napi_env env, const BackendInfo& record);
JsResult<napi_value> to_js(napi_env env, const Availability& record);
JsResult<napi_value> to_js(napi_env env, const FrameSinkDiagnostics& record);
JsResult<napi_value> to_js(napi_env env, const LinuxScreenCaptureSource& record);
JsResult<napi_value> to_js(napi_env env, const std::vector<LinuxScreenCaptureSource>& list);
JsResult<napi_value> to_js(napi_env env, const ScreenCaptureStartResult& record);
JsResult<napi_value> to_js(napi_env env, const ScreenCaptureDiagnostics& record);

// Value conversions, shared by the input records and the arguments of start.
JsResult<std::string> read_text(napi_env env, napi_value value);
JsResult<std::uint32_t> read_u32(napi_env env, napi_value value);
JsResult<double> read_double(napi_env env, napi_value value);
JsResult<bool> read_bool(napi_env env, napi_value value);
// undefined and null read as absent.
bool is_nullish(napi_env env, napi_value value);

// Input records. `value` is neither undefined nor null for the options (the
// caller decides that); any value is accepted for the rectangle.
JsResult<ScreenCaptureStartOptions> read_start_options(napi_env env, napi_value value);
JsResult<ScreenCaptureRect> read_capture_rect(napi_env env, napi_value value);

}  // namespace napi_surface_linux
