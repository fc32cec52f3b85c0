// The Node-API callbacks of screen_capture_addon: the module functions and
// the ScreenCapture class. JavaScript thread only.
#pragma once

#include <node_api.h>

namespace napi_surface_linux {

// Returns a Promise for the source list; success also parks the portal session for a later start.
napi_value list_sources_c_callback(napi_env env, napi_callback_info info);
// Returns a Promise; the probing runs as a blocking task off the JavaScript thread.
napi_value get_availability_c_callback(napi_env env, napi_callback_info info);
// Synchronous, unlike the two above: the probing runs inside the call and the value comes back
// directly.
napi_value get_backend_info_c_callback(napi_env env, napi_callback_info info);

napi_value screen_capture_constructor(napi_env env, napi_callback_info info);
napi_value screen_capture_get_diagnostics(napi_env env, napi_callback_info info);
napi_value screen_capture_get_frame_sink_diagnostics(napi_env env, napi_callback_info info);
napi_value screen_capture_set_frame_sink_handle(napi_env env, napi_callback_info info);
napi_value screen_capture_set_lifecycle_callback(napi_env env, napi_callback_info info);
napi_value screen_capture_start(napi_env env, napi_callback_info info);
napi_value screen_capture_stop(napi_env env, napi_callback_info info);

}  // namespace napi_surface_linux
