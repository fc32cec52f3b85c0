// listSources, getAvailability and getBackendInfo.
#include <asio/post.hpp>

#include "napi_surface_linux/availability.h"
#include "napi_surface_linux/entry_guard.h"
#include "napi_surface_linux/entry_points.h"
#include "napi_surface_linux/list_sources.h"
#include "napi_surface_linux/task_runtime.h"

namespace napi_surface_linux {

// Creates the Promise on the JavaScript thread, posts the work to the runtime's workers and
// returns at once. The completion is moved from lambda to lambda until one of them settles the
// Promise, which is why these lambdas are mutable.
napi_value list_sources_c_callback(napi_env env, napi_callback_info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto made = PromiseCompletion::create(env, nullptr);
    if (!made) {
      throw_js_error(env, made.error());
      return nullptr;
    }
    auto [completion, promise] = std::move(*made);
    auto runtime = current_task_runtime();
    if (runtime) {
      asio::post(runtime->workers, [completion = std::move(completion)]() mutable {
        // The first callable does the portal handshake as a blocking task; the second receives its
        // result, or nothing if the task failed.
        spawn_blocking([] { return open_session_and_pick(); },
                       [completion = std::move(completion)](auto handshake) mutable {
                         // On success this also parks the session, before the Promise is resolved.
                         auto sources = finish_list_sources(std::move(handshake));
                         if (!sources) {
                           std::move(completion).complete(quorvi::fail(std::move(sources.error())));
                           return;
                         }
                         // Making JavaScript values needs an environment, so the plain C++ list is
                         // captured here and converted only when the producer is called with one.
                         std::move(completion).complete(JsProducer(
                             [list = std::move(*sources)](napi_env e) { return to_js(e, list); }));
                       });
      });
    }
    return promise;
  });
}

// Follows the same path as listSources: Promise first, probe as a blocking task, then completion.
napi_value get_availability_c_callback(napi_env env, napi_callback_info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto made = PromiseCompletion::create(env, nullptr);
    if (!made) {
      throw_js_error(env, made.error());
      return nullptr;
    }
    auto [completion, promise] = std::move(*made);
    auto runtime = current_task_runtime();
    if (runtime) {
      asio::post(runtime->workers, [completion = std::move(completion)]() mutable {
        spawn_blocking([] { return get_backend_info(); },
                       [completion = std::move(completion)](std::optional<BackendInfo> info) mutable {
                         // Empty when the blocking task gave no result; the Promise is then
                         // rejected with GenericFailure.
                         if (!info) {
                           std::move(completion).complete(quorvi::fail(generic_error("getBackendInfo task panicked")));
                           return;
                         }
                         // The availability is worked out here, on the completing side, so the
                         // producer has only the conversion left to do.
                         std::move(completion).complete(JsProducer(
                             [availability = availability_from(*info)](napi_env e) { return to_js(e, availability); }));
                       });
      });
    }
    return promise;
  });
}

// Probes on the JavaScript thread and returns the object itself, so the caller waits for the
// probe. A failed conversion is thrown, not delivered through a Promise.
napi_value get_backend_info_c_callback(napi_env env, napi_callback_info) {
  return guarded_entry(env, [&]() -> napi_value {
    auto value = to_js(env, get_backend_info());
    if (!value) {
      throw_js_error(env, value.error());
      return nullptr;
    }
    return *value;
  });
}

}  // namespace napi_surface_linux
