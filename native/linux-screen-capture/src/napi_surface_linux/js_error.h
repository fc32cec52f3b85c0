// Errors on their way to JavaScript: a Node-API status and a text. Bodies
// build them with invalid_arg / generic_error and never touch Node-API; the
// entry points turn them into Error objects (message = text, code = status
// name) on the JavaScript thread.
#pragma once

#include <js_native_api_types.h>

#include <string>
#include <string_view>

namespace napi_surface_linux {

struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
};

JsError invalid_arg(std::string message);
JsError generic_error(std::string message);

inline constexpr std::string_view PANIC_IN_ASYNC = "Panic in async function";

// What an asynchronous body that ended on an exception rejects with; call it
// only inside a catch block. A broken invariant whose text is fixed keeps
// that text; anything else (a text made with values, a foreign exception)
// rejects with "Panic in async function". Both with GenericFailure.
JsError async_body_failure();

// "InvalidArg" ... "NoExternalBuffersAllowed" for statuses 1 to 22, else "Unknown".
std::string_view status_name(napi_status status);

}  // namespace napi_surface_linux
