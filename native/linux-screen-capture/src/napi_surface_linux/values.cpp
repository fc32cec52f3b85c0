#include "napi_surface_linux/values.h"

#include <initializer_list>
#include <utility>

namespace napi_surface_linux {
namespace {

constexpr napi_property_attributes DATA_PROPERTY =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

struct Prop {
  const char* name;
  napi_value value;
};

// Step 2 of building an output object: every required property in one
// definition call, in field order.
JsResult<napi_value> object_with(napi_env env, std::initializer_list<Prop> props) {
  napi_value object = nullptr;
  NSL_TRY_STATUS(napi_create_object(env, &object), "create object");
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(props.size());
  for (const Prop& prop : props) {
    descriptors.push_back(
        napi_property_descriptor{prop.name, nullptr, nullptr, nullptr, nullptr, prop.value, DATA_PROPERTY, nullptr});
  }
  if (!descriptors.empty()) {
    NSL_TRY_STATUS(napi_define_properties(env, object, descriptors.size(), descriptors.data()), "define properties");
  }
  return object;
}

JsResult<napi_value> convert(napi_env env, const std::string& text) { return js_string(env, text); }
JsResult<napi_value> convert(napi_env env, bool flag) { return js_bool(env, flag); }
JsResult<napi_value> convert(napi_env env, std::uint32_t number) { return js_u32(env, number); }
JsResult<napi_value> convert(napi_env env, std::int32_t number) { return js_i32(env, number); }
JsResult<napi_value> convert(napi_env env, double number) { return js_double(env, number); }
JsResult<napi_value> convert(napi_env env, std::int64_t number) {
  napi_value value = nullptr;
  NSL_TRY_STATUS(napi_create_int64(env, number, &value), "create number");
  return value;
}
JsResult<napi_value> convert(napi_env env, const std::vector<std::string>& list) {
  napi_value array = nullptr;
  NSL_TRY_STATUS(napi_create_array_with_length(env, list.size(), &array), "create array");
  for (std::size_t i = 0; i < list.size(); ++i) {
    NSL_TRY(element, js_string(env, list[i]));
    NSL_TRY_STATUS(napi_set_element(env, array, static_cast<std::uint32_t>(i), element), "set element");
  }
  return array;
}

// Step 3: an optional property is set only when it has a value.
template <class T>
JsResult<void> set_optional(napi_env env, napi_value object, const char* name, const std::optional<T>& field) {
  if (!field) return {};
  NSL_TRY(value, convert(env, *field));
  NSL_TRY(key, js_string(env, name));
  NSL_TRY_STATUS(napi_set_property(env, object, key, value), "set property");
  return {};
}

#define NSL_OPTIONAL(object, name, field)                                    \
  do {                                                                       \
    auto nsl_set_ = set_optional(env, object, name, field);                  \
    if (!nsl_set_) return ::quorvi::fail(std::move(nsl_set_.error()));       \
  } while (0)

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

// Describing a value may run JavaScript (toString, toJSON, a getter for
// `name`); whatever that throws is discarded so that only the conversion's
// own error is reported.
void clear_exception(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

std::optional<std::string> plain_string(napi_env env, napi_value value) {
  if (value == nullptr || type_of(env, value) != napi_string) return std::nullopt;
  std::size_t len = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &len) != napi_ok) return std::nullopt;
  std::string text(len, '\0');
  if (napi_get_value_string_utf8(env, value, text.data(), len + 1, &len) != napi_ok) return std::nullopt;
  text.resize(len);
  return text;
}

std::string coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    clear_exception(env);
    return {};
  }
  return plain_string(env, text).value_or("");
}

std::optional<std::string> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr, json = nullptr, stringify = nullptr, result = nullptr;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &value, &result) != napi_ok) {
    clear_exception(env);
    return std::nullopt;
  }
  return plain_string(env, result);
}

