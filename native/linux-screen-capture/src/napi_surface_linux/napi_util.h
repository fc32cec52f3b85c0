// Small Node-API helpers shared by the entry points and the value
// conversions. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "napi_surface_linux/js_error.h"
#include "quorvi/result.h"

namespace napi_surface_linux {

template <class T>
using JsResult = quorvi::Result<T, JsError>;

// A failure of Node-API itself while a value is being built; the message
// names the step.
JsError napi_failure(napi_status status, std::string_view step);

// The value to reject a Promise with: an exception that Node-API left pending
// wins (it is taken off); otherwise a new Error with `code` and `message`.
napi_value error_to_js(napi_env env, const JsError& error);

// Throwing: a "PendingException" error throws nothing new; an exception that
// is already pending is thrown again in place of the new error; otherwise the
// Error object is made and thrown.
void throw_js_error(napi_env env, const JsError& error);

// An Error object with `code` = status name and `message` = text, or null
// when Node-API cannot make one.
napi_value make_error_object(napi_env env, napi_status status, std::string_view message);

napi_value js_undefined(napi_env env);
napi_value js_null(napi_env env);
JsResult<napi_value> js_string(napi_env env, std::string_view text);
JsResult<napi_value> js_u32(napi_env env, std::uint32_t value);
JsResult<napi_value> js_i32(napi_env env, std::int32_t value);
JsResult<napi_value> js_double(napi_env env, double value);
JsResult<napi_value> js_bool(napi_env env, bool value);

}  // namespace napi_surface_linux

// Evaluates a JsResult expression; on failure returns its error from the
// enclosing function (which returns a JsResult or an unexpected-compatible type).
#define NSL_TRY(var, expr)                                   \
  auto var##_result_ = (expr);                               \
  if (!var##_result_) return ::quorvi::fail(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

#define NSL_TRY_STATUS(call, step)                                        \
  do {                                                                    \
    const napi_status nsl_status_ = (call);                               \
    if (nsl_status_ != napi_ok) return ::quorvi::fail(::napi_surface_linux::napi_failure(nsl_status_, step)); \
  } while (0)
