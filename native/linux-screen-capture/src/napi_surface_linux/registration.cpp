// The module entry: defines the exports in their fixed order and starts the
// task runtime.
#include <array>
#include <cstring>
#include <string>

#include "napi_surface_linux/entry_points.h"
#include "napi_surface_linux/napi_util.h"
#include "napi_surface_linux/task_runtime.h"

namespace napi_surface_linux {
namespace {

// js_name is both the function's own name and its key on the exports object; native_name appears
// only in the error text when the function cannot be created.
struct FunctionRecord {
  const char* js_name;
  const char* native_name;
  napi_callback callback;
};

// The export registry, in definition order.
constexpr std::array<FunctionRecord, 3> FUNCTIONS = {{
    {"listSources", "list_sources", list_sources_c_callback},
    {"getAvailability", "get_availability", get_availability_c_callback},
    {"getBackendInfo", "get_backend_info", get_backend_info_c_callback},
}};

// Gives the methods the same three flags that plain assignment gives a property; napi_default
// would leave all of them off.
constexpr napi_property_attributes METHOD =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// With getter, setter and value left null, Node-API takes the descriptor as a method, and without
// napi_static it lands on the prototype.
napi_property_descriptor method(const char* name, napi_callback callback) {
  return napi_property_descriptor{name, nullptr, callback, nullptr, nullptr, nullptr, METHOD, nullptr};
}

void define_exports(napi_env env, napi_value exports) {
  for (const FunctionRecord& record : FUNCTIONS) {
    napi_value function = nullptr;
    napi_status status =
        napi_create_function(env, record.js_name, std::strlen(record.js_name), record.callback, nullptr, &function);
    if (status != napi_ok) {
      // The loop goes on with this exception pending. The next napi_create_function then answers
      // napi_pending_exception, for which throw_js_error returns at once, so the first failure is
      // the one the script gets.
      throw_js_error(env, JsError{status, std::string("Failed to register function `") + record.native_name + "`"});
      continue;
    }
    status = napi_set_named_property(env, exports, record.js_name, function);
    if (status != napi_ok) throw_js_error(env, napi_failure(status, std::string("set export ") + record.js_name));
  }

  const std::array<napi_property_descriptor, 6> methods = {
      method("getDiagnostics", screen_capture_get_diagnostics),
      method("getFrameSinkDiagnostics", screen_capture_get_frame_sink_diagnostics),
      method("setFrameSinkHandle", screen_capture_set_frame_sink_handle),
      method("setLifecycleCallback", screen_capture_set_lifecycle_callback),
      method("start", screen_capture_start),
      method("stop", screen_capture_stop),
  };
  napi_value cls = nullptr;
  napi_status status = napi_define_class(env, "ScreenCapture", NAPI_AUTO_LENGTH, screen_capture_constructor, nullptr,
                                         methods.size(), methods.data(), &cls);
  // Functions set on `exports` by the loop above stay there; only the class is left out.
  if (status != napi_ok) {
    throw_js_error(env, napi_failure(status, "define class ScreenCapture"));
    return;
  }
  status = napi_set_named_property(env, exports, "ScreenCapture", cls);
  if (status != napi_ok) throw_js_error(env, napi_failure(status, "set export ScreenCapture"));
}

}  // namespace
}  // namespace napi_surface_linux

// The one exported symbol. No module API version is declared: the host
// treats the add-on as a Node-API 4 add-on.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                     napi_value exports) {
  // A C++ exception must not cross this C boundary into the host, so it is turned into a
  // JavaScript one.
  try {
    napi_surface_linux::define_exports(env, exports);
    // Also runs when define_exports left a JavaScript exception pending, since that function still
    // returns normally.
    napi_surface_linux::register_task_runtime(env);
  } catch (...) {
    napi_surface_linux::throw_js_error(env, napi_surface_linux::generic_error("screen_capture_addon failed to load"));
  }
  // Returned after a failure too: the pending exception, not this value, tells the script that
  // loading failed.
  return exports;
}
