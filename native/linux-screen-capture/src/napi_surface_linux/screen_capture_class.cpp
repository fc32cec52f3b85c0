// The JavaScript face of ScreenCapture: construction with its finaliser,
// the synchronous methods and the entries of start and stop.
#include <array>

#include "napi_surface_linux/entry_guard.h"
#include "napi_surface_linux/entry_points.h"
#include "napi_surface_linux/lifecycle_function.h"
#include "napi_surface_linux/screen_capture.h"
#include "napi_surface_linux/task_runtime.h"

namespace napi_surface_linux {
namespace {

constexpr std::string_view UNWRAP_FAILED = "Failed to unwrap exclusive reference of `ScreenCapture` type from napi value";

// Takes back the ownership that the constructor gave to the JavaScript object. The unique_ptr
// stands outside the try block, so the instance is deleted even when finalize_capture throws. A
// worker that still holds the CaptureInner pointer keeps that record alive after the instance is
// gone.
void finalize_instance(napi_env, void* data, void*) {
  std::unique_ptr<ScreenCapture> instance(static_cast<ScreenCapture*>(data));
  try {
    finalize_capture(*instance->inner());
  } catch (...) {
    // A broken invariant while stopping: the instance is still released.
  }
}

// N is the number of arguments the entry reads; with N = 0 the array is empty.
template <std::size_t N>
struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, N> args{};
};

// Node-API fills missing arguments with undefined and ignores those beyond N, so entries index
// args without looking at argc. A start called with five arguments finds undefined in args[5] and
// args[6].
template <std::size_t N>
JsResult<CallInfo<N>> read_call(napi_env env, napi_callback_info info) {
  CallInfo<N> call;
  std::size_t argc = N;
  NSL_TRY_STATUS(napi_get_cb_info(env, info, &argc, N > 0 ? call.args.data() : nullptr, &call.self, nullptr),
                 "read call");
  return call;
}

// The pointer is borrowed: the JavaScript object keeps ownership, so it may be used only while
// that object is alive. Unwrapping fails when a method is called with a `this` that the
// constructor never wrapped.
JsResult<ScreenCapture*> unwrap(napi_env env, napi_value self) {
  void* data = nullptr;
  const napi_status status = napi_unwrap(env, self, &data);
  if (status != napi_ok || data == nullptr) {
    // A null pointer under an ok status is reported as napi_invalid_arg, so the error does not
    // carry napi_ok.
    return quorvi::fail(JsError{status != napi_ok ? status : napi_invalid_arg, std::string(UNWRAP_FAILED)});
  }
  return static_cast<ScreenCapture*>(data);
}

// Throws `error` and answers no value.
napi_value thrown(napi_env env, const JsError& error) {
  throw_js_error(env, error);
  return nullptr;
}

template <class T>
napi_value returned(napi_env env, JsResult<T> value) {
  if (!value) return thrown(env, value.error());
  return *value;
}

// Converts in argument order, so with several bad arguments the error comes from the first. This
// has to happen during the call on the JavaScript thread, because a napi_value is not usable later
// or on a worker; StartArgs holds plain C++ data that can travel.
JsResult<StartArgs> read_start_args(napi_env env, const std::array<napi_value, 7>& a) {
  StartArgs args;
  NSL_TRY(source_kind, read_text(env, a[0]));
  args.source_kind = std::move(source_kind);
  NSL_TRY(source_id, read_text(env, a[1]));
  args.source_id = std::move(source_id);
  NSL_TRY(width, read_u32(env, a[2]));
  args.width = width;
  NSL_TRY(height, read_u32(env, a[3]));
  args.height = height;
  NSL_TRY(frame_rate, read_u32(env, a[4]));
  args.frame_rate = frame_rate;
  // A nullish captureId or options value skips its conversion and leaves the optional empty
  // instead of failing.
  if (!is_nullish(env, a[5])) {
    NSL_TRY(capture_id, read_text(env, a[5]));
    args.capture_id = std::move(capture_id);
  }
  if (!is_nullish(env, a[6])) {
    NSL_TRY(options, read_start_options(env, a[6]));
    args.options = std::move(options);
  }
  return args;
}

// Steps 2 to 5 of an asynchronous method call; `body` runs on a worker with
// the instance's record and returns an Outcome.
template <std::size_t N, class Prepare>
napi_value async_method(napi_env env, napi_callback_info info, Prepare prepare) {
  // Failures in this function are thrown into the calling script rather than rejecting, because
  // the promise does not exist until PromiseCompletion::create succeeds.
  auto call = read_call<N>(env, info);
  if (!call) return thrown(env, call.error());
  // The initial count of 1 makes this a strong reference: it keeps the JavaScript object, and with
  // it the wrapped instance, from being collected while the task is in flight.
  napi_ref self_ref = nullptr;
  const napi_status status = napi_create_reference(env, call->self, 1, &self_ref);
  if (status != napi_ok) return thrown(env, JsError{status, "failed to create napi ref"});
  // Until the task is spawned, each failure after the reference was made has to delete it, or the
  // object could not be collected.
  auto fail = [&](const JsError& error) {
    napi_delete_reference(env, self_ref);
    return thrown(env, error);
  };
  auto instance = unwrap(env, call->self);
  if (!instance) return fail(instance.error());
  // `prepare` runs here and may read the arguments; the body it returns runs later on a worker and
  // must not capture a napi_value.
  auto body = prepare(**instance, call->args);
  if (!body) return fail(body.error());
  auto made = PromiseCompletion::create(env, self_ref);
  if (!made) return fail(made.error());
  auto [completion, promise] = std::move(*made);
  spawn_task(std::move(completion), std::move(*body));
  return promise;
}

}  // namespace

