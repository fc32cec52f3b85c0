/*
 * Carries lifecycle events from capture threads to the JavaScript callback. Queueing copies the
 * two texts into a heap event and passes its pointer through the thread-safe function; delivery on
 * the JavaScript thread takes the pointer back, builds the array and calls the callback. Each
 * event therefore has one owner at a time: the queueing side, the queue, then the delivery.
 */
#include "napi_surface_linux/lifecycle_function.h"

#include <string>

#include "napi_surface_linux/task_runtime.h"

namespace napi_surface_linux {
namespace {

struct LifecycleEvent {
  std::string kind;
  std::string detail;
};

void report_uncaught(napi_env env, napi_value error) {
  if (error != nullptr) napi_fatal_exception(env, error);
}

// On the JavaScript thread, for each queued event: [kind, detail] as the one
// argument, `this` undefined, the return value ignored. A throwing callback
// becomes an uncaught exception of the host; the capture is not told.
void deliver(napi_env env, napi_value function, void*, void* data) {
  // Takes ownership before the check below, so an event drained while the environment shuts down,
  // when Node-API passes null, is still freed.
  std::unique_ptr<LifecycleEvent> event(static_cast<LifecycleEvent*>(data));
  if (env == nullptr || function == nullptr) return;
  auto fail = [&](napi_status status) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    napi_value error = nullptr;
    if (pending) {
      // The pending exception has to be cleared first, since most Node-API calls are refused while
      // one is pending. It is then reported as the callback's own error object.
      napi_get_and_clear_last_exception(env, &error);
    } else {
      error = make_error_object(env, status, "Call JavaScript callback failed in threadsafe function");
    }
    report_uncaught(env, error);
  };
  napi_value array = nullptr, kind = nullptr, detail = nullptr, undefined = nullptr, ignored = nullptr;
  // Each step runs only if the one before succeeded, so `status` ends up as the first failure and
  // is reported once.
  napi_status status = napi_create_array_with_length(env, 2, &array);
  if (status == napi_ok) status = napi_create_string_utf8(env, event->kind.data(), event->kind.size(), &kind);
  if (status == napi_ok) status = napi_create_string_utf8(env, event->detail.data(), event->detail.size(), &detail);
  if (status == napi_ok) status = napi_set_element(env, array, 0, kind);
  if (status == napi_ok) status = napi_set_element(env, array, 1, detail);
  if (status == napi_ok) status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_call_function(env, undefined, function, 1, &array, &ignored);
  if (status != napi_ok) fail(status);
}

class TsfnLifecycleFunction final : public LifecycleFunction {
 public:
  explicit TsfnLifecycleFunction(std::shared_ptr<GuardedTsfn> tsfn) : tsfn_(std::move(tsfn)) {}
  // Gives up this object's hold on the thread-safe function when the last shared owner goes.
  ~TsfnLifecycleFunction() override { tsfn_->release(); }

  void queue(std::string_view kind, std::string_view detail) override {
    // The views may point at text that ends with this call, so the event keeps its own copies.
    auto* event = new LifecycleEvent{std::string(kind), std::string(detail)};
    if (tsfn_->call(event, napi_tsfn_nonblocking) != napi_ok) delete event;  // full or closing: lost
  }

 private:
  std::shared_ptr<GuardedTsfn> tsfn_;
};

}  // namespace

JsResult<std::shared_ptr<LifecycleFunction>> create_lifecycle_function(napi_env env, napi_value function) {
  auto tsfn =
      GuardedTsfn::create(env, function, "screen_capture_addon.lifecycle", LIFECYCLE_QUEUE_LIMIT, nullptr, deliver);
  if (!tsfn) {
    // Keeps the status from Node-API but replaces the text with one naming the method.
    return quorvi::fail(JsError{tsfn.error().status, "ScreenCapture.setLifecycleCallback expects a function"});
  }
  return std::shared_ptr<LifecycleFunction>(std::make_shared<TsfnLifecycleFunction>(std::move(*tsfn)));
}

}  // namespace napi_surface_linux