std::string describe(napi_env env, napi_value value) {
  const napi_valuetype type = type_of(env, value);
  switch (type) {
    case napi_number:
    case napi_boolean:
    case napi_bigint:
      return std::string(type_name(type)) + " " + coerced_text(env, value);
    case napi_object: {
      const auto json = json_text(env, value);
      return json ? "Object " + *json : std::string("Object");
    }
    case napi_function: {
      napi_value name = nullptr;
      std::optional<std::string> text;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) text = plain_string(env, name);
      clear_exception(env);
      return "function " + (text && !text->empty() ? *text : std::string("anonymous"));
    }
    case napi_string:
      return "String " + plain_string(env, value).value_or("");
    default:
      return type_name(type);
  }
}

JsError with_suffix(JsError error, std::string_view record, std::string_view property) {
  error.message.append(" on ").append(record).append(".").append(property);
  return error;
}

// Reads one property of an input record as a JavaScript property access
// would (primitives through their wrapper objects; null and undefined throw,
// and that exception stays pending for the caller to rethrow).
JsResult<napi_value> read_property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  const napi_status status = napi_get_named_property(env, object, name, &value);
  if (status != napi_ok) return quorvi::fail(JsError{status, std::string("failed to read property `") + name + "`"});
  return value;
}

bool is_undefined(napi_env env, napi_value value) { return type_of(env, value) == napi_undefined; }

}  // namespace

JsResult<napi_value> to_js(napi_env env, const BackendInfo& record) {
  NSL_TRY(backend, convert(env, record.backend));
  NSL_TRY(supported, convert(env, record.supported));
  NSL_TRY(reason, convert(env, record.reason));
  NSL_TRY(reachable, convert(env, record.pipewire_reachable));
  NSL_TRY(object, object_with(env, {{"backend", backend},
                                    {"supported", supported},
                                    {"reason", reason},
                                    {"pipewireReachable", reachable}}));
  NSL_OPTIONAL(object, "portalVersion", record.portal_version);
  return object;
}

JsResult<napi_value> to_js(napi_env env, const Availability& record) {
  NSL_TRY(available, convert(env, record.available));
  NSL_TRY(backend, convert(env, record.backend));
  NSL_TRY(process, convert(env, record.capabilities.process));
  NSL_TRY(system, convert(env, record.capabilities.system));
  NSL_TRY(capabilities, object_with(env, {{"process", process}, {"system", system}}));
  NSL_TRY(object, object_with(env, {{"available", available}, {"backend", backend}, {"capabilities", capabilities}}));
  NSL_OPTIONAL(object, "reason", record.reason);
  NSL_OPTIONAL(object, "detail", record.detail);
  NSL_OPTIONAL(object, "portalVersion", record.portal_version);
  return object;
}

JsResult<napi_value> to_js(napi_env env, const FrameSinkDiagnostics& record) {
  NSL_TRY(accepted, convert(env, record.accepted));
  NSL_TRY(coalesced, convert(env, record.coalesced));
  NSL_TRY(rejected, convert(env, record.rejected));
  NSL_TRY(dropped, convert(env, record.media_frames_dropped_without_sink));
  return object_with(env, {{"accepted", accepted},
                           {"coalesced", coalesced},
                           {"rejected", rejected},
                           {"mediaFramesDroppedWithoutSink", dropped}});
}

JsResult<napi_value> to_js(napi_env env, const LinuxScreenCaptureSource& record) {
  NSL_TRY(kind, convert(env, record.kind));
  NSL_TRY(id, convert(env, record.id));
  NSL_TRY(name, convert(env, record.name));
  NSL_TRY(width, convert(env, record.width));
  NSL_TRY(height, convert(env, record.height));
  NSL_TRY(object, object_with(env, {{"kind", kind}, {"id", id}, {"name", name}, {"width", width}, {"height", height}}));
  NSL_OPTIONAL(object, "appName", record.app_name);
  NSL_OPTIONAL(object, "bundleId", record.bundle_id);
  NSL_OPTIONAL(object, "targetPid", record.target_pid);
  return object;
}

