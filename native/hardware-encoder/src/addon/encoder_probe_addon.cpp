// encoder_probe_addon: exports getHardwareEncoderCapability. The call runs the
// probe synchronously on the JavaScript thread and returns a plain object.

#include <node_api.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "addon/napi_binding.h"
#include "hardware_encoder_capability.h"

namespace {

using quorvi::napi_binding::NapiError;
using quorvi::nvenc::HardwareEncoderCapability;

// Serves both as the JavaScript function's own name and as its key on the exports object.
constexpr const char* FUNCTION_NAME = "getHardwareEncoderCapability";

// Each step either fills `out` or names the Node-API status and message.
bool to_js(napi_env env, bool value, napi_value* out, NapiError* error) {
  const napi_status status = napi_get_boolean(env, value, out);
  if (status == napi_ok) return true;
  *error = {status, "Failed to create boolean"};
  return false;
}

// The length is passed explicitly, so the view needs no terminating null.
bool to_js(napi_env env, std::string_view value, napi_value* out, NapiError* error) {
  const napi_status status = napi_create_string_utf8(env, value.data(), value.size(), out);
  if (status == napi_ok) return true;
  *error = {status, "Failed to create string"};
  return false;
}

// Builds the array in list order; an empty list becomes an empty array. A failure partway leaves a
// partly filled array in out, so callers must go by the return value.
template <std::size_t N>
bool to_js(napi_env env, const quorvi::nvenc::NameList<N>& values, napi_value* out, NapiError* error) {
  napi_status status = napi_create_array_with_length(env, values.size, out);
  if (status != napi_ok) {
    *error = {status, "Failed to create array"};
    return false;
  }
  for (std::size_t i = 0; i < values.size; ++i) {
    napi_value element = nullptr;
    // The explicit string_view selects the string overload. A bare const char* would convert to
    // bool first, and each name would arrive in JavaScript as true.
    if (!to_js(env, std::string_view(values.items[i]), &element, error)) return false;
    status = napi_set_element(env, *out, static_cast<uint32_t>(i), element);
    if (status != napi_ok) {
      *error = {status, "Failed to set array element"};
      return false;
    }
  }
  return true;
}

bool set_optional(napi_env env, napi_value object, const char* name, const std::optional<std::string_view>& value,
                  NapiError* error) {
  // An absent value counts as success and the property is not created at all, rather than being
  // set to undefined or null.
  if (!value) return true;
  napi_value js = nullptr;
  // The conversion has already filled the error, so it is passed up as it stands.
  if (!to_js(env, *value, &js, error)) return false;
  const napi_status status = napi_set_named_property(env, object, name, js);
  if (status == napi_ok) return true;
  *error = {status, "Failed to set property"};
  return false;
}

// Seven properties in one definition call keep their order fixed; `reason`
// and `detail` follow only when present.
bool report_to_js(napi_env env, const HardwareEncoderCapability& report, napi_value* out, NapiError* error) {
  napi_value available = nullptr, backend = nullptr, compiled = nullptr, runtime = nullptr, codecs = nullptr,
             zero_copy = nullptr, native_inputs = nullptr;
  // The chain stops at the first failed conversion, so the error describes that one and no later
  // call overwrites it. The backend is wrapped in a string_view to keep it away from the bool
  // overload.
  if (!to_js(env, report.available, &available, error) || !to_js(env, std::string_view(report.backend), &backend, error) ||
      !to_js(env, report.compiled, &compiled, error) || !to_js(env, report.runtime, &runtime, error) ||
      !to_js(env, report.codecs, &codecs, error) || !to_js(env, report.zero_copy, &zero_copy, error) ||
      !to_js(env, report.native_inputs, &native_inputs, error)) {
    return false;
  }

  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) {
    *error = {status, "Failed to create object"};
    return false;
  }

  // These flags make the properties behave like ones set by plain assignment: they show up in
  // Object.keys and can be changed or deleted.
  constexpr auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  // With the method, getter and setter slots null, Node-API takes each entry as a plain data
  // property holding the given value.
  const napi_property_descriptor properties[] = {
      {"available", nullptr, nullptr, nullptr, nullptr, available, attributes, nullptr},
      {"backend", nullptr, nullptr, nullptr, nullptr, backend, attributes, nullptr},
      {"compiled", nullptr, nullptr, nullptr, nullptr, compiled, attributes, nullptr},
      {"runtime", nullptr, nullptr, nullptr, nullptr, runtime, attributes, nullptr},
      {"codecs", nullptr, nullptr, nullptr, nullptr, codecs, attributes, nullptr},
      {"zeroCopy", nullptr, nullptr, nullptr, nullptr, zero_copy, attributes, nullptr},
      {"nativeInputs", nullptr, nullptr, nullptr, nullptr, native_inputs, attributes, nullptr},
  };
  status = napi_define_properties(env, object, sizeof properties / sizeof properties[0], properties);
  if (status != napi_ok) {
    *error = {status, "Failed to define properties"};
    return false;
  }

  std::optional<std::string_view> reason, detail;
  if (report.reason) reason = *report.reason;
  // This view points into the report's own buffer, so the report must outlive the conversion
  // below; the callback keeps it on its stack until then.
  if (report.detail) detail = report.detail->view();
  // The caller's out is assigned only after both succeed, so a failure here never hands over a
  // half-built object.
  if (!set_optional(env, object, "reason", reason, error) || !set_optional(env, object, "detail", detail, error)) {
    return false;
  }
  *out = object;
  return true;
}

// Arguments are never read: the call takes none and ignores any it is given.
napi_value get_hardware_encoder_capability_c_callback(napi_env env, napi_callback_info /*info*/) {
  // Nothing is cached: each call loads the driver libraries and walks the devices again, blocking
  // JavaScript until it is done.
  const HardwareEncoderCapability report = quorvi::nvenc::hardware_encoder_capability();
  napi_value object = nullptr;
  // A placeholder only; each path of report_to_js that returns false has filled in a real status
  // and message first.
  NapiError error{napi_ok, nullptr};
  if (report_to_js(env, report, &object, &error)) return object;
  quorvi::napi_binding::throw_error(env, error);
  // An exception is pending by now, so JavaScript sees the throw and not this return value.
  return nullptr;
}

// Matches RegisterOperation, so the module entry can call it through the stored record. It only
// creates the function; the entry puts it on the exports object.
bool register_get_hardware_encoder_capability(napi_env env, napi_value* out, NapiError* error) {
  const napi_status status = napi_create_function(env, FUNCTION_NAME, std::strlen(FUNCTION_NAME),
                                                  get_hardware_encoder_capability_c_callback, nullptr, out);
  if (status == napi_ok) return true;
  *error = {status, "Failed to register function `get_hardware_encoder_capability`"};
  return false;
}

// Nothing refers to this object by name: its constructor's side effect is its whole purpose, and
// without it the module would load with no such export.
const quorvi::napi_binding::ExportRegistrar registrar{{FUNCTION_NAME, register_get_hardware_encoder_capability}};

} // namespace