napi_value screen_capture_constructor(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto call = read_call<0>(env, info);
    if (!call) return thrown(env, call.error());
    auto instance = std::make_unique<ScreenCapture>();
    // If wrapping fails, the unique_ptr still owns the instance and deletes it on return.
    // Releasing it any earlier would leak it on that path.
    const napi_status status = napi_wrap(env, call->self, instance.get(), finalize_instance, nullptr, nullptr);
    if (status != napi_ok) return thrown(env, JsError{status, "Failed to initialize class `constructor`"});
    instance.release();  // owned by the JavaScript object from now on
    return call->self;
  });
}

napi_value screen_capture_get_diagnostics(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto call = read_call<0>(env, info);
    if (!call) return thrown(env, call.error());
    auto instance = unwrap(env, call->self);
    if (!instance) return thrown(env, instance.error());
    // There are two layers to check: a failed result is thrown, while a successful one with an
    // empty optional becomes null in JavaScript.
    auto diagnostics = get_diagnostics(*(*instance)->inner());
    if (!diagnostics) return thrown(env, diagnostics.error());
    if (!*diagnostics) return js_null(env);
    return returned(env, to_js(env, **diagnostics));
  });
}

napi_value screen_capture_get_frame_sink_diagnostics(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto call = read_call<0>(env, info);
    if (!call) return thrown(env, call.error());
    auto instance = unwrap(env, call->self);
    if (!instance) return thrown(env, instance.error());
    // The getter returns a plain struct, so only its conversion can yield an error here.
    return returned(env, to_js(env, get_frame_sink_diagnostics(*(*instance)->inner())));
  });
}

napi_value screen_capture_set_frame_sink_handle(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto call = read_call<1>(env, info);
    if (!call) return thrown(env, call.error());
    auto instance = unwrap(env, call->self);
    if (!instance) return thrown(env, instance.error());
    napi_value value = call->args[0];
    // Checking the type first gives a wrong argument a message that names the method; a missing
    // one arrives as undefined and is refused here too.
    napi_valuetype type = napi_undefined;
    const napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) return thrown(env, JsError{status, "failed to read the type of the frame sink handle"});
    if (type != napi_external) {
      return thrown(env, invalid_arg("ScreenCapture.setFrameSinkHandle expects a native external frame sink handle"));
    }
    void* pointer = nullptr;
    // A failed read is passed on as null, which leaves a single place, adopt_frame_sink_handle, to
    // answer for it.
    if (napi_get_value_external(env, value, &pointer) != napi_ok) pointer = nullptr;
    auto adopted = adopt_frame_sink_handle(*(*instance)->inner(), static_cast<const NativeScreenFrameSinkHandle*>(pointer));
    if (!adopted) return thrown(env, adopted.error());
    return js_undefined(env);
  });
}

napi_value screen_capture_set_lifecycle_callback(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto call = read_call<1>(env, info);
    if (!call) return thrown(env, call.error());
    auto instance = unwrap(env, call->self);
    if (!instance) return thrown(env, instance.error());
    // Made first and installed second: an argument that is refused returns before the installed
    // function is touched.
    auto function = create_lifecycle_function(env, call->args[0]);
    if (!function) return thrown(env, function.error());
    auto installed = install_lifecycle_function(*(*instance)->inner(), std::move(*function));
    if (!installed) return thrown(env, installed.error());
    return js_undefined(env);
  });
}

napi_value screen_capture_start(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    return async_method<7>(env, info, [&](ScreenCapture& instance, const std::array<napi_value, 7>& a) {
      using Body = std::function<Outcome()>;
      auto args = read_start_args(env, a);
      if (!args) return JsResult<Body>(quorvi::fail(std::move(args.error())));
      // The body owns a share of the record, so it does not depend on the instance. It is mutable
      // because it moves its arguments out, and for that reason it can run only once.
      return JsResult<Body>(Body([inner = instance.inner(), args = std::move(*args)]() mutable -> Outcome {
        auto result = start_capture(inner, std::move(args));
        if (!result) return quorvi::fail(std::move(result.error()));
        // to_js needs a napi_env, which a worker must not use, so the body returns a producer that
        // carries the plain record and converts it when given one.
        return JsProducer([record = std::move(*result)](napi_env e) { return to_js(e, record); });
      }));
    });
  });
}

napi_value screen_capture_stop(napi_env env, napi_callback_info info) {
  return guarded_entry(env, [&]() -> napi_value {
    return async_method<0>(env, info, [&](ScreenCapture& instance, const std::array<napi_value, 0>&) {
      using Body = std::function<Outcome()>;
      return JsResult<Body>(Body([inner = instance.inner()]() -> Outcome {
        auto result = stop_capture(*inner);
        if (!result) return quorvi::fail(std::move(result.error()));
        // js_undefined gives a bare napi_value, so the return type is spelled out to wrap it as a
        // JsResult.
        return JsProducer([](napi_env e) -> JsResult<napi_value> { return js_undefined(e); });
      }));
    });
  });
}

}  // namespace napi_surface_linux