JsResult<napi_value> to_js(napi_env env, const std::vector<LinuxScreenCaptureSource>& list) {
  napi_value array = nullptr;
  NSL_TRY_STATUS(napi_create_array_with_length(env, list.size(), &array), "create array");
  for (std::size_t i = 0; i < list.size(); ++i) {
    NSL_TRY(element, to_js(env, list[i]));
    NSL_TRY_STATUS(napi_set_element(env, array, static_cast<std::uint32_t>(i), element), "set element");
  }
  return array;
}

JsResult<napi_value> to_js(napi_env env, const ScreenCaptureStartResult& record) {
  NSL_TRY(width, convert(env, record.width));
  NSL_TRY(height, convert(env, record.height));
  NSL_TRY(frame_rate, convert(env, record.frame_rate));
  NSL_TRY(pixel_format, convert(env, record.pixel_format));
  return object_with(env,
                     {{"width", width}, {"height", height}, {"frameRate", frame_rate}, {"pixelFormat", pixel_format}});
}

JsResult<napi_value> to_js(napi_env env, const ScreenCaptureDiagnostics& r) {
  napi_value o = nullptr;
  NSL_TRY_STATUS(napi_create_object(env, &o), "create object");
  NSL_OPTIONAL(o, "backend", r.backend);
  NSL_OPTIONAL(o, "activeStrategy", r.active_strategy);
  NSL_OPTIONAL(o, "requestedInjectionMethod", r.requested_injection_method);
  NSL_OPTIONAL(o, "injectionMethod", r.injection_method);
  NSL_OPTIONAL(o, "lastFallbackReason", r.last_fallback_reason);
  NSL_OPTIONAL(o, "frameTransport", r.frame_transport);
  NSL_OPTIONAL(o, "hostMappedCpuFallback", r.host_mapped_cpu_fallback);
  NSL_OPTIONAL(o, "sourceDmabufMetadataAvailable", r.source_dmabuf_metadata_available);
  NSL_OPTIONAL(o, "requestedImportMode", r.requested_import_mode);
  NSL_OPTIONAL(o, "importMode", r.import_mode);
  NSL_OPTIONAL(o, "mapHost", r.map_host);
  NSL_OPTIONAL(o, "noModifiers", r.no_modifiers);
  NSL_OPTIONAL(o, "linear", r.linear);
  NSL_OPTIONAL(o, "zeroCopy", r.zero_copy);
  NSL_OPTIONAL(o, "gpuImportAvailable", r.gpu_import_available);
  NSL_OPTIONAL(o, "deviceUuidAdvertised", r.device_uuid_advertised);
  NSL_OPTIONAL(o, "supportedImportModes", r.supported_import_modes);
  NSL_OPTIONAL(o, "clientConnected", r.client_connected);
  NSL_OPTIONAL(o, "connectedClient", r.connected_client);
  NSL_OPTIONAL(o, "connectedPid", r.connected_pid);
  NSL_OPTIONAL(o, "width", r.width);
  NSL_OPTIONAL(o, "height", r.height);
  NSL_OPTIONAL(o, "textureFormat", r.texture_format);
  NSL_OPTIONAL(o, "textureModifier", r.texture_modifier);
  NSL_OPTIONAL(o, "frameCounter", r.frame_counter);
  NSL_OPTIONAL(o, "droppedFrameCounter", r.dropped_frame_counter);
  NSL_OPTIONAL(o, "laggedFrameCounter", r.lagged_frame_counter);
  NSL_OPTIONAL(o, "convertQueueDroppedFrameCounter", r.convert_queue_dropped_frame_counter);
  NSL_OPTIONAL(o, "unsupportedFrameCounter", r.unsupported_frame_counter);
  NSL_OPTIONAL(o, "lastPresentTimestampUs", r.last_present_timestamp_us);
  NSL_OPTIONAL(o, "lastDiagnostic", r.last_diagnostic);
  NSL_OPTIONAL(o, "lastAddonError", r.last_addon_error);
  return o;
}

