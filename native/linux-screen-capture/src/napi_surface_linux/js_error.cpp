/*
 * Builds the errors that bodies return, reduces an escaped exception to such an error, and maps a
 * Node-API status to the name used as the error's code.
 */
#include "napi_surface_linux/js_error.h"

#include <array>
#include <exception>

#include "quorvi/assertion.h"

namespace napi_surface_linux {

JsError invalid_arg(std::string message) { return JsError{napi_invalid_arg, std::move(message)}; }
JsError generic_error(std::string message) { return JsError{napi_generic_failure, std::move(message)}; }

JsError async_body_failure() {
  try {
    // Rethrows the exception being handled to learn its type; with none active this would end the
    // process.
    throw;
  } catch (const quorvi::AssertionFailure& failure) {
    // A text that is not fixed falls through to the general message below.
    if (failure.fixed_text()) return generic_error(failure.what());
  } catch (...) {
  }
  return generic_error(std::string(PANIC_IN_ASYNC));
}

std::string_view status_name(napi_status status) {
  // Position equals status value: napi_generic_failure is 9 and NAMES[9] is "GenericFailure". "Ok"
  // is never returned but keeps the rest aligned.
  static constexpr std::array<std::string_view, 23> NAMES = {
      "Ok",            "InvalidArg",        "ObjectExpected",       "StringExpected",
      "NameExpected",  "FunctionExpected",  "NumberExpected",       "BooleanExpected",
      "ArrayExpected", "GenericFailure",    "PendingException",     "Cancelled",
      "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing",       "BigintExpected",    "DateExpected",         "ArrayBufferExpected",
      "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed"};
  const int index = static_cast<int>(status);
  if (index < 1 || index > 22) return "Unknown";
  return NAMES[static_cast<std::size_t>(index)];
}

}  // namespace napi_surface_linux
