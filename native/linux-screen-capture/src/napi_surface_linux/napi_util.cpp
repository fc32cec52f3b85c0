/*
 * Turns failed Node-API statuses into JsError values and those into JavaScript Error objects, and
 * wraps the creation of primitive values so that a failure comes back as a result. Errors leave on
 * two paths: error_to_js hands back a value for its caller to reject with, while throw_js_error
 * leaves an exception pending in the environment. Both look for a pending exception before they
 * make a new Error, because many Node-API calls refuse to run while one is pending.
 */
#include "napi_surface_linux/napi_util.h"

namespace napi_surface_linux {

JsError napi_failure(napi_status status, std::string_view step) {
  return JsError{status, std::string("Node-API call failed: ") + std::string(step)};
}

napi_value make_error_object(napi_env env, napi_status status, std::string_view message) {
  const std::string_view name = status_name(status);
  napi_value code = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return nullptr;
  if (napi_create_error(env, code, text, &error) != napi_ok) return nullptr;
  return error;
}

napi_value error_to_js(napi_env env, const JsError& error) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exception = nullptr;
    // Taking the exception off leaves the environment clear, so the caller can go on making
    // Node-API calls.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) return exception;
  }
  napi_value made = make_error_object(env, error.status, error.message);
  return made != nullptr ? made : js_undefined(env);
}

void throw_js_error(napi_env env, const JsError& error) {
  // With this status an exception is already waiting in the environment; it reaches the script
  // when the native callback returns.
  if (error.status == napi_pending_exception) return;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exception = nullptr;
    // Clearing and throwing again leaves the same exception pending; `error` is dropped, so the
    // script sees the earlier failure.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  napi_value made = make_error_object(env, error.status, error.message);
  if (made != nullptr) napi_throw(env, made);
}

napi_value js_undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value js_null(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

JsResult<napi_value> js_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  NSL_TRY_STATUS(napi_create_string_utf8(env, text.data(), text.size(), &value), "create string");
  return value;
}

JsResult<napi_value> js_u32(napi_env env, std::uint32_t number) {
  napi_value value = nullptr;
  NSL_TRY_STATUS(napi_create_uint32(env, number, &value), "create number");
  return value;
}

JsResult<napi_value> js_i32(napi_env env, std::int32_t number) {
  napi_value value = nullptr;
  NSL_TRY_STATUS(napi_create_int32(env, number, &value), "create number");
  return value;
}

JsResult<napi_value> js_double(napi_env env, double number) {
  napi_value value = nullptr;
  NSL_TRY_STATUS(napi_create_double(env, number, &value), "create number");
  return value;
}

JsResult<napi_value> js_bool(napi_env env, bool flag) {
  napi_value value = nullptr;
  NSL_TRY_STATUS(napi_get_boolean(env, flag, &value), "create boolean");
  return value;
}

}  // namespace napi_surface_linux
