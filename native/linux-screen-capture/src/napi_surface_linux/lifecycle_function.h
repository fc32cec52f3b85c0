// The lifecycle function: the JavaScript callback of setLifecycleCallback
// wrapped in a thread-safe function with a queue of 8. Referenced, so it keeps
// the event loop alive until its last holder lets it go.
#pragma once

#include <node_api.h>

#include <memory>

#include "napi_surface_linux/capture_inner.h"
#include "napi_surface_linux/napi_util.h"

namespace napi_surface_linux {

inline constexpr std::size_t LIFECYCLE_QUEUE_LIMIT = 8;

// JavaScript thread. A value that is not a function is refused with the
// status Node-API reports.
JsResult<std::shared_ptr<LifecycleFunction>> create_lifecycle_function(napi_env env, napi_value function);

}  // namespace napi_surface_linux
