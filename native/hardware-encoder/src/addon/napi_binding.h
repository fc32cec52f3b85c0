// The small Node-API binding layer of encoder_probe_addon: a process-wide
// registry of exported functions filled by load-time constructors, the module
// entry that defines them on the exports object, and the one way errors are
// thrown into JavaScript. Only Node-API 4 (or older) functions are used.
#pragma once

#include <node_api.h>

namespace quorvi::napi_binding {

// A failure on its way to JavaScript: the Node-API status it carries and a
// fixed message.
struct NapiError {
  napi_status status;
  const char* message;
};

// Creates the JavaScript value of one export; on failure fills `error`.
using RegisterOperation = bool (*)(napi_env env, napi_value* out, NapiError* error);

struct ExportRecord {
  const char* name;
  RegisterOperation create;
};

// Adds a record at load time; defined as a namespace-scope object so that its
// constructor runs when the library is loaded, before the host registers it.
struct ExportRegistrar {
  explicit ExportRegistrar(ExportRecord record);
};

// The status name carried as the Error's `code` ("InvalidArg" ... and
// "Unknown" for anything Node-API does not name).
const char* status_name(napi_status status);

// Throws `error` into JavaScript, unless an exception is already pending, in
// which case that one stays (it says more than ours would).
void throw_error(napi_env env, const NapiError& error);

} // namespace quorvi::napi_binding