bool is_nullish(napi_env env, napi_value value) {
  const napi_valuetype type = type_of(env, value);
  return type == napi_undefined || type == napi_null;
}

JsResult<std::string> read_text(napi_env env, napi_value value) {
  std::size_t len = 0;
  const napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (status != napi_ok) return quorvi::fail(JsError{status, "expected a string, received " + describe(env, value)});
  std::string text(len, '\0');
  NSL_TRY_STATUS(napi_get_value_string_utf8(env, value, text.data(), len + 1, &len), "read string");
  text.resize(len);
  return text;
}

JsResult<std::uint32_t> read_u32(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  const napi_status status = napi_get_value_uint32(env, value, &number);
  if (status != napi_ok) {
    return quorvi::fail(JsError{status, std::string("expected a number (unsigned 32-bit integer), received ") +
                                            type_name(type_of(env, value))});
  }
  return number;
}

JsResult<double> read_double(napi_env env, napi_value value) {
  double number = 0;
  const napi_status status = napi_get_value_double(env, value, &number);
  if (status != napi_ok) {
    return quorvi::fail(
        JsError{status, std::string("expected a number (64-bit float), received ") + type_name(type_of(env, value))});
  }
  return number;
}

JsResult<bool> read_bool(napi_env env, napi_value value) {
  bool flag = false;
  const napi_status status = napi_get_value_bool(env, value, &flag);
  if (status != napi_ok) {
    return quorvi::fail(JsError{status, std::string("expected a boolean, received ") + type_name(type_of(env, value))});
  }
  return flag;
}

JsResult<ScreenCaptureRect> read_capture_rect(napi_env env, napi_value value) {
  ScreenCaptureRect rect;
  const std::pair<const char*, double*> fields[] = {
      {"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}};
  for (const auto& [name, target] : fields) {
    auto property = read_property(env, value, name);
    if (!property) return quorvi::fail(with_suffix(std::move(property.error()), "ScreenCaptureRect", name));
    if (is_undefined(env, *property)) return quorvi::fail(invalid_arg(std::string("Missing field `") + name + "`"));
    auto number = read_double(env, *property);
    if (!number) return quorvi::fail(with_suffix(std::move(number.error()), "ScreenCaptureRect", name));
    *target = *number;
  }
  return rect;
}

JsResult<ScreenCaptureStartOptions> read_start_options(napi_env env, napi_value value) {
  constexpr std::string_view RECORD = "ScreenCaptureStartOptions";
  ScreenCaptureStartOptions options;
  auto fail_on = [&](JsError error, const char* name) { return quorvi::fail(with_suffix(std::move(error), RECORD, name)); };

  auto cursor = read_property(env, value, "showCursorClicks");
  if (!cursor) return fail_on(std::move(cursor.error()), "showCursorClicks");
  if (!is_undefined(env, *cursor)) {
    auto flag = read_bool(env, *cursor);
    if (!flag) return fail_on(std::move(flag.error()), "showCursorClicks");
    options.show_cursor_clicks = *flag;
  }

  auto rect_value = read_property(env, value, "captureRect");
  if (!rect_value) return fail_on(std::move(rect_value.error()), "captureRect");
  if (!is_undefined(env, *rect_value)) {
    auto rect = read_capture_rect(env, *rect_value);
    if (!rect) return fail_on(std::move(rect.error()), "captureRect");
    options.capture_rect = *rect;
  }

  const std::pair<const char*, std::optional<std::string>*> texts[] = {{"colorRange", &options.color_range},
                                                                      {"colorSpace", &options.color_space}};
  for (const auto& [name, target] : texts) {
    auto property = read_property(env, value, name);
    if (!property) return fail_on(std::move(property.error()), name);
    if (is_undefined(env, *property)) continue;
    auto text = read_text(env, *property);
    if (!text) return fail_on(std::move(text.error()), name);
    *target = std::move(*text);
  }
  return options;
}

}  // namespace napi_surface_linux
