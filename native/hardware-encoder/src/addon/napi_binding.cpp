#include "addon/napi_binding.h"

#include <array>
#include <cstddef>

namespace quorvi::napi_binding {
namespace {

// One add-on, one export today; the bound only has to cover what the library
// itself records at load time.
constexpr std::size_t MAX_EXPORTS = 8;

struct Registry {
  std::array<ExportRecord, MAX_EXPORTS> records{};
  std::size_t count = 0;
};

// Constant-initialised, so it is ready before any registrar's constructor runs
// whatever the order of static initialisation.
constinit Registry registry;

constexpr std::array<const char*, 23> STATUS_NAMES{
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

} // namespace

ExportRegistrar::ExportRegistrar(ExportRecord record) {
  // Only the library's own constructors call this, a fixed number of times.
  if (registry.count < registry.records.size()) registry.records[registry.count++] = record;
}

const char* status_name(napi_status status) {
  const auto index = static_cast<std::size_t>(status);
  if (index == 0 || index >= STATUS_NAMES.size()) return "Unknown";
  return STATUS_NAMES[index];
}

void throw_error(napi_env env, const NapiError& error) {
  if (error.status == napi_pending_exception) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  napi_throw_error(env, status_name(error.status), error.message);
}

} // namespace quorvi::napi_binding

// The module entry the host looks for. Every recorded export is defined in the
// order it was recorded; a failure is thrown at once and registration goes on,
// so the first failure is the exception the loading code sees.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                     napi_value exports) {
  using namespace quorvi::napi_binding;
  for (std::size_t i = 0; i < registry.count; ++i) {
    const ExportRecord& record = registry.records[i];
    napi_value value = nullptr;
    NapiError error{napi_ok, nullptr};
    if (!record.create(env, &value, &error)) {
      throw_error(env, error);
      continue;
    }
    const napi_status status = napi_set_named_property(env, exports, record.name, value);
    if (status != napi_ok) throw_error(env, NapiError{status, "Failed to set export on the exports object"});
  }
  return exports;
}
